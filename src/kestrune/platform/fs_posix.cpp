#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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

// Copies the rest of `in` to `out`: in the kernel where it can, else through a buffer. Asks
// `stop_requested` (when given) each time another piece has passed, so a large file can be left
// part-way; false when it said stop. A file of one piece is copied without asking. Errors name no
// file; the caller knows which copy failed.
bool copy_content(int in, int out, const std::function<bool()>& stop_requested) {
    // A piece takes well under a second on a local disk; through the buffer (other file systems,
    // network shares among them) the request is looked at after every buffer's worth. Counted in
    // bytes: FUSE and network file systems hand over less than asked for at a time.
    constexpr std::size_t KERNEL_PIECE = std::size_t{8} << 20;
    constexpr std::size_t BUFFER_PIECE = std::size_t{1} << 20;
    bool kernel_copy = true;
    std::size_t since_asked = 0;
    for (;;) {
        if (since_asked >= (kernel_copy ? KERNEL_PIECE : BUFFER_PIECE)) {
            if (stop_requested && stop_requested()) {
                return false;
            }
            since_asked = 0;
        }
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, KERNEL_PIECE, 0);
            if (n > 0) {
                since_asked += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) {
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
                throw OsError(errno, 0);
            }
            kernel_copy = false;
        }
        static thread_local std::vector<char> buffer(BUFFER_PIECE);
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw OsError(errno, 0);
        }
        if (n == 0) {
            return true;
        }
        since_asked += static_cast<std::size_t>(n);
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

// Whether a failed fchmod means that the file system keeps no such permissions (FAT and exFAT
// drivers, FUSE ones among them, some shares), not that something went wrong.
bool keeps_no_permissions(int error) {
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

// Gives `out` the permissions and times of the file behind `st`. Where the file system refuses the
// permissions, the copy keeps the ones it was created with (0600, or what the file system forces),
// never more than the source grants: it is still a copy worth having.
void copy_metadata(int out, const struct stat& st) {
    const mode_t mode = st.st_mode & 07777;
    if (::fchmod(out, mode) != 0) {
        const int error = errno;
        // Some refuse only the set-id and sticky bits.
        if (!keeps_no_permissions(error) ||
            ((mode & 07000) != 0 && ::fchmod(out, mode & 0777) != 0 && !keeps_no_permissions(errno))) {
            throw OsError(error, 0);
        }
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
// folders when asked. `base` is the relative path of `base_fd`, for messages. Returns an owned
// descriptor.
int open_below(int base_fd, const std::string& root, std::string_view base, std::string_view relative, bool create) {
    int fd = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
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

// Where the components of a relative path end: ends[i] is the length of its first i + 1 components.
void component_ends(std::string_view relative, std::vector<std::size_t>& ends) {
    ends.clear();
    for (std::size_t pos = 0; pos < relative.size();) {
        std::size_t end = relative.find('/', pos);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        if (end > pos) {
            ends.push_back(end);
        }
        pos = end + 1;
    }
}

// The folders held open on the way down: as deep as a tree usually goes. Below that a folder is
// reached from the deepest one held, so a tree of any depth needs no more descriptors than this.
constexpr std::size_t MAX_HELD_FOLDERS = 96;

// What tells one folder from another while both exist.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;

    bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// A folder held open, and which folder it was when it was opened.
struct Held {
    Fd fd;
    Identity identity;
};

Held hold(int fd, const std::string& path) {
    Held held{Fd(fd), {}};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw OsError(errno, 0, path);
    }
    held.identity = identity_of(st);
    return held;
}

[[noreturn]] void throw_moved(const std::string& path) {
    throw OsError(ESTALE, 0, path, {}, "Ordner wurde während der Synchronisation verschoben");
}

enum class Place { IN_PLACE, REMOVED, MOVED };

// Whether the folder `folder` is still the entry `name` of the folder `parent`. One that is not
// there any more and has no name left anywhere was deleted; one that still has a name was moved
// (or its place taken by another folder or a link).
// `root` and `relative` name the folder for messages.
Place place_of(int parent, const std::string& name, const Held& folder, const std::string& root,
               std::string_view relative) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (identity_of(st) == folder.identity) {
            return Place::IN_PLACE;
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        throw OsError(errno, 0, join(root, relative));
    }
    struct stat own {};
    return ::fstat(folder.fd.get(), &own) == 0 && own.st_nlink == 0 ? Place::REMOVED : Place::MOVED;
}

}  // namespace

struct ConfinedTree::State {
    Held root;
    // The folders from the root down to the folder of the last operation, each held open: held[i] is
    // the folder made of the first i + 1 components of `way`.
    std::string way;
    std::vector<Held> held;
    // The folder of the last operation when it lies deeper than the folders held.
    std::string deep;
    Held deep_held;
    // Folders found moved away, relative (empty: the root): nothing at or below them is touched again.
    std::vector<std::string> moved;
    std::vector<std::size_t> ends;
    std::string name;

    int open_root(const std::string& root_path) {
        if (root.fd.get() < 0) {
            const int fd = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                throw OsError(errno, 0, root_path);
            }
            root = hold(fd, root_path);
        }
        return root.fd.get();
    }

    bool root_in_place(const std::string& root_path) const {
        struct stat st {};
        return ::stat(root_path.c_str(), &st) == 0 && identity_of(st) == root.identity;
    }

    bool is_moved(std::string_view relative) const {
        return std::any_of(moved.begin(), moved.end(),
                           [&](const std::string& folder) { return is_below(relative, folder); });
    }

    // Drops the folders held from `depth` down, the one there having moved away; throws.
    [[noreturn]] void moved_at(const std::string& root_path, std::string_view relative, std::size_t depth) {
        const std::string_view folder = relative.substr(0, ends[depth]);
        moved.emplace_back(folder);
        held.resize(depth);
        way.resize(depth == 0 ? 0 : ends[depth - 1]);
        deep_held = {};
        deep.clear();
        throw_moved(join(root_path, folder));
    }

    // The folder `relative` below the root, opened without passing through links; the folders on
    // the way stay open for the next operation. Folders held from an earlier operation are checked
    // to be in their places first: one step each, from the folder above, which is held too.
    int open_folder(const std::string& root_path, std::string_view relative, bool create) {
        const int root_descriptor = open_root(root_path);
        if (is_moved(relative)) {
            const auto it = std::find_if(moved.begin(), moved.end(),
                                         [&](const std::string& folder) { return is_below(relative, folder); });
            throw_moved(join(root_path, *it));
        }
        if (!root_in_place(root_path)) {
            moved.assign(1, std::string());
            throw_moved(root_path);
        }
        if (relative.empty()) {
            return root_descriptor;
        }
        component_ends(relative, ends);
        // Keep what the new way shares with the old one, as long as it is in place.
        std::size_t kept = 0;
        while (kept < held.size() && kept < ends.size() && way.size() >= ends[kept] &&
               std::string_view(way).substr(0, ends[kept]) == relative.substr(0, ends[kept]) &&
               (way.size() == ends[kept] || way[ends[kept]] == '/')) {
            const std::size_t begin = kept == 0 ? 0 : ends[kept - 1] + 1;
            name.assign(relative.substr(begin, ends[kept] - begin));
            const int parent = kept == 0 ? root_descriptor : held[kept - 1].fd.get();
            const Place place = place_of(parent, name, held[kept], root_path, relative.substr(0, ends[kept]));
            if (place == Place::MOVED) {
                moved_at(root_path, relative, kept);
            }
            if (place == Place::REMOVED) {
                break;  // looked up again from the folder above
            }
            ++kept;
        }
        if (deep_held.fd.get() >= 0 && deep == relative && kept == held.size() && kept == MAX_HELD_FOLDERS) {
            // Below the folders held: the way from the deepest of them is walked again, and must
            // lead to the same folder.
            Fd again;
            try {
                again.reset(open_below(held.back().fd.get(), root_path, way, relative.substr(way.size() + 1), false));
            } catch (const OsError&) {
                // not there any more, or not as a folder
            }
            struct stat st {};
            if (again.get() >= 0 && ::fstat(again.get(), &st) == 0 && identity_of(st) == deep_held.identity) {
                return deep_held.fd.get();
            }
            struct stat own {};
            if (::fstat(deep_held.fd.get(), &own) != 0 || own.st_nlink != 0) {
                moved.emplace_back(relative);
                deep_held = {};
                deep.clear();
                throw_moved(join(root_path, relative));
            }
        }
        held.resize(kept);
        deep_held = {};
        deep.clear();
        way.assign(relative.substr(0, kept > 0 ? ends[kept - 1] : 0));
        while (held.size() < ends.size() && held.size() < MAX_HELD_FOLDERS) {
            const std::size_t depth = held.size();
            const std::size_t begin = depth == 0 ? 0 : ends[depth - 1] + 1;
            const int parent = depth == 0 ? root_descriptor : held.back().fd.get();
            const int fd = open_below(parent, root_path, way, relative.substr(begin, ends[depth] - begin), create);
            way.assign(relative.substr(0, ends[depth]));
            held.push_back(hold(fd, join(root_path, way)));
        }
        if (held.size() == ends.size()) {
            return held.back().fd.get();
        }
        const int fd = open_below(held.back().fd.get(), root_path, way, relative.substr(way.size() + 1), create);
        deep_held = hold(fd, join(root_path, relative));
        deep.assign(relative);
        return deep_held.fd.get();
    }

    // Takes `fd`, the folder `relative` just opened below `parent` (the folder of the last
    // open_folder), as the next folder held on the way.
    void adopt(std::string_view parent, std::string_view relative, int fd) {
        Held folder{Fd(fd), {}};
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return;  // not held then; reached from its parent when needed
        }
        folder.identity = identity_of(st);
        if (parent.empty()) {
            held.clear();
            way.clear();
            deep_held = {};
            deep.clear();
        }
        if (deep.empty() && way == parent && held.size() < MAX_HELD_FOLDERS) {
            held.push_back(std::move(folder));
            way.assign(relative);
        } else if (deep == parent || (deep.empty() && way == parent)) {
            deep_held = std::move(folder);
            deep.assign(relative);
        }
    }

    // Lets go of `relative` and every folder below it, so it can be removed.
    void release(std::string_view relative) {
        if (is_below(deep, relative)) {
            deep_held = {};
            deep.clear();
        }
        if (relative.empty() || !is_below(way, relative)) {
            return;
        }
        component_ends(relative, ends);
        held.resize(std::min(held.size(), ends.size() - 1));
        way.resize(held.empty() ? 0 : ends[held.size() - 1]);
    }
};

ConfinedTree::ConfinedTree(std::string root) : _root(std::move(root)), _state(std::make_unique<State>()) {}

ConfinedTree::ConfinedTree(ConfinedTree& other, SharedRoot) : _root(other._root), _state(std::make_unique<State>()) {
    const int fd = ::fcntl(other._state->open_root(other._root), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        throw OsError(errno, 0, _root);
    }
    _state->root = Held{Fd(fd), other._state->root.identity};
    _state->moved = other._state->moved;
}

std::unique_ptr<ConfinedTree> ConfinedTree::share() {
    return std::unique_ptr<ConfinedTree>(new ConfinedTree(*this, SharedRoot{}));
}

bool ConfinedTree::root_in_place() noexcept {
    try {
        _state->open_root(_root);
        return _state->root_in_place(_root);
    } catch (...) {
        return false;
    }
}

std::vector<std::string> ConfinedTree::moved_folders() const {
    std::vector<std::string> folders;
    for (const auto& relative : _state->moved) {
        folders.push_back(join(_root, relative));
    }
    return folders;
}

bool is_folder_moved(const OsError& error) noexcept {
    return error.errno_value() == ESTALE && !error.path1().empty();  // NFS says so too, of its folders
}

ConfinedTree::~ConfinedTree() = default;

std::int64_t ConfinedTree::time_step() {
    struct statfs info {};
    try {
        if (::fstatfs(_state->open_root(_root), &info) != 0) {
            return UNKNOWN_TIME_STEP;
        }
    } catch (const OsError&) {
        return UNKNOWN_TIME_STEP;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x4d44:  // FAT (vfat, msdos)
            return 2'000'000'000;
        case 0x2011BAB0:  // exFAT, the kernel's driver
            return 10'000'000;
        case 0x4244:  // HFS
        case 0x482b:  // HFS+
        case 0x9660:  // ISO 9660
            return 1'000'000'000;
        case 0x5346544e:  // NTFS
        case 0x7366746e:  // NTFS, ntfs3
            return 100;
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
        case 0x01021994:  // tmpfs
        case 0x858458f6:  // ramfs
        case 0x794c7630:  // overlayfs
        case 0x2fc12fc1:  // ZFS
        case 0xF2F52010:  // F2FS
        case 0xca451a4e:  // bcachefs
        case 0x3153464a:  // JFS
        case 0x52654973:  // ReiserFS
            return 1;
        default:  // network shares, FUSE (exFAT and NTFS drivers among them), and what is not known
            return UNKNOWN_TIME_STEP;
    }
}

namespace {

class PosixEntry final : public ListedEntry {
public:
    explicit PosixEntry(DIR* dir) : _dir(dir) {}

    void set(const dirent* entry) { _entry = entry; }

    bool metadata(FileMetadata& out) override {
        struct stat st {};
        if (::fstatat(::dirfd(_dir), _entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        out = metadata_of(st);
        return true;
    }

private:
    DIR* _dir;
    const dirent* _entry = nullptr;
};

FileKind kind_of_entry(unsigned char type) {
    switch (type) {
        case DT_REG:
            return FileKind::FILE;
        case DT_DIR:
            return FileKind::DIRECTORY;
        case DT_LNK:
            return FileKind::LINK;
        case DT_UNKNOWN:
            return FileKind::UNKNOWN;
        default:
            return FileKind::OTHER;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void ConfinedTree::list(std::string_view relative, const std::function<void(ListedEntry&)>& visit) {
    auto [parent, name] = split_last(relative);
    const int parent_fd = _state->open_folder(_root, parent, false);
    // Opened from its parent, which needs no right to search the folder itself (a folder that can
    // be listed but not entered lists its names; their metadata is what cannot be read).
    const int fd = relative.empty() ? ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : ::openat(parent_fd, std::string(name).c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw OsError(errno, 0, join(_root, relative));
    }
    if (!relative.empty()) {
        // A second descriptor of the folder, held for reaching the folders below it: the walk
        // lists those next.
        Fd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (held.get() >= 0) {
            _state->adopt(parent, relative, held.release());
        }
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        const int error = errno;
        ::close(fd);
        throw OsError(error, 0, join(_root, relative));
    }
    PosixEntry entry(dir.get());
    for (;;) {
        errno = 0;
        const dirent* listed = ::readdir(dir.get());
        if (listed == nullptr) {
            if (errno != 0) {
                throw OsError(errno, 0, join(_root, relative));
            }
            return;
        }
        const char* n = listed->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) {
            continue;
        }
        entry.set(listed);
        entry.name = n;
        entry.kind = kind_of_entry(listed->d_type);
        visit(entry);
    }
}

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
        if (_state->is_moved(relative)) {
            return false;  // what is there now is not the folder the caller knew
        }
        _state->release(relative);
        auto [folder, name] = split_last(relative);
        int fd = _state->open_folder(_root, folder, false);
        return ::unlinkat(fd, std::string(name).c_str(), AT_REMOVEDIR) == 0;
    } catch (...) {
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

// The source of a copy: the open file, what fstat told when it was opened, and the folder and name
// it was opened by, to tell afterwards whether the name still leads to it.
struct CopySource {
    int fd;
    struct stat st;
    int folder_fd;
    std::string name;
};

// Opens a copy's source without waiting: a pipe put where a file was would block open() until
// someone writes to it. Only a regular file is read; CopyOutcome::NOT_A_FILE otherwise.
std::optional<CopySource> open_source(int folder_fd, std::string name, Fd& owner, bool& not_a_file) {
    owner.reset(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (owner.get() < 0) {
        throw OsError(errno, 0);
    }
    CopySource source{owner.get(), {}, folder_fd, std::move(name)};
    if (::fstat(source.fd, &source.st) != 0) {
        throw OsError(errno, 0);
    }
    not_a_file = !S_ISREG(source.st.st_mode);
    if (not_a_file) {
        return std::nullopt;
    }
    const int flags = ::fcntl(source.fd, F_GETFL);
    if (flags < 0 || ::fcntl(source.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw OsError(errno, 0);
    }
    return source;
}

// Whether the source is still what the caller saw: the size and time it expects (or, without an
// expectation, those it had when it was opened), and still the file at its name. A file saved
// while it was read is not put in place half-written.
bool source_unchanged(const CopySource& source, const CopyConditions& conditions) {
    struct stat now {};
    struct stat named {};
    if (::fstat(source.fd, &now) != 0) {
        throw OsError(errno, 0);
    }
    const std::int64_t size = conditions.check_source ? conditions.source_size : source.st.st_size;
    const std::int64_t mtime_ns = conditions.check_source ? conditions.source_mtime_ns : nanoseconds(source.st.st_mtim);
    return now.st_size == size && nanoseconds(now.st_mtim) == mtime_ns &&
           ::fstatat(source.folder_fd, source.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == now.st_dev && named.st_ino == now.st_ino;
}

// Flushes a new file's content and metadata to the disk: only then may a name lead to it, or a
// power cut can leave the name with an empty or partial file (delayed allocation).
void flush_file(int fd) {
    if (::fsync(fd) != 0) {
        throw OsError(errno, 0);
    }
}

// Copies the open source to `relative` below the tree's folder `folder_fd`.
CopyOutcome copy_into(const CopySource& source, int folder_fd, const std::string& root, std::string_view relative,
                      const CopyConditions& conditions, FileMetadata* written) {
    using Destination = CopyConditions::Destination;
    auto [folder, name_view] = split_last(relative);
    const std::string name(name_view);
    // A link in the copy's place is never replaced. A copy that may not replace anything fails on
    // it anyway, and learns what stood there only then (most copies go to free names).
    auto is_link = [&] {
        struct stat existing {};
        return ::fstatat(folder_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode);
    };
    if (conditions.destination != Destination::ABSENT && is_link()) {
        throw OsError(ELOOP, 0, join(root, relative));
    }
    std::string temporary;
    Fd out = create_temporary(folder_fd, name, temporary);
    try {
        if (!copy_content(source.fd, out.get(), conditions.stop_requested)) {
            ::unlinkat(folder_fd, temporary.c_str(), 0);
            return CopyOutcome::STOPPED;
        }
        if (!source_unchanged(source, conditions)) {
            ::unlinkat(folder_fd, temporary.c_str(), 0);
            return CopyOutcome::SOURCE_CHANGED;
        }
        copy_metadata(out.get(), source.st);
        flush_file(out.get());
        if (written != nullptr) {
            // What the file system made of the time just set: coarser than the source's on some.
            struct stat kept {};
            if (::fstat(out.get(), &kept) != 0) {
                throw OsError(errno, 0);
            }
            *written = metadata_of(kept);
        }
        if (::close(out.release()) != 0) {
            throw OsError(errno, 0);
        }
        // Looked at once more right before the rename: a copy of a large file takes long enough
        // for someone to save the destination meanwhile.
        bool replace = conditions.destination == Destination::ANY;
        if (conditions.destination == Destination::FILE) {
            struct stat existing {};
            if (::fstatat(folder_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!S_ISREG(existing.st_mode) || existing.st_size != conditions.destination_size ||
                    nanoseconds(existing.st_mtim) != conditions.destination_mtime_ns) {
                    ::unlinkat(folder_fd, temporary.c_str(), 0);
                    return CopyOutcome::DESTINATION_CHANGED;
                }
                replace = true;
            } else if (errno != ENOENT) {
                throw OsError(errno, 0, join(root, relative));
            }
        }
        const int error = replace ? (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) == 0 ? 0 : errno)
                                  : rename_new(folder_fd, temporary, name);
        if (error == EEXIST && !replace) {
            throw OsError(is_link() ? ELOOP : EEXIST, 0, join(root, relative));
        }
        if (error != 0) {
            std::string folder_path = join(root, folder);
            throw OsError(error, 0, join(folder_path, temporary), join(root, relative));
        }
        return CopyOutcome::COPIED;
    } catch (...) {
        ::unlinkat(folder_fd, temporary.c_str(), 0);
        throw;
    }
}

// The copy that callers without conditions make: any other outcome than a copy is a failure.
void copied_or_throw(CopyOutcome outcome) {
    if (outcome == CopyOutcome::NOT_A_FILE) {
        throw OsError(EINVAL, 0);
    }
    if (outcome != CopyOutcome::COPIED) {
        throw OsError(EAGAIN, 0);  // changed while it was read: worth another try
    }
}

}  // namespace

CopyOutcome ConfinedTree::atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative,
                                      const CopyConditions& conditions, FileMetadata* written) {
    auto [from_folder, from_name] = split_last(from_relative);
    // Content errors name no file: the caller tells which side failed.
    int from_folder_fd = -1;
    try {
        from_folder_fd = from._state->open_folder(from._root, from_folder, false);
    } catch (const OsError& error) {
        if (is_folder_moved(error)) {
            throw;  // names the folder: the source side is no longer where it was
        }
        throw OsError(error.errno_value(), 0);
    }
    // The source's folder is needed after this tree opened the destination's, which may let go of
    // it when both are one tree.
    Fd own_folder;
    if (&from == this) {
        own_folder.reset(::fcntl(from_folder_fd, F_DUPFD_CLOEXEC, 0));
        if (own_folder.get() < 0) {
            throw OsError(errno, 0);
        }
        from_folder_fd = own_folder.get();
    }
    Fd in;
    bool not_a_file = false;
    const std::optional<CopySource> source = open_source(from_folder_fd, std::string(from_name), in, not_a_file);
    if (!source) {
        return CopyOutcome::NOT_A_FILE;
    }
    const int folder_fd = _state->open_folder(_root, split_last(relative).first, true);
    return copy_into(*source, folder_fd, _root, relative, conditions, written);
}

void ConfinedTree::atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative,
                               bool replace, FileMetadata* written) {
    CopyConditions conditions;
    conditions.destination = replace ? CopyConditions::Destination::ANY : CopyConditions::Destination::ABSENT;
    copied_or_throw(atomic_copy(from, from_relative, relative, conditions, written));
}

void ConfinedTree::atomic_copy(const std::string& source, std::string_view relative, bool replace) {
    const int folder_fd = _state->open_folder(_root, split_last(relative).first, true);
    Fd in;
    bool not_a_file = false;
    const std::optional<CopySource> opened = open_source(AT_FDCWD, source, in, not_a_file);
    if (!opened) {
        copied_or_throw(CopyOutcome::NOT_A_FILE);
    }
    CopyConditions conditions;
    conditions.destination = replace ? CopyConditions::Destination::ANY : CopyConditions::Destination::ABSENT;
    copied_or_throw(copy_into(*opened, folder_fd, _root, relative, conditions, nullptr));
}

std::size_t name_units(std::string_view name) noexcept {
    return name.size();
}

bool ConfinedTree::copy_new(std::string_view from, std::string_view to, const std::function<bool()>& stop_requested) {
    auto [from_folder, from_name] = split_last(from);
    int from_folder_fd = _state->open_folder(_root, from_folder, false);
    Fd in;
    bool not_a_file = false;
    std::optional<CopySource> source;
    try {
        source = open_source(from_folder_fd, std::string(from_name), in, not_a_file);
    } catch (const OsError& error) {
        throw OsError(error.errno_value(), 0, join(_root, from));
    }
    if (!source) {
        throw OsError(EINVAL, 0, join(_root, from));
    }
    auto [to_folder, to_name_view] = split_last(to);
    const std::string to_name(to_name_view);
    int to_folder_fd = _state->open_folder(_root, to_folder, true);
    std::string temporary;
    try {
        Fd out = create_temporary(to_folder_fd, to_name, temporary);
        if (!copy_content(in.get(), out.get(), stop_requested)) {
            ::unlinkat(to_folder_fd, temporary.c_str(), 0);
            return false;
        }
        copy_metadata(out.get(), source->st);
        flush_file(out.get());
        if (::close(out.release()) != 0) {
            throw OsError(errno, 0);
        }
        if (const int error = rename_new(to_folder_fd, temporary, to_name); error != 0) {
            throw OsError(error, 0, join(_root, to));
        }
        return true;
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

void ConfinedTree::flush() {
    // One syncfs() for the whole file system rather than an fsync() of every folder the run wrote
    // in: those are spread over the run's threads and their trees, a run writes in thousands of
    // folders, and on ext4 and XFS each folder's fsync() is a journal commit of its own. The
    // content of each copy was flushed before its rename, so what is left is the journal (and
    // others' unwritten data on the same file system, the price of this way). The folder's own
    // fsync() after it reaches a FUSE driver, which syncfs() does not tell.
    const int fd = _state->open_root(_root);
    if (::syncfs(fd) != 0) {
        throw OsError(errno, 0, _root);
    }
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EOPNOTSUPP) {
        throw OsError(errno, 0, _root);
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
