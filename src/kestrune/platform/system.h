#pragma once

// Process-level facilities of the operating system: environment, folders, local time, error texts.
// OS-neutral declarations; system_posix.cpp and system_win.cpp implement them. Paths are UTF-8.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// How a platform writes paths: separator, drive letters and UNC roots, case sensitivity.
enum class PathStyle { POSIX, WINDOWS };

namespace platform {

PathStyle native_path_style() noexcept;

// The line end of text files the system's own programs read: "\r\n" on Windows, "\n" elsewhere.
inline std::string_view native_line_end() noexcept {
    return native_path_style() == PathStyle::WINDOWS ? "\r\n" : "\n";
}

// The variable's value, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// Sets the variable, or removes it when no value is given.
void set_env(const char* name, const std::optional<std::string>& value);

// The user's home folder (HOME or the password database; USERPROFILE on Windows).
std::string home_directory();

// Home folder of another user, for "~name" paths; nothing where unknown or unsupported.
std::optional<std::string> user_home_directory(const std::string& user);

// The program's arguments after its name, as UTF-8. Windows hands `main` its arguments in the
// ANSI code page, which cannot hold every file name: there they are read from the wide command line.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The folder that holds the running executable, or empty when it cannot be determined.
std::string executable_directory();

// Whether a program folder is an installation the installer made: its uninstaller (unins000.exe
// with unins000.dat) lies beside the program. A copy anywhere else, a development build included,
// has none. Only Windows has such installations; elsewhere false.
bool is_installed_program_folder(const std::string& folder);

// The system's description of a Windows error code; empty on other systems.
std::string system_error_message(int winerror);

// Broken-down local time of a point in time (thread-safe).
std::tm local_time(std::time_t when);

// Shows a fatal start-up error before any window exists (standard error, and a box on Windows).
void report_startup_error(const std::string& text);

}  // namespace platform
}  // namespace kestrune
