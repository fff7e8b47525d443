#pragma once

// File operations of the operating system, OS-neutral. fs_posix.cpp and fs_win.cpp implement them.
// Paths are UTF-8 in the platform's own form. Every failure throws OsError with the file names.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::platform {

enum class FileKind { NONE, FILE, DIRECTORY, LINK, OTHER };

// What is at a path, without following a final link; NONE when nothing is there or it cannot be asked.
FileKind file_kind(const std::string& path) noexcept;

// Whether the path exists, following links (a dangling link does not exist).
bool exists(const std::string& path) noexcept;
bool is_directory(const std::string& path) noexcept;

// The whole content of a file.
std::string read_file(const std::string& path);

// Creates or truncates the file, writes data and flushes it to the disk before returning.
void write_file_synced(const std::string& path, std::string_view data);

// Replaces `to` by `from` in one step (rename over an existing file).
void replace_file(const std::string& from, const std::string& to);

// Renames `from` to `to` unless `to` exists; false when it does.
bool move_no_replace(const std::string& from, const std::string& to);

// Copies content and modification time to a new file `to`; false when `to` exists already.
// A failure half-way removes the partial copy.
bool copy_file_new(const std::string& from, const std::string& to);

// Deletes a file; a missing file is no error.
void remove_file(const std::string& path);

// Creates the folder and every missing parent.
void create_directories(const std::string& path);

}  // namespace kestrune::platform
