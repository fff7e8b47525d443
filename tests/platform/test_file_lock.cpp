// The lock across processes on a lock file, the same for the flock() and the LockFileEx() form:
// two holders within one process exclude each other as two processes do (the state store's tests
// run writers in several processes).

#include "platform/file_lock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(FileLock, WaitsForTheHolderAndGivesUpAfterItsTime) {
    TempDir dir;
    const std::string path = dir / "state.lock";
    std::optional<FileLock> held(std::in_place, path, 1s);
    EXPECT_TRUE(dir.exists("state.lock"));

    const auto start = std::chrono::steady_clock::now();
    try {
        FileLock second(path, 150ms);
        ADD_FAILURE() << "a second holder got the lock";
    } catch (const OsError& error) {
        EXPECT_EQ(ETIMEDOUT, error.errno_value()) << error.what();
        EXPECT_EQ(path, error.path1());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    // A waiter gets the lock once the holder lets go, not before.
    std::atomic<bool> released{false};
    std::atomic<bool> taken_while_held{false};
    std::thread waiter([&] {
        const FileLock lock(path, 10s);
        taken_while_held = !released;
    });
    std::this_thread::sleep_for(100ms);
    released = true;
    held.reset();
    waiter.join();
    EXPECT_FALSE(taken_while_held);

    // Released for good, and the lock file is left where it is.
    EXPECT_NO_THROW(FileLock(path, 0ms));
    EXPECT_TRUE(dir.exists("state.lock"));
}

TEST(FileLock, NeedsOnlyToReadTheLockFileAndMakesNoneForAReader) {
    TempDir dir;
    const std::string path = dir.write("state.lock", "");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);  // another user's, say
    {
        const FileLock held(path, 1s);
        EXPECT_THROW(FileLock(path, 50ms, FileLock::Open::EXISTING), OsError);
    }
    EXPECT_NO_THROW(FileLock(path, 0ms, FileLock::Open::EXISTING));

    try {
        FileLock none(dir / "none.lock", 1s, FileLock::Open::EXISTING);
        ADD_FAILURE() << "locked a file that is not there";
    } catch (const OsError& error) {
        EXPECT_TRUE(error.is_not_found()) << error.what();
    }
    EXPECT_FALSE(dir.exists("none.lock"));
    EXPECT_THROW(FileLock(dir / "missing/state.lock", 1s), OsError);
}

}  // namespace
}  // namespace kestrune::platform
