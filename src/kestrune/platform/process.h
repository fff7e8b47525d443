#pragma once

// Starting other programs, OS-neutral. process_posix.cpp and process_win.cpp implement it.
// Paths and arguments are UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// The absolute path of the running program's own executable file, links resolved. Throws OsError.
std::string executable_path();

// The absolute path of a program in the system folder ("C:\Windows\System32\{name}"), so that
// no program of that name in the current folder or on the search path can stand in for it.
// Throws OsError; on systems without such a folder OsError(ENOSYS).
std::string system_program(std::string_view name);

// Runs the program at `program` (an absolute path; no search, no shell) with the arguments, without
// a console window, with standard input, output and error on the null device, and waits for it.
// Answers its exit code (128 + the signal number when a signal ended it). Throws OsError when it
// cannot be started. On Windows the command line is joined by the C runtime's quoting rules.
int run_hidden(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestrune::platform
