#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstring>

#include "platform/fd_posix.h"
#include "platform/volume.h"

namespace kestrune::platform {
namespace {

// The file system's own id, or none (network shares, FUSE and some others give none).
bool file_system_id(const struct statfs& info, unsigned (&id)[2]) {
    static_assert(sizeof id == sizeof info.f_fsid);
    std::memcpy(id, &info.f_fsid, sizeof id);
    return id[0] != 0 || id[1] != 0;
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const std::string& path) noexcept {
    try {
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        struct statfs info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || ::fstatfs(fd.get(), &info) != 0) {
            return std::nullopt;
        }
        // The file system's id outlives a remount and a move to another loop or device number;
        // where a file system gives none, the device is all there is.
        unsigned id[2] = {};
        char volume[80];
        if (file_system_id(info, id)) {
            std::snprintf(volume, sizeof volume, "%lx:fsid:%08x%08x", static_cast<unsigned long>(info.f_type), id[0],
                          id[1]);
        } else {
            std::snprintf(volume, sizeof volume, "%lx:dev:%llx", static_cast<unsigned long>(info.f_type),
                          static_cast<unsigned long long>(st.st_dev));
        }
        std::string folder = std::to_string(st.st_ino);
        struct statx birth {};
        if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0 && (birth.stx_mask & STATX_BTIME) != 0) {
            folder += "." + std::to_string(birth.stx_btime.tv_sec) + "." + std::to_string(birth.stx_btime.tv_nsec);
        }
        return FolderIdentity{volume, std::move(folder)};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> file_identity(const std::string& path) noexcept {
    try {
        struct stat st {};
        struct statfs info {};
        if (::lstat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &info) != 0) {
            return std::nullopt;
        }
        // No copy gets the change time of the original: it cannot be set. Inode numbers count only
        // where they last (FUSE hands them out in the order names are looked up).
        unsigned id[2] = {};
        std::string identity = std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        if (file_system_id(info, id)) {
            identity += ":" + std::to_string(st.st_ino);
        }
        return identity;
    } catch (...) {
        return std::nullopt;
    }
}

void hide_file(const std::string&) noexcept {}

}  // namespace kestrune::platform
