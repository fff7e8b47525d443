/*
 * Turns file system changes into calls of one callback that carries the id of the affected task.
 * rebuild() gives every enabled realtime task a handler, schedules its folders on a fresh watcher
 * and starts that watcher once all folders are registered. Events then reach the handler, which
 * drops what its task does not care about before it calls back. For single-file tasks this rests
 * on comparing paths in one normalised form, used both when the filter is filled and when an event
 * arrives.
 */
#include "core/realtime.h"

#include <filesystem>

#include "core/errors.h"
#include "platform/fs.h"
#include "platform/watcher.h"

namespace kestrune {

std::string _normalized_watch_path(const std::string& path, PathStyle style) {
    std::string absolute = path;
    // Only a path of the native style can be completed from the current directory. A relative path
    // of another style, or one whose completion fails, stays relative.
    if (!is_absolute_path(path, style) && style == platform::native_path_style()) {
        std::error_code error;
        std::filesystem::path made = std::filesystem::absolute(std::filesystem::path(path), error);
        if (!error) {
            absolute = made.string();
        }
    }
    PathParts split = split_path(absolute, style);
    std::vector<std::string_view> parts;
    for (std::string_view part : split.parts) {
        if (part == "..") {
            // With an anchor, "a/../../b" ends as "b" directly below it, since the surplus ".." is
            // dropped; without one it ends as "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (split.anchor.empty()) {
                parts.push_back(part);  // a relative path keeps what it cannot resolve
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string result = split.anchor;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += path_separator(style);
        }
        result += parts[i];
    }
    // Reached when a relative path cancels itself out, as "a/.." does.
    if (result.empty()) {
        result = ".";
    }
    return _identity_key(result, style);
}

// The members are const, so watcher threads can read them without a lock.
TaskEventHandler::TaskEventHandler(std::string task_id_, std::function<void(const std::string&)> callback_,
                                   std::optional<std::set<std::string>> watched_files_)
    : task_id(std::move(task_id_)), callback(std::move(callback_)), watched_files(std::move(watched_files_)) {}

void TaskEventHandler::on_any_event(const platform::ChangeEvent& event) const {
    // Lost events may have touched anything: the task is told whatever its filter says.
    if (event.overflow) {
        callback(task_id);
        return;
    }
    if (watched_files) {
        bool relevant = watched_files->contains(_normalized_watch_path(event.source_path));
        // A rename can put another file in the place of the watched one; then only the destination
        // matches the filter.
        if (!relevant && !event.destination_path.empty()) {
            relevant = watched_files->contains(_normalized_watch_path(event.destination_path));
        }
        if (!relevant) {
            return;
        }
    }
    // File events pass whatever their kind, directory events only with one of these four.
    if (event.is_directory && event.kind != "moved" && event.kind != "created" && event.kind != "deleted" &&
        event.kind != "modified") {
        return;
    }
    callback(task_id);
}

RealtimeMonitor::RealtimeMonitor(std::function<void(const std::string&)> callback_) : callback(std::move(callback_)) {}

RealtimeMonitor::~RealtimeMonitor() {
    stop();
}

std::vector<std::pair<std::string, std::string>> RealtimeMonitor::rebuild(const std::vector<SyncTask>& tasks) {
    // The old watches end first, so they are gone even if no new one can be set up.
    stop();
    auto observer = std::make_unique<platform::ChangeWatcher>();
    std::vector<std::shared_ptr<TaskEventHandler>> handlers;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::pair<std::string, std::string>> scheduled;  // task id, folder

    for (const auto& task : tasks) {
        if (!task.enabled || task.trigger != TriggerMode::REALTIME) {
            continue;
        }
        const bool bidirectional = task.direction == SyncDirection::BIDIRECTIONAL;
        // Left without a value for folder tasks, which lets every path through; an empty set would
        // match none.
        std::optional<std::set<std::string>> watched_files;
        std::vector<std::string> folders;
        if (task.item_type == SyncItemType::FILE) {
            watched_files.emplace();
            watched_files->insert(_normalized_watch_path(task.source));
            // The watch is on the parent folder, so events of its other files arrive too and the
            // handler has to filter them out.
            folders.push_back(path_parent(task.source));
            if (bidirectional) {
                // The target of a file task is a folder; the copy in it bears the source's file
                // name.
                watched_files->insert(_normalized_watch_path(join_path(task.target, path_name(task.source))));
                folders.push_back(task.target);
            }
        } else {
            folders.push_back(task.source);
            if (bidirectional) {
                folders.push_back(task.target);
            }
        }
        auto handler = std::make_shared<TaskEventHandler>(task.id, callback, std::move(watched_files));
        handlers.push_back(handler);
        const bool recursive = task.item_type == SyncItemType::FOLDER;
        for (const auto& folder : folders) {
            // A missing folder costs only its own watch: the other side of a bidirectional task is
            // still scheduled.
            if (!platform::is_directory(folder)) {
                errors.emplace_back(task.id, "Echtzeitüberwachung nicht möglich: " + folder);
                continue;
            }
            try {
                // The lambda shares ownership of the handler, which therefore lives as long as the
                // lambda does, even after _handlers is cleared.
                observer->schedule([handler](const platform::ChangeEvent& event) { handler->on_any_event(event); },
                                   folder, recursive);
                scheduled.emplace_back(task.id, folder);
            } catch (const OsError& error) {
                errors.emplace_back(task.id, "Überwachung fehlgeschlagen (" + folder + "): " + error.what());
            }
        }
    }

    if (!scheduled.empty()) {
        try {
            observer->start();
            // Stored only after a successful start, so is_watching() stays false when start()
            // throws or nothing was scheduled.
            _observer = std::move(observer);
            _handlers = std::move(handlers);
        } catch (const OsError& error) {
            // Without its thread none of the folders is watched.
            for (const auto& [task_id, folder] : scheduled) {
                errors.emplace_back(task_id, "Überwachung fehlgeschlagen (" + folder + "): " + error.what());
            }
        }
    }
    return errors;
}

void RealtimeMonitor::stop() {
    // Without a watcher this is skipped, so repeated calls do no harm, such as a stop() followed
    // by the destructor's.
    if (_observer) {
        _observer->stop();
        _observer->join(std::chrono::seconds(3));
        _observer.reset();  // a thread that did not end in time is let go, not waited for again
    }
    _handlers.clear();
}

}  // namespace kestrune
