#pragma once

// Locked-file detection: whether another process holds a file open right now, and which processes
// do. Neither operation ever fails towards its caller: every error gives the neutral answer (false,
// an empty list). On systems other than Windows the answers are always neutral. Thread-safe.

#include <memory>
#include <string>
#include <vector>

#include "platform/locks.h"

namespace kestrune {

bool is_file_locked(const std::string& path);
std::vector<LockingProcess> find_locking_processes(const std::string& path);

// The two operations behind one replaceable object, so the engine and the retry check can be run
// against a test probe.
class LockProbe {
public:
    virtual ~LockProbe() = default;
    virtual bool is_file_locked(const std::string& path) { return kestrune::is_file_locked(path); }
    virtual std::vector<LockingProcess> find_locking_processes(const std::string& path) {
        return kestrune::find_locking_processes(path);
    }
};

}  // namespace kestrune
