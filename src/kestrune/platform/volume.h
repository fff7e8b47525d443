#pragma once

// What a folder is beyond its path, and hiding a file: OS-neutral. volume_posix.cpp and
// volume_win.cpp implement them.

#include <optional>
#include <string>

namespace kestrune::platform {

// The file system a folder lies on and the folder within it, as texts that compare equal exactly
// when they name the same: a drive formatted anew, another drive mounted at the same path, or a
// folder made anew where a share used to be mounted all give other texts. POSIX: the file system's
// type and id (statfs f_fsid, or the device where the file system gives no id) and the folder's
// inode with its birth time where the system tells one (a folder made anew may get the inode of
// the one just removed). Windows: the volume serial number and the folder's file id.
struct FolderIdentity {
    std::string volume;
    std::string folder;

    bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path` (links followed); nothing when it cannot be asked.
std::optional<FolderIdentity> folder_identity(const std::string& path) noexcept;

// What a file is beyond its name, content and times, as a text: any copy of it, even one that keeps
// its content and times (a backup put back), gives another. POSIX: its change time, and its inode
// where the file system has lasting inode numbers (it tells an id of its own); Windows: its file id
// and creation time. Nothing when it cannot be asked.
std::optional<std::string> file_identity(const std::string& path) noexcept;

// Gives the file the hidden attribute where the system has one (Windows); a name that begins with
// a dot is hidden enough elsewhere. Failures are ignored: hiding is a courtesy.
void hide_file(const std::string& path) noexcept;

}  // namespace kestrune::platform
