#pragma once

// A recursive file-system change watcher: watches scheduled per folder, events delivered on the
// watcher's own thread. watcher_inotify.cpp (Linux) and watcher_win.cpp (ReadDirectoryChangesW)
// implement it. Only events that change something are delivered: opening or reading files is not.
// Paths in events are the scheduled folder's path joined with the changed entry's path below it.
// A move within one watched tree is one "moved" event where the system pairs its halves (always
// with inotify; within one folder on Windows), otherwise "deleted" and "created".

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestrune::platform {

struct ChangeEvent {
    std::string kind;  // "created", "deleted", "modified", "moved"
    std::string source_path;
    std::string destination_path;  // for "moved"; empty otherwise
    // For deletions on Windows, which names nothing that could still be asked, a folder is known
    // only when the watcher saw it appear; anything else is taken for a file.
    bool is_directory = false;
    // Events were lost (the system's queue overflowed): every handler that may have missed some is told
    // (with inotify all of them, as they share one queue), whatever its filter, with source_path set to
    // its watched folder.
    bool overflow = false;
};

using ChangeHandler = std::function<void(const ChangeEvent&)>;

class ChangeWatcher {
public:
    ChangeWatcher();
    ~ChangeWatcher();  // stops and joins
    ChangeWatcher(const ChangeWatcher&) = delete;
    ChangeWatcher& operator=(const ChangeWatcher&) = delete;

    // Watches `folder` (and everything below it when recursive) for `handler`; before start() only.
    // Throws OsError, whose what() is the text shown to the user (the per-user watch limit among
    // others); a refused folder leaves the others scheduled as they were.
    void schedule(ChangeHandler handler, const std::string& folder, bool recursive);

    // Starts delivering events; call once, after scheduling.
    void start();

    // Asks the watcher thread(s) to end, then waits at most `timeout` for them; false when they did
    // not end in time (a handler hangs). The destructor does not wait again for a thread that a join
    // gave up on: it lets it go.
    void stop();
    bool join(std::chrono::milliseconds timeout);

private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace kestrune::platform
