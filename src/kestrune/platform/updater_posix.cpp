// The update service's operating-system needs on POSIX systems. Installing is Windows-only: there
// is no installed program here and nothing is ever started.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.h"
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
    int fd = -1;
};

OutputFile::OutputFile(const std::string& path) : _state(std::make_unique<State>()) {
    _state->path = path;
    _state->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (_state->fd < 0) {
        throw OsError(errno, 0, path);
    }
}

OutputFile::~OutputFile() {
    if (_state->fd >= 0) {
        ::close(_state->fd);
    }
}

void OutputFile::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(_state->fd, data.data(), data.size());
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
    int fd = _state->fd;
    _state->fd = -1;
    if (fd < 0) {
        return;
    }
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        throw OsError(error, 0, _state->path);
    }
    if (::close(fd) != 0) {
        throw OsError(errno, 0, _state->path);
    }
}

bool is_installed_application() {
    return false;
}

std::string application_path() {
    return link_target("/proc/self/exe");
}

std::int64_t current_process_id() {
    return static_cast<std::int64_t>(::getpid());
}

std::int64_t launcher_process_id() {
    pid_t parent = ::getppid();
    std::string own = application_path();
    if (parent <= 1 || own.empty() || link_target("/proc/" + std::to_string(parent) + "/exe") != own) {
        return 0;
    }
    return static_cast<std::int64_t>(parent);
}

std::string windows_powershell_path() {
    // Where Windows keeps it; such a file never exists here, so the hand-off reports it missing.
    return "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

void shell_open_hidden(const std::string& executable, const std::string&) {
    throw OsError(ENOSYS, 0, executable);
}

}  // namespace kestrune::platform
