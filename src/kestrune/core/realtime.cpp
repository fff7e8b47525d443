#include "core/realtime.h"

#include <filesystem>

#include "core/errors.h"
#include "platform/fs.h"
#include "platform/watcher.h"

namespace kestrune {
namespace {

bool is_separator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::WINDOWS && c == '\\');
}

bool is_drive(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Length of the part of a path that ".." cannot climb above: "/", "C:\", "C:", "\\server\share\", "\".
std::size_t anchor_length(std::string_view path, PathStyle style) {
    auto sep = [&](std::size_t i) { return i < path.size() && is_separator(path[i], style); };
    if (style == PathStyle::WINDOWS) {
        if (sep(0) && sep(1)) {
            std::size_t end = 2;
            for (int part = 0; part < 2 && end < path.size(); ++part) {
                while (end < path.size() && !sep(end)) {
                    ++end;
                }
                if (end < path.size()) {
                    ++end;
                }
            }
            return end;
        }
        if (is_drive(path)) {
            return sep(2) ? 3 : 2;
        }
    }
    return sep(0) ? 1 : 0;
}

bool is_absolute(std::string_view path, PathStyle style) {
    if (style == PathStyle::WINDOWS) {
        return (path.size() >= 3 && is_drive(path) && is_separator(path[2], style)) ||
               (path.size() >= 2 && is_separator(path[0], style) && is_separator(path[1], style));
    }
    return !path.empty() && path[0] == '/';
}

}  // namespace

std::string _normalized_watch_path(const std::string& path, PathStyle style) {
    std::string absolute = path;
    if (!is_absolute(path, style) && style == platform::native_path_style()) {
        std::error_code error;
        std::filesystem::path made = std::filesystem::absolute(std::filesystem::path(path), error);
        if (!error) {
            absolute = made.string();
        }
    }
    const char separator = style == PathStyle::WINDOWS ? '\\' : '/';
    const std::size_t anchor_size = anchor_length(absolute, style);
    std::string anchor = absolute.substr(0, anchor_size);
    for (char& c : anchor) {
        if (is_separator(c, style)) {
            c = separator;
        }
    }
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(absolute).substr(anchor_size);
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end], style)) {
            ++end;
        }
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (anchor.empty()) {
                parts.push_back(part);  // a relative path keeps what it cannot resolve
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string result = anchor;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += separator;
        }
        result += parts[i];
    }
    if (result.empty()) {
        result = ".";
    }
    return _identity_key(result, style);
}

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
        if (!relevant && !event.destination_path.empty()) {
            relevant = watched_files->contains(_normalized_watch_path(event.destination_path));
        }
        if (!relevant) {
            return;
        }
    }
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
        std::optional<std::set<std::string>> watched_files;
        std::vector<std::string> folders;
        if (task.item_type == SyncItemType::FILE) {
            watched_files.emplace();
            watched_files->insert(_normalized_watch_path(task.source));
            folders.push_back(path_parent(task.source));
            if (bidirectional) {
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
            if (!platform::is_directory(folder)) {
                errors.emplace_back(task.id, "Echtzeitüberwachung nicht möglich: " + folder);
                continue;
            }
            try {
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
    if (_observer) {
        _observer->stop();
        _observer->join(std::chrono::seconds(3));
        _observer.reset();  // a thread that did not end in time is let go, not waited for again
    }
    _handlers.clear();
}

}  // namespace kestrune
