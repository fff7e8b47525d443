// Placeholder until the watcher lands: no folder is watched and nothing is reported.
#include "core/realtime.h"

#include "platform/watcher.h"

namespace kestrune {

RealtimeMonitor::RealtimeMonitor(std::function<void(const std::string&)> callback_) : callback(std::move(callback_)) {}

RealtimeMonitor::~RealtimeMonitor() {
    stop();
}

std::vector<std::pair<std::string, std::string>> RealtimeMonitor::rebuild(const std::vector<SyncTask>&) {
    stop();
    return {};
}

void RealtimeMonitor::stop() {
    _observer.reset();
    _handlers.clear();
}

}  // namespace kestrune
