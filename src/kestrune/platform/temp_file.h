#pragma once

// A file handed to another program to read, OS-neutral. temp_file_win.cpp and temp_file_posix.cpp
// implement it. Paths are UTF-8.

#include <memory>
#include <string>
#include <string_view>

namespace kestrune::platform {

// Creates a new file with a random name ending in `suffix` in the system's temporary folder and
// writes `content` into it. While the object lives the file stays open: on Windows with a share
// mode that lets others read it but neither write nor delete or rename it, so the program given
// the path reads what was written; the content is read back once it is held, so a change in the
// moment between writing and holding is noticed. Elsewhere it is only readable by its owner.
// Removed when the object goes, ignoring failures. Throws OsError.
class HeldTemporaryFile {
public:
    HeldTemporaryFile(std::string_view suffix, std::string_view content);
    ~HeldTemporaryFile();
    HeldTemporaryFile(const HeldTemporaryFile&) = delete;
    HeldTemporaryFile& operator=(const HeldTemporaryFile&) = delete;

    const std::string& path() const { return _path; }

private:
    struct State;
    std::string _path;
    std::unique_ptr<State> _state;
};

}  // namespace kestrune::platform
