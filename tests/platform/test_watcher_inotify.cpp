// What only the inotify watcher can show: moves paired into one event across folders, contents of a
// folder moved in, the kernel queue overflowing, and the per-user watch limit.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/realtime.h"
#include "platform/watcher.h"
#include "platform/watcher_recorder.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

int read_number(const char* file) {
    std::ifstream in(file);
    int value = -1;
    in >> value;
    return value;
}

TEST(InotifyWatcher, MoveBetweenFoldersIsOneMovedEvent) {
    TempDir dir;
    write(dir / "s1/a.txt", "x");
    fs::create_directories(dir / "s2");
    Recorder recorder;
    ChangeWatcher watcher;
    watcher.schedule(recorder.handler(), dir.path(), true);
    watcher.start();
    fs::rename(dir / "s1/a.txt", dir / "s2/a.txt");
    auto moved = recorder.wait_for([](const ChangeEvent& e) { return e.kind == "moved"; });
    ASSERT_TRUE(moved) << describe(recorder.events());
    EXPECT_EQ(moved->source_path, dir / "s1/a.txt");
    EXPECT_EQ(moved->destination_path, dir / "s2/a.txt");
    EXPECT_FALSE(moved->is_directory);
}

// A folder moved in is new to the watch: what it holds is reported as created, as if copied in.
TEST(InotifyWatcher, FolderMovedInReportsItsContentsAsCreated) {
    TempDir dir;
    TempDir outside;
    write(fs::path(outside.path()) / "m/inner/old.txt", "x");
    Recorder recorder;
    ChangeWatcher watcher;
    watcher.schedule(recorder.handler(), dir.path(), true);
    watcher.start();
    fs::rename(fs::path(outside.path()) / "m", dir / "m");
    for (const char* relative : {"m", "m/inner", "m/inner/old.txt"}) {
        auto created = recorder.wait_for(
            [&](const ChangeEvent& e) { return e.kind == "created" && e.source_path == dir / relative; });
        ASSERT_TRUE(created) << relative << describe(recorder.events());
        EXPECT_EQ(created->is_directory, std::string(relative) != "m/inner/old.txt");
    }
}

// While a handler is busy the kernel queue fills up and drops events. Every handler of the watcher is
// told, and folders created among the lost events are watched afterwards.
TEST(InotifyWatcher, QueueOverflowTellsEveryHandlerAndWatchesWhatWasMissed) {
    const int queue_size = read_number("/proc/sys/fs/inotify/max_queued_events");
    if (queue_size <= 0 || queue_size > 1'000'000) {
        GTEST_SKIP() << "kernel queue size " << queue_size << " is too large to overflow here";
    }
    TempDir a;
    TempDir b;
    write(a / "f0", "");
    write(a / "f1", "");

    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;
    bool released = false;
    Recorder recorder_a;
    Recorder recorder_b;
    ChangeHandler record_a = recorder_a.handler();
    ChangeWatcher watcher;
    watcher.schedule(
        [&](const ChangeEvent& event) {
            {
                std::unique_lock lock(mutex);
                busy = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            record_a(event);
        },
        a.path(), true);
    watcher.schedule(recorder_b.handler(), b.path(), true);
    watcher.start();

    write(a / "first.txt", "x");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, EVENT_WAIT, [&] { return busy; }));
    }
    // Closing a file opened for writing is one event each; alternating files keeps the kernel from
    // merging them.
    const std::string files[2] = {a / "f0", a / "f1"};
    for (int i = 0; i < queue_size + 100; ++i) {
        int fd = ::open(files[i % 2].c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    fs::create_directory(a / "late");
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    auto overflow_a = recorder_a.wait_for([](const ChangeEvent& e) { return e.overflow; });
    auto overflow_b = recorder_b.wait_for([](const ChangeEvent& e) { return e.overflow; });
    ASSERT_TRUE(overflow_a);
    ASSERT_TRUE(overflow_b) << describe(recorder_b.events());
    EXPECT_EQ(overflow_a->source_path, a.path());
    EXPECT_EQ(overflow_b->source_path, b.path());

    write(a / "late/x.txt", "x");
    EXPECT_TRUE(recorder_a.wait_for_path(a / "late/x.txt")) << "the folder created among lost events is not watched";
}

// ---- the per-user watch limit ----

// Runs `body` in a child process inside its own user namespace, whose inotify watch limit is set to
// `limit`, so the limit of everyone else on the machine stays untouched. Returns what the body
// returned, or "skip: ..." when the system allows no such namespace.
std::string in_namespace_with_watch_limit(int limit, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "skip: no pipe";
    }
    pid_t child = ::fork();
    if (child < 0) {
        return "skip: no fork";
    }
    if (child == 0) {
        ::close(fds[0]);
        auto put = [&](const std::string& text) {
            [[maybe_unused]] ssize_t n = ::write(fds[1], text.data(), text.size());
            ::_exit(0);
        };
        auto write_file = [](const char* path, const std::string& text) {
            std::ofstream out(path);
            out << text;
            out.flush();
            return static_cast<bool>(out);
        };
        if (::unshare(CLONE_NEWUSER) != 0) {
            put("skip: no user namespace");
        }
        if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 0 1") ||
            !write_file("/proc/self/gid_map", "0 0 1") ||
            !write_file("/proc/sys/user/max_inotify_watches", std::to_string(limit))) {
            put("skip: the namespace's watch limit cannot be set");
        }
        std::string result;
        try {
            result = body();
        } catch (const std::exception& error) {
            result = std::string("exception: ") + error.what();
        }
        put(result);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return output;
}

class InotifyWatchLimit : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 10; ++i) {
            fs::create_directories(fs::path(big) / ("d" + std::to_string(i)));
        }
        fs::create_directories(fs::path(small) / "one");
    }

    TempDir dir;
    const std::string big = dir / "big";      // 11 folders
    const std::string small = dir / "small";  // 2 folders
};

TEST_F(InotifyWatchLimit, IsReportedAsOsErrorAndGivesBackWhatItTook) {
    std::string result = in_namespace_with_watch_limit(5, [&] {
        std::ostringstream out;
        ChangeWatcher watcher;
        try {
            watcher.schedule([](const ChangeEvent&) {}, big, true);
            out << "scheduled";
        } catch (const OsError& error) {
            out << error.errno_value() << "|" << error.what();
        }
        // Had the refused watch kept its folders, the limit would be used up.
        try {
            watcher.schedule([](const ChangeEvent&) {}, small, true);
            out << "|small scheduled";
        } catch (const OsError& error) {
            out << "|small refused: " << error.what();
        }
        return out.str();
    });
    if (result.starts_with("skip: ")) {
        GTEST_SKIP() << result.substr(6);
    }
    EXPECT_EQ(result, "28|[Errno 28] inotify watch limit reached|small scheduled");
}

TEST_F(InotifyWatchLimit, MonitorReportsTheFolderThatCouldNotBeWatched) {
    std::string result = in_namespace_with_watch_limit(5, [&] {
        SyncTask task;
        task.name = "Groß";
        task.id = "task-big";
        task.source = big;
        task.target = dir / "target";
        task.trigger = TriggerMode::REALTIME;
        SyncTask small_task = task;
        small_task.id = "task-small";
        small_task.source = small;
        RealtimeMonitor monitor([](const std::string&) {});
        std::string out;
        for (const auto& [id, message] : monitor.rebuild({task, small_task})) {
            out += id + ": " + message + "\n";
        }
        out += monitor.is_watching() ? "watching" : "not watching";
        return out;
    });
    if (result.starts_with("skip: ")) {
        GTEST_SKIP() << result.substr(6);
    }
    EXPECT_EQ(result,
              "task-big: Überwachung fehlgeschlagen (" + big + "): [Errno 28] inotify watch limit reached\nwatching");
}

}  // namespace
}  // namespace kestrune::platform
