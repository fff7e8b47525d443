/*
 * Turns an errno value or a native Windows code, plus up to two paths, into the text of an
 * exception, and classifies the failure by the stored codes, not by that text.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

#include "platform/system.h"

namespace kestrune {
namespace {

std::string describe(int errno_value, int winerror, const std::string& path1, const std::string& path2,
                     std::string message) {
    std::string text;
    // A nonzero Windows code wins: errno 13 with winerror 32 gives "[WinError 32] ...", and the
    // errno stays out of the text.
    if (winerror != 0) {
        if (message.empty()) {
            message = platform::system_error_message(winerror);
        }
        text = "[WinError " + std::to_string(winerror) + "] " + message;
    } else {
        if (message.empty()) {
            message = std::strerror(errno_value);
        }
        text = "[Errno " + std::to_string(errno_value) + "] " + message;
    }
    if (!path1.empty()) {
        text += ": '" + path1 + "'";
        if (!path2.empty()) {
            text += " -> '" + path2 + "'";
        }
    }
    return text;
}

}  // namespace

// The base class is initialised before the members, so describe() still reads both paths before
// they are moved into the fields.
OsError::OsError(int errno_value, int winerror, std::string path1, std::string path2, std::string message)
    : std::runtime_error(describe(errno_value, winerror, path1, path2, std::move(message))),
      _errno_value(errno_value),
      _winerror(winerror),
      _path1(std::move(path1)),
      _path2(std::move(path2)) {}

bool OsError::is_not_found() const noexcept {
    return _errno_value == ENOENT || _winerror == 2 || _winerror == 3 || _winerror == 53;
}

bool OsError::is_permission_denied() const noexcept {
    return _errno_value == EACCES || _errno_value == EPERM || _winerror == 5 || _winerror == 19 || _winerror == 65;
}

}  // namespace kestrune
