// The change watcher's behaviour, the same for every implementation (inotify on Linux,
// ReadDirectoryChangesW on Windows): real folders, real changes, the watcher's own thread.
//
// Where a test shows that something is NOT reported, it makes one more change afterwards (a
// "sentinel" file) and waits for that: a watcher reports changes in the order they happened, so once
// the sentinel arrives everything before it has been reported or never will be.

#include "platform/watcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/watcher_recorder.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// The stream closes on return, so the text has left the program's buffer before the caller starts
// waiting for an event.
void append(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

// Makes missing parent folders first, so one call can cause several changes: a folder event for
// each new level besides those of the file. An existing file is emptied and rewritten.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string; callers compare with known content, so
// that shows up as a mismatch.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture with one watched folder, two recorders and a watcher that is not yet started. A test
// prepares the folder, calls start() or schedules handlers itself, makes changes, and then waits
// on a recorder, since events arrive on the watcher's thread. Changes made before the start are
// preparation and not expected as events.
class Watcher : public ::testing::Test {
protected:
    fs::path root() const { return dir.path(); }
    fs::path at(const std::string& relative) const {
        // make_preferred turns "s1/a.txt" into backslash form on Windows, so that the result
        // compares equal, as a string, to a reported path.
        return fs::path(dir.path()) / fs::path(relative).make_preferred();
    }

    void start(bool recursive = true) {
        watcher.schedule(recorder.handler(), dir.path(), recursive);
        watcher.start();
    }

    // Makes the sentinel change and waits for it; see the top of the file.
    void settle(Recorder& which) {
        // The counter gives each sentinel a new name (zz-sentinel-1, zz-sentinel-2), so a second
        // settle() cannot be satisfied by the event of the first.
        const fs::path sentinel = at("zz-sentinel-" + std::to_string(++_sentinels));
        write(sentinel, "s");
        // A failed ASSERT leaves this helper but not the test that called it; the test is marked
        // as failed and runs on.
        ASSERT_TRUE(which.wait_for_path(native(sentinel))) << describe(which.events());
    }
    void settle() { settle(recorder); }

    // Events other than the sentinels'.
    std::vector<ChangeEvent> events_besides_sentinels(Recorder& which) {
        std::vector<ChangeEvent> result;
        for (const auto& event : which.events()) {
            if (event.source_path.find("zz-sentinel-") == std::string::npos) {
                result.push_back(event);
            }
        }
        return result;
    }

    // The order of these members matters. They are destroyed from the bottom up: the watcher goes
    // first, while the recorders its handlers write to still exist, and the folder goes last.
    TempDir dir;
    Recorder recorder;
    Recorder other;  // for a second handler; outlives the watcher like the first
    ChangeWatcher watcher;

private:
    int _sentinels = 0;
};

// ---- one change, one event ----

struct ChangeCase {
    const char* name;
    // May be null when a case needs no preparation; an empty std::function tests as false and is
    // skipped.
    std::function<void(const fs::path& root)> before;  // while nothing is watched
    std::function<void(const fs::path& root)> change;
    const char* kind;
    // Relative to the watched folder and written with forward slashes; the test turns it into the
    // native absolute path before comparing.
    const char* source;
    const char* destination;  // for moves, else ""
    bool is_directory;
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages; without it,
// it would dump the bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class WatcherChange : public Watcher, public ::testing::WithParamInterface<ChangeCase> {};

// Runs one case: prepare, start watching, make the change, then wait for an event that agrees in
// kind and both paths. Further events are tolerated, such as a "modified" that follows a
// "created". The folder flag is checked afterwards, so a wrong flag fails as such and not as a
// time-out.
TEST_P(WatcherChange, IsReportedWithKindPathsAndFolderFlag) {
    const ChangeCase& c = GetParam();
    if (c.before) {
        c.before(root());
    }
    start();
    if (test::running_under_wine()) {
        // Wine sometimes never watches a subfolder at all (its server keeps per-inode records
        // across the test programs it serves): prove each one watched before the change.
        std::vector<fs::path> folders;
        // The folders are collected before any sentinel is written, because it is unspecified
        // whether a directory iterator sees entries added while it runs.
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            if (entry.is_directory()) {
                folders.push_back(entry.path());
            }
        }
        for (const auto& folder : folders) {
            const fs::path sentinel = folder / "zz-sentinel-wine";
            write(sentinel, "s");
            if (!recorder.wait_for_path(native(sentinel))) {
                GTEST_SKIP() << "Wine did not watch " << folder.string();
            }
        }
    }
    c.change(root());
    const std::string source = native(at(c.source));
    // An empty destination has to stay an empty string: at("") would give the watched folder
    // itself, and no event other than a move to it could match.
    const std::string destination = *c.destination ? native(at(c.destination)) : std::string();
    auto event = recorder.wait_for([&](const ChangeEvent& e) {
        return e.kind == c.kind && e.source_path == source && e.destination_path == destination;
    });
    ASSERT_TRUE(event) << "expected " << c.kind << " " << source << describe(recorder.events());
    EXPECT_EQ(event->is_directory, c.is_directory);
    EXPECT_FALSE(event->overflow);
}

// Makes a function that writes "old" to the given file, usable both as preparation and as the
// change itself. It keeps just the pointer, which is fine for string literals because they live as
// long as the program.
const auto touch = [](const char* relative) {
    return [relative](const fs::path& root) { write(root / relative, "old"); };
};

// In the rename and modify cases the first function sets up the old state and the second acts on
// it: FileModified writes "old" while unwatched, then appends "new" under the watch. The case name
// becomes part of the test name, so it has to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Changes, WatcherChange,
    ::testing::Values(
        ChangeCase{"FileCreated", nullptr, touch("a.txt"), "created", "a.txt", "", false},
        ChangeCase{"FileModified", touch("a.txt"), [](const fs::path& r) { append(r / "a.txt", "new"); }, "modified",
                   "a.txt", "", false},
        ChangeCase{"FileDeleted", touch("a.txt"), [](const fs::path& r) { fs::remove(r / "a.txt"); }, "deleted",
                   "a.txt", "", false},
        ChangeCase{"FileRenamed", touch("a.txt"), [](const fs::path& r) { fs::rename(r / "a.txt", r / "b.txt"); },
                   "moved", "a.txt", "b.txt", false},
        ChangeCase{"FileCreatedInSubfolder", [](const fs::path& r) { fs::create_directories(r / "s1" / "s2"); },
                   touch("s1/s2/a.txt"), "created", "s1/s2/a.txt", "", false},
        ChangeCase{"FileModifiedInSubfolder", touch("s1/s2/a.txt"),
                   [](const fs::path& r) { append(r / "s1" / "s2" / "a.txt", "new"); }, "modified", "s1/s2/a.txt", "",
                   false},
        ChangeCase{"FileRenamedInSubfolder", touch("s1/a.txt"),
                   [](const fs::path& r) { fs::rename(r / "s1" / "a.txt", r / "s1" / "b.txt"); }, "moved", "s1/a.txt",
                   "s1/b.txt", false},
        ChangeCase{"FolderCreated", nullptr, [](const fs::path& r) { fs::create_directory(r / "d"); }, "created", "d",
                   "", true},
        ChangeCase{"FolderRenamed", [](const fs::path& r) { fs::create_directories(r / "d" / "e"); },
                   [](const fs::path& r) { fs::rename(r / "d", r / "f"); }, "moved", "d", "f", true},
        ChangeCase{"NestedFolderRenamed", [](const fs::path& r) { fs::create_directories(r / "d" / "e"); },
                   [](const fs::path& r) { fs::rename(r / "d" / "e", r / "d" / "g"); }, "moved", "d/e", "d/g", true}),
    [](const ::testing::TestParamInfo<ChangeCase>& case_info) { return std::string(case_info.param.name); });

// A deleted folder is reported; whether it was a folder can only be told where the system says so or
// the watcher saw the folder (Windows reports a bare name for a deletion).
TEST_F(Watcher, DeletedFolderIsReported) {
    // Made before the start, so no creation event tells the watcher that this is a folder; that is
    // why the flag is not checked below.
    fs::create_directories(at("d"));
    start();
    fs::remove(at("d"));
    EXPECT_TRUE(recorder.wait_for([&](const ChangeEvent& e) {
        return e.kind == "deleted" && e.source_path == native(at("d"));
    })) << describe(recorder.events());
}

TEST_F(Watcher, FolderCreatedAndDeletedWhileWatchedIsReportedAsFolder) {
    start();
    fs::create_directory(at("d"));
    // The creation has to be reported before the folder is removed: from then on the watcher has
    // had the chance to learn that the name belongs to a folder.
    ASSERT_TRUE(recorder.wait_for_path(native(at("d"))));
    fs::remove(at("d"));
    auto deleted = recorder.wait_for(
        [&](const ChangeEvent& e) { return e.kind == "deleted" && e.source_path == native(at("d")); });
    ASSERT_TRUE(deleted) << describe(recorder.events());
    EXPECT_TRUE(deleted->is_directory);
}

// A file moved between two watched folders: one move, or (where the system reports it so) its
// disappearance from the one folder and its appearance in the other.
TEST_F(Watcher, FileMovedBetweenFoldersIsReportedOnBothSides) {
    write(at("s1/a.txt"), "x");
    fs::create_directories(at("s2"));
    start();
    fs::rename(at("s1/a.txt"), at("s2/a.txt"));
    const std::string from = native(at("s1/a.txt"));
    const std::string to = native(at("s2/a.txt"));
    auto moved = [&](const ChangeEvent& e) {
        return e.kind == "moved" && e.source_path == from && e.destination_path == to;
    };
    // The first wait accepts either form of report: the move itself or the appearance in s2.
    ASSERT_TRUE(recorder.wait_for([&](const ChangeEvent& e) {
        return moved(e) || (e.kind == "created" && e.source_path == to);
    })) << describe(recorder.events());
    // Without a move event, the other half is required too: "created" in s2 alone would leave a
    // listener believing that s1/a.txt still exists.
    if (!recorder.wait_for(moved)) {
        EXPECT_TRUE(recorder.wait_for([&](const ChangeEvent& e) {
            return e.kind == "deleted" && e.source_path == from;
        })) << describe(recorder.events());
    }
}

// ---- the tree changes under the watch ----

TEST_F(Watcher, FolderCreatedAfterStartIsWatched) {
    start();
    fs::create_directory(at("new"));
    // Waiting here separates the two steps: the file is written after the folder's own event,
    // unlike in the next test, where both come at once.
    ASSERT_TRUE(recorder.wait_for_path(native(at("new"))));
    write(at("new/a.txt"), "x");
    EXPECT_TRUE(recorder.wait_for_path(native(at("new/a.txt")))) << describe(recorder.events());
}

// Folders and a file made in one go: the file may be there before its folder is watched, and must
// be reported all the same.
TEST_F(Watcher, DeepTreeMadeInOneGoIsReportedAndWatched) {
    start();
    // This one call makes four nested folders and the file, with no pause in which the watcher
    // could catch up.
    write(at("n/a/b/c/first.txt"), "x");
    ASSERT_TRUE(recorder.wait_for_path(native(at("n/a/b/c/first.txt")))) << describe(recorder.events());
    // The first wait shows that the file was found; appending asks for a change to the existing
    // file as well.
    append(at("n/a/b/c/first.txt"), "y");
    EXPECT_TRUE(recorder.wait_for([&](const ChangeEvent& e) {
        return e.kind == "modified" && e.source_path == native(at("n/a/b/c/first.txt"));
    })) << describe(recorder.events());
}

TEST_F(Watcher, RenamedFolderIsWatchedUnderItsNewName) {
    // The inner folder exists before the start, so it is already part of the watch when its parent
    // gets another name.
    fs::create_directories(at("old/inner"));
    start();
    fs::rename(at("old"), at("renamed"));
    ASSERT_TRUE(recorder.wait_for_path(native(at("renamed"))));
    if (test::running_under_wine()) {
        GTEST_SKIP() << "Wine reports changes in a renamed folder under its old name";
    }
    write(at("renamed/inner/a.txt"), "x");
    // Matched by the ending alone: an event under the old name is then caught and shown by the
    // comparison below, instead of ending in a bare time-out.
    auto event = recorder.wait_for([](const ChangeEvent& e) { return e.source_path.ends_with("a.txt"); });
    ASSERT_TRUE(event) << describe(recorder.events());
    EXPECT_EQ(event->source_path, native(at("renamed/inner/a.txt")));
}

TEST_F(Watcher, FolderMovedInIsWatched) {
    TempDir outside;
    // The inner folder is filled before it enters the watched tree, so its creation is never seen
    // there; the watcher can learn of it just through the arrival of "m".
    write(fs::path(outside.path()) / "m" / "inner" / "old.txt", "x");
    start();
    // A rename works only within one file system, so both temporary folders have to be on the same
    // one.
    fs::rename(fs::path(outside.path()) / "m", at("m"));
    ASSERT_TRUE(recorder.wait_for_path(native(at("m")))) << describe(recorder.events());
    if (test::running_under_wine()) {
        GTEST_SKIP() << "Wine does not watch the folders inside a folder moved in";
    }
    write(at("m/inner/a.txt"), "x");
    EXPECT_TRUE(recorder.wait_for_path(native(at("m/inner/a.txt")))) << describe(recorder.events());
}

TEST_F(Watcher, FolderMovedOutIsNoLongerReported) {
    TempDir outside;
    fs::create_directories(at("m/inner"));
    start();
    fs::rename(at("m"), fs::path(outside.path()) / "m");
    // Leaving the tree may be reported as a deletion or as a move; what counts is that the old
    // path is named as the source.
    ASSERT_TRUE(recorder.wait_for([&](const ChangeEvent& e) {
        return (e.kind == "deleted" || e.kind == "moved") && e.source_path == native(at("m"));
    })) << describe(recorder.events());
    if (test::running_under_wine()) {
        GTEST_SKIP() << "Wine goes on reporting changes in a folder moved out, under its old name";
    }
    write(fs::path(outside.path()) / "m" / "inner" / "a.txt", "x");
    // The sentinel is written after the outside file, so an event for that file would have to be
    // in the recorder by the time settle() returns.
    settle();
    for (const auto& event : recorder.events()) {
        EXPECT_EQ(event.source_path.find("a.txt"), std::string::npos) << describe(event);
    }
}

// ---- what is not reported ----

// The engine reads every file it copies and lists every folder: that must not look like a change.
TEST_F(Watcher, ReadingAndListingReportNothing) {
    // Both files are written before the start, so that their creation does not count as a reported
    // change.
    write(at("a.txt"), "content a");
    write(at("sub/b.txt"), "content b");
    start();
    EXPECT_EQ(read(at("a.txt")), "content a");
    EXPECT_EQ(read(at("sub/b.txt")), "content b");
    int entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        (void)entry.last_write_time();
        if (entry.is_regular_file()) {
            (void)entry.file_size();
        }
        ++entries;
    }
    // a.txt, sub and sub/b.txt: the count proves that the listing really went down into the
    // subfolder.
    EXPECT_EQ(entries, 3);
    settle();
    EXPECT_TRUE(events_besides_sentinels(recorder).empty()) << describe(events_besides_sentinels(recorder));
}

TEST_F(Watcher, NonRecursiveWatchSeesOnlyItsOwnFolder) {
    fs::create_directories(at("sub"));
    start(false);
    // The deep file is written first, so that a wrongly reported event for it would precede both
    // top.txt and the sentinel.
    write(at("sub/deep.txt"), "x");
    write(at("top.txt"), "x");
    ASSERT_TRUE(recorder.wait_for_path(native(at("top.txt")))) << describe(recorder.events());
    settle();
    for (const auto& event : recorder.events()) {
        // The subfolder itself may be reported as modified (its listing changed); nothing inside it.
        EXPECT_EQ(event.source_path.find("deep.txt"), std::string::npos) << describe(event);
    }
}

// ---- several handlers on one watcher ----

TEST_F(Watcher, EachHandlerGetsOnlyItsFolders) {
    fs::create_directories(at("a"));
    fs::create_directories(at("b"));
    // Two handlers share one watcher and its thread; both are scheduled before the start.
    watcher.schedule(recorder.handler(), native(at("a")), true);
    watcher.schedule(other.handler(), native(at("b")), true);
    watcher.start();
    write(at("a/x.txt"), "x");
    write(at("b/y.txt"), "y");
    ASSERT_TRUE(recorder.wait_for_path(native(at("a/x.txt"))));
    ASSERT_TRUE(other.wait_for_path(native(at("b/y.txt"))));
    // Each folder once more, so both have seen everything of the other's folder by now.
    write(at("a/z.txt"), "z");
    write(at("b/z.txt"), "z");
    ASSERT_TRUE(recorder.wait_for_path(native(at("a/z.txt"))));
    ASSERT_TRUE(other.wait_for_path(native(at("b/z.txt"))));
    for (const auto& event : recorder.events()) {
        // rfind with position 0 looks at the beginning alone, so a result of 0 means that the path
        // starts with the handler's folder.
        EXPECT_EQ(event.source_path.rfind(native(at("a")), 0), 0u) << describe(event);
    }
    for (const auto& event : other.events()) {
        EXPECT_EQ(event.source_path.rfind(native(at("b")), 0), 0u) << describe(event);
    }
}

TEST_F(Watcher, NestedWatchesBothReportTheInnerFolder) {
    fs::create_directories(at("inner"));
    // Just another name for the fixture's second recorder, so it is still destroyed after the
    // watcher.
    Recorder& inner = other;
    watcher.schedule(recorder.handler(), dir.path(), true);
    watcher.schedule(inner.handler(), native(at("inner")), true);
    watcher.start();
    // One change inside both watches: each handler has to get it, and the inner watch must not
    // take it away from the outer one.
    write(at("inner/x.txt"), "x");
    EXPECT_TRUE(recorder.wait_for_path(native(at("inner/x.txt"))));
    EXPECT_TRUE(inner.wait_for_path(native(at("inner/x.txt"))));
    write(at("outer.txt"), "x");
    ASSERT_TRUE(recorder.wait_for_path(native(at("outer.txt"))));
    // Takes the part of the sentinel for the inner handler: it follows outer.txt, so once it is
    // reported, an outer.txt event sent there by mistake would already be recorded.
    write(at("inner/y.txt"), "x");
    ASSERT_TRUE(inner.wait_for_path(native(at("inner/y.txt"))));
    for (const auto& event : inner.events()) {
        EXPECT_EQ(event.source_path.find("outer.txt"), std::string::npos) << describe(event);
    }
}

// ---- scheduling failures ----

TEST_F(Watcher, SchedulingAMissingFolderFailsWithTheSystemsError) {
    // The watcher is not started here: the error has to come from schedule() itself, on the
    // calling thread, and its text has to name the folder so that a user can tell which one is
    // missing.
    const std::string missing = native(at("missing"));
    try {
        watcher.schedule(recorder.handler(), missing, true);
        FAIL() << "no error";
    } catch (const OsError& error) {
        EXPECT_TRUE(error.is_not_found()) << error.what();
        EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
    }
}

TEST_F(Watcher, SchedulingAFileFailsWithTheSystemsError) {
    write(at("file.txt"), "x");
    // The path exists, so this differs from the missing folder: a watch needs a folder as its
    // root, even when it is not recursive.
    EXPECT_THROW(watcher.schedule(recorder.handler(), native(at("file.txt")), false), OsError);
}

TEST_F(Watcher, AFailedScheduleLeavesTheOthersWorking) {
    watcher.schedule(recorder.handler(), dir.path(), true);
    // Uses the same handler as the successful call before it, so the failure must not take that
    // handler's existing watch along.
    EXPECT_THROW(watcher.schedule(recorder.handler(), native(at("missing")), true), OsError);
    watcher.start();
    write(at("a.txt"), "x");
    EXPECT_TRUE(recorder.wait_for_path(native(at("a.txt"))));
}

// ---- stop and join ----

TEST_F(Watcher, StopEndsTheThreadPromptly) {
    start();
    write(at("a.txt"), "x");
    ASSERT_TRUE(recorder.wait_for_path(native(at("a.txt"))));
    // The clock starts before stop(), so the limit of one second covers stopping and joining
    // together. join() may take up to three seconds, which lets a slow end show up as a missed
    // limit and not as a failed join.
    const auto began = std::chrono::steady_clock::now();
    watcher.stop();
    EXPECT_TRUE(watcher.join(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_TRUE(watcher.join(0ms));  // joined already
}

TEST_F(Watcher, JoinWithoutStartReturnsAtOnce) {
    watcher.schedule(recorder.handler(), dir.path(), true);
    // No thread was ever started, so there is nothing to wait for, and even a time-out of zero has
    // to succeed.
    watcher.stop();
    EXPECT_TRUE(watcher.join(0ms));
}

// A handler that does not return keeps the thread: join gives up after its time-out, and succeeds
// once the handler is done.
TEST_F(Watcher, JoinGivesUpOnAHangingHandlerAfterItsTimeout) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    watcher.schedule(
        [&](const ChangeEvent&) {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test can take it while the handler hangs. Once
            // released is true, later events pass straight through; creating a file and writing to
            // it may well cause more than one.
            changed.wait(lock, [&] { return released; });
        },
        dir.path(), true);
    watcher.start();
    write(at("a.txt"), "x");
    {
        std::unique_lock lock(mutex);
        // The handler has to be inside its wait before stop() is called; otherwise the thread
        // might end without ever hanging, and the first join would succeed.
        ASSERT_TRUE(changed.wait_for(lock, EVENT_WAIT, [&] { return entered; }));
    }
    watcher.stop();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(watcher.join(200ms));
    // The lower bound shows that join really waited out its time instead of giving up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The handler refers to local variables of this test, so the thread has to be finished before
    // they go out of scope.
    EXPECT_TRUE(watcher.join(EVENT_WAIT));
}

// Does without the fixture, because the watcher's end has to be chosen by the test. The recorder
// is declared before the watcher and so outlives it on an early return too.
TEST(WatcherLifetime, DestroyingARunningWatcherEndsItPromptly) {
    TempDir dir;
    Recorder recorder;
    auto watcher = std::make_unique<ChangeWatcher>();
    watcher->schedule(recorder.handler(), dir.path(), true);
    watcher->start();
    dir.write("a.txt", "x");
    ASSERT_TRUE(recorder.wait_for_path(native(fs::path(dir.path()) / "a.txt")));
    const auto began = std::chrono::steady_clock::now();
    // Neither stop() nor join() is called beforehand: the destructor alone has to end the running
    // thread, within the same second that an explicit stop is given.
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

}  // namespace
}  // namespace kestrune::platform
