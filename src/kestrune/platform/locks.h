#pragma once

// The operating system's view of files held open by other processes. locks_posix.cpp answers
// neutrally; locks_win.cpp asks CreateFileW and the Restart Manager.

#include <string>
#include <vector>

#include "core/file_locks.h"

namespace kestrune::platform {

bool probe_file_locked(const std::string& path) noexcept;
std::vector<LockingProcess> query_locking_processes(const std::string& path) noexcept;

}  // namespace kestrune::platform
