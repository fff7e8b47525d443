// The update service's operating-system needs on Windows: the partial download file, the facts
// about the running program, PowerShell from the system folder and the hidden shell start.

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
#include "platform/os_error.h"
#include "platform/paths.h"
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
    HANDLE handle = INVALID_HANDLE_VALUE;
};

OutputFile::OutputFile(const std::string& path) : _state(std::make_unique<State>()) {
    _state->path = path;
    // Readers are welcome; deleting or renaming the file while it grows is refused, so a clean-up
    // running meanwhile counts it as pending instead of pulling it away.
    _state->handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (_state->handle == INVALID_HANDLE_VALUE) {
        throw_windows_error(GetLastError(), path);
    }
}

OutputFile::~OutputFile() {
    if (_state->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(_state->handle);
    }
}

void OutputFile::write(std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(_state->handle, data.data(), chunk, &written, nullptr)) {
            throw_windows_error(GetLastError(), _state->path);
        }
        data.remove_prefix(written);
    }
}

void OutputFile::close() {
    HANDLE handle = _state->handle;
    _state->handle = INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    if (!FlushFileBuffers(handle)) {
        DWORD error = GetLastError();
        CloseHandle(handle);
        throw_windows_error(error, _state->path);
    }
    if (!CloseHandle(handle)) {
        throw_windows_error(GetLastError(), _state->path);
    }
}

bool is_installed_application() {
    // The installer leaves its uninstaller beside the program; a development build has none.
    std::string folder = executable_directory();
    return !folder.empty() && file_kind(join_path(folder, "unins000.exe")) == FileKind::FILE &&
           file_kind(join_path(folder, "unins000.dat")) == FileKind::FILE;
}

std::string application_path() {
    const std::wstring path = module_path();
    return path.empty() ? std::string() : _safe_resolve(to_utf8(path));
}

std::int64_t current_process_id() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

std::int64_t launcher_process_id() {
    const DWORD own = GetCurrentProcessId();
    DWORD parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == own) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    if (parent == 0 || parent == own) {
        return 0;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
    if (process == nullptr) {
        return 0;
    }
    std::string image = process_image(process);
    CloseHandle(process);
    if (image.empty() || _identity_key(_safe_resolve(image)) != _identity_key(application_path())) {
        return 0;  // the shell, the task scheduler or another program: not ours to wait for
    }
    return static_cast<std::int64_t>(parent);
}

std::string windows_powershell_path() {
    // The system folder as Windows reports it: the environment of an elevated program must not
    // choose what it starts.
    std::vector<wchar_t> buffer(MAX_PATH);
    UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    }
    std::string system =
        length == 0 ? std::string("C:\\Windows\\System32") : to_utf8(std::wstring_view(buffer.data(), length));
    return join_path(system, "WindowsPowerShell\\v1.0\\powershell.exe");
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
