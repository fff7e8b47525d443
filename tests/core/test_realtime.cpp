// Realtime triggers: which folders a rebuild watches, what it reports, and which events reach the
// callback. Real folders and the real watcher throughout.
//
// Where a test shows that a task is NOT told, a second single-file task (the "sentinel") watches a
// file in the same folder, and that file is changed last: the watcher reports in order, so once the
// sentinel's task is told, every earlier change has been through every handler.

#include "core/realtime.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/watcher.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChangeEvent;
using test::TempDir;

// Follows a change on disk until a task id reaches the callback. Path clean-up and the event
// filter are checked directly with made-up paths and events; RealtimeMonitor is checked with real
// folders, where a test calls rebuild, changes files and then looks into Calls. Ids can arrive on
// another thread, so Calls guards its list and lets a test wait for an id. In the monitor tests a
// rebuild must come before the change it should notice, and a count of zero means something only
// after settle has returned.
constexpr auto EVENT_WAIT = 5s;

// Brings separators into the platform's form, since these strings are later compared with paths in
// messages and events.
std::string native(const fs::path& path) {
    return fs::path(path).make_preferred().string();
}

// Creates missing parent folders first. The stream closes on return, so the text has been handed
// to the system before the test goes on.
void write(const std::string& file, const std::string& text) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// The task ids the callback was called with, from whichever thread.
class Calls {
public:
    // The returned function keeps a pointer to this object, so the object must outlive whatever
    // holds the callback.
    std::function<void(const std::string&)> callback() {
        return [this](const std::string& id) {
            std::lock_guard lock(_mutex);
            _ids.push_back(id);
            _changed.notify_all();
        };
    }

    // Returns at once if the id was already recorded before the call, because the condition is
    // tested before any waiting. Ids are not removed, so this says "told at least once so far",
    // not "told again".
    bool wait_for(const std::string& id) {
        std::unique_lock lock(_mutex);
        // The time limit is reached only when the id does not come; a passing test waits no longer
        // than the event takes.
        return _changed.wait_for(lock, EVENT_WAIT, [&] { return count_locked(id) > 0; });
    }

    int count(const std::string& id) {
        std::lock_guard lock(_mutex);
        return count_locked(id);
    }

private:
    // Expects the caller to hold the mutex. wait_for evaluates it with the lock taken, and locking
    // a std::mutex twice on one thread is not allowed.
    int count_locked(const std::string& id) const { return static_cast<int>(std::count(_ids.begin(), _ids.end(), id)); }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _ids;
};

// ---- normalised paths ----

struct NormalCase {
    PathStyle style;
    const char* path;
    const char* expected;
};

class NormalizedWatchPath : public ::testing::TestWithParam<NormalCase> {};

TEST_P(NormalizedWatchPath, IsLexicalAndCaseFoldedThePlatformsWay) {
    EXPECT_EQ(_normalized_watch_path(GetParam().path, GetParam().style), GetParam().expected);
}

// Surplus ".." at the root is dropped. On Windows the share belongs to the root, so
// "//nas/freigabe/../x.txt" stays within the share. A backslash is an ordinary character in the
// POSIX rows, unlike in the sub-path rules, and only Windows rows fold case.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizedWatchPath,
    ::testing::Values(NormalCase{PathStyle::POSIX, "/data/a.txt", "/data/a.txt"},
                      NormalCase{PathStyle::POSIX, "/data/./sub/../A.txt", "/data/A.txt"},
                      NormalCase{PathStyle::POSIX, "//data///a.txt/", "/data/a.txt"},
                      NormalCase{PathStyle::POSIX, "/../data/a.txt", "/data/a.txt"},
                      NormalCase{PathStyle::POSIX, "/data\\a.txt", "/data\\a.txt"},
                      NormalCase{PathStyle::WINDOWS, "C:\\Daten\\A.TXT", "c:\\daten\\a.txt"},
                      NormalCase{PathStyle::WINDOWS, "c:/Daten/Sub/../a.txt", "c:\\daten\\a.txt"},
                      NormalCase{PathStyle::WINDOWS, "C:\\..\\Daten\\.\\a.txt", "c:\\daten\\a.txt"},
                      NormalCase{PathStyle::WINDOWS, "\\\\NAS\\Freigabe\\Ordner\\..\\Datei.txt",
                                 "\\\\nas\\freigabe\\datei.txt"},
                      NormalCase{PathStyle::WINDOWS, "//nas/freigabe/../x.txt", "\\\\nas\\freigabe\\x.txt"},
                      NormalCase{PathStyle::WINDOWS, "C:\\Größe\\Ä.txt", "c:\\größe\\ä.txt"}));

// A relative path is completed with the current folder, so both spellings must give the same
// absolute text.
TEST(NormalizedWatchPathRelative, IsMadeAbsolute) {
    const std::string expected = _normalized_watch_path(native(fs::current_path() / "x" / "y.txt"));
    EXPECT_EQ(_normalized_watch_path(native(fs::path("x") / "." / "y.txt")), expected);
}

// ---- which events reach the callback ----

struct EventCase {
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores.
    const char* name;
    bool single_file;  // the handler filters on root/w.txt
    const char* kind;
    const char* source;       // below the root
    const char* destination;  // below the root, for moves
    bool is_directory;
    // Set when events were lost. The paths are empty then, and the task must be told regardless,
    // since the change could have been anywhere.
    bool overflow;
    bool expected;
};

// GoogleTest finds this overload by argument type and prints the row's name in failures, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlerEvent : public ::testing::TestWithParam<EventCase> {};

// The handler is called directly on the test's thread, so the count is final as soon as
// on_any_event returns and no waiting is needed.
TEST_P(HandlerEvent, CallsBackOnlyWhenRelevant) {
    const EventCase& c = GetParam();
    TempDir dir;
    // An empty path stays empty, as in an event without a destination; joined to the root it would
    // name the root folder.
    auto under = [&](const char* relative) {
        return *relative ? native(fs::path(dir.path()) / fs::path(relative).make_preferred()) : std::string();
    };
    // Left unset for a folder task, which accepts changes to any file. A set limits the handler to
    // the paths in it.
    std::optional<std::set<std::string>> watched;
    if (c.single_file) {
        // The set has to hold normalised paths. This is what lets the row with "sub/../w.txt"
        // match the same file under another spelling.
        watched = std::set<std::string>{_normalized_watch_path(under("w.txt"))};
    }
    Calls calls;
    TaskEventHandler handler("t1", calls.callback(), watched);
    ChangeEvent event{c.kind, under(c.source), under(c.destination), c.is_directory, c.overflow};
    handler.on_any_event(event);
    // Exactly one call per relevant event, also for a move, which carries two paths.
    EXPECT_EQ(calls.count("t1"), c.expected ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerEvent,
    ::testing::Values(
        // Single-file tasks: the file itself, under any spelling, as source or destination of a move.
        EventCase{"WatchedFileModified", true, "modified", "w.txt", "", false, false, true},
        EventCase{"WatchedFileDeleted", true, "deleted", "w.txt", "", false, false, true},
        EventCase{"WatchedFileSpelledDifferently", true, "modified", "sub/../w.txt", "", false, false, true},
        EventCase{"OtherFileInTheFolder", true, "modified", "other.txt", "", false, false, false},
        EventCase{"OtherFileCreated", true, "created", "w.txt.tmp", "", false, false, false},
        EventCase{"OtherFileMovedOntoWatchedName", true, "moved", "w.txt.tmp", "w.txt", false, false, true},
        EventCase{"WatchedFileMovedAway", true, "moved", "w.txt", "renamed.txt", false, false, true},
        EventCase{"OtherFileMovedElsewhere", true, "moved", "a.txt", "b.txt", false, false, false},
        EventCase{"FolderOfTheSameName", true, "created", "w.txt", "", true, false, true},
        EventCase{"LostEventsWhateverThePath", true, "modified", "", "", true, true, true},
        // Folder tasks: every file event; folder events of the four kinds only.
        EventCase{"FileCreated", false, "created", "a.txt", "", false, false, true},
        EventCase{"FileOfAnOtherKind", false, "closed", "a.txt", "", false, false, true},
        EventCase{"FolderCreated", false, "created", "d", "", true, false, true},
        EventCase{"FolderDeleted", false, "deleted", "d", "", true, false, true},
        EventCase{"FolderModified", false, "modified", "d", "", true, false, true},
        EventCase{"FolderMoved", false, "moved", "d", "e", true, false, true},
        EventCase{"FolderOfAnOtherKind", false, "closed", "d", "", true, false, false},
        EventCase{"FolderOpened", false, "opened", "d", "", true, false, false},
        EventCase{"LostEventsOfAFolderTask", false, "modified", "", "", true, true, true}),
    [](const ::testing::TestParamInfo<EventCase>& case_info) { return std::string(case_info.param.name); });

// ---- rebuild ----

class Monitor : public ::testing::Test {
protected:
    // Builds an enabled task with the realtime trigger; tests that need another trigger or a
    // disabled task change the result afterwards.
    SyncTask task(const std::string& id, const std::string& source, const std::string& target,
                  SyncItemType type = SyncItemType::FOLDER, SyncDirection direction = SyncDirection::ONE_WAY) const {
        SyncTask t;
        t.id = id;
        t.name = id;
        t.source = source;
        t.target = target;
        t.item_type = type;
        t.direction = direction;
        t.trigger = TriggerMode::REALTIME;
        return t;
    }

    SyncTask file_task(const std::string& id, const std::string& source, const std::string& target,
                       SyncDirection direction = SyncDirection::ONE_WAY) const {
        return task(id, source, target, SyncItemType::FILE, direction);
    }

    // A single-file task on `folder`/sentinel.txt; see the top of the file.
    SyncTask sentinel(const std::string& folder) const {
        // The task is one-way, so its target folder is not watched and adds no events of its own.
        return file_task("sentinel", native(fs::path(folder) / "sentinel.txt"), dir / "elsewhere");
    }

    // Usable once per test: the sentinel's id stays recorded, so a second call would return
    // without waiting for anything. The folder must be the one given to sentinel() in the rebuild
    // before.
    void settle(const std::string& folder) {
        write(native(fs::path(folder) / "sentinel.txt"), "s");
        ASSERT_TRUE(calls.wait_for("sentinel"));
    }

    // Both folders must exist before a rebuild, which reports missing ones as errors and does not
    // watch them.
    void SetUp() override {
        fs::create_directories(src);
        fs::create_directories(dst);
        fs::create_directories(dir / "elsewhere");
    }

    TempDir dir;
    // Initialised from dir and therefore declared after it.
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    Calls calls;
    // Declared after calls so that it is destroyed first; its callback points into calls and must
    // not run once that is gone.
    RealtimeMonitor monitor{calls.callback()};
};

TEST_F(Monitor, FolderTaskIsToldOfChangesAnywhereBelowItsSource) {
    // The subfolders exist before the rebuild, so the change two levels down is noticed only if
    // the watch covers the whole tree.
    fs::create_directories(native(fs::path(src) / "a" / "b"));
    EXPECT_TRUE(monitor.rebuild({task("t1", src, dst)}).empty());
    EXPECT_TRUE(monitor.is_watching());
    write(native(fs::path(src) / "a" / "b" / "x.txt"), "x");
    EXPECT_TRUE(calls.wait_for("t1"));
}

TEST_F(Monitor, OneWayTaskDoesNotWatchItsTarget) {
    // The sentinel makes the monitor watch dst for another task. This shows that an event there is
    // not passed on to t1 merely because the folder is being watched.
    EXPECT_TRUE(monitor.rebuild({task("t1", src, dst), sentinel(dst)}).empty());
    write(native(fs::path(dst) / "x.txt"), "x");
    settle(dst);
    EXPECT_EQ(calls.count("t1"), 0);
}

TEST_F(Monitor, BidirectionalTaskWatchesItsTargetToo) {
    EXPECT_TRUE(monitor.rebuild({task("t1", src, dst, SyncItemType::FOLDER, SyncDirection::BIDIRECTIONAL)}).empty());
    // The subfolder is new as well, so the change happens in a folder that did not exist at the
    // rebuild.
    write(native(fs::path(dst) / "sub" / "x.txt"), "x");
    EXPECT_TRUE(calls.wait_for("t1"));
}

TEST_F(Monitor, SingleFileTaskIgnoresOtherFilesButNotAMoveOntoItsName) {
    const std::string watched = native(fs::path(src) / "w.txt");
    write(watched, "old");
    EXPECT_TRUE(monitor.rebuild({file_task("t1", watched, dst), sentinel(src)}).empty());
    write(native(fs::path(src) / "other.txt"), "x");
    // Writing a temporary file and renaming it over the old one is a common way of saving. The
    // first half must stay silent, and only the rename below counts.
    write(native(fs::path(src) / "w.txt.tmp"), "new");
    settle(src);
    EXPECT_EQ(calls.count("t1"), 0);

    // The event's source is the temporary name; the task is told because the destination is the
    // watched file.
    fs::rename(native(fs::path(src) / "w.txt.tmp"), watched);
    EXPECT_TRUE(calls.wait_for("t1"));
}

TEST_F(Monitor, SingleFileTaskDoesNotLookIntoSubfolders) {
    const std::string watched = native(fs::path(src) / "w.txt");
    write(watched, "old");
    fs::create_directories(native(fs::path(src) / "sub"));
    EXPECT_TRUE(monitor.rebuild({file_task("t1", watched, dst), sentinel(src)}).empty());
    // The same file name one level deeper: a comparison by name alone would wrongly match it.
    write(native(fs::path(src) / "sub" / "w.txt"), "x");
    settle(src);
    EXPECT_EQ(calls.count("t1"), 0);
}

TEST_F(Monitor, OneWaySingleFileTaskIgnoresItsFileInTheTarget) {
    const std::string watched = native(fs::path(src) / "w.txt");
    write(watched, "old");
    EXPECT_TRUE(monitor.rebuild({file_task("t1", watched, dst), sentinel(dst)}).empty());
    // In a one-way task the copy in the target is only ever written to, so a change there is no
    // reason to run.
    write(native(fs::path(dst) / "w.txt"), "x");
    settle(dst);
    EXPECT_EQ(calls.count("t1"), 0);
}

// For a two-way file task the second watched path is the target folder plus the source's file
// name. Other files in that folder remain without effect, which is checked before the matching one
// is written.
TEST_F(Monitor, BidirectionalSingleFileTaskReactsToItsFileInTheTarget) {
    const std::string watched = native(fs::path(src) / "w.txt");
    write(watched, "old");
    EXPECT_TRUE(monitor.rebuild({file_task("t1", watched, dst, SyncDirection::BIDIRECTIONAL), sentinel(dst)}).empty());
    write(native(fs::path(dst) / "other.txt"), "x");
    settle(dst);
    EXPECT_EQ(calls.count("t1"), 0);
    write(native(fs::path(dst) / "w.txt"), "x");
    EXPECT_TRUE(calls.wait_for("t1"));
}

struct MissingCase {
    const char* name;
    SyncItemType type;
    SyncDirection direction;
    const char* source;  // below the temporary folder; "src" and "dst" exist, "file.txt" is a file
    const char* target;
    const char* reported;  // the folder named in the message
    // True where a two-way task still has one usable folder; one-way rows have nothing left to
    // watch once their source is missing.
    bool still_watching;
};

void PrintTo(const MissingCase& c, std::ostream* os) {
    *os << c.name;
}

// Monitor already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class MonitorMissing : public Monitor, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MonitorMissing, IsReportedAndTheOtherFolderStaysWatched) {
    const MissingCase& c = GetParam();
    write(dir / "file.txt", "x");
    auto under = [&](const char* relative) {
        return native(fs::path(dir.path()) / fs::path(relative).make_preferred());
    };
    auto errors = monitor.rebuild({task("t1", under(c.source), under(c.target), c.type, c.direction)});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "t1");
    // For file tasks the message names the folder and not the file: source "gone/w.txt" is
    // reported as "gone".
    EXPECT_EQ(errors[0].second, "Echtzeitüberwachung nicht möglich: " + under(c.reported));
    EXPECT_EQ(monitor.is_watching(), c.still_watching);
}

// A source that exists but is a file is reported just like a missing one. In the last row
// "src/w.txt" does not exist either, yet only the target is reported: a file task needs its
// folder, not the file itself.
INSTANTIATE_TEST_SUITE_P(
    Table, MonitorMissing,
    ::testing::Values(MissingCase{"SourceMissing", SyncItemType::FOLDER, SyncDirection::ONE_WAY, "gone", "dst", "gone",
                                  false},
                      MissingCase{"SourceIsAFile", SyncItemType::FOLDER, SyncDirection::ONE_WAY, "file.txt", "dst",
                                  "file.txt", false},
                      MissingCase{"BidirectionalSourceMissing", SyncItemType::FOLDER, SyncDirection::BIDIRECTIONAL,
                                  "gone", "dst", "gone", true},
                      MissingCase{"BidirectionalTargetMissing", SyncItemType::FOLDER, SyncDirection::BIDIRECTIONAL,
                                  "src", "gone", "gone", true},
                      MissingCase{"FilesFolderMissing", SyncItemType::FILE, SyncDirection::ONE_WAY, "gone/w.txt", "dst",
                                  "gone", false},
                      MissingCase{"BidirectionalFilesTargetMissing", SyncItemType::FILE, SyncDirection::BIDIRECTIONAL,
                                  "src/w.txt", "gone", "gone", true}),
    [](const ::testing::TestParamInfo<MissingCase>& case_info) { return std::string(case_info.param.name); });

// Goes beyond is_watching by making a change, which proves that the remaining watch delivers
// events to the task that had the error.
TEST_F(Monitor, BidirectionalTaskWithMissingTargetKeepsWatchingItsSource) {
    auto errors = monitor.rebuild({task("t1", src, dir / "gone", SyncItemType::FOLDER, SyncDirection::BIDIRECTIONAL)});
    ASSERT_EQ(errors.size(), 1u);
    write(native(fs::path(src) / "x.txt"), "x");
    EXPECT_TRUE(calls.wait_for("t1"));
}

// Errors follow the order of the tasks and, within one task, source before target. The working t2
// in between neither adds an entry nor is held back by its neighbours.
TEST_F(Monitor, ErrorsComeInTheOrderMet) {
    auto errors =
        monitor.rebuild({task("t1", dir / "gone1", dir / "gone2", SyncItemType::FOLDER, SyncDirection::BIDIRECTIONAL),
                         task("t2", src, dst), task("t3", dir / "gone3", dst)});
    // The slash binds more tightly than the plus, so dir / "gone1" is joined first and then
    // appended to the message.
    std::vector<std::pair<std::string, std::string>> expected{
        {"t1", "Echtzeitüberwachung nicht möglich: " + dir / "gone1"},
        {"t1", "Echtzeitüberwachung nicht möglich: " + dir / "gone2"},
        {"t3", "Echtzeitüberwachung nicht möglich: " + dir / "gone3"},
    };
    EXPECT_EQ(errors, expected);
    EXPECT_TRUE(monitor.is_watching());
}

// The disabled and the interval task point to a missing source, so looking at them at all would
// produce an error. The manual task has real folders, so a wrong watch would show in is_watching
// instead.
TEST_F(Monitor, OnlyEnabledRealtimeTasksAreWatched) {
    SyncTask disabled = task("disabled", dir / "gone", dst);
    disabled.enabled = false;
    SyncTask interval = task("interval", dir / "gone", dst);
    interval.trigger = TriggerMode::INTERVAL;
    SyncTask manual = task("manual", src, dst);
    manual.trigger = TriggerMode::MANUAL;
    EXPECT_TRUE(monitor.rebuild({disabled, interval, manual}).empty());
    EXPECT_FALSE(monitor.is_watching());
}

TEST_F(Monitor, RebuildReplacesTheWatchesAndStopEndsThem) {
    SyncTask t = task("t1", src, dst);
    monitor.rebuild({t});
    EXPECT_TRUE(monitor.is_watching());
    // Rebuilding with nothing eligible has to end the earlier watch, not just skip adding a new
    // one.
    t.enabled = false;
    monitor.rebuild({t});
    EXPECT_FALSE(monitor.is_watching());

    // A monitor that has gone idle can be started again by a further rebuild.
    t.enabled = true;
    monitor.rebuild({t});
    write(native(fs::path(src) / "x.txt"), "x");
    EXPECT_TRUE(calls.wait_for("t1"));
    // Bounds the time stop may take, so a stop that hangs on to the watcher for longer than 3
    // seconds shows up as a failure.
    const auto began = std::chrono::steady_clock::now();
    monitor.stop();
    EXPECT_FALSE(monitor.is_watching());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    monitor.stop();  // nothing left to stop
    EXPECT_FALSE(monitor.is_watching());
}

TEST_F(Monitor, NoTasksNoWatcher) {
    EXPECT_TRUE(monitor.rebuild({}).empty());
    EXPECT_FALSE(monitor.is_watching());
}

}  // namespace
}  // namespace kestrune
