// The update service's operating-system needs on Windows: the partial download file, the facts
// about the running program and the hidden shell start.

#include "platform/updater.h"

// wingdi.h would define ERROR, which the task model uses as a name.
#define NOGDI
#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "platform/fs.h"
#include "platform/handle_win.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/win32_win.h"

namespace kestrune::platform {
namespace {

// The image path of a process, or empty when it cannot be asked.
std::string process_image(HANDLE process) {
    std::vector<wchar_t> buffer(32768);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
        return {};
    }
    return to_utf8(std::wstring_view(buffer.data(), size));
}

}  // namespace

struct OutputFile::State {
    std::string path;
    Handle handle;
};

OutputFile::OutputFile(const std::string& path) : _state(std::make_unique<State>()) {
    _state->path = path;
    const std::wstring wide = system_path(path);
    // DeleteFileW removes a symbolic link itself, never what it points to.
    if (!DeleteFileW(wide.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            throw_windows_error(error, path);
        }
    }
    // Readers are welcome; deleting or renaming the file while it grows is refused, so a clean-up
    // running meanwhile counts it as pending instead of pulling it away. CREATE_NEW fails on any
    // entry of the name that appeared meanwhile, a link included.
    _state->handle.reset(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!_state->handle) {
        throw_windows_error(GetLastError(), path);
    }
}

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(_state->handle.get(), data.data(), chunk, &written, nullptr)) {
            throw_windows_error(GetLastError(), _state->path);
        }
        data.remove_prefix(written);
    }
}

void OutputFile::close() {
    Handle handle = std::move(_state->handle);
    if (!handle) {
        return;
    }
    if (!FlushFileBuffers(handle.get())) {
        throw_windows_error(GetLastError(), _state->path);
    }
    if (!CloseHandle(handle.release())) {
        throw_windows_error(GetLastError(), _state->path);
    }
}

bool is_installed_application() {
    return is_installed_program_folder(executable_directory());
}

std::int64_t current_process_id() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

std::int64_t launcher_process_id() {
    const DWORD own = GetCurrentProcessId();
    DWORD parent = 0;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return 0;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == own) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    if (parent == 0 || parent == own) {
        return 0;
    }
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (!process) {
        return 0;
    }
    const std::string image = process_image(process.get());
    std::string application;
    try {
        application = executable_path();
    } catch (const OsError&) {
        return 0;  // without our own file there is nothing to compare: wait for no one
    }
    if (image.empty() || _identity_key(_safe_resolve(image)) != _identity_key(application)) {
        return 0;  // the shell, the task scheduler or another program: not ours to wait for
    }
    return static_cast<std::int64_t>(parent);
}

void shell_open_hidden(const std::string& executable, const std::string& parameters) {
    std::wstring file = to_wide(executable);
    std::wstring arguments = to_wide(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = arguments.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
        throw_windows_error(GetLastError(), executable);
    }
}

}  // namespace kestrune::platform
