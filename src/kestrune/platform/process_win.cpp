/*
 * Finds the program's own file and programs in the system folder, and runs a program hidden until
 * it ends. Text is UTF-8 at the interface and wide at the system calls. run_hidden builds its
 * pieces in a fixed order: null-device handles, an attribute list naming them, the start-up
 * structure that carries both, then the process itself. Windows errors are thrown through
 * throw_windows_error, with GetLastError read straight after the call that failed.
 */
#include "platform/process.h"

#include <windows.h>

#include <vector>

#include "platform/command_line.h"
#include "platform/handle_win.h"
#include "platform/os_error.h"
#include "platform/win32_win.h"

namespace kestrune::platform {
namespace {

// The final path of an open file, in the ordinary form without the "\\?\" prefix; empty when the
// system cannot tell.
std::wstring final_path(HANDLE file) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return {};
        }
        // A fitting result is counted without its terminating null, so it is smaller than the
        // buffer; otherwise the length is the size needed and the loop tries again.
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            // This longer prefix must be tested first, since it also begins with the shorter one
            // below. "\\?\UNC\server\share" loses 8 characters and gets two backslashes back:
            // "\\server\share".
            if (path.starts_with(L"\\\\?\\UNC\\")) {
                return L"\\\\" + path.substr(8);
            }
            if (path.starts_with(L"\\\\?\\")) {
                return path.substr(4);
            }
            return path;
        }
        buffer.resize(length + 1);
    }
}

}  // namespace

std::string executable_path() {
    const std::wstring path = module_path();
    if (path.empty()) {
        throw_windows_error(GetLastError());
    }
    // Resolve links and junctions on the way, as the logon task must name the real file.
    Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Resolving is optional: when the file cannot be opened or its final path is unknown, the
    // unresolved module path is the answer.
    if (file.valid()) {
        if (std::wstring resolved = final_path(file.get()); !resolved.empty()) {
            return to_utf8(resolved);
        }
    }
    return to_utf8(path);
}

std::string system_program(std::string_view name) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) {
            throw_windows_error(GetLastError(), std::string(name));
        }
        if (length < buffer.size()) {
            return to_utf8(std::wstring_view(buffer.data(), length)) + "\\" + std::string(name);
        }
        // Here the length already counts the terminating null, so the next call fits and returns
        // one less than the buffer size.
        buffer.resize(length);
    }
}

int run_hidden(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    const std::wstring application = to_wide(program);
    // Not const, because CreateProcessW may write into the command line buffer. The program stands
    // first in it, as the child expects its own name there.
    std::wstring command_line = to_wide(join_command_line(arguments));

    // The child's standard handles are the null device; only these two handles are inherited.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    Handle null_output(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr));
    if (!null_input.valid() || !null_output.valid()) {
        throw_windows_error(GetLastError(), "NUL");
    }
    // The attribute list stores a pointer to this array, not a copy, so the array must outlive the
    // list.
    HANDLE inherited[] = {null_input.get(), null_output.get()};
    SIZE_T attribute_size = 0;
    // This call just asks for the size and is expected to fail, hence no check; the second call
    // does the real work.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<unsigned char> attribute_buffer(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
        throw_windows_error(GetLastError(), program);
    }
    // Declared after the list is initialised, so an uninitialised list is never deleted, and after
    // the buffer, so the list is deleted before its memory goes.
    struct AttributeListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListGuard() { DeleteProcThreadAttributeList(list); }
    } attribute_guard{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        throw_windows_error(GetLastError(), program);
    }

    STARTUPINFOEXW startup{};
    // The size is that of the extended structure. Together with EXTENDED_STARTUPINFO_PRESENT it
    // makes CreateProcessW read the attribute list behind the ordinary fields.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = null_output.get();
    startup.StartupInfo.hStdError = null_output.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    // The program is named by its absolute path: CreateProcessW does not search for it then.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
        throw_windows_error(GetLastError(), program);
    }
    // CreateProcessW hands both handles to the caller to close, so they are wrapped before
    // anything below can throw.
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
        throw_windows_error(GetLastError(), program);
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
        throw_windows_error(GetLastError(), program);
    }
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    return static_cast<int>(exit_code);
}

}  // namespace kestrune::platform
