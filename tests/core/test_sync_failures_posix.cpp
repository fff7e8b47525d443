// How a run treats failures that only POSIX calls can produce here: links made with symlink(),
// immutable files (chattr), a full file system (a small tmpfs), a folder that "nobody" cannot
// read, and a named pipe where a file was. The rest of the failure cases are in test_sync_failures.cpp.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/sync_engine_internal.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class PosixFailures : public ::testing::Test {
protected:
    SyncTask task() const {
        SyncTask t;
        t.name = "Aufgabe";
        t.source = dir / "src";
        t.target = dir / "dst";
        return t;
    }

    TempDir dir;
    SyncEngine engine{nullptr, std::make_shared<LockProbe>()};
};

TEST_F(PosixFailures, LinkInTargetTreeIsNeverFollowed) {
    dir.write("src/a/inside.txt", "new");
    dir.write("src/b.txt", "b");
    dir.write("outside/keep.txt", "outside");
    fs::create_directories(dir / "dst");
    fs::create_directory_symlink(dir / "outside", dir / "dst/a");
    dir.write("src/link.txt", "replaces?");
    fs::create_symlink(dir / "outside/keep.txt", dir / "dst/link.txt");
    SyncTask t = task();
    t.delete_mode = DeleteMode::MIRROR;
    SyncResult result = engine.synchronize(t);
    EXPECT_EQ(1, result.copied);  // b.txt
    EXPECT_EQ((std::set<std::string>{"a", "a/inside.txt", "link.txt"}), result.failed_relatives);
    ASSERT_EQ(3u, result.errors.size());
    EXPECT_EQ(dir / "dst/a: [Errno 40] Too many levels of symbolic links: '" + dir / "dst/a'", result.errors[0]);
    EXPECT_EQ((std::map<std::string, std::string>{{"keep.txt", "outside"}}), dir.files("outside"));
    EXPECT_TRUE(fs::is_symlink(dir / "dst/a"));
    EXPECT_TRUE(fs::is_symlink(dir / "dst/link.txt"));
}

TEST_F(PosixFailures, ImmutableDestinationKeepsOldContent) {
    dir.write("src/a.txt", "new");
    dir.write("dst/a.txt", "old");
    // Same size: written within one tick of the file system's clock they would look the same.
    dir.set_mtime("dst/a.txt", std::chrono::seconds(-60));
    dir.write("src/b.txt", "b");
    if (std::system(("chattr +i " + dir / "dst/a.txt" + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "chattr is not supported here";
    }
    SyncResult result = engine.synchronize(task());
    std::system(("chattr -i " + dir / "dst/a.txt").c_str());
    ASSERT_EQ(1u, result.errors.size());
    EXPECT_EQ(0u,
              result.errors[0].find("Zugriff verweigert: " + dir / "dst/a.txt ([Errno 1] Operation not permitted: '" +
                                    dir / "dst/.a.txt.kestrune.tmp' -> '" + dir / "dst/a.txt')"))
        << result.errors[0];
    EXPECT_EQ("old", dir.read("dst/a.txt"));
    EXPECT_FALSE(dir.exists("dst/.a.txt.kestrune.tmp"));
    EXPECT_EQ("b", dir.read("dst/b.txt"));  // the run went on
}

TEST_F(PosixFailures, FullDiskLeavesNoTemporaryFile) {
    fs::create_directories(dir / "dst");
    if (::mount("tmpfs", (dir / "dst").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    dir.write("src/big.bin", std::string(3 << 20, 'b'));
    dir.write("src/small.txt", "s");
    SyncResult result = engine.synchronize(task());
    const auto files = dir.files("dst");
    ::umount((dir / "dst").c_str());
    ASSERT_EQ(1u, result.errors.size());
    EXPECT_EQ(dir / "dst/big.bin: [Errno 28] No space left on device", result.errors[0]);
    EXPECT_EQ((std::map<std::string, std::string>{{"small.txt", "s"}}), files);
}

// A file replaced by a named pipe after the walk: opening it to read would wait for a writer that
// never comes, and the run with it, beyond pause and quit. It is passed over and named, and the run
// goes on; not put on the ignore list, since the next walk leaves pipes out by itself.
TEST_F(PosixFailures, PipeInPlaceOfAFileIsPassedOver) {
    dir.write("src/a.txt", "a");
    dir.write("src/b.txt", "b");
    const std::string pipe = dir / "src/a.txt";
    auto replace_by_pipe = [&](int, const std::string& text) {
        if (text == "Änderungen werden vorbereitet …") {
            fs::remove(pipe);
            ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0644));
        }
    };
    std::future<SyncResult> run =
        std::async(std::launch::async, [&] { return engine.synchronize(task(), replace_by_pipe); });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the run go, so the test ends: a writer that leaves at once.
        ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
        run.wait();
        FAIL() << "the run waited for the pipe";
    }
    const SyncResult result = run.get();
    EXPECT_EQ(std::vector<std::string>{"Keine reguläre Datei, nicht synchronisiert: " + pipe}, result.errors);
    EXPECT_TRUE(result.failed_relatives.empty());
    EXPECT_EQ(1, result.copied);
    EXPECT_EQ((std::map<std::string, std::string>{{"b.txt", "b"}}), dir.files("dst"));
}

// Runs as "nobody": root reads every folder. The folder that cannot be listed is that folder's
// failure: left out, named in the run's errors, and the rest is synchronised.
void unreadable_subfolder(const std::string& top) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::_Exit(2);
    }
    const Inventory inventory = _inventory(top + "/src", {});
    if (inventory.unreadable != std::vector<std::string>{"closed"} || inventory.find_file("open/a.txt") == nullptr) {
        std::_Exit(3);
    }
    SyncEngine engine(std::make_shared<StateStore>(top + "/dst/state.json"));
    SyncTask task;
    task.name = "Aufgabe";
    task.source = top + "/src";
    task.target = top + "/dst";
    task.delete_mode = DeleteMode::MIRROR;
    const SyncResult result = engine.synchronize(task);
    const bool reported =
        result.errors == std::vector<std::string>{"Nicht lesbar, nicht synchronisiert: " + top + "/src/closed"};
    // Mirror mode keeps what the target holds below the folder that could not be read.
    std::_Exit(
        reported && platform::exists(top + "/dst/open/a.txt") && platform::exists(top + "/dst/closed/old.txt") ? 0 : 4);
}

TEST_F(PosixFailures, UnreadableSubfolderIsLeftOutAndNamed) {
    dir.write("dst/closed/old.txt", "o");
    ::chmod((dir / "dst").c_str(), 0777);
    ::chmod((dir / "dst/closed").c_str(), 0777);
    dir.write("src/open/a.txt", "a");
    dir.write("src/closed/b.txt", "b");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "src").c_str(), 0755);
    ::chmod((dir / "src/open").c_str(), 0755);
    ::chmod((dir / "src/closed").c_str(), 0700);
    EXPECT_EXIT(unreadable_subfolder(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune
