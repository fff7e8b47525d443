#include "platform/fs.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <limits>
#include <utility>
#include <vector>

#include "platform/handle_win.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/win32_win.h"

namespace kestrune::platform {
namespace {

// WSL's symbolic links: Windows cannot follow them either, so they are links like the others.
constexpr DWORD REPARSE_TAG_LX_SYMLINK = 0xA000001D;

// Windows' own error for a way that leads through too many links; here: through any link at all.
constexpr DWORD LINK_IN_THE_WAY = ERROR_CANT_RESOLVE_FILENAME;

// Errors that mean "nothing there" to the checked existence tests (an unreachable share is not one).
bool is_absent(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_DIRECTORY:
            return true;
        default:
            return false;
    }
}

bool is_separator(char c) {
    return is_path_separator(c, PathStyle::WINDOWS);
}

bool is_link(DWORD attributes, DWORD tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return false;
    }
    // Tag 0 never occurs on Windows; Wine reports a folder reached through a Unix symbolic link so.
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == REPARSE_TAG_LX_SYMLINK ||
           tag == 0;
}

FileKind kind_of(DWORD attributes, DWORD tag) {
    if (is_link(attributes, tag)) {
        return FileKind::LINK;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return FileKind::DIRECTORY;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) ? FileKind::OTHER : FileKind::FILE;
}

// 100-nanosecond ticks since 1601 to nanoseconds since 1970.
std::int64_t nanoseconds(const FILETIME& time) {
    constexpr std::int64_t EPOCH_TICKS = 116444736000000000;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 100;
    const auto ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) -
        EPOCH_TICKS;
    if (ticks > limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return ticks * 100;
}

std::int64_t size_of(DWORD high, DWORD low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

std::string without_trailing_separators(std::string path) {
    // Keep "C:\" and "\\server\share\" whole enough to name a root.
    while (path.size() > 3 && is_separator(path.back()) && !is_separator(path[path.size() - 2])) {
        path.pop_back();
    }
    return path;
}

// The reparse tag of a path that has the reparse attribute; the listing of its folder tells it.
DWORD reparse_tag(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return 0;
    }
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

// Metadata of a path without following a final link; false with the error code when it fails.
bool read_metadata(const std::string& path, FileMetadata& out, DWORD& error) {
    if (path.find_first_of("*?", path.starts_with("\\\\?\\") ? 4 : 0) != std::string::npos) {
        error = ERROR_INVALID_NAME;  // a pattern would list a folder instead of naming one entry
        return false;
    }
    const std::wstring wide = system_path(without_trailing_separators(path));
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        error = GetLastError();
        return false;
    }
    const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparse_tag(wide) : 0;
    out.kind = kind_of(data.dwFileAttributes, tag);
    out.size = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : size_of(data.nFileSizeHigh, data.nFileSizeLow);
    out.mtime_ns = nanoseconds(data.ftLastWriteTime);
    return true;
}

// Attributes of what a path leads to, following links; false with the error code.
bool followed_attributes(const std::string& path, DWORD& attributes, DWORD& error) {
    const std::wstring wide = system_path(path);
    attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = GetLastError();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return true;
    }
    // A link: ask what it leads to. No data access is asked for, so no sharing mode can refuse.
    Handle handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!handle.valid() || !GetFileInformationByHandle(handle.get(), &info)) {
        error = GetLastError();
        return false;
    }
    attributes = info.dwFileAttributes;
    return true;
}

// Deletes a temporary file of our own, also when a read-only source made it read-only. Errors are
// ignored: the failure that led here is the one to report.
void discard(const std::wstring& path) {
    if (!DeleteFileW(path.c_str()) && GetLastError() == ERROR_ACCESS_DENIED) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
            SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
            DeleteFileW(path.c_str());
        }
    }
}

// Drive roots ("C:", "C:\") and network shares ("\\server\share"): nothing to create there.
bool is_root(std::string_view path) {
    if (path.starts_with("\\\\?\\UNC\\")) {
        path.remove_prefix(8);
        return std::count_if(path.begin(), path.end(), is_separator) <= 1;
    }
    if (path.starts_with("\\\\?\\")) {
        path.remove_prefix(4);
    }
    if (path.size() >= 2 && path.size() <= 3 && path[1] == ':') {
        return true;
    }
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::string_view rest = path.substr(2);
        while (!rest.empty() && is_separator(rest.back())) {
            rest.remove_suffix(1);
        }
        return std::count_if(rest.begin(), rest.end(), is_separator) <= 1;
    }
    return path.empty() || (path.size() == 1 && is_separator(path[0]));
}

std::string join(const std::string& root, std::string_view relative) {
    return join_path(root, relative, PathStyle::WINDOWS);
}

}  // namespace

std::wstring system_path(std::string_view path) {
    std::wstring wide = to_wide(path);
    // CreateDirectoryW's limit is the lowest of all (MAX_PATH less room for an 8.3 name).
    if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) {
        return wide;
    }
    const bool drive = wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/');
    const bool unc = wide.size() >= 3 && (wide[0] == L'\\' || wide[0] == L'/') && (wide[1] == L'\\' || wide[1] == L'/');
    if (!drive && !unc) {
        return wide;  // relative: only the system can make it absolute, within the classic limit
    }
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return drive ? L"\\\\?\\" + wide : L"\\\\?\\UNC\\" + wide.substr(2);
}

std::optional<std::string> resolved_path(const std::string& path) {
    Handle handle(CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        return std::nullopt;
    }
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            std::wstring_view name(buffer.data(), length);
            // The system answers in the extended form; users know the plain one.
            if (name.starts_with(L"\\\\?\\UNC\\")) {
                return "\\\\" + to_utf8(name.substr(8));
            }
            if (name.starts_with(L"\\\\?\\")) {
                name.remove_prefix(4);
            }
            return to_utf8(name);
        }
        buffer.resize(length);
    }
}

FileMetadata file_metadata(const std::string& path) {
    FileMetadata metadata;
    DWORD error = 0;
    if (!read_metadata(path, metadata, error)) {
        throw_windows_error(error, path);
    }
    return metadata;
}

// ---- DirectoryReader ----

struct DirectoryReader::State {
    HANDLE find = INVALID_HANDLE_VALUE;
    std::string path;
    WIN32_FIND_DATAW data{};
    bool have_data = false;  // `data` holds an entry not yet handed out
    bool current = false;    // `data` holds the entry last handed out
    std::string name;
};

DirectoryReader::DirectoryReader(const std::string& path) : _state(std::make_unique<State>()) {
    _state->path = path;
    const std::wstring pattern = system_path(join(without_trailing_separators(path), "*"));
    // Basic information (no short names) and large fetches: one call fetches many entries.
    _state->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &_state->data, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
    if (_state->find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        DWORD attributes = 0;
        DWORD ignored = 0;
        // A drive's root has no "." entry: when it is empty there is nothing at all to list.
        if (error == ERROR_FILE_NOT_FOUND && followed_attributes(path, attributes, ignored) &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return;
        }
        throw_windows_error(error, path);
    }
    _state->have_data = true;
}

DirectoryReader::~DirectoryReader() {
    if (_state->find != INVALID_HANDLE_VALUE) {
        FindClose(_state->find);
    }
}

bool DirectoryReader::next(std::string_view& name, FileKind& kind) {
    for (;;) {
        _state->current = false;
        if (!_state->have_data) {
            if (_state->find == INVALID_HANDLE_VALUE) {
                return false;
            }
            if (!FindNextFileW(_state->find, &_state->data)) {
                const DWORD error = GetLastError();
                if (error == ERROR_NO_MORE_FILES) {
                    FindClose(_state->find);
                    _state->find = INVALID_HANDLE_VALUE;
                    return false;
                }
                throw_windows_error(error, _state->path);
            }
        }
        _state->have_data = false;
        const wchar_t* n = _state->data.cFileName;
        if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) {
            continue;
        }
        _state->current = true;
        _state->name = to_utf8(n);
        name = _state->name;
        kind = kind_of(_state->data.dwFileAttributes, _state->data.dwReserved0);
        return true;
    }
}

bool DirectoryReader::metadata(FileMetadata& out) {
    if (!_state->current) {
        return false;
    }
    // The listing carries everything: no further call per file.
    const WIN32_FIND_DATAW& data = _state->data;
    out.kind = kind_of(data.dwFileAttributes, data.dwReserved0);
    out.size = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : size_of(data.nFileSizeHigh, data.nFileSizeLow);
    out.mtime_ns = nanoseconds(data.ftLastWriteTime);
    return true;
}

// ---- ConfinedTree ----

namespace {

std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
    auto separator = relative.find_last_of("\\/");
    if (separator == std::string_view::npos) {
        return {std::string_view(), relative};
    }
    return {relative.substr(0, separator), relative.substr(separator + 1)};
}

std::vector<std::string_view> components(std::string_view relative) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= relative.size()) {
        std::size_t end = relative.find_first_of("\\/", pos);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        if (end > pos) {
            parts.push_back(relative.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return parts;
}

[[noreturn]] void throw_link_in_the_way(const std::string& path) {
    throw_windows_error(LINK_IN_THE_WAY, path);
}

// Opens a folder so that it cannot be renamed, deleted or turned into a link while it is held:
// listing access with sharing that leaves out deletion. A folder that another program already
// holds with delete access is opened with full sharing instead, so the run can go on; `movable`
// tells which it was.
Handle hold_folder(const std::wstring& path, DWORD flags, bool& movable) {
    constexpr DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    movable = false;
    Handle handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    if (!handle.valid() && GetLastError() == ERROR_SHARING_VIOLATION) {
        movable = true;
        handle = Handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    }
    return handle;
}

// What tells one file or folder from another: its volume and its number there.
struct FileId {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;

    bool operator==(const FileId&) const = default;
};

bool id_of(HANDLE handle, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// Whether the path leads to the file or folder `id` now; a final link is followed only with `follow`,
// else a link there leads nowhere (the folders a tree holds are none).
bool leads_to(const std::string& path, const FileId& id, bool follow) {
    if (!follow) {
        // Asked by name as well: Wine opens what a Unix link leads to even when asked for the link.
        const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return false;
        }
    }
    Handle handle(CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    FileId found;
    return handle.valid() && id_of(handle.get(), found) && found == id;
}

// Whether the folder held was deleted: it has no name left anywhere.
bool removed(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 0;
}

// Windows has no errno for it; the code is the system's "the volume was changed outside, the open
// file is no longer valid".
constexpr DWORD FOLDER_MOVED = ERROR_FILE_INVALID;

[[noreturn]] void throw_moved(const std::string& path) {
    throw OsError(EIO, static_cast<int>(FOLDER_MOVED), path, {}, "Ordner wurde während der Synchronisation verschoben");
}

bool is_below(std::string_view path, std::string_view folder) {
    return folder.empty() || path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '\\');
}

}  // namespace

bool is_folder_moved(const OsError& error) noexcept {
    return error.winerror() == static_cast<int>(FOLDER_MOVED) && !error.path1().empty();
}

struct ConfinedTree::State {
    Handle root;
    FileId root_id;
    // The folders from the root down to the folder of the last operation, each held open; folders[i]
    // is the relative path made of the first i + 1 components, ids[i] its id.
    std::vector<std::string> folders;
    std::vector<Handle> handles;
    std::vector<FileId> ids;
    // Whether folders[i] was held with delete sharing: others may move it meanwhile.
    std::vector<bool> movable;
    // Folders found moved away, relative (empty: the root): nothing at or below them is touched again.
    std::vector<std::string> moved;

    void open_root(const std::string& root_path) {
        if (root.valid()) {
            return;
        }
        bool ignored = false;
        Handle handle = hold_folder(system_path(root_path), 0, ignored);
        if (!handle.valid() || !id_of(handle.get(), root_id)) {
            throw_windows_error(GetLastError(), root_path);
        }
        root = std::move(handle);
    }

    bool root_in_place(const std::string& root_path) const { return leads_to(root_path, root_id, true); }

    bool is_moved(std::string_view relative) const {
        return std::any_of(moved.begin(), moved.end(),
                           [&](const std::string& folder) { return is_below(relative, folder); });
    }

    [[noreturn]] void moved_at(const std::string& root_path, std::size_t depth) {
        moved.push_back(folders[depth]);
        const std::string path = join(root_path, folders[depth]);
        folders.resize(depth);
        handles.resize(depth);
        ids.resize(depth);
        movable.resize(depth);
        throw_moved(path);
    }

    // The folder `relative` below the root, reached without passing through a link; every folder of
    // the way stays held until an operation elsewhere. Returns its full path. The operations work
    // by full paths, so before each the root's path must still lead to the root held, and the
    // folder's path to the folder held. Folders on the way held without delete sharing cannot be
    // renamed by others; those held with it are checked too.
    std::string open_folder(const std::string& root_path, std::string_view relative, bool create) {
        open_root(root_path);
        std::vector<std::string> way;
        for (auto part : components(relative)) {
            way.push_back(way.empty() ? std::string(part) : way.back() + '\\' + std::string(part));
        }
        if (!moved.empty() && moved.front().empty()) {
            throw_moved(root_path);
        }
        if (!way.empty() && is_moved(way.back())) {
            const auto it = std::find_if(moved.begin(), moved.end(),
                                         [&](const std::string& folder) { return is_below(way.back(), folder); });
            throw_moved(join(root_path, *it));
        }
        if (!root_in_place(root_path)) {
            moved.assign(1, std::string());
            throw_moved(root_path);
        }
        std::size_t kept = 0;
        while (kept < folders.size() && kept < way.size() && folders[kept] == way[kept]) {
            ++kept;
        }
        for (std::size_t depth = 0; depth < kept; ++depth) {
            if ((movable[depth] || depth + 1 == kept) &&
                !leads_to(join(root_path, folders[depth]), ids[depth], false)) {
                if (!removed(handles[depth].get())) {
                    moved_at(root_path, depth);
                }
                kept = depth;  // deleted, with nothing of the user's in it: looked up again
            }
        }
        folders.resize(kept);
        handles.resize(kept);
        ids.resize(kept);
        movable.resize(kept);
        for (std::size_t depth = kept; depth < way.size(); ++depth) {
            const std::string path = join(root_path, way[depth]);
            FileMetadata metadata;
            DWORD error = 0;
            if (!read_metadata(path, metadata, error)) {
                if (!create || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)) {
                    throw_windows_error(error, path);
                }
                if (!CreateDirectoryW(system_path(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                    throw_windows_error(GetLastError(), path);
                }
                if (!read_metadata(path, metadata, error)) {
                    throw_windows_error(error, path);
                }
            }
            if (metadata.kind == FileKind::LINK) {
                throw_link_in_the_way(path);
            }
            if (metadata.kind != FileKind::DIRECTORY) {
                throw_windows_error(ERROR_DIRECTORY, path);  // a file where a folder should be
            }
            // Checked by name above (that is how Wine shows its links) and by handle here, which
            // leaves no moment for a swap between the check and the hold.
            bool shared_for_deletion = false;
            Handle handle = hold_folder(system_path(path), FILE_FLAG_OPEN_REPARSE_POINT, shared_for_deletion);
            if (!handle.valid()) {
                throw_windows_error(GetLastError(), path);
            }
            FILE_ATTRIBUTE_TAG_INFO info{};
            if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info)) {
                throw_windows_error(GetLastError(), path);
            }
            if (is_link(info.FileAttributes, info.ReparseTag)) {
                throw_link_in_the_way(path);
            }
            if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                throw_windows_error(ERROR_DIRECTORY, path);
            }
            FileId id;
            if (!id_of(handle.get(), id)) {
                throw_windows_error(GetLastError(), path);
            }
            folders.push_back(way[depth]);
            handles.push_back(std::move(handle));
            ids.push_back(id);
            movable.push_back(shared_for_deletion);
        }
        return way.empty() ? root_path : join(root_path, way.back());
    }

    // Lets go of `relative` and every folder below it, so it can be removed.
    void release(std::string_view relative) {
        const std::size_t depth = components(relative).size();
        if (depth > 0 && folders.size() >= depth) {
            folders.resize(depth - 1);
            handles.resize(depth - 1);
            ids.resize(depth - 1);
            movable.resize(depth - 1);
        }
    }
};

ConfinedTree::ConfinedTree(std::string root) : _root(std::move(root)), _state(std::make_unique<State>()) {}

ConfinedTree::ConfinedTree(ConfinedTree& other, SharedRoot) : _root(other._root), _state(std::make_unique<State>()) {
    other._state->open_root(other._root);
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), other._state->root.get(), GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        throw_windows_error(GetLastError(), _root);
    }
    _state->root = Handle(duplicate);
    _state->root_id = other._state->root_id;
    _state->moved = other._state->moved;
}

std::unique_ptr<ConfinedTree> ConfinedTree::share() {
    return std::unique_ptr<ConfinedTree>(new ConfinedTree(*this, SharedRoot{}));
}

std::vector<std::string> ConfinedTree::moved_folders() const {
    std::vector<std::string> folders;
    for (const auto& relative : _state->moved) {
        folders.push_back(relative.empty() ? _root : join(_root, relative));
    }
    return folders;
}

bool ConfinedTree::root_in_place() noexcept {
    try {
        _state->open_root(_root);
        return _state->root_in_place(_root);
    } catch (...) {
        return false;
    }
}

ConfinedTree::~ConfinedTree() = default;

void ConfinedTree::create_folders(std::string_view relative) {
    _state->open_folder(_root, relative, true);
}

void ConfinedTree::remove_file(std::string_view relative) {
    auto [folder, name] = split_last(relative);
    std::string folder_path;
    try {
        folder_path = _state->open_folder(_root, folder, false);
    } catch (const OsError& error) {
        if (error.winerror() == ERROR_FILE_NOT_FOUND || error.winerror() == ERROR_PATH_NOT_FOUND) {
            return;  // its folder is gone, so is the file
        }
        throw;
    }
    const std::string path = join(folder_path, name);
    if (!DeleteFileW(system_path(path).c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            throw_windows_error(error, path);
        }
    }
}

bool ConfinedTree::remove_empty_folder(std::string_view relative) noexcept {
    try {
        if (_state->is_moved(relative)) {
            return false;  // what is there now is not the folder the caller knew
        }
        _state->release(relative);
        auto [folder, name] = split_last(relative);
        const std::string path = join(_state->open_folder(_root, folder, false), name);
        FileMetadata metadata;
        DWORD error = 0;
        // Removing a junction would succeed whatever it leads to: only a plain folder goes.
        if (!read_metadata(path, metadata, error) || metadata.kind != FileKind::DIRECTORY) {
            return false;
        }
        return RemoveDirectoryW(system_path(path).c_str()) != 0;
    } catch (...) {
        return false;
    }
}

FileMetadata ConfinedTree::metadata(std::string_view relative) noexcept {
    try {
        auto [folder, name] = split_last(relative);
        const std::string path = join(_state->open_folder(_root, folder, false), name);
        FileMetadata metadata;
        DWORD error = 0;
        return read_metadata(path, metadata, error) ? metadata : FileMetadata{};
    } catch (...) {
        return {};
    }
}

namespace {

// Asked by CopyFileExW after each piece it copied: a stop request cancels the copy, and CopyFileExW
// removes the partial file.
DWORD CALLBACK copy_progress(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE,
                             LPVOID data) {
    const auto* stop_requested = static_cast<const std::function<bool()>*>(data);
    return (*stop_requested)() ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

// Flushes a new file's content to the disk: CopyFileExW leaves it to the cache, and a name must not
// lead to a file whose content a power cut can still take. A read-only copy (of a read-only
// source) is opened for writing only for the moment of the flush.
void flush_file(const std::string& path) {
    const std::wstring wide = system_path(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    if (read_only && !SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        throw_windows_error(GetLastError());
    }
    // Shared every way: a virus scanner that looks at the new file meanwhile is no reason to fail.
    Handle file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr));
    DWORD error = file.valid() && FlushFileBuffers(file.get()) ? ERROR_SUCCESS : GetLastError();
    file = Handle();
    if (read_only && !SetFileAttributesW(wide.c_str(), attributes) && error == ERROR_SUCCESS) {
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        throw_windows_error(error);
    }
}

// Copies `source` to a new temporary file in the folder for a copy to `name`: never over an entry
// that is there already. Keeps content, modification time and attributes, and is flushed to the
// disk. Returns its full path, or nothing when `stop_requested` ended the copy (no file left).
// Copy errors name no file: the caller tells which side was held.
std::optional<std::string> copy_to_temporary(const std::string& source, const std::string& folder_path,
                                             std::string_view name, const std::function<bool()>& stop_requested) {
    for (int attempt = 0;; ++attempt) {
        std::string temporary =
            join(folder_path, temporary_name(name, attempt == 0 ? std::string() : random_name_part()));
        const std::wstring wide_temporary = system_path(temporary);
        if (CopyFileExW(system_path(source).c_str(), wide_temporary.c_str(), stop_requested ? copy_progress : nullptr,
                        stop_requested ? const_cast<std::function<bool()>*>(&stop_requested) : nullptr, nullptr,
                        COPY_FILE_FAIL_IF_EXISTS)) {
            try {
                flush_file(temporary);
            } catch (...) {
                discard(wide_temporary);
                throw;
            }
            return temporary;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_REQUEST_ABORTED && stop_requested) {
            discard(wide_temporary);
            return std::nullopt;
        }
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 100) {
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                discard(wide_temporary);  // it was free: whatever is there now is our partial copy
            }
            throw_windows_error(error);
        }
    }
}

}  // namespace

CopyOutcome ConfinedTree::atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative,
                                      const CopyConditions& conditions, FileMetadata* written) {
    using Destination = CopyConditions::Destination;
    auto [from_folder, from_name] = split_last(from_relative);
    std::string from_folder_path;
    try {
        from_folder_path = from._state->open_folder(from._root, from_folder, false);  // in its place
    } catch (const OsError& error) {
        if (is_folder_moved(error)) {
            throw;  // names the folder: the source side is no longer where it was
        }
        throw_windows_error(static_cast<DWORD>(error.winerror()));  // content errors name no file
    }
    const std::string source = join(from_folder_path, from_name);
    auto [folder, name] = split_last(relative);
    const std::string folder_path = _state->open_folder(_root, folder, true);
    const std::string destination = join(folder_path, name);
    FileMetadata existing;
    DWORD error = 0;
    if (conditions.destination != Destination::ABSENT && read_metadata(destination, existing, error) &&
        existing.kind == FileKind::LINK) {
        throw_link_in_the_way(destination);
    }
    // The source as it was before the copy, for a copy that brings no expectation of its own.
    FileMetadata before;
    if (!conditions.check_source) {
        if (!read_metadata(source, before, error)) {
            throw_windows_error(error);
        }
    } else {
        before = FileMetadata{FileKind::FILE, conditions.source_size, conditions.source_mtime_ns};
    }
    const std::optional<std::string> temporary =
        copy_to_temporary(source, folder_path, name, conditions.stop_requested);
    if (!temporary) {
        return CopyOutcome::STOPPED;
    }
    const std::wstring wide_temporary = system_path(*temporary);
    // A file saved while it was read is not put in place half-written. (Windows keeps a file
    // opened for reading from being replaced by a rename, so its size and time tell.)
    FileMetadata after;
    if (!read_metadata(source, after, error) || after.kind != FileKind::FILE || after.size != before.size ||
        after.mtime_ns != before.mtime_ns) {
        discard(wide_temporary);
        return CopyOutcome::SOURCE_CHANGED;
    }
    // Looked at once more right before the rename: a copy of a large file takes long enough for
    // someone to save the destination meanwhile.
    bool replace = conditions.destination == Destination::ANY;
    if (conditions.destination == Destination::FILE) {
        if (read_metadata(destination, existing, error)) {
            if (existing.kind != FileKind::FILE || existing.size != conditions.destination_size ||
                existing.mtime_ns != conditions.destination_mtime_ns) {
                discard(wide_temporary);
                return CopyOutcome::DESTINATION_CHANGED;
            }
            replace = true;
        } else if (!is_absent(error)) {
            discard(wide_temporary);
            throw_windows_error(error, destination);
        }
    }
    const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH : MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExW(wide_temporary.c_str(), system_path(destination).c_str(), flags)) {
        error = GetLastError();
        discard(wide_temporary);
        if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
            throw OsError(EEXIST, static_cast<int>(error), destination);
        }
        throw_windows_error(error, *temporary, destination);
    }
    if (written != nullptr) {
        // What the file system made of the time the copy kept: coarser than the source's on FAT.
        *written = metadata(relative);
    }
    return CopyOutcome::COPIED;
}

void ConfinedTree::atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative,
                               bool replace, FileMetadata* written) {
    CopyConditions conditions;
    conditions.destination = replace ? CopyConditions::Destination::ANY : CopyConditions::Destination::ABSENT;
    const CopyOutcome outcome = atomic_copy(from, from_relative, relative, conditions, written);
    if (outcome == CopyOutcome::NOT_A_FILE) {
        throw OsError(EINVAL, 0);
    }
    if (outcome != CopyOutcome::COPIED) {
        throw OsError(EAGAIN, 0);  // changed while it was read: worth another try
    }
}

void ConfinedTree::atomic_copy(const std::string& source, std::string_view relative, bool replace) {
    // The source's own folder as a tree of its own: the copy reads it by its full path.
    ConfinedTree from(path_parent(source));
    atomic_copy(from, path_name(source), relative, replace);
}

void ConfinedTree::flush() {
    // Each copy's content was flushed before its rename, but the renames themselves may still sit
    // in the cache (write-through covers only moves across volumes), and the state goes to another
    // volume whose flush says nothing about this one. A local volume flushes whole through its
    // volume handle (with administrator rights, which the program runs with); otherwise, and for a
    // share, the root folder is flushed, which sends a flush to the server. Where neither can be
    // had, the system's lazy writer is all there is: that is no reason to refuse the state.
    std::wstring volume(MAX_PATH + 1, L'\0');
    if (GetVolumePathNameW(system_path(_root).c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
        volume.resize(wcslen(volume.c_str()));
        if (volume.size() == 3 && volume[1] == L':') {  // "X:\": a drive letter
            Handle handle(CreateFileW((L"\\\\.\\" + volume.substr(0, 2)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
            if (handle.valid() && FlushFileBuffers(handle.get())) {
                return;
            }
        }
    }
    Handle folder(CreateFileW(system_path(_root).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder.valid()) {
        FlushFileBuffers(folder.get());
    }
}

namespace {

class ReaderEntry final : public ListedEntry {
public:
    explicit ReaderEntry(DirectoryReader& reader) : _reader(reader) {}
    bool metadata(FileMetadata& out) override { return _reader.metadata(out); }

private:
    DirectoryReader& _reader;
};

}  // namespace

void ConfinedTree::list(std::string_view relative, const std::function<void(ListedEntry&)>& visit) {
    // Long paths go through the extended form, so the full path is no limit to the depth here.
    DirectoryReader reader(relative.empty() ? _root : join(_root, relative));
    ReaderEntry entry(reader);
    while (reader.next(entry.name, entry.kind)) {
        visit(entry);
    }
}

std::int64_t ConfinedTree::time_step() {
    std::wstring volume(MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(system_path(_root).c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
        return UNKNOWN_TIME_STEP;
    }
    volume.resize(wcslen(volume.c_str()));
    if (GetDriveTypeW(volume.c_str()) == DRIVE_REMOTE) {
        return UNKNOWN_TIME_STEP;  // a share keeps what the server's disk keeps
    }
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(volume.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
        return UNKNOWN_TIME_STEP;
    }
    const std::wstring_view file_system(name);
    if (file_system.starts_with(L"FAT")) {
        return 2'000'000'000;
    }
    if (file_system == L"exFAT") {
        return 10'000'000;
    }
    if (file_system == L"NTFS" || file_system == L"ReFS") {
        return 100;
    }
    return UNKNOWN_TIME_STEP;
}

bool ConfinedTree::copy_new(std::string_view from, std::string_view to, const std::function<bool()>& stop_requested) {
    auto [from_folder, from_name] = split_last(from);
    const std::string from_path = join(_state->open_folder(_root, from_folder, false), from_name);
    auto [to_folder, to_name] = split_last(to);
    const std::string to_folder_path = _state->open_folder(_root, to_folder, true);
    const std::string to_path = join(to_folder_path, to_name);
    std::optional<std::string> copied;
    try {
        copied = copy_to_temporary(from_path, to_folder_path, to_name, stop_requested);
    } catch (const OsError& error) {
        DWORD ignored = 0;
        FileMetadata metadata;
        throw_windows_error(static_cast<DWORD>(error.winerror()),
                            read_metadata(from_path, metadata, ignored) ? to_path : from_path);
    }
    if (!copied) {
        return false;
    }
    const std::wstring wide_temporary = system_path(*copied);
    if (!MoveFileExW(wide_temporary.c_str(), system_path(to_path).c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        discard(wide_temporary);
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            throw OsError(EEXIST, static_cast<int>(error), to_path);
        }
        throw_windows_error(error, to_path);
    }
    return true;
}

std::size_t name_units(std::string_view name) noexcept {
    try {
        return to_wide(name).size();
    } catch (...) {
        return name.size();
    }
}

FileKind file_kind(const std::string& path) noexcept {
    try {
        FileMetadata metadata;
        DWORD error = 0;
        return read_metadata(path, metadata, error) ? metadata.kind : FileKind::NONE;
    } catch (...) {
        return FileKind::NONE;
    }
}

bool exists(const std::string& path) noexcept {
    try {
        DWORD attributes = 0;
        DWORD error = 0;
        return followed_attributes(path, attributes, error);
    } catch (...) {
        return false;
    }
}

bool is_directory(const std::string& path) noexcept {
    try {
        DWORD attributes = 0;
        DWORD error = 0;
        return followed_attributes(path, attributes, error) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    } catch (...) {
        return false;
    }
}

bool exists_checked(const std::string& path) {
    DWORD attributes = 0;
    DWORD error = 0;
    if (followed_attributes(path, attributes, error)) {
        return true;
    }
    if (is_absent(error)) {
        return false;
    }
    throw_windows_error(error, path);
}

bool is_directory_checked(const std::string& path) {
    DWORD attributes = 0;
    DWORD error = 0;
    if (followed_attributes(path, attributes, error)) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    if (is_absent(error)) {
        return false;
    }
    throw_windows_error(error, path);
}

namespace {

// Opened for reading from start to end; others may go on writing, renaming or deleting it.
Handle open_for_reading(const std::string& path) {
    Handle file(CreateFileW(system_path(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        throw_windows_error(GetLastError(), path);
    }
    return file;
}

}  // namespace

std::string read_file(const std::string& path, std::size_t max_bytes) {
    const Handle file = open_for_reading(path);
    // Read straight into a buffer of the file's size rather than growing one by doubling.
    LARGE_INTEGER size{};
    const std::size_t expected =
        GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 ? static_cast<std::size_t>(size.QuadPart) : 0;
    std::string content(std::min(expected, max_bytes - 1) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == max_bytes) {
            content.resize(filled);
            return content;
        }
        if (filled == content.size()) {
            content.resize(std::min(content.size() + (1 << 16), max_bytes));
        }
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - filled, 1 << 24));
        DWORD read = 0;
        if (!ReadFile(file.get(), content.data() + filled, chunk, &read, nullptr)) {
            throw_windows_error(GetLastError(), path);
        }
        if (read == 0) {
            content.resize(filled);
            return content;
        }
        filled += read;
    }
}

void read_file_pieces(const std::string& path, const std::function<void(std::string_view)>& consume) {
    const Handle file = open_for_reading(path);
    std::vector<char> buffer(1 << 18);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
            throw_windows_error(GetLastError(), path);
        }
        if (read == 0) {
            return;
        }
        consume(std::string_view(buffer.data(), read));
    }
}

void write_file_synced(const std::string& path, std::string_view data) {
    Handle file(CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    if (!file.valid()) {
        throw_windows_error(GetLastError(), path);
    }
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 24));
        DWORD written = 0;
        if (!WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
            throw_windows_error(GetLastError(), path);
        }
        data.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get()) || !CloseHandle(file.release())) {
        throw_windows_error(GetLastError(), path);
    }
}

namespace {

// Gives the new file the access list of the file it replaces: one the user restricted stays
// restricted. A file system without access lists, or a list we may not read, leaves the new file
// with what its folder passes on, as any file created there.
void take_access_list(HANDLE file, const std::wstring& replaced) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(replaced.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (list != nullptr && GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        // Inherited entries come from the folder, which both files share; the list's own entries
        // and whether it inherits at all are what make it the user's.
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
        SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
    }
    LocalFree(descriptor);
}

}  // namespace

void write_new_file_safely(const std::string& path, const std::string& temporary, std::string_view data) {
    const std::wstring wide_temporary = system_path(temporary);
    const std::wstring wide_path = system_path(path);
    // CREATE_NEW fails on any entry of that name, a link included; a link is never followed.
    Handle file(CreateFileW(wide_temporary.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        throw_windows_error(GetLastError(), temporary);  // not ours to remove, whatever is there
    }
    try {
        while (!data.empty()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 24));
            DWORD written = 0;
            if (!WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
                throw_windows_error(GetLastError(), temporary);
            }
            data.remove_prefix(written);
        }
        const DWORD attributes = GetFileAttributesW(wide_path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            take_access_list(file.get(), wide_path);
        }
        if (!FlushFileBuffers(file.get()) || !CloseHandle(file.release())) {
            throw_windows_error(GetLastError(), temporary);
        }
        replace_file(temporary, path);
    } catch (const OsError&) {
        file.reset();
        discard(wide_temporary);
        throw;
    }
}

void replace_file(const std::string& from, const std::string& to) {
    if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw_windows_error(GetLastError(), from, to);
    }
}

bool move_no_replace(const std::string& from, const std::string& to) {
    if (MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return false;
    }
    throw_windows_error(error, from, to);
}

bool copy_file_new(const std::string& from, const std::string& to) {
    const std::wstring wide_to = system_path(to);
    if (CopyFileExW(system_path(from).c_str(), wide_to.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        return false;
    }
    discard(wide_to);  // it did not exist before: whatever is there is the partial copy
    throw_windows_error(error, from, to);
}

void remove_file(const std::string& path) {
    if (!DeleteFileW(system_path(path).c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            throw_windows_error(error, path);
        }
    }
}

void create_directories(const std::string& path) {
    if (path.empty() || is_directory(path)) {
        return;
    }
    const std::string trimmed = without_trailing_separators(path);
    const auto separator = trimmed.find_last_of("\\/");
    if (separator != std::string::npos && separator > 0) {
        const std::string parent = trimmed.substr(0, separator);
        if (!is_root(parent)) {
            create_directories(parent);
        }
    }
    if (!CreateDirectoryW(system_path(trimmed).c_str(), nullptr)) {
        const DWORD error = GetLastError();
        if (!(error == ERROR_ALREADY_EXISTS && is_directory(trimmed))) {
            throw_windows_error(error, path);
        }
    }
}

}  // namespace kestrune::platform
