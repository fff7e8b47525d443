// What only the Windows watcher can show: more changes than its buffer holds while the handler is
// busy are reported as lost.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/watcher.h"
#include "platform/watcher_recorder.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(WindowsWatcher, ChangesBeyondTheBufferAreReportedAsLost) {
    TempDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;
    bool released = false;
    Recorder recorder;
    ChangeHandler record = recorder.handler();
    ChangeWatcher watcher;
    watcher.schedule(
        [&](const ChangeEvent& event) {
            {
                std::unique_lock lock(mutex);
                busy = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            record(event);
        },
        dir.path(), true);
    watcher.start();
    std::ofstream(fs::path(dir.path()) / "first.txt") << "x";
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, EVENT_WAIT, [&] { return busy; }));
    }
    // Each new file takes some 400 bytes of the 64 KiB buffer (its name twice: added, modified).
    const std::string long_name(90, 'n');
    for (int i = 0; i < 1000; ++i) {
        std::ofstream(fs::path(dir.path()) / (long_name + std::to_string(i) + ".txt")) << "x";
    }
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    auto lost = recorder.wait_for([](const ChangeEvent& e) { return e.overflow; });
    ASSERT_TRUE(lost) << recorder.events().size() << " events";
    EXPECT_EQ(lost->source_path, dir.path());
    EXPECT_TRUE(lost->is_directory);
}

}  // namespace
}  // namespace kestrune::platform
