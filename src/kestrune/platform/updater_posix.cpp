// The update service's operating-system needs on POSIX systems. Installing is Windows-only: there
// is no installed program here and nothing is ever started.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/updater.h"

namespace kestrune::platform {
namespace {

std::string link_target(const std::string& link) {
    std::vector<char> buffer(4096);
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return {};
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

struct OutputFile::State {
    std::string path;
    Fd fd;
};

OutputFile::OutputFile(const std::string& path) : _state(std::make_unique<State>()) {
    _state->path = path;
    // unlink() removes a link itself, never what it points to.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw OsError(errno, 0, path);
    }
    _state->fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (_state->fd.get() < 0) {
        throw OsError(errno, 0, path);
    }
}

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(_state->fd.get(), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw OsError(errno, 0, _state->path);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void OutputFile::close() {
    Fd fd = std::move(_state->fd);
    if (fd.get() < 0) {
        return;
    }
    if (::fsync(fd.get()) != 0) {
        throw OsError(errno, 0, _state->path);
    }
    if (::close(fd.release()) != 0) {
        throw OsError(errno, 0, _state->path);
    }
}

bool is_installed_application() {
    return false;
}

std::int64_t current_process_id() {
    return static_cast<std::int64_t>(::getpid());
}

std::int64_t launcher_process_id() {
    pid_t parent = ::getppid();
    std::string own;
    try {
        own = executable_path();
    } catch (const OsError&) {
        return 0;  // without our own file there is nothing to compare: wait for no one
    }
    if (parent <= 1 || link_target("/proc/" + std::to_string(parent) + "/exe") != own) {
        return 0;
    }
    return static_cast<std::int64_t>(parent);
}

void shell_open_hidden(const std::string& executable, const std::string&) {
    throw OsError(ENOSYS, 0, executable);
}

}  // namespace kestrune::platform
