#pragma once

// The error every operating-system failure is reported as, raised by the platform layer and
// classified by the core.

#include <stdexcept>
#include <string>

namespace kestrune {

// A failure reported by the operating system. Carries what callers classify on: the errno
// class, the native Windows code where there is one (0 elsewhere), and up to two file names.
// what() is the description shown to users:
//   "[Errno 13] Permission denied: '/a/b'"            (POSIX)
//   "[WinError 32] {system message}: 'C:\a' -> 'C:\b'" (Windows)
class OsError : public std::runtime_error {
public:
    OsError(int errno_value, int winerror, std::string path1 = {}, std::string path2 = {}, std::string message = {});

    int errno_value() const noexcept { return _errno_value; }
    int winerror() const noexcept { return _winerror; }
    const std::string& path1() const noexcept { return _path1; }
    const std::string& path2() const noexcept { return _path2; }

    bool is_not_found() const noexcept;
    bool is_permission_denied() const noexcept;

private:
    int _errno_value;
    int _winerror;
    std::string _path1;
    std::string _path2;
};

}  // namespace kestrune
