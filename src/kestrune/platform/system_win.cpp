/*
 * Provides the Windows side of the process-level facilities, and the helpers for text conversion,
 * error mapping and the module path that the other Windows sources share. Callers pass UTF-8,
 * which to_wide converts before a system call and to_utf8 converts back after it. Results of
 * unknown length are fetched in loops that enlarge the buffer until the text fits. Failing calls
 * mostly yield an empty or substitute answer here; throw_windows_error is for callers that need an
 * exception.
 */
#include "platform/system.h"

#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/win32_win.h"

namespace kestrune::platform {

// Converts in two calls: the first measures, the second fills a string of exactly that length.
// Empty text is answered beforehand because the system call treats a length of 0 as an error. As
// the size is passed explicitly, no terminating null is counted, and nulls inside the text are
// kept.
std::wstring to_wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
    return result;
}

// The reverse of to_wide, with the same measure-then-fill steps and the same early answer for
// empty text. The length is in bytes: a single "é" measures 2.
std::string to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

// Looks for the code in the list first, then in two ranges, and falls back to EINVAL. A sharing
// violation (32) is not listed but lies in the first range and gives EACCES; an invalid parameter
// (87) matches nothing and gives EINVAL.
int errno_from_winerror(unsigned long code) noexcept {
    // The C runtime's table (_dosmaperr), so errno classes read as they do in any Windows program.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_NO_MORE_FILES:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return ENOENT;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_ACCESS_DENIED:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_CANNOT_MAKE:
        case ERROR_FAIL_I24:
        case ERROR_DRIVE_LOCKED:
        case ERROR_SEEK_ON_DEVICE:
        case ERROR_NOT_LOCKED:
        case ERROR_LOCK_FAILED:
            return EACCES;
        case ERROR_INVALID_HANDLE:
        case ERROR_INVALID_TARGET_HANDLE:
        case ERROR_DIRECT_ACCESS_HANDLE:
            return EBADF;
        case ERROR_ARENA_TRASHED:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_INVALID_BLOCK:
        case ERROR_NOT_ENOUGH_QUOTA:
            return ENOMEM;
        case ERROR_BAD_ENVIRONMENT:
            return E2BIG;
        case ERROR_BAD_FORMAT:
            return ENOEXEC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NO_PROC_SLOTS:
        case ERROR_MAX_THRDS_REACHED:
        case ERROR_NESTING_NOT_ALLOWED:
            return EAGAIN;
        case ERROR_BROKEN_PIPE:
            return EPIPE;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_WAIT_NO_CHILDREN:
        case ERROR_CHILD_NOT_COMPLETE:
            return ECHILD;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        default:
            break;
    }
    if (code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED) {
        return EACCES;  // 19 to 36: write protection, sharing and lock violations ...
    }
    // 188 to 202: program files that the loader cannot run.
    if (code >= ERROR_INVALID_STARTING_CODESEG && code <= ERROR_INFLOOP_IN_RELOC_CHAIN) {
        return ENOEXEC;
    }
    return EINVAL;
}

// Hands on both numbers, the errno class and the original Windows code, since the mapping merges
// many codes and cannot be reversed.
void throw_windows_error(unsigned long code, const std::string& path1, const std::string& path2) {
    throw OsError(errno_from_winerror(code), static_cast<int>(code), path1, path2);
}

PathStyle native_path_style() noexcept {
    return PathStyle::WINDOWS;
}

std::optional<std::string> get_env(const char* name) {
    const std::wstring wide_name = to_wide(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        // A length of 0 means either a missing variable or an empty value, and only the last error
        // tells them apart. It is cleared first because a successful call need not reset it, and
        // an old "not found" would make an empty value look missing.
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < buffer.size()) {
            return to_utf8(std::wstring_view(buffer.data(), length));
        }
        // When the buffer is too small, the length includes the terminating null. A value of 300
        // characters first returns 301; with that size the second call returns 300 and fits.
        buffer.resize(length);
    }
}

void set_env(const char* name, const std::optional<std::string>& value) {
    const std::wstring wide_name = to_wide(name);
    // The C runtime keeps its own copy of the environment for getenv(); keep both in step. The
    // runtime cannot hold an empty value ("NAME=" removes), the process environment can.
    std::wstring assignment = wide_name + L"=" + (value ? to_wide(*value) : std::wstring());
    // This must come before SetEnvironmentVariableW: the runtime also changes the process
    // environment, and "NAME=" removes the variable there. The second call then puts an empty
    // value back, or removes the variable when given null.
    _wputenv(assignment.c_str());
    SetEnvironmentVariableW(wide_name.c_str(), value ? to_wide(*value).c_str() : nullptr);
}

std::string home_directory() {
    if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
        return *profile;
    }
    // The older pair of variables is the second choice: "C:" and "\Users\me" join to
    // "C:\Users\me". A missing drive is left out, but without a path the pair is not used.
    auto drive = get_env("HOMEDRIVE");
    auto path = get_env("HOMEPATH");
    if (path && !path->empty()) {
        return drive.value_or("") + *path;
    }
    return "C:\\";
}

std::optional<std::string> user_home_directory(const std::string& user) {
    // Windows has no lookup of other users' folders that works without rights: like the shells, take
    // the folder beside the current user's.
    std::string home = home_directory();
    // Trailing separators would make the search below find the end of the folder instead of its
    // parent. Stopping at 3 characters keeps a root such as "C:\" whole.
    while (home.size() > 3 && (home.back() == '\\' || home.back() == '/')) {
        home.pop_back();
    }
    const auto separator = home.find_last_of("\\/");
    if (separator == std::string::npos) {
        return std::nullopt;
    }
    // From "C:\Users\me" and "other" this makes "C:\Users\other". It is text work alone: neither
    // the user nor the folder is looked up.
    return home.substr(0, separator + 1) + user;
}

std::vector<std::string> command_line_arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    // A failed split gives the same empty list as a program started without arguments.
    if (wide == nullptr) {
        return arguments;
    }
    // Starts at 1 because entry 0 is the program's name.
    for (int i = 1; i < count; ++i) {
        arguments.push_back(to_utf8(wide[i]));
    }
    // The array and its strings are one block, so a single LocalFree releases them, after the last
    // string has been converted.
    LocalFree(wide);
    return arguments;
}

std::wstring module_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            return std::wstring(buffer.data(), length);
        }
        // GetModuleFileNameW cuts a long path off and returns the buffer size, without telling the
        // size needed. The buffer is therefore doubled, from 260 to 520 and so on, until the
        // length is smaller than it.
        buffer.resize(buffer.size() * 2);
    }
}

// Refuses an empty folder first, which is what executable_directory answers on failure. Both files
// must be there and be ordinary files.
bool is_installed_program_folder(const std::string& folder) {
    return !folder.empty() && file_kind(join_path(folder, "unins000.exe")) == FileKind::FILE &&
           file_kind(join_path(folder, "unins000.dat")) == FileKind::FILE;
}

std::string executable_directory() {
    // Uses the path as the program was started, without resolving links as executable_path does.
    const std::wstring path = module_path();
    const auto separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::string() : to_utf8(path.substr(0, separator));
}

// With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, which is
// why the address of the pointer is passed with a cast; LocalFree releases it. IGNORE_INSERTS
// leaves placeholders such as %1 in place, as no values are supplied for them.
std::string system_error_message(int winerror) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(winerror), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        char text[32];
        // A code without a system text is shown in hexadecimal: 99999 gives "Windows Error
        // 0x1869F".
        std::snprintf(text, sizeof text, "Windows Error 0x%X", static_cast<unsigned>(winerror));
        return text;
    }
    std::wstring message(buffer, length);
    LocalFree(buffer);
    // The system's texts end in a period and CR LF; inside "…: 'path'" neither belongs.
    while (!message.empty() && (message.back() <= L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    return to_utf8(message);
}

std::tm local_time(std::time_t when) {
    std::tm result{};
    // Microsoft's localtime_s takes the result first and the time second, the reverse of
    // localtime_r.
    localtime_s(&result, &when);
    return result;
}

void report_startup_error(const std::string& text) {
    std::cerr << text << std::endl;
    // Standard error may lead nowhere in a program without a console, so a box shows the text too.
    // It has no owner window and blocks until the user closes it.
    MessageBoxW(nullptr, to_wide(text).c_str(), L"Kestrune", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace kestrune::platform
