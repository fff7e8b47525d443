/*
 * Polls a condition against a steady-clock deadline, so setting the system time cannot stretch or
 * cut the wait. The condition is asked at least once, even with a zero timeout.
 */
#include "support/wait.h"

#include <thread>

namespace kestrune::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                const std::function<void()>& between) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (between) {
            between();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

}  // namespace kestrune::test
