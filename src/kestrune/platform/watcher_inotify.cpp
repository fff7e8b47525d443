// The change watcher on Linux: one inotify instance and one thread per watcher. inotify watches one
// folder at a time, so a recursive watch is a watch on every folder below the root, kept up to date
// as folders appear, move and vanish.
#include "platform/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/os_error.h"

namespace kestrune::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Only what changes something: opening, reading and closing unwritten files (the engine's own
// reads among them) are left out.
constexpr std::uint32_t CHANGE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Files unlinked while still open report nothing more; only folders are ever watched.
constexpr std::uint32_t WATCH_FLAGS = CHANGE_MASK | IN_EXCL_UNLINK | IN_ONLYDIR;

// The kernel queues both halves of a rename together; a first half still alone after this long had
// its second half outside every watched folder.
constexpr auto MOVE_PAIR_WAIT = std::chrono::milliseconds(20);

constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;

// True when `path` is `root` or lies below it.
bool at_or_below(const std::string& path, const std::string& root) {
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) {
        return false;
    }
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

std::string child_path(const std::string& folder, const std::string& name) {
    return folder == "/" ? folder + name : folder + '/' + name;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Thrown inside a walk when the per-user watch limit or the kernel's memory runs out: the watch as a
// whole cannot be kept, unlike a single folder that vanished or may not be read.
struct WatchLimitReached {
    int error;
};

struct Schedule {
    ChangeHandler handler;
    std::string root;
    bool recursive;
};

struct PendingMove {
    std::string path;
    std::string folder;
    bool is_directory;
    Clock::time_point deadline;
};

// Everything the watcher thread uses. Shared with the thread, so a thread that could not be joined in
// time (a handler that hangs) still finds it alive.
struct Core {
    Fd inotify;
    Fd wake;
    std::vector<Schedule> schedules;
    std::unordered_map<int, std::string> folders;        // watch descriptor -> folder path
    std::map<std::uint32_t, PendingMove> pending_moves;  // by cookie
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;

    // ---- watches ----

    // Adds (or finds) the watch of one folder. Returns the descriptor, or -1 with errno set.
    int add_watch(const std::string& folder, bool follow_link) {
        int wd = inotify_add_watch(inotify.get(), folder.c_str(), WATCH_FLAGS | (follow_link ? 0 : IN_DONT_FOLLOW));
        if (wd >= 0) {
            // A folder seen again (after a lost event or under a second root) is kept under the name
            // it has now.
            folders[wd] = folder;
        }
        return wd;
    }

    // Whether some schedule still wants the folder watched.
    bool is_wanted(const std::string& folder) const {
        for (const auto& schedule : schedules) {
            if (covers(schedule, folder)) {
                return true;
            }
        }
        return false;
    }

    bool needs_recursive_watch(const std::string& folder) const {
        for (const auto& schedule : schedules) {
            if (schedule.recursive && at_or_below(folder, schedule.root)) {
                return true;
            }
        }
        return false;
    }

    // Watches every folder below `top` (which is watched already). With `report`, everything found
    // is delivered as created: it appeared before its folder was watched. Folders that vanish or may
    // not be read on the way are passed over; the watch limit throws WatchLimitReached.
    void watch_below(const std::string& top, bool report, std::vector<int>* added = nullptr) {
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            std::string folder = std::move(stack.back());
            stack.pop_back();
            Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder == top ? 0 : O_NOFOLLOW)));
            if (fd.get() < 0) {
                continue;
            }
            DIR* dir = ::fdopendir(fd.get());
            if (dir == nullptr) {
                continue;
            }
            fd.release();  // closed with dir
            std::vector<std::string> subfolders;
            std::vector<ChangeEvent> found;
            while (dirent* entry = ::readdir(dir)) {
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                    continue;
                }
                bool is_directory = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_directory = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                std::string path = child_path(folder, name);
                if (report) {
                    found.push_back(ChangeEvent{"created", path, {}, is_directory, false});
                }
                if (is_directory) {
                    subfolders.push_back(std::move(path));
                }
            }
            ::closedir(dir);
            for (auto& subfolder : subfolders) {
                int wd = add_watch(subfolder, false);
                if (wd < 0) {
                    if (errno == ENOSPC || errno == ENOMEM) {
                        throw WatchLimitReached{errno};
                    }
                    continue;  // vanished meanwhile, or not readable: nothing to watch there
                }
                if (added != nullptr) {
                    added->push_back(wd);
                }
                stack.push_back(std::move(subfolder));
            }
            for (const auto& event : found) {
                deliver(event, folder);
            }
        }
    }

    // A folder that appeared (created or moved in) below a recursive root: watched first, then
    // walked, so nothing created in between is missed.
    void watch_new_folder(const std::string& path) {
        if (add_watch(path, false) < 0) {
            // There is nobody to tell on this thread: the folder stays unwatched, and its
            // creation was reported already.
            return;
        }
        try {
            watch_below(path, true);
        } catch (const WatchLimitReached&) {
            // As above: the part of the tree that fits stays watched.
        }
    }

    // Drops the watches of a folder and everything below it (moved out of sight).
    void unwatch(const std::string& path) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (at_or_below(it->second, path)) {
                inotify_rm_watch(inotify.get(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A watched folder was renamed: its watches and those below it carry the new name.
    void rename_watched(const std::string& from, const std::string& to) {
        for (auto& [wd, folder] : folders) {
            if (at_or_below(folder, from)) {
                folder = to + folder.substr(from.size());
            }
        }
    }

    // ---- delivery ----

    bool covers(const Schedule& schedule, const std::string& folder) const {
        return folder == schedule.root || (schedule.recursive && at_or_below(folder, schedule.root));
    }

    static void call(const Schedule& schedule, const ChangeEvent& event) {
        try {
            schedule.handler(event);
        } catch (...) {
            // A failing handler must not end the watch for every other handler; it has nobody to
            // report to on this thread either.
        }
    }

    // Delivers an event that happened in `folder` (and, for moves, also in `other_folder`).
    void deliver(const ChangeEvent& event, const std::string& folder, const std::string* other_folder = nullptr) {
        for (const auto& schedule : schedules) {
            if (stopping.load()) {
                return;
            }
            if (covers(schedule, folder) || (other_folder != nullptr && covers(schedule, *other_folder))) {
                call(schedule, event);
            }
        }
    }

    void flush_moves(Clock::time_point now, bool all) {
        for (auto it = pending_moves.begin(); it != pending_moves.end();) {
            if (!all && it->second.deadline > now) {
                ++it;
                continue;
            }
            PendingMove move = std::move(it->second);
            it = pending_moves.erase(it);
            if (move.is_directory) {
                unwatch(move.path);
            }
            deliver(ChangeEvent{"deleted", move.path, {}, move.is_directory, false}, move.folder);
        }
    }

    void handle_overflow() {
        flush_moves(Clock::now(), true);
        // Folders created among the lost events are watched first, so that whoever hears of the loss
        // can rely on the watch being whole again.
        for (const auto& schedule : schedules) {
            if (schedule.recursive) {
                try {
                    watch_below(schedule.root, false);
                } catch (const WatchLimitReached&) {
                    // Nobody to tell on this thread; what fits stays watched.
                }
            }
        }
        for (const auto& schedule : schedules) {
            if (stopping.load()) {
                return;
            }
            call(schedule, ChangeEvent{"modified", schedule.root, {}, true, true});
        }
    }

    void handle(const inotify_event& raw) {
        if (raw.mask & IN_Q_OVERFLOW) {
            handle_overflow();
            return;
        }
        auto found = folders.find(raw.wd);
        if (found == folders.end()) {
            return;  // a watch dropped a moment ago
        }
        if (raw.mask & IN_IGNORED) {
            folders.erase(found);
            return;
        }
        const std::string folder = found->second;
        const bool is_directory = (raw.mask & IN_ISDIR) != 0;

        if (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // Below a root the folder's parent reports it; only a root itself has nobody else.
            ChangeEvent event{"deleted", folder, {}, true, false};
            for (const auto& schedule : schedules) {
                if (schedule.root == folder && !stopping.load()) {
                    call(schedule, event);
                }
            }
            return;
        }

        const std::string path = raw.len > 0 ? child_path(folder, raw.name) : folder;
        if (raw.mask & IN_MOVED_FROM) {
            pending_moves[raw.cookie] = PendingMove{path, folder, is_directory, Clock::now() + MOVE_PAIR_WAIT};
            return;
        }
        if (raw.mask & IN_MOVED_TO) {
            auto from = pending_moves.find(raw.cookie);
            if (from == pending_moves.end()) {
                deliver(ChangeEvent{"created", path, {}, is_directory, false}, folder);
                if (is_directory && needs_recursive_watch(folder)) {
                    watch_new_folder(path);
                }
                return;
            }
            PendingMove move = std::move(from->second);
            pending_moves.erase(from);
            if (is_directory) {
                const bool was_watched = needs_recursive_watch(move.folder);
                const bool stays_watched = needs_recursive_watch(folder);
                if (was_watched && stays_watched) {
                    rename_watched(move.path, path);
                } else if (was_watched) {
                    unwatch(move.path);
                }
                deliver(ChangeEvent{"moved", move.path, path, true, false}, move.folder, &folder);
                if (stays_watched && !was_watched) {
                    watch_new_folder(path);
                }
            } else {
                deliver(ChangeEvent{"moved", move.path, path, false, false}, move.folder, &folder);
            }
            return;
        }
        if (raw.mask & IN_CREATE) {
            deliver(ChangeEvent{"created", path, {}, is_directory, false}, folder);
            if (is_directory && needs_recursive_watch(folder)) {
                watch_new_folder(path);
            }
            return;
        }
        if (raw.mask & IN_DELETE) {
            deliver(ChangeEvent{"deleted", path, {}, is_directory, false}, folder);
            return;
        }
        if (raw.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            deliver(ChangeEvent{"modified", path, {}, is_directory, false}, folder);
        }
    }

    // ---- the thread ----

    void run() {
        std::vector<std::uint64_t> storage(READ_BUFFER_SIZE / sizeof(std::uint64_t));  // aligned for inotify_event
        char* const buffer = reinterpret_cast<char*>(storage.data());
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
        while (!stopping.load()) {
            int timeout = -1;
            if (!pending_moves.empty()) {
                auto next = pending_moves.begin()->second.deadline;
                for (const auto& [cookie, move] : pending_moves) {
                    next = std::min(next, move.deadline);
                }
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX));
            }
            int ready = ::poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (fds[0].revents != 0) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                while (!stopping.load()) {
                    ssize_t length = ::read(inotify.get(), buffer, READ_BUFFER_SIZE);
                    if (length <= 0) {
                        break;  // EAGAIN: all read
                    }
                    for (char* at = buffer; at < buffer + length && !stopping.load();) {
                        const auto* raw = reinterpret_cast<const inotify_event*>(at);
                        handle(*raw);
                        at += sizeof(inotify_event) + raw->len;
                    }
                }
            } else if (fds[1].revents != 0) {
                break;  // the instance itself failed
            }
            flush_moves(Clock::now(), false);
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
    const std::string folder = without_trailing_slashes(folder_path);
    if (core.inotify.get() < 0) {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            throw OsError(errno, 0, folder);
        }
        core.inotify.reset(fd);
    }
    int root_wd = core.add_watch(folder, true);
    if (root_wd < 0) {
        int error = errno;
        if (error == ENOSPC) {
            throw OsError(ENOSPC, 0, {}, {}, "inotify watch limit reached");
        }
        throw OsError(error, 0, folder);
    }
    core.schedules.push_back(Schedule{std::move(handler), folder, recursive});
    if (!recursive) {
        return;
    }
    std::vector<int> reached{root_wd};
    try {
        core.watch_below(folder, false, &reached);
    } catch (const WatchLimitReached& limit) {
        // The watch is refused as a whole; the folders it reached are given back unless another
        // schedule watches them too.
        core.schedules.pop_back();
        for (int wd : reached) {
            auto found = core.folders.find(wd);
            if (found != core.folders.end() && !core.is_wanted(found->second)) {
                inotify_rm_watch(core.inotify.get(), wd);
                core.folders.erase(found);
            }
        }
        if (limit.error == ENOSPC) {
            throw OsError(ENOSPC, 0, {}, {}, "inotify watch limit reached");
        }
        throw OsError(limit.error, 0, folder);
    }
}

void ChangeWatcher::start() {
    if (_state->started) {
        return;
    }
    Core& core = *_state->core;
    if (core.inotify.get() < 0) {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            throw OsError(errno, 0);
        }
        core.inotify.reset(fd);
    }
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        throw OsError(errno, 0);
    }
    core.wake.reset(wake);
    _state->thread = std::thread([core = _state->core] { core->run(); });
    _state->started = true;
}

void ChangeWatcher::stop() {
    Core& core = *_state->core;
    core.stopping.store(true);
    if (core.wake.get() >= 0) {
        std::uint64_t one = 1;
        // A full counter already wakes the thread; nothing else can fail here.
        [[maybe_unused]] ssize_t written = ::write(core.wake.get(), &one, sizeof one);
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
