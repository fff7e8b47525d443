#include "platform/locks.h"

namespace kestrune::platform {

// Files are not locked against each other here: nothing can be held, nobody holds anything.
bool probe_file_locked(const std::string&) noexcept {
    return false;
}

std::vector<LockingProcess> query_locking_processes(const std::string&) noexcept {
    return {};
}

}  // namespace kestrune::platform
