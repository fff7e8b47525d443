#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/os_error.h"

namespace kestrune::platform {
namespace {

[[noreturn]] void throw_errno(const std::string& path1, const std::string& path2 = {}) {
    throw OsError(errno, 0, path1, path2);
}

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

FileKind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) {
        return FileKind::LINK;
    }
    if (S_ISDIR(mode)) {
        return FileKind::DIRECTORY;
    }
    return S_ISREG(mode) ? FileKind::FILE : FileKind::OTHER;
}

std::int64_t nanoseconds(const timespec& time) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
    if (time.tv_sec > limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (time.tv_sec < -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileMetadata metadata_of(const struct stat& st) {
    return FileMetadata{kind_of_mode(st.st_mode), static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim)};
}

// Copies the rest of `in` to `out`: in the kernel where it can, else through a buffer.
// Errors name no file; the caller knows which copy failed.
void copy_content(int in, int out) {
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) {
                continue;
            }
            if (n == 0) {
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
                throw OsError(errno, 0);
            }
            kernel_copy = false;
        }
        static thread_local std::vector<char> buffer(1 << 20);
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw OsError(errno, 0);
        }
        if (n == 0) {
            return;
        }
        const char* data = buffer.data();
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            ssize_t written = ::write(out, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw OsError(errno, 0);
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
}

// Gives `out` the permissions and times of the file behind `st`.
void copy_metadata(int out, const struct stat& st) {
    if (::fchmod(out, st.st_mode & 07777) != 0) {
        throw OsError(errno, 0);
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) {
        throw OsError(errno, 0);
    }
}

std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
    auto slash = relative.rfind('/');
    if (slash == std::string_view::npos) {
        return {std::string_view(), relative};
    }
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

std::string join(const std::string& root, std::string_view relative) {
    if (relative.empty()) {
        return root;
    }
    std::string path = root;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += relative;
    return path;
}

}  // namespace

std::optional<std::string> resolved_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

FileMetadata file_metadata(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw_errno(path);
    }
    return metadata_of(st);
}

// ---- DirectoryReader ----

struct DirectoryReader::State {
    DIR* dir = nullptr;
    dirent* current = nullptr;
};

DirectoryReader::DirectoryReader(const std::string& path) : _state(std::make_unique<State>()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw_errno(path);
    }
    _state->dir = ::fdopendir(fd);
    if (_state->dir == nullptr) {
        int error = errno;
        ::close(fd);
        throw OsError(error, 0, path);
    }
}

DirectoryReader::~DirectoryReader() {
    if (_state->dir != nullptr) {
        ::closedir(_state->dir);
    }
}

bool DirectoryReader::next(std::string_view& name, FileKind& kind) {
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(_state->dir);
        if (entry == nullptr) {
            if (errno != 0) {
                throw OsError(errno, 0);
            }
            return false;
        }
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) {
            continue;
        }
        _state->current = entry;
        name = n;
        switch (entry->d_type) {
            case DT_REG:
                kind = FileKind::FILE;
                break;
            case DT_DIR:
                kind = FileKind::DIRECTORY;
                break;
            case DT_LNK:
                kind = FileKind::LINK;
                break;
            case DT_UNKNOWN:
                kind = FileKind::UNKNOWN;
                break;
            default:
                kind = FileKind::OTHER;
                break;
        }
        return true;
    }
}

bool DirectoryReader::metadata(FileMetadata& out) {
    struct stat st {};
    if (_state->current == nullptr ||
        ::fstatat(::dirfd(_state->dir), _state->current->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    out = metadata_of(st);
    return true;
}

// ---- ConfinedTree ----

namespace {

// Opens `relative` below the folder `base_fd` step by step, never through a link; creates missing
// folders when asked. Returns an owned descriptor.
int open_below(int base_fd, const std::string& root, std::string_view base, std::string_view relative, bool create) {
    int fd = ::dup(base_fd);
    if (fd < 0) {
        throw OsError(errno, 0, join(root, base));
    }
    std::string walked(base);
    std::size_t pos = 0;
    while (pos < relative.size()) {
        std::size_t end = relative.find('/', pos);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        const std::string component(relative.substr(pos, end - pos));
        pos = end + 1;
        if (!walked.empty()) {
            walked += '/';
        }
        walked += component;
        int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, component.c_str(), 0777) != 0 && errno != EEXIST) {
                int error = errno;
                ::close(fd);
                throw OsError(error, 0, join(root, walked));
            }
            next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int error = errno;
            struct stat st {};
            if (error == ENOTDIR && ::fstatat(fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                error = ELOOP;  // a link in the way, not a file
            }
            ::close(fd);
            throw OsError(error, 0, join(root, walked));
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool is_below(std::string_view path, std::string_view folder) {
    return folder.empty() || path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

struct ConfinedTree::State {
    int root_fd = -1;
    std::string folder;  // relative path of the folder kept open, valid when folder_fd >= 0
    int folder_fd = -1;

    ~State() {
        if (folder_fd >= 0) {
            ::close(folder_fd);
        }
        if (root_fd >= 0) {
            ::close(root_fd);
        }
    }

    // The folder `relative` below the root, opened without passing through links, and kept open.
    int open_folder(const std::string& root, std::string_view relative, bool create) {
        if (root_fd < 0) {
            root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root_fd < 0) {
                throw OsError(errno, 0, root);
            }
        }
        if (relative.empty()) {
            return root_fd;
        }
        if (folder_fd >= 0 && folder == relative) {
            return folder_fd;
        }
        int fd = folder_fd >= 0 && is_below(relative, folder)
                     ? open_below(folder_fd, root, folder, relative.substr(folder.size() + 1), create)
                     : open_below(root_fd, root, {}, relative, create);
        forget_folder();
        folder_fd = fd;
        folder = relative;
        return fd;
    }

    void forget_folder() {
        if (folder_fd >= 0) {
            ::close(folder_fd);
        }
        folder_fd = -1;
        folder.clear();
    }
};

ConfinedTree::ConfinedTree(std::string root) : _root(std::move(root)), _state(std::make_unique<State>()) {}

ConfinedTree::~ConfinedTree() = default;

void ConfinedTree::create_folders(std::string_view relative) {
    _state->open_folder(_root, relative, true);
}

void ConfinedTree::remove_file(std::string_view relative) {
    auto [folder, name] = split_last(relative);
    int fd = -1;
    try {
        fd = _state->open_folder(_root, folder, false);
    } catch (const OsError& error) {
        if (error.errno_value() == ENOENT) {
            return;  // its folder is gone, so is the file
        }
        throw;
    }
    if (::unlinkat(fd, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
        throw OsError(errno, 0, join(_root, relative));
    }
}

bool ConfinedTree::remove_empty_folder(std::string_view relative) noexcept {
    try {
        if (is_below(_state->folder, relative)) {
            _state->forget_folder();
        }
        auto [folder, name] = split_last(relative);
        int fd = _state->open_folder(_root, folder, false);
        return ::unlinkat(fd, std::string(name).c_str(), AT_REMOVEDIR) == 0;
    } catch (const OsError&) {
        return false;
    }
}

FileMetadata ConfinedTree::metadata(std::string_view relative) noexcept {
    try {
        auto [folder, name] = split_last(relative);
        int fd = _state->open_folder(_root, folder, false);
        struct stat st {};
        if (::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return {};
        }
        return metadata_of(st);
    } catch (...) {
        return {};
    }
}

namespace {

// A new temporary file for a copy to `name` in the folder: never an entry that is there already,
// never through a link. Its name goes to `temporary`.
Fd create_temporary(int folder_fd, std::string_view name, std::string& temporary) {
    for (int attempt = 0;; ++attempt) {
        std::string candidate = temporary_name(name, attempt == 0 ? std::string() : random_name_part());
        const int fd =
            ::openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temporary = std::move(candidate);
            return Fd(fd);
        }
        if (errno != EEXIST || attempt == 100) {
            throw OsError(errno, 0);
        }
    }
}

// Renames within one folder unless `to` exists. Returns 0, or the errno of the failure (EEXIST
// when `to` is taken).
int rename_new(int folder_fd, const std::string& from, const std::string& to) {
    if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // Without that rename (some network and removable file systems): a hard link fails on a taken
    // name too; where there are no hard links either, look first.
    if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) == 0) {
        ::unlinkat(folder_fd, from.c_str(), 0);
        return 0;
    }
    struct stat st {};
    if (errno == EEXIST || ::fstatat(folder_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return ::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void ConfinedTree::atomic_copy(const std::string& source, std::string_view relative, bool replace) {
    auto [folder, name_view] = split_last(relative);
    const std::string name(name_view);
    int folder_fd = _state->open_folder(_root, folder, true);
    struct stat existing {};
    if (::fstatat(folder_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode)) {
        throw OsError(ELOOP, 0, join(_root, relative));
    }
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        throw OsError(errno, 0);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw OsError(errno, 0);
    }
    std::string temporary;
    Fd out = create_temporary(folder_fd, name, temporary);
    try {
        copy_content(in.get(), out.get());
        copy_metadata(out.get(), st);
        if (::close(out.release()) != 0) {
            throw OsError(errno, 0);
        }
        const int error = replace ? (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) == 0 ? 0 : errno)
                                  : rename_new(folder_fd, temporary, name);
        if (error == EEXIST && !replace) {
            throw OsError(EEXIST, 0, join(_root, relative));
        }
        if (error != 0) {
            std::string folder_path = join(_root, folder);
            throw OsError(error, 0, join(folder_path, temporary), join(_root, relative));
        }
    } catch (...) {
        ::unlinkat(folder_fd, temporary.c_str(), 0);
        throw;
    }
}

std::size_t name_units(std::string_view name) noexcept {
    return name.size();
}

void ConfinedTree::copy_new(std::string_view from, std::string_view to) {
    auto [from_folder, from_name] = split_last(from);
    int from_folder_fd = _state->open_folder(_root, from_folder, false);
    Fd in(::openat(from_folder_fd, std::string(from_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        throw OsError(errno, 0, join(_root, from));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw OsError(errno, 0, join(_root, from));
    }
    auto [to_folder, to_name_view] = split_last(to);
    const std::string to_name(to_name_view);
    int to_folder_fd = _state->open_folder(_root, to_folder, true);
    std::string temporary;
    try {
        Fd out = create_temporary(to_folder_fd, to_name, temporary);
        copy_content(in.get(), out.get());
        copy_metadata(out.get(), st);
        if (::close(out.release()) != 0) {
            throw OsError(errno, 0);
        }
        if (const int error = rename_new(to_folder_fd, temporary, to_name); error != 0) {
            throw OsError(error, 0, join(_root, to));
        }
    } catch (const OsError& error) {
        if (!temporary.empty()) {
            ::unlinkat(to_folder_fd, temporary.c_str(), 0);
        }
        if (error.path1().empty()) {
            throw OsError(error.errno_value(), 0, join(_root, to));
        }
        throw;
    }
}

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

namespace {

// stat() that answers false for the "not there" errors and throws for the others.
bool stat_checked(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) {
        return false;
    }
    throw OsError(errno, 0, path);
}

}  // namespace

bool exists_checked(const std::string& path) {
    struct stat st {};
    return stat_checked(path, st);
}

bool is_directory_checked(const std::string& path) {
    struct stat st {};
    return stat_checked(path, st) && S_ISDIR(st.st_mode);
}

namespace {

// One read(2), repeated when a signal interrupts it; 0 at the end of the file.
std::size_t read_some(int fd, char* buffer, std::size_t size, const std::string& path) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw_errno(path);
        }
    }
}

}  // namespace

std::string read_file(const std::string& path, std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno(path);
    }
    // Read straight into a buffer of the file's size: growing one by doubling touches twice the
    // memory, which costs more than the reading for a large state file.
    struct stat st {};
    std::size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::string content(std::min(expected, max_bytes - 1) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == max_bytes) {
            break;
        }
        if (filled == content.size()) {
            // grew since the fstat, or a size it did not know
            content.resize(std::min(content.size() + 65536, max_bytes));
        }
        const std::size_t n = read_some(fd.get(), content.data() + filled, content.size() - filled, path);
        if (n == 0) {
            break;
        }
        filled += n;
    }
    content.resize(filled);
    return content;
}

void read_file_pieces(const std::string& path, const std::function<void(std::string_view)>& consume) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno(path);
    }
    std::vector<char> buffer(1 << 18);
    for (;;) {
        const std::size_t n = read_some(fd.get(), buffer.data(), buffer.size(), path);
        if (n == 0) {
            return;
        }
        consume(std::string_view(buffer.data(), n));
    }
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

void write_new_file_safely(const std::string& path, const std::string& temporary, std::string_view data) {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        throw_errno(temporary);  // not ours to remove, whatever is there
    }
    try {
        write_all(fd.get(), data.data(), data.size(), temporary);
        struct stat replaced {};
        if (::lstat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
            // Root writing over a user's file must not take it from them. Others may not give a
            // file away, and some file systems keep no owners: neither is a reason to fail.
            static_cast<void>(::fchown(fd.get(), replaced.st_uid, replaced.st_gid));
            const mode_t wanted = replaced.st_mode & 0777;
            struct stat written {};
            // A file system with fixed rights (FAT) may refuse the change; then the new file must at
            // least grant no more than the one it replaces.
            if (::fchmod(fd.get(), wanted) != 0 &&
                (::fstat(fd.get(), &written) != 0 || (written.st_mode & 0777 & ~wanted) != 0)) {
                throw_errno(temporary);
            }
        }
        if (::fsync(fd.get()) != 0) {
            throw_errno(temporary);
        }
        close_checked(fd, temporary);
        replace_file(temporary, path);
    } catch (const OsError&) {
        fd.reset();
        ::unlink(temporary.c_str());  // the write has failed already; this is only tidying up
        throw;
    }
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
