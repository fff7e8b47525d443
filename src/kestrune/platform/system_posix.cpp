/*
 * Answers questions about the environment, home folders, arguments and local time with POSIX
 * calls. Home folders come from HOME first and the password database second, both for the current
 * user; other users are looked up in the database alone. Facilities that exist only on Windows get
 * fixed answers here, such as false or an empty text.
 */
#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrune::platform {

PathStyle native_path_style() noexcept {
    return PathStyle::POSIX;
}

// A variable set to an empty value gives an empty string, not nullopt. The value is copied because
// a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

namespace {

// Looks up the named user, or the owner of this process when `user` is null.
std::optional<std::string> home_from_passwd(const char* user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no limit; 16384 bytes serve then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    int rc = user != nullptr ? getpwnam_r(user, &entry, buffer.data(), buffer.size(), &result)
                             : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    // An unknown user is no error to these calls: rc is 0 and only the null result tells.
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr) {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text must be copied before returning.
    return std::string(result->pw_dir);
}

}  // namespace

std::string home_directory() {
    // An empty HOME counts as unset.
    if (auto home = get_env("HOME"); home && !home->empty()) {
        return *home;
    }
    return home_from_passwd(nullptr).value_or("/");
}

std::optional<std::string> user_home_directory(const std::string& user) {
    return home_from_passwd(user.c_str());
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    // argc may be 0, and argv + 1 would then lie beyond argv + argc.
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool is_installed_program_folder(const std::string&) {
    return false;
}

std::string executable_directory() {
    // Turns the exception of executable_path into the empty answer that callers of this function
    // check for.
    try {
        return path_parent(executable_path(), PathStyle::POSIX);
    } catch (const OsError&) {
        return {};
    }
}

std::string system_error_message(int) {
    return {};
}

std::tm local_time(std::time_t when) {
    std::tm result{};
    // localtime_r fills the caller's structure instead of one shared by all threads.
    localtime_r(&when, &result);
    return result;
}

void report_startup_error(const std::string& text) {
    std::cerr << text << std::endl;
}

}  // namespace kestrune::platform
