#include <windows.h>

#include <cstdio>

#include "platform/handle_win.h"
#include "platform/volume.h"
#include "platform/win32_win.h"

namespace kestrune::platform {
namespace {

// What the system tells of the entry at `path`, opened with `flags` and sharing everything.
std::optional<BY_HANDLE_FILE_INFORMATION> information(const std::string& path, DWORD flags) {
    Handle entry(CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                             nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry.valid() || !GetFileInformationByHandle(entry.get(), &info)) {
        return std::nullopt;
    }
    return info;
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const std::string& path) noexcept {
    try {
        const auto found = information(path, FILE_FLAG_BACKUP_SEMANTICS);
        if (!found) {
            return std::nullopt;
        }
        const BY_HANDLE_FILE_INFORMATION& info = *found;
        char volume[32];
        char id[32];
        std::snprintf(volume, sizeof volume, "serial:%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber));
        std::snprintf(id, sizeof id, "%08lx%08lx", static_cast<unsigned long>(info.nFileIndexHigh),
                      static_cast<unsigned long>(info.nFileIndexLow));
        return FolderIdentity{volume, id};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> file_identity(const std::string& path) noexcept {
    try {
        const auto found = information(path, FILE_FLAG_OPEN_REPARSE_POINT);
        if (!found) {
            return std::nullopt;
        }
        const BY_HANDLE_FILE_INFORMATION& info = *found;
        // A copy gets a file id of its own and the time it was made as its creation time.
        char identity[64];
        std::snprintf(identity, sizeof identity, "%08lx%08lx:%08lx%08lx",
                      static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow),
                      static_cast<unsigned long>(info.ftCreationTime.dwHighDateTime),
                      static_cast<unsigned long>(info.ftCreationTime.dwLowDateTime));
        return std::string(identity);
    } catch (...) {
        return std::nullopt;
    }
}

void hide_file(const std::string& path) noexcept {
    try {
        const std::wstring wide = system_path(path);
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            SetFileAttributesW(wide.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
        }
    } catch (...) {
        // hiding is a courtesy
    }
}

}  // namespace kestrune::platform
