#pragma once

// Typed errors of the core. Each carries one finished German message (or, for OsError, the
// operating system's description) that callers show or log unchanged. OsError comes from the
// platform layer, which raises it; it is included here so catch sites need one header.

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace kestrune {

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
