#include "support/os.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/win32_win.h"

namespace kestrune::test {
namespace {

using platform::to_wide;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": error " + std::to_string(GetLastError()));
}

// The reparse data of a directory junction (REPARSE_DATA_BUFFER's mount-point form).
struct MountPointData {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    WCHAR names[1024];
};

bool make_junction(const std::string& target, const std::string& link) {
    if (!CreateDirectoryW(to_wide(link).c_str(), nullptr)) {
        fail("CreateDirectoryW", link);
    }
    HANDLE handle = CreateFileW(to_wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail("CreateFileW", link);
    }
    const std::wstring substitute = L"\\??\\" + to_wide(target);
    const std::wstring print = to_wide(target);
    MountPointData data{};
    data.tag = IO_REPARSE_TAG_MOUNT_POINT;
    data.substitute_offset = 0;
    data.substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    data.print_offset = static_cast<WORD>(data.substitute_length + sizeof(WCHAR));
    data.print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
    std::memcpy(data.names, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
    std::memcpy(data.names + substitute.size() + 1, print.c_str(), (print.size() + 1) * sizeof(WCHAR));
    data.data_length = static_cast<WORD>(4 * sizeof(WORD) + data.print_offset + data.print_length + sizeof(WCHAR));
    DWORD returned = 0;
    const BOOL made =
        DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &data, data.data_length + 8, nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    if (!made) {
        RemoveDirectoryW(to_wide(link).c_str());
    }
    return made;
}

// The host's name of a path, under Wine.
std::string unix_name(const std::string& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) {
        throw std::runtime_error("no Unix names outside Wine");
    }
    char* name = convert(to_wide(path).c_str());
    if (name == nullptr) {
        fail("wine_get_unix_file_name", path);
    }
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Runs a program of the host, which Wine starts like any other. Wine neither waits for such a
// program nor hands on its exit code: callers look at the result instead.
void run_host_program(const std::wstring& program, const std::wstring& arguments) {
    std::wstring command = program + L" " + arguments;
    std::wstring application = L"Z:" + program;
    std::replace(application.begin(), application.end(), L'/', L'\\');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        fail("CreateProcessW", platform::to_utf8(program));
    }
    WaitForSingleObject(process.hProcess, 10000);  // for a host program: only until it started
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

std::wstring quoted(const std::string& text) {
    return L"\"" + to_wide(text) + L"\"";
}

// Wine makes neither junctions nor symbolic links, but shows a Unix symbolic link to a folder as a
// reparse point: make one with the host's ln.
void make_unix_link(const std::string& target, const std::string& link) {
    if (GetFileAttributesW(to_wide(link).c_str()) != INVALID_FILE_ATTRIBUTES) {
        throw std::runtime_error("there is something at " + link + " already");
    }
    // The link does not exist yet: name its folder and add the last component.
    const auto separator = link.find_last_of("\\/");
    const std::string unix_link = unix_name(link.substr(0, separator)) + "/" + link.substr(separator + 1);
    run_host_program(L"/bin/ln", L"-s " + quoted(unix_name(target)) + L" " + quoted(unix_link));
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (GetFileAttributesW(to_wide(link).c_str()) != INVALID_FILE_ATTRIBUTES) {
            return;
        }
        Sleep(10);
    }
    fail("ln -s", link);
}

}  // namespace

void set_mtime_ns(const std::string& path, std::int64_t nanoseconds_since_1970) {
    constexpr std::int64_t EPOCH_TICKS = 116444736000000000;
    std::int64_t ticks = nanoseconds_since_1970 / 100;
    if (nanoseconds_since_1970 % 100 < 0) {
        --ticks;  // toward the past, as the file system rounds
    }
    const auto value = static_cast<std::uint64_t>(ticks + EPOCH_TICKS);
    FILETIME time{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    HANDLE handle = CreateFileW(to_wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail("CreateFileW", path);
    }
    const BOOL set = SetFileTime(handle, nullptr, nullptr, &time);
    CloseHandle(handle);
    if (!set) {
        fail("SetFileTime", path);
    }
}

void make_directory_link(const std::string& target, const std::string& link, LinkKind kind) {
    if (running_under_wine()) {
        make_unix_link(target, link);
        return;
    }
    if (kind == LinkKind::JUNCTION) {
        if (!make_junction(target, link)) {
            fail("FSCTL_SET_REPARSE_POINT", link);
        }
        return;
    }
    if (!CreateSymbolicLinkW(to_wide(link).c_str(), to_wide(target).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        fail("CreateSymbolicLinkW", link);
    }
}

bool make_file_link(const std::string& target, const std::string& link) {
    if (running_under_wine()) {
        return false;
    }
    return CreateSymbolicLinkW(to_wide(link).c_str(), to_wide(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

HeldForMoving::HeldForMoving(const std::string& folder) {
    HANDLE handle = CreateFileW(to_wide(folder).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail("CreateFileW", folder);
    }
    _handle = handle;
}

HeldForMoving::~HeldForMoving() {
    CloseHandle(static_cast<HANDLE>(_handle));
}

void remove_tree(const std::string& path) noexcept {
    try {
        if (running_under_wine()) {
            // Wine's RemoveDirectoryW on a Unix link removes the (empty) folder it leads to and
            // keeps the link: let the host remove the tree.
            run_host_program(L"/bin/rm", L"-rf " + quoted(unix_name(path)));
            for (int attempt = 0; attempt < 500 && GetFileAttributesW(to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
                 ++attempt) {
                Sleep(10);  // the host's program runs on after Wine saw it start
            }
            return;
        }
        const std::wstring folder = platform::system_path(path);
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") {
                    continue;
                }
                const std::wstring entry = folder + L"\\" + name;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
                    SetFileAttributesW(entry.c_str(), data.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
                }
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    DeleteFileW(entry.c_str());
                } else if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                    RemoveDirectoryW(entry.c_str());  // the link, never what it leads to
                } else {
                    remove_tree(path + "\\" + platform::to_utf8(name));
                }
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(folder.c_str());
    } catch (...) {
        // cleaning up after a test: what cannot be removed stays
    }
}

bool running_under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace kestrune::test
