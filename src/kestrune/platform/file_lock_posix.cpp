#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/fd_posix.h"
#include "platform/os_error.h"

namespace kestrune::platform {

// flock() rather than fcntl() locks: those belong to the process, so two objects of one process
// would not exclude each other, and closing any descriptor of the file would drop the lock.
struct FileLock::State {
    Fd fd;
};

FileLock::FileLock(const std::string& path, std::chrono::milliseconds timeout, Open open)
    : _state(std::make_unique<State>()) {
    // Opened for reading only, which is all flock() needs: a lock file another user made (root
    // running kestrune-cli for the user) locks as well.
    _state->fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (open == Open::CREATE ? O_CREAT : 0), 0666));
    if (_state->fd.get() < 0) {
        throw OsError(errno, 0, path);
    }
    // flock() cannot wait for a limited time: ask again and again, soon at first, as a holder
    // keeps the lock for milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    while (::flock(_state->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            throw OsError(errno, 0, path);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw OsError(ETIMEDOUT, 0, path);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

FileLock::~FileLock() = default;  // closing the descriptor releases the lock

void sync_folder(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw OsError(errno, 0, path);
    }
    // Some file systems (network and FUSE ones among them) cannot sync a folder on request and say
    // EINVAL: they keep its entries as they do, and there is nothing more to ask of them.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        throw OsError(errno, 0, path);
    }
}

}  // namespace kestrune::platform
