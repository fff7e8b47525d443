#pragma once

// One file written by several processes: an exclusive lock on a lock file beside it, and making a
// rename into a folder survive a power cut. file_lock_posix.cpp and file_lock_win.cpp implement it.
// Paths are UTF-8.

#include <chrono>
#include <memory>
#include <string>

namespace kestrune::platform {

// An exclusive lock on the file at `path`, which is created when missing and never removed:
// removing it would let a second writer lock a new file of that name while the first still holds
// the old one. Each object opens the file itself, so two objects exclude each other within one
// process as well. POSIX: flock(); Windows: LockFileEx(). The lock ends with the object, or when
// its process ends in any way.
class FileLock {
public:
    // EXISTING: only a lock file that is there already, for a reader that must create nothing.
    enum class Open { CREATE, EXISTING };

    // Waits up to `timeout` for the lock. Throws OsError naming the lock file: the system's error
    // (with EXISTING, not-found when there is none), or ETIMEDOUT (Windows: WAIT_TIMEOUT) when
    // another holder kept it that long.
    FileLock(const std::string& path, std::chrono::milliseconds timeout, Open open = Open::CREATE);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    struct State;
    std::unique_ptr<State> _state;
};

// Writes a folder's entries to the disk, so that a file just renamed into it keeps its new name
// after a power cut. Nothing to do on Windows, whose renames here are written through. Throws OsError.
void sync_folder(const std::string& path);

}  // namespace kestrune::platform
