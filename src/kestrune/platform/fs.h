#pragma once

// File operations of the operating system, OS-neutral. fs_posix.cpp and fs_win.cpp implement them.
// Paths are UTF-8 in the platform's own form. Every failure throws OsError with the file names.

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {
class OsError;
}

namespace kestrune::platform {

// LINK covers symbolic links and directory junctions. OTHER: devices, pipes, sockets. UNKNOWN: the
// listing did not say and nobody asked yet.
enum class FileKind { NONE, FILE, DIRECTORY, LINK, OTHER, UNKNOWN };

struct FileMetadata {
    FileKind kind = FileKind::NONE;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC, negative before
};

// Whether a folder entry is one of the temporary files that copies are written through:
// ".{name}.kestrune.tmp", or ".{name}.{random}.kestrune.tmp" when that name was taken. They are
// this program's own, never a user's file to synchronise.
bool is_temporary_name(std::string_view name) noexcept;

// The temporary name for a copy to `name`: ".{name}.kestrune.tmp", with ".{random}" before
// ".kestrune.tmp" when `random` is given; `name` shortened to fit the system's name limit.
std::string temporary_name(std::string_view name, std::string_view random = {});

// A few random letters and digits, for names that must not collide.
std::string random_name_part();

// The longest name of one folder entry, in `name_units`.
inline constexpr std::size_t NAME_LIMIT = 255;

// head + stem + tail, the stem shortened by whole characters (from its end) until the name fits
// the system's limit for one folder entry (255 bytes on POSIX, 255 UTF-16 units on Windows).
std::string fit_name(std::string_view head, std::string_view stem, std::string_view tail);

// The length of a name in the units the system limits (bytes of UTF-8, or UTF-16 units).
std::size_t name_units(std::string_view name) noexcept;

// What is at a path, without following a final link; NONE when nothing is there or it cannot be asked.
FileKind file_kind(const std::string& path) noexcept;

// Whether the path exists, following links (a dangling link does not exist).
bool exists(const std::string& path) noexcept;
bool is_directory(const std::string& path) noexcept;

// As exists() and is_directory(), but a failure other than "not there" throws OsError (an
// unreachable network path must not look like a missing folder).
bool exists_checked(const std::string& path);
bool is_directory_checked(const std::string& path);

// The whole content of a file, or its first `max_bytes` bytes: a caller that asks for one byte more
// than it accepts learns that the file is too large without holding more of it.
std::string read_file(const std::string& path, std::size_t max_bytes = SIZE_MAX);

// Hands the content of a file to `consume` piece by piece, through one small buffer.
void read_file_pieces(const std::string& path, const std::function<void(std::string_view)>& consume);

// Creates or truncates the file, writes data and flushes it to the disk before returning.
void write_file_synced(const std::string& path, std::string_view data);

// Replaces `to` by `from` in one step (rename over an existing file).
void replace_file(const std::string& from, const std::string& to);

// Writes a file so that it is either the old or the whole new one: `data` goes to `temporary`, is
// flushed to the disk and replaces `path` in one step. On failure the temporary file is removed and
// the OsError is passed on; `path` is unchanged.
void write_file_safely(const std::string& path, const std::string& temporary, std::string_view data);

// As write_file_safely, for a file the user named, in a folder others may write to: `temporary`
// is created exclusively and never through a link (an entry of that name, planted or not, makes
// the call fail with EEXIST and is left alone), and it takes the access rights of the file it
// replaces (POSIX: owner where allowed, and mode; Windows: the access list) before it replaces
// `path` in one step. On failure the temporary file is removed when this call created it.
void write_new_file_safely(const std::string& path, const std::string& temporary, std::string_view data);

// Renames `from` to `to` unless `to` exists; false when it does.
bool move_no_replace(const std::string& from, const std::string& to);

// Copies content and modification time to a new file `to`; false when `to` exists already.
// A failure half-way removes the partial copy.
bool copy_file_new(const std::string& from, const std::string& to);

// Deletes a file; a missing file is no error.
void remove_file(const std::string& path);

// Creates the folder and every missing parent.
void create_directories(const std::string& path);

// The path with every link and junction in it resolved, absolute, as the system names what it leads
// to; nothing when the path does not exist or cannot be resolved.
std::optional<std::string> resolved_path(const std::string& path);

// Metadata of a path without following a final link. Throws OsError.
FileMetadata file_metadata(const std::string& path);

// Lists one folder. Entries come in the order the system lists them, without "." and "..".
class DirectoryReader {
public:
    explicit DirectoryReader(const std::string& path);  // throws OsError
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // The next entry's name and kind (UNKNOWN when the listing does not tell); false at the end.
    // The name stays valid until the next call. Throws OsError.
    bool next(std::string_view& name, FileKind& kind);

    // Metadata of the current entry, without following links; false when it cannot be read.
    bool metadata(FileMetadata& out);

private:
    struct State;
    std::unique_ptr<State> _state;
};

// One entry of a listing: its name and kind (UNKNOWN when the listing does not tell); its metadata,
// without following links, read on request (false when it cannot be read). Valid during the visit.
class ListedEntry {
public:
    std::string_view name;
    FileKind kind = FileKind::NONE;

    virtual bool metadata(FileMetadata& out) = 0;

protected:
    ~ListedEntry() = default;
};

// How finely modification times are kept by the file system of a root: the step in nanoseconds
// that every time stamp it stores is a multiple of. UNKNOWN_TIME_STEP where the system cannot tell
// (network shares and FUSE file systems keep whatever their backing store keeps).
inline constexpr std::int64_t UNKNOWN_TIME_STEP = 0;
// The coarsest step any file system in use keeps: FAT's 2 s.
inline constexpr std::int64_t COARSEST_TIME_STEP = 2'000'000'000;

// Whether an operation of a ConfinedTree failed because a folder on its way, or the root, is no
// longer where the tree found it (moved, swapped for another folder or a link, unmounted).
bool is_folder_moved(const OsError& error) noexcept;

// What an atomic copy must still find when it puts its file in place, and whether it is to stop.
struct CopyConditions {
    enum class Destination : std::uint8_t {
        ANY,     // replaces whatever file is there (never a link)
        ABSENT,  // replaces nothing: an entry that appeared meanwhile fails the copy with EEXIST
        FILE,    // replaces only the file of `destination_size` and `destination_mtime_ns`; none is fine
    };
    Destination destination = Destination::ANY;
    std::int64_t destination_size = 0;
    std::int64_t destination_mtime_ns = 0;
    // The source as the caller saw it, checked once its content is read: the same size and time,
    // and still the file at its name.
    bool check_source = false;
    std::int64_t source_size = 0;
    std::int64_t source_mtime_ns = 0;
    // Asked between pieces of the content; true ends the copy.
    std::function<bool()> stop_requested;
};

enum class CopyOutcome : std::uint8_t {
    COPIED,
    DESTINATION_CHANGED,  // the destination is not what `conditions` said: left as it is
    SOURCE_CHANGED,       // the source changed while it was read, or another file took its name
    NOT_A_FILE,           // the source is a pipe, a device or a socket: nothing read from it
    STOPPED,              // `stop_requested` said so
};

// Reads and writes below one root folder without ever passing through a link (symbolic link or
// junction) below that root: an operation whose way leads through one fails with a "too many
// levels of links" error and leaves the link alone. Folders are reached from folders held open,
// not by their full paths, so the depth of a tree is not limited by the system's path length.
// Relative paths use the platform separator. Keeps the folders on the way to the last operation
// open, so runs of operations in one folder, and in folders beside it, do not look their way up
// again. One thread at a time. The operations are virtual so tests can put a layer in between that
// behaves like another file system.
//
// The root is opened once, at the first operation, and held. Before each operation the tree makes
// sure that the folders it holds on the way are still in their places: the root's path still leads
// to the root it holds, and each folder is still the entry of its name in the folder above. A folder
// moved away (with the user's files in it) is thus never written or read at its new place: the
// operation fails with an error for which is_folder_moved() is true, naming the folder (the root
// for the root), and so does every later operation at or below it. A folder that was deleted is no
// such case: the way is looked up again.
class ConfinedTree {
public:
    explicit ConfinedTree(std::string root);
    virtual ~ConfinedTree();
    ConfinedTree(const ConfinedTree&) = delete;
    ConfinedTree& operator=(const ConfinedTree&) = delete;

    const std::string& root() const { return _root; }

    // A tree over the root folder this one holds (opened first if it was not yet): the root's path
    // is not looked up again, so a root swapped for a link or unmounted meanwhile is never followed
    // by the new tree either. For another thread; the two hold their ways apart.
    virtual std::unique_ptr<ConfinedTree> share();

    // Whether the root's path still leads to the root folder the tree holds (a tree that holds none
    // yet opens it now). False when it leads elsewhere or nowhere, or cannot be asked.
    virtual bool root_in_place() noexcept;

    // The folders this tree found moved so far (full paths; the root's own for the root), also
    // those that only a look at metadata came upon.
    std::vector<std::string> moved_folders() const;

    // The time step of the root's file system (UNKNOWN_TIME_STEP when it cannot be told). Asks the
    // system once per call.
    virtual std::int64_t time_step();

    // Calls visit() for each entry of the folder (empty: the root), in the order the system lists
    // them, without "." and "..". Throws OsError naming the folder.
    virtual void list(std::string_view relative, const std::function<void(ListedEntry&)>& visit);

    // Creates the folder and every missing parent; an existing folder is fine. Errors name the folder.
    virtual void create_folders(std::string_view relative);

    // Deletes a file; one already gone is fine. Errors name the file.
    virtual void remove_file(std::string_view relative);

    // Removes an empty folder; false on any failure.
    virtual bool remove_empty_folder(std::string_view relative) noexcept;

    // Metadata of the entry, not following a final link; kind NONE when absent or unreachable.
    virtual FileMetadata metadata(std::string_view relative) noexcept;
    FileKind kind(std::string_view relative) noexcept { return metadata(relative).kind; }

    // Copies the file `from_relative` of the tree `from` to a new temporary file beside the
    // destination `relative` (creating missing parent folders), keeping content, modification time
    // and permissions, flushes it to the disk, then puts it in place in one step, as far as
    // `conditions` let it (CopyOutcome). The temporary file is created afresh: a file or link
    // already of that name is never written through, another free name is taken instead
    // (`temporary_name`). With Destination::ABSENT an existing destination stays as it is:
    // OsError(EEXIST) naming it. On failure, and on any outcome but COPIED, the temporary file is
    // removed and the destination is unchanged. Content errors name no file, the replace names the
    // temporary file and the destination. With `written` given, it receives the metadata of the
    // new file as the file system keeps it (its time may be coarser than the source's).
    virtual CopyOutcome atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative,
                                    const CopyConditions& conditions, FileMetadata* written = nullptr);

    // As above, replacing whatever file is there (`replace`) or nothing; a source that is no regular
    // file fails with EINVAL, one that changed while it was read with EAGAIN.
    void atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative, bool replace = true,
                     FileMetadata* written = nullptr);

    // As above, from a file named by its full path.
    void atomic_copy(const std::string& source, std::string_view relative, bool replace = true);

    // Copies the file at `from` (below this root) to the new file `to` (below this root) with its
    // content and metadata, through a temporary file flushed to the disk, so `to` appears whole or
    // not at all. Throws OsError(EEXIST) when `to` exists. Asks `stop_requested` (when given)
    // between pieces of the content; false when it ended the copy, which leaves nothing behind.
    virtual bool copy_new(std::string_view from, std::string_view to, const std::function<bool()>& stop_requested = {});

    // Makes every rename and deletion made so far on the root's file system durable: after it
    // returns, a power cut leaves the names as they are now. Throws OsError naming the root.
    virtual void flush();

protected:
    struct SharedRoot {};
    // The tree share() makes: over the root folder `other` holds.
    ConfinedTree(ConfinedTree& other, SharedRoot);

private:
    struct State;
    std::string _root;
    std::unique_ptr<State> _state;
};

}  // namespace kestrune::platform
