#pragma once

// Typed errors of the core. Each carries one finished German message (or, for OsError, the
// operating system's description) that callers show or log unchanged.

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune {

// A failure reported by the operating system. Carries what callers classify on: the errno
// class, the native Windows code where there is one (0 elsewhere), and up to two file names.
// what() is the description shown to users:
//   "[Errno 13] Permission denied: '/a/b'"            (POSIX)
//   "[WinError 32] {system message}: 'C:\a' -> 'C:\b'" (Windows)
class OsError : public std::runtime_error {
public:
    OsError(int errno_value, int winerror, std::string path1 = {}, std::string path2 = {},
            std::string message = {});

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

// The message of a task that fails validation ("Bitte einen Namen für die Aufgabe eingeben." ...).
class ValidationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A configuration file that cannot be read, parsed, processed or saved.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Records where an error arose: every scope that an exception unwinds adds its operation name to
// a per-thread trail, which the catching boundary reads (innermost first). Cheap when nothing
// is thrown.
class TraceScope {
public:
    explicit TraceScope(const char* operation) noexcept;
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

    // The operations unwound by the last exception on this thread, innermost first.
    static std::vector<const char*> trail();

private:
    const char* _operation;
    int _uncaught;
};

}  // namespace kestrune
