#pragma once

// Collects what a watcher's handler receives, for tests to wait on from their own thread.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/watcher.h"

namespace kestrune::platform {

// How long a test waits for an event before it counts as missing.
inline constexpr std::chrono::seconds EVENT_WAIT{5};

inline std::string native(const std::filesystem::path& path) {
    return std::filesystem::path(path).make_preferred().string();
}

inline std::string describe(const ChangeEvent& event) {
    std::string text = event.kind + " " + event.source_path;
    if (!event.destination_path.empty()) {
        text += " -> " + event.destination_path;
    }
    if (event.is_directory) {
        text += " (folder)";
    }
    if (event.overflow) {
        text += " (overflow)";
    }
    return text;
}

inline std::string describe(const std::vector<ChangeEvent>& events) {
    std::string text;
    for (const auto& event : events) {
        text += "\n  " + describe(event);
    }
    return text.empty() ? "\n  (none)" : text;
}

// Collects what a handler receives, for waiting on from the test's thread.
class Recorder {
public:
    ChangeHandler handler() {
        return [this](const ChangeEvent& event) {
            std::lock_guard lock(_mutex);
            _events.push_back(event);
            _changed.notify_all();
        };
    }

    // Waits up to EVENT_WAIT for an event that satisfies `matches`.
    std::optional<ChangeEvent> wait_for(const std::function<bool(const ChangeEvent&)>& matches) {
        std::unique_lock lock(_mutex);
        std::optional<ChangeEvent> found;
        _changed.wait_for(lock, EVENT_WAIT, [&] {
            for (const auto& event : _events) {
                if (matches(event)) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::optional<ChangeEvent> wait_for_path(const std::string& path) {
        return wait_for([&](const ChangeEvent& e) { return e.source_path == path || e.destination_path == path; });
    }

    std::vector<ChangeEvent> events() {
        std::lock_guard lock(_mutex);
        return _events;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<ChangeEvent> _events;
};

}  // namespace kestrune::platform
