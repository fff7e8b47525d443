#pragma once

// What the update service needs from the operating system, OS-neutral: the partial download
// file, the facts about the running program that the hand-off uses and a detached start; the
// program's own file and the system folder come from process.h. updater_win.cpp and
// updater_posix.cpp implement it. Paths are UTF-8.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune::platform {

// A file written from the start, for a download that arrives in pieces. While it is open, other
// programs may read it but not delete or rename it (where the system lets a writer refuse that).
class OutputFile {
public:
    // Creates the file afresh: whatever entry has the name (a leftover partial file, or a link
    // someone placed there) is removed first, and the new file is created exclusively, so nothing
    // is ever written through a link. Throws OsError.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view data);  // throws OsError
    // Flushes the data to the disk and closes the file. Throws OsError.
    void close();

private:
    struct State;
    std::unique_ptr<State> _state;
};

// True only for the installed Windows program (is_installed_program_folder of its own folder); a
// development start, a copy in a download folder and other systems are not. The update installation
// and the refresh of the logon start at each start both follow this rule.
bool is_installed_application();

std::int64_t current_process_id();

// The parent process when it runs the same executable as this one (a launcher that lives as long
// as the application); 0 otherwise, so an unrelated parent such as the shell is never waited for.
std::int64_t launcher_process_id();

// Opens `executable` through the shell with the verb "open", the given parameter line and a
// hidden window; keeps no handle and does not wait. Throws OsError.
void shell_open_hidden(const std::string& executable, const std::string& parameters);

}  // namespace kestrune::platform
