#pragma once

// Fixed clock readings for code that takes its clock from the caller.

#include <chrono>

namespace kestrune::test {

// 2026-03-04 05:06:07 local time, for predictable names that carry a time stamp.
std::chrono::system_clock::time_point fixed_local_time();

}  // namespace kestrune::test
