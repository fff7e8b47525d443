#pragma once

// Realtime triggers: one recursive change watcher with a watch per folder of every enabled realtime
// task. Events are delivered on the watcher's own threads; the callback must be safe to call from
// there (the coordinator's emits a queued Qt signal). rebuild() and stop() run in the GUI thread.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"

namespace kestrune {

namespace platform {
class ChangeWatcher;
struct ChangeEvent;
}  // namespace platform

// Absolute, lexically normalised, case-folded the way the platform compares paths (lower case with
// backslashes on Windows).
std::string _normalized_watch_path(const std::string& path, PathStyle style = platform::native_path_style());

// Receives the events of one task's watches.
class TaskEventHandler {
public:
    TaskEventHandler(std::string task_id, std::function<void(const std::string&)> callback,
                     std::optional<std::set<std::string>> watched_files);

    // Called on a watcher thread.
    void on_any_event(const platform::ChangeEvent& event) const;

    const std::string task_id;
    const std::function<void(const std::string&)> callback;
    const std::optional<std::set<std::string>> watched_files;
};

class RealtimeMonitor {
public:
    explicit RealtimeMonitor(std::function<void(const std::string&)> callback);
    ~RealtimeMonitor();
    RealtimeMonitor(const RealtimeMonitor&) = delete;
    RealtimeMonitor& operator=(const RealtimeMonitor&) = delete;

    // Replaces all watches; returns (task id, message) for every folder that could not be watched.
    std::vector<std::pair<std::string, std::string>> rebuild(const std::vector<SyncTask>& tasks);

    // Ends the watcher, if one runs (joined for at most 3 s).
    void stop();

    bool is_watching() const { return _observer != nullptr; }

    const std::function<void(const std::string&)> callback;

private:
    std::unique_ptr<platform::ChangeWatcher> _observer;
    std::vector<std::shared_ptr<TaskEventHandler>> _handlers;
};

}  // namespace kestrune
