/*
 * Creates a uniquely named file in the temporary folder, fills it through a descriptor kept in
 * State, and closes and deletes it when the object is destroyed. The constructor either finishes
 * with the full content written or throws OsError, so an existing object owns both an open
 * descriptor and the name in _path.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/os_error.h"
#include "platform/system.h"

namespace kestrune::platform {

struct HeldTemporaryFile::State {
    int fd = -1;
};

namespace {

std::string temporary_folder() {
    auto folder = get_env("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return folder && !folder->empty() ? *folder : std::string("/tmp");
}

}  // namespace

HeldTemporaryFile::HeldTemporaryFile(std::string_view suffix, std::string_view content)
    : _state(std::make_unique<State>()) {
    std::random_device device;
    const std::string folder = temporary_folder();
    for (int attempt = 0;; ++attempt) {
        // Two 32-bit values as eight hex digits each, plus the terminating zero, make 17.
        char random[17];
        std::snprintf(random, sizeof random, "%08x%08x", static_cast<unsigned>(device()),
                      static_cast<unsigned>(device()));
        _path = folder + (folder.ends_with('/') ? "" : "/") + "kestrune-" + random + std::string(suffix);
        // O_EXCL: never an existing file or a link planted under the name.
        _state->fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (_state->fd >= 0) {
            break;
        }
        // Only a name collision earns a new name; another error would just repeat. Attempts count
        // from 0, so the 101st collision throws.
        if (errno != EEXIST || attempt == 100) {
            throw OsError(errno, 0, _path);
        }
    }
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(_state->fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write of 0 bytes sets no errno, so it becomes EIO instead of looping forever. The
            // error is saved before close() and unlink() can overwrite errno, and both are called
            // here because the destructor does not run for a constructor that throws.
            const int error = written < 0 ? errno : EIO;
            ::close(_state->fd);
            ::unlink(_path.c_str());
            throw OsError(error, 0, _path);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

HeldTemporaryFile::~HeldTemporaryFile() {
    ::close(_state->fd);
    ::unlink(_path.c_str());  // failures ignored: nothing is left to do about them
}

}  // namespace kestrune::platform
