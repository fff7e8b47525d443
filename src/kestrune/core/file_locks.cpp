/*
 * Answers false or an empty list at once for a path that does not exist, and asks the platform
 * layer only about existing ones.
 */
#include "core/file_locks.h"

#include "platform/fs.h"
#include "platform/locks.h"

namespace kestrune {

bool is_file_locked(const std::string& path) {
    if (!platform::exists(path)) {
        return false;
    }
    return platform::probe_file_locked(path);
}

std::vector<LockingProcess> find_locking_processes(const std::string& path) {
    if (!platform::exists(path)) {
        return {};
    }
    return platform::query_locking_processes(path);
}

}  // namespace kestrune
