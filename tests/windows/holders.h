/*
 * Opens a file with a chosen sharing mode for the lifetime of one object, either directly or in a
 * helper process that is steered through two pipes. Construction returns only once the file is
 * open, in the helper's case after its ready line has arrived, and throws otherwise, so a test can
 * act on the file at once. The destructor tells the two cases apart by which handle is set.
 */
#pragma once

// Files held open the way other programs hold them: by a handle of this process, or by a process of
// its own (hold_file.exe beside the test program). Both release the file when destroyed.

#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/system.h"
#include "platform/win32_win.h"

namespace kestrune::test {

enum class Sharing { NONE, ALL };
enum class Holder { HANDLE_IN_THIS_PROCESS, OTHER_PROCESS };

inline const char* name_of(Sharing sharing) {
    return sharing == Sharing::NONE ? "none" : "all";
}

inline const char* name_of(Holder holder) {
    return holder == Holder::HANDLE_IN_THIS_PROCESS ? "handle" : "process";
}

class HeldFile {
public:
    HeldFile(const std::string& path, Sharing sharing, Holder holder) {
        if (holder == Holder::HANDLE_IN_THIS_PROCESS) {
            // Share mode 0 makes other opens of the file for reading, writing or deletion fail
            // until this handle is closed.
            const DWORD share = sharing == Sharing::ALL ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
            _file = CreateFileW(platform::to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (_file == INVALID_HANDLE_VALUE) {
                throw std::runtime_error("cannot hold " + path + ": error " + std::to_string(GetLastError()));
            }
            return;
        }
        _start(path, sharing);
    }

    ~HeldFile() {
        if (_file != INVALID_HANDLE_VALUE) {
            CloseHandle(_file);
        }
        if (_process.hProcess != nullptr) {
            CloseHandle(_input);  // the end of its input lets the helper go
            // The wait makes sure the helper's handle on the file is gone before the test goes on;
            // it gives up after ten seconds.
            WaitForSingleObject(_process.hProcess, 10000);
            CloseHandle(_process.hProcess);
            CloseHandle(_process.hThread);
        }
    }

    // A copy would close the same handles a second time.
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // 0 when this process holds the file itself.
    DWORD process_id() const { return _process.dwProcessId; }

private:
    void _start(const std::string& path, Sharing sharing) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE child_input = nullptr;
        HANDLE output = nullptr;
        HANDLE child_output = nullptr;
        if (!CreatePipe(&child_input, &_input, &inherit, 0) || !CreatePipe(&output, &child_output, &inherit, 0)) {
            throw std::runtime_error("CreatePipe failed");
        }
        // Both pipes are made inheritable, so the ends kept here are taken out again: a helper
        // that inherited the write end of its own input would never see that input end.
        SetHandleInformation(_input, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_input;
        startup.hStdOutput = child_output;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        const std::wstring program = platform::to_wide(platform::executable_directory()) + L"\\hold_file.exe";
        std::wstring command = L"\"" + program + L"\" \"" + platform::to_wide(path) + L"\" " +
                               (sharing == Sharing::ALL ? L"all" : L"none");
        const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                            nullptr, &startup, &_process);
        // The helper has its own copies by now. With this write end still open, the read below
        // would hang if the helper exits without a word.
        CloseHandle(child_input);
        CloseHandle(child_output);
        if (!started) {
            CloseHandle(output);
            throw std::runtime_error("cannot start hold_file.exe: error " + std::to_string(GetLastError()));
        }
        std::string said;
        char buffer[16];
        DWORD read = 0;
        // A read may bring only part of the line, so the pieces are gathered up to the line feed;
        // a helper that fails ends the loop by closing its end.
        while (said.find('\n') == std::string::npos && ReadFile(output, buffer, sizeof buffer, &read, nullptr) &&
               read > 0) {
            said.append(buffer, read);
        }
        CloseHandle(output);
        if (said.rfind("ready", 0) != 0) {
            throw std::runtime_error("hold_file.exe could not hold " + path);
        }
    }

    HANDLE _file = INVALID_HANDLE_VALUE;
    HANDLE _input = nullptr;
    PROCESS_INFORMATION _process{};
};

}  // namespace kestrune::test
