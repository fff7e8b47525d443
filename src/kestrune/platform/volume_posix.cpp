#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdio>

#include "platform/fd_posix.h"
#include "platform/volume.h"

namespace kestrune::platform {

std::optional<FolderIdentity> folder_identity(const std::string& path) noexcept {
    try {
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        struct statfs info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || ::fstatfs(fd.get(), &info) != 0) {
            return std::nullopt;
        }
        // The file system's id outlives a remount and a move to another loop or device number;
        // where a file system gives none (network shares, FUSE, tmpfs), the device is all there is.
        int fsid[2] = {};
        static_assert(sizeof fsid == sizeof info.f_fsid);
        __builtin_memcpy(fsid, &info.f_fsid, sizeof fsid);
        char volume[80];
        if (fsid[0] != 0 || fsid[1] != 0) {
            std::snprintf(volume, sizeof volume, "%lx:fsid:%08x%08x", static_cast<unsigned long>(info.f_type),
                          static_cast<unsigned>(fsid[0]), static_cast<unsigned>(fsid[1]));
        } else {
            std::snprintf(volume, sizeof volume, "%lx:dev:%llx", static_cast<unsigned long>(info.f_type),
                          static_cast<unsigned long long>(st.st_dev));
        }
        return FolderIdentity{volume, std::to_string(st.st_ino)};
    } catch (...) {
        return std::nullopt;
    }
}

void hide_file(const std::string&) noexcept {}

}  // namespace kestrune::platform
