#include "platform/temp_file.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/os_error.h"
#include "platform/win32_win.h"

namespace kestrune::platform {

struct HeldTemporaryFile::State {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

std::wstring temporary_folder() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length >= buffer.size()) {
        throw_windows_error(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE, "%TEMP%");
    }
    return std::wstring(buffer.data(), length);  // ends with a backslash
}

void close(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

void write_all(HANDLE handle, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
        if (!WriteFile(handle, content.data(), chunk, &written, nullptr)) {
            throw_windows_error(GetLastError(), path);
        }
        content.remove_prefix(written);
    }
}

std::string read_all(HANDLE handle, const std::string& path) {
    std::string content;
    char buffer[4096];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &read, nullptr)) {
            throw_windows_error(GetLastError(), path);
        }
        if (read == 0) {
            return content;
        }
        content.append(buffer, read);
    }
}

}  // namespace

HeldTemporaryFile::HeldTemporaryFile(std::string_view suffix, std::string_view content)
    : _state(std::make_unique<State>()) {
    const std::wstring folder = temporary_folder();
    std::random_device device;
    std::wstring wide_path;
    HANDLE writer = INVALID_HANDLE_VALUE;
    for (int attempt = 0;; ++attempt) {
        char random[17];
        std::snprintf(random, sizeof random, "%08x%08x", static_cast<unsigned>(device()),
                      static_cast<unsigned>(device()));
        wide_path = folder + L"kestrune-" + to_wide(random) + to_wide(suffix);
        _path = to_utf8(wide_path);
        // CREATE_NEW: never an existing file or a link planted under the name.
        writer = CreateFileW(wide_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (writer != INVALID_HANDLE_VALUE) {
            break;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 100) {
            throw_windows_error(error, _path);
        }
    }
    try {
        write_all(writer, content, _path);
        close(writer);
        // A handle that shares only reading: from here on nobody can write, delete or rename the
        // file, and the reader we hand it to can open it (a handle with write access would make
        // its read-only open fail). What it holds is checked, as the file was briefly unheld.
        _state->handle = CreateFileW(wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (_state->handle == INVALID_HANDLE_VALUE) {
            throw_windows_error(GetLastError(), _path);
        }
        if (read_all(_state->handle, _path) != content) {
            throw OsError(EIO, 0, _path, {}, "Die Datei wurde von einem anderen Prozess verändert");
        }
    } catch (...) {
        close(writer);
        close(_state->handle);
        DeleteFileW(wide_path.c_str());
        throw;
    }
}

HeldTemporaryFile::~HeldTemporaryFile() {
    close(_state->handle);
    DeleteFileW(to_wide(_path).c_str());  // failures ignored: nothing is left to do about them
}

}  // namespace kestrune::platform
