// The change watcher on Windows: ReadDirectoryChangesW on one handle per scheduled folder (the system
// watches the subtree itself), all completing on one I/O completion port that one thread per watcher
// serves.
#include "platform/watcher.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/handle_win.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/win32_win.h"

namespace kestrune::platform {
namespace {

// Names, sizes and write times: what changes content. Last access is left out, so that reading
// files (the engine's own reads among them) reports nothing.
constexpr DWORD CHANGE_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE;

// Network shares refuse more than 64 KiB.
constexpr DWORD BUFFER_SIZE = 64 * 1024;

constexpr ULONG_PTR STOP_KEY = ~ULONG_PTR(0);

bool is_separator(char c) {
    return is_path_separator(c, PathStyle::WINDOWS);
}

std::string without_trailing_separators(std::string path) {
    // "C:\" and "\\" keep theirs.
    while (path.size() > 1 && is_separator(path.back()) && !(path.size() == 3 && path[1] == ':')) {
        path.pop_back();
    }
    return path;
}

std::string child_path(const std::string& folder, const std::string& relative) {
    return join_path(folder, relative, PathStyle::WINDOWS);
}

bool at_or_below(const std::string& path, const std::string& root) {
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '\\');
}

// What the path is now; deletions cannot be asked (see Watch::folders).
bool is_directory_now(const std::string& path) {
    DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool running_under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

// Wine watches the folders of a subtree only once the process has opened them (or saw them
// created); Windows watches the whole subtree by itself. Listing every folder below opens it.
void show_subfolders_to_wine(const std::string& folder) {
    if (!running_under_wine()) {
        return;
    }
    std::vector<std::string> stack{folder};
    while (!stack.empty()) {
        const std::string current = std::move(stack.back());
        stack.pop_back();
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileExW(system_path(child_path(current, "*")).c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) {
            continue;
        }
        do {
            const std::wstring_view name(data.cFileName);
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && name != L"." && name != L"..") {
                stack.push_back(child_path(current, to_utf8(name)));
            }
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
}

// One scheduled folder.
struct Watch {
    ChangeHandler handler;
    std::string root;
    bool recursive = false;
    Handle directory;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(BUFFER_SIZE / sizeof(DWORD));  // DWORD-aligned
    bool reading = false;
    // A deletion names nothing that could still be asked: folders seen appearing during the watch are
    // remembered, anything else is taken for a file.
    std::set<std::string> folders;

    bool read_next() {
        std::memset(&overlapped, 0, sizeof overlapped);
        reading = ReadDirectoryChangesW(directory.get(), buffer.data(), BUFFER_SIZE, recursive ? TRUE : FALSE,
                                        CHANGE_FILTER, nullptr, &overlapped, nullptr) != FALSE;
        return reading;
    }

    void forget_folder(const std::string& path) {
        for (auto it = folders.lower_bound(path); it != folders.end() && at_or_below(*it, path);) {
            it = folders.erase(it);
        }
    }

    void rename_folder(const std::string& from, const std::string& to) {
        std::vector<std::string> moved;
        for (auto it = folders.lower_bound(from); it != folders.end() && at_or_below(*it, from);) {
            moved.push_back(to + it->substr(from.size()));
            it = folders.erase(it);
        }
        folders.insert(moved.begin(), moved.end());
        folders.insert(to);
    }
};

// Everything the watcher thread uses, shared with it: a thread that could not be joined in time (a
// handler that hangs) still finds it alive.
struct Core {
    Handle port;
    std::vector<std::unique_ptr<Watch>> watches;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;

    ~Core() {
        // The system writes into a watch's buffer until its read has completed: every cancelled
        // read is taken back from the port before the buffers go.
        std::size_t outstanding = 0;
        for (auto& watch : watches) {
            if (watch->reading) {
                CancelIoEx(watch->directory.get(), &watch->overlapped);
                ++outstanding;
            }
        }
        while (outstanding > 0) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            BOOL ok = GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, 1000);
            if (overlapped == nullptr) {
                if (!ok) {
                    break;  // nothing more came back in time
                }
                continue;  // a stop request
            }
            if (key < watches.size() && watches[key]->reading) {
                watches[key]->reading = false;
                --outstanding;
            }
        }
        for (auto& watch : watches) {
            if (watch->reading) {
                // A read the system never gave back may still write: its buffer is left to it.
                watch.release();
            }
        }
    }

    void call(const Watch& watch, const ChangeEvent& event) {
        if (stopping.load()) {
            return;
        }
        try {
            watch.handler(event);
        } catch (...) {
            // A failing handler must not end the watch for every other handler; it has nobody to
            // report to on this thread either.
        }
    }

    void report(Watch& watch, const char* data, DWORD length) {
        std::optional<std::pair<std::string, bool>> renamed_from;
        auto flush_rename = [&] {
            if (renamed_from) {
                // Renamed out of the watched folder: gone from here.
                if (renamed_from->second) {
                    watch.forget_folder(renamed_from->first);
                }
                call(watch, ChangeEvent{"deleted", renamed_from->first, {}, renamed_from->second, false});
                renamed_from.reset();
            }
        };
        for (DWORD offset = 0; offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= length;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(data + offset);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            const std::string path = child_path(watch.root, to_utf8(name));
            switch (info->Action) {
                case FILE_ACTION_ADDED: {
                    flush_rename();
                    const bool is_directory = is_directory_now(path);
                    if (is_directory) {
                        watch.folders.insert(path);
                    }
                    call(watch, ChangeEvent{"created", path, {}, is_directory, false});
                    break;
                }
                case FILE_ACTION_REMOVED: {
                    flush_rename();
                    const bool is_directory = watch.folders.contains(path);
                    watch.forget_folder(path);
                    call(watch, ChangeEvent{"deleted", path, {}, is_directory, false});
                    break;
                }
                case FILE_ACTION_MODIFIED:
                    flush_rename();
                    call(watch, ChangeEvent{"modified", path, {}, is_directory_now(path), false});
                    break;
                case FILE_ACTION_RENAMED_OLD_NAME:
                    flush_rename();
                    renamed_from.emplace(path, watch.folders.contains(path));
                    break;
                case FILE_ACTION_RENAMED_NEW_NAME: {
                    const bool is_directory = is_directory_now(path) || (renamed_from && renamed_from->second);
                    if (renamed_from) {
                        if (is_directory) {
                            watch.rename_folder(renamed_from->first, path);
                        }
                        call(watch, ChangeEvent{"moved", renamed_from->first, path, is_directory, false});
                        renamed_from.reset();
                    } else {
                        if (is_directory) {
                            watch.folders.insert(path);
                        }
                        call(watch, ChangeEvent{"created", path, {}, is_directory, false});
                    }
                    break;
                }
                default:
                    break;
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            offset += info->NextEntryOffset;
        }
        flush_rename();
    }

    void run() {
        std::vector<char> copy;
        while (true) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            BOOL ok = GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, INFINITE);
            if (overlapped == nullptr) {
                if (!ok || key == STOP_KEY) {
                    break;
                }
                continue;
            }
            if (key >= watches.size()) {
                continue;
            }
            Watch& watch = *watches[key];
            watch.reading = false;
            if (stopping.load()) {
                break;
            }
            const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if (error == ERROR_OPERATION_ABORTED) {
                continue;
            }
            if (error == ERROR_NOTIFY_ENUM_DIR || (error == ERROR_SUCCESS && bytes == 0)) {
                // More changes than the buffer held: they are lost.
                if (watch.read_next()) {
                    call(watch, ChangeEvent{"modified", watch.root, {}, true, true});
                    continue;
                }
            } else if (error == ERROR_SUCCESS) {
                copy.assign(reinterpret_cast<const char*>(watch.buffer.data()),
                            reinterpret_cast<const char*>(watch.buffer.data()) + bytes);
                // Reading again before reporting leaves the system no gap in which to drop changes.
                const bool goes_on = watch.read_next();
                report(watch, copy.data(), bytes);
                if (goes_on) {
                    continue;
                }
            }
            // The folder itself went away (deleted, or its share dropped): its watch ends here.
            call(watch, ChangeEvent{"deleted", watch.root, {}, true, false});
        }
        std::lock_guard lock(mutex);
        finished = true;
        finished_changed.notify_all();
    }
};

}  // namespace

struct ChangeWatcher::State {
    std::shared_ptr<Core> core = std::make_shared<Core>();
    std::thread thread;
    bool started = false;
    bool join_gave_up = false;
};

ChangeWatcher::ChangeWatcher() : _state(std::make_unique<State>()) {}

ChangeWatcher::~ChangeWatcher() {
    stop();
    if ((_state->join_gave_up || !join(std::chrono::seconds(3))) && _state->thread.joinable()) {
        // A handler hangs; the thread keeps what it uses alive and ends with the process.
        _state->thread.detach();
    }
}

void ChangeWatcher::schedule(ChangeHandler handler, const std::string& folder_path, bool recursive) {
    if (_state->started) {
        throw std::logic_error("ChangeWatcher::schedule after start");
    }
    Core& core = *_state->core;
    const std::string folder = without_trailing_separators(folder_path);
    const std::wstring wide = system_path(folder);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw_windows_error(GetLastError(), folder);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw_windows_error(ERROR_DIRECTORY, folder);
    }
    auto watch = std::make_unique<Watch>();
    watch->handler = std::move(handler);
    watch->root = folder;
    watch->recursive = recursive;
    watch->directory.reset(CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!watch->directory) {
        throw_windows_error(GetLastError(), folder);
    }
    if (!core.port) {
        core.port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
        if (!core.port) {
            throw_windows_error(GetLastError(), folder);
        }
    }
    const ULONG_PTR key = core.watches.size();
    if (CreateIoCompletionPort(watch->directory.get(), core.port.get(), key, 0) == nullptr) {
        throw_windows_error(GetLastError(), folder);
    }
    // Reading starts now, so that nothing between schedule and start is lost.
    if (!watch->read_next()) {
        throw_windows_error(GetLastError(), folder);
    }
    if (recursive) {
        show_subfolders_to_wine(folder);
    }
    core.watches.push_back(std::move(watch));
}

void ChangeWatcher::start() {
    if (_state->started) {
        return;
    }
    Core& core = *_state->core;
    if (!core.port) {
        core.port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
        if (!core.port) {
            throw_windows_error(GetLastError());
        }
    }
    _state->thread = std::thread([core = _state->core] { core->run(); });
    _state->started = true;
}

void ChangeWatcher::stop() {
    Core& core = *_state->core;
    core.stopping.store(true);
    if (core.port) {
        PostQueuedCompletionStatus(core.port.get(), 0, STOP_KEY, nullptr);
    }
}

bool ChangeWatcher::join(std::chrono::milliseconds timeout) {
    if (!_state->thread.joinable()) {
        return true;
    }
    Core& core = *_state->core;
    {
        std::unique_lock lock(core.mutex);
        if (!core.finished_changed.wait_for(lock, timeout, [&] { return core.finished; })) {
            _state->join_gave_up = true;
            return false;
        }
    }
    _state->thread.join();
    return true;
}

}  // namespace kestrune::platform
