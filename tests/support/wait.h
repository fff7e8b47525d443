#pragma once

// Waiting for a condition that another thread, a timer or an event loop makes true, instead of
// sleeping for a fixed time.

#include <chrono>
#include <functional>

namespace kestrune::test {

// Asks `done` until it answers true or `timeout` has passed; between two questions `between` runs
// (an event loop's turn, say), by default a pause of 2 ms. True when `done` answered true.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                const std::function<void()>& between = {});

}  // namespace kestrune::test
