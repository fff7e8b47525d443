#pragma once

// What tests need from the operating system beyond the platform layer: exact modification times,
// links of each kind, and whether the tests run under Wine. os_posix.cpp and os_win.cpp implement it.

#include <cstdint>
#include <string>

namespace kestrune::test {

// Sets the modification time to the nanosecond (as precisely as the file system stores it).
void set_mtime_ns(const std::string& path, std::int64_t nanoseconds_since_1970);

enum class LinkKind { SYMBOLIC, JUNCTION };

// Makes `link` a link to the folder `target`: a symbolic link, or a directory junction (on POSIX a
// symbolic link as well). Under Wine, which can make neither, a Unix symbolic link, which Wine shows
// as a link. Throws std::runtime_error when that fails.
void make_directory_link(const std::string& target, const std::string& link, LinkKind kind = LinkKind::SYMBOLIC);

// Makes `link` a symbolic link to the file `target`; false where the system cannot show such a
// link as one (Wine shows a Unix link to a file as the file itself), so the caller can skip.
bool make_file_link(const std::string& target, const std::string& link);

bool running_under_wine();

// A folder held open as a program that moves it holds it: on Windows with delete access, which
// makes everyone else who opens it share deletion, so it can be renamed while a run holds it; on
// POSIX, where nothing keeps a folder in its place, a no-op. Let go when destroyed.
class HeldForMoving {
public:
    explicit HeldForMoving(const std::string& folder);
    ~HeldForMoving();
    HeldForMoving(const HeldForMoving&) = delete;
    HeldForMoving& operator=(const HeldForMoving&) = delete;

private:
    void* _handle = nullptr;
};

// Removes a folder with everything in it, links without what they lead to, read-only files too.
// Errors are ignored: it cleans up after a test.
void remove_tree(const std::string& path) noexcept;

}  // namespace kestrune::test
