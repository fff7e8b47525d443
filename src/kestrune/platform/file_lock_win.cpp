#include "platform/file_lock.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/handle_win.h"
#include "platform/os_error.h"
#include "platform/win32_win.h"

namespace kestrune::platform {

// A lock on the first byte, held by the handle: another handle, in this process or another,
// cannot take it until this one is closed.
struct FileLock::State {
    Handle file;
};

FileLock::FileLock(const std::string& path, std::chrono::milliseconds timeout, Open open)
    : _state(std::make_unique<State>()) {
    // Shared for reading, writing and deleting: the lock is the byte range, not the handle's mode.
    // Opened for reading only, which is all LockFileEx needs: a lock file that another user made
    // and this one may not write locks as well.
    _state->file = Handle(
        CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, open == Open::CREATE ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!_state->file.valid()) {
        throw_windows_error(GetLastError(), path);
    }
    // A waiting LockFileEx cannot be given a time limit without overlapped I/O on the handle: ask
    // again and again, soon at first, as a holder keeps the lock for milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        OVERLAPPED range{};
        if (LockFileEx(_state->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
            return;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            throw_windows_error(error, path);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw OsError(ETIMEDOUT, WAIT_TIMEOUT, path);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

FileLock::~FileLock() {
    if (_state->file.valid()) {
        OVERLAPPED range{};
        UnlockFileEx(_state->file.get(), 0, 1, 0, &range);  // closing the handle would as well, only later
    }
}

void sync_folder(const std::string&) {}

}  // namespace kestrune::platform
