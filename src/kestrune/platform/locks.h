#pragma once

// The operating system's view of files held open by other processes. locks_posix.cpp answers
// neutrally; locks_win.cpp asks CreateFileW and the Restart Manager.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// A process that holds a file open: its id and its executable's name.
struct LockingProcess {
    std::uint32_t pid = 0;
    std::string name;

    auto operator<=>(const LockingProcess&) const = default;
};

namespace platform {

bool probe_file_locked(const std::string& path) noexcept;
std::vector<LockingProcess> query_locking_processes(const std::string& path) noexcept;

}  // namespace platform
}  // namespace kestrune
