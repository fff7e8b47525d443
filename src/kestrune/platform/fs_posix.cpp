#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/errors.h"

namespace kestrune::platform {
namespace {

[[noreturn]] void throw_errno(const std::string& path1, const std::string& path2 = {}) {
    throw OsError(errno, 0, path1, path2);
}

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release() {
        int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void close_checked(Fd& fd, const std::string& path) {
    if (::close(fd.release()) != 0) {
        throw_errno(path);
    }
}

}  // namespace

FileKind file_kind(const std::string& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return FileKind::NONE;
    }
    if (S_ISLNK(st.st_mode)) {
        return FileKind::LINK;
    }
    if (S_ISDIR(st.st_mode)) {
        return FileKind::DIRECTORY;
    }
    return S_ISREG(st.st_mode) ? FileKind::FILE : FileKind::OTHER;
}

bool exists(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno(path);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(path);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

void write_file_synced(const std::string& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        throw_errno(path);
    }
    write_all(fd.get(), data.data(), data.size(), path);
    if (::fsync(fd.get()) != 0) {
        throw_errno(path);
    }
    close_checked(fd, path);
}

void replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw_errno(from, to);
    }
}

bool move_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        throw_errno(from, to);
    }
    // The file system cannot rename without replacing: check first. One instance per user
    // writes these names, so nothing races us here.
    if (file_kind(to) != FileKind::NONE) {
        return false;
    }
    replace_file(from, to);
    return true;
}

bool copy_file_new(const std::string& from, const std::string& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        throw_errno(from);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw_errno(from);
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw_errno(to);
    }
    try {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw_errno(from);
            }
            if (n == 0) {
                break;
            }
            write_all(out.get(), buffer, static_cast<std::size_t>(n), to);
        }
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.get(), times) != 0) {
            throw_errno(to);
        }
        close_checked(out, to);
    } catch (...) {
        ::unlink(to.c_str());
        throw;
    }
    return true;
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw_errno(path);
    }
}

void create_directories(const std::string& path) {
    if (path.empty() || is_directory(path)) {
        return;
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        create_directories(path.substr(0, slash));
    }
    if (::mkdir(path.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(path))) {
        throw_errno(path);
    }
}

}  // namespace kestrune::platform
