// Plans as a preview shows them: the operations a run would carry out, in its order and with its
// counts, and nothing written on the way (no folder, no file, no temporary file, no state).

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "support/tasks.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// One row of the table. The three counts are checked against the plan and then against the run
// that follows it, so a row describes both.
struct PlanCase {
    const char* name;
    // Prepares the trees (with a run of its own where the case needs a state) and returns the task.
    std::function<SyncTask(const TempDir&, SyncEngine&)> setup;
    std::vector<std::string> expected;  // "{kind} {relative}" in execution order
    // Updates and resolved conflicts count as copies too: BidirectionalNewerWins has three updates
    // and two new files, hence 5. Created folders are in none of the counts.
    int copied;
    // Removed folders count as well: in OneWayMirror gone.txt, olddir/x.txt and olddir itself make
    // 3.
    int deleted;
    int conflicts;
    bool creates_target = false;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const PlanCase& plan_case, std::ostream* out) {
    *out << plan_case.name;
}

SyncTask bidirectional(const TempDir& dir, ConflictMode conflict_mode) {
    SyncTask task = test::folder_task(dir, DeleteMode::MIRROR);
    task.id = "zwei-wege";
    task.direction = SyncDirection::BIDIRECTIONAL;
    task.conflict_mode = conflict_mode;
    return task;
}

// Files on both sides, as a first run left them, every time set.
void synchronised(const TempDir& dir, SyncEngine& engine, const SyncTask& task, const std::vector<std::string>& names) {
    // Only the source is written here; the run below makes the target's copies and records the
    // state. ASSERT_TRUE returns from this helper alone, so the test has to check for failures
    // itself after the setup.
    for (const auto& name : names) {
        dir.write("src/" + name, name);
        dir.set_mtime("src/" + name, 0s);
    }
    ASSERT_TRUE(engine.synchronize(task).successful());
}

// The time is set last because writing the file would move it to the present.
void edit(const TempDir& dir, const std::string& relative, const std::string& content, std::chrono::seconds time) {
    dir.write(relative, content);
    dir.set_mtime(relative, time);
}

const std::vector<PlanCase> PLAN_CASES = {
    {"OneWayMirror",
     [](const TempDir& dir, SyncEngine&) {
         // Same content and same time on both sides: this pair must not appear among the expected
         // operations.
         edit(dir, "src/same.txt", "same", 0s);
         edit(dir, "dst/same.txt", "same", 0s);
         edit(dir, "src/changed.txt", "changed", 10s);
         edit(dir, "dst/changed.txt", "old", 0s);
         edit(dir, "src/new.txt", "new", 0s);
         edit(dir, "src/dir/sub/deep.txt", "deep", 0s);
         edit(dir, "dst/gone.txt", "gone", 5s);
         // olddir exists only on the target. Its file is listed before the folder, which has to be
         // empty by the time it is removed.
         edit(dir, "dst/olddir/x.txt", "x", 0s);
         // This name has the form of the engine's own temporary file for changed.txt, so it must
         // not be listed as a deletion; counted as one, deleted would be 4 instead of 3.
         dir.write("dst/.changed.txt.kestrune.tmp", "left by a copy that was interrupted");
         return test::folder_task(dir, DeleteMode::MIRROR);
     },
     {"Ordner anlegen dir", "Ordner anlegen dir/sub", "Kopieren changed.txt", "Kopieren dir/sub/deep.txt",
      "Kopieren new.txt", "Löschen gone.txt", "Löschen olddir/x.txt", "Ordner löschen olddir"},
     3,
     3,
     0},
    {"OneWayIntoMissingTarget",
     [](const TempDir& dir, SyncEngine&) {
         // Neither dst nor dst/neu exists yet. The root to be created is reported through
         // creates_target and not as an operation, while the folder f is one and comes before both
         // files.
         edit(dir, "src/a.txt", "a", 0s);
         edit(dir, "src/f/b.txt", "b", 0s);
         return test::folder_task(dir, DeleteMode::KEEP, "src", "dst/neu");
     },
     {"Ordner anlegen f", "Kopieren a.txt", "Kopieren f/b.txt"},
     2,
     0,
     0,
     true},
    {"BidirectionalNewerWins",
     [](const TempDir& dir, SyncEngine& engine) {
         const SyncTask task = bidirectional(dir, ConflictMode::NEWER_WINS);
         // After this run all five files are recorded as equal on both sides, so each change below
         // can be told from a new file. keep.txt stays as it is and must yield no operation.
         synchronised(dir, engine, task, {"both.txt", "del_t.txt", "edit_s.txt", "edit_t.txt", "keep.txt"});
         edit(dir, "src/edit_s.txt", "edited on the source", 100s);
         edit(dir, "dst/edit_t.txt", "edited on the target", 100s);
         edit(dir, "dst/both.txt", "target's edit", 100s);
         // Both sides changed since the run; 200s on the source beats 100s on the target. In this
         // mode it is a plain update, so conflicts stays 0.
         edit(dir, "src/both.txt", "the source's later edit", 200s);
         // The state still knows this file, so its absence on the target reads as a deletion to
         // repeat on the source, not as a new source file to copy.
         fs::remove(dir / "dst/del_t.txt");
         edit(dir, "src/new_s.txt", "new on the source", 0s);
         edit(dir, "dst/new_t.txt", "new on the target", 0s);
         return task;
     },
     {"Aktualisieren both.txt", "Löschung spiegeln del_t.txt", "Aktualisieren edit_s.txt", "Aktualisieren edit_t.txt",
      "Kopieren new_s.txt", "Kopieren new_t.txt"},
     5,
     1,
     0},
    {"BidirectionalConflictCopy",
     [](const TempDir& dir, SyncEngine& engine) {
         const SyncTask task = bidirectional(dir, ConflictMode::CONFLICT_COPY);
         synchronised(dir, engine, task, {"both.txt", "del_s.txt", "keep.txt"});
         edit(dir, "src/both.txt", "source's edit", 100s);
         // The target is later here, 200s against 100s. The single operation counts once as a copy
         // and once as a conflict.
         edit(dir, "dst/both.txt", "the target's later edit", 200s);
         fs::remove(dir / "src/del_s.txt");
         return task;
     },
     {"Konflikt lösen both.txt", "Löschung spiegeln del_s.txt"},
     1,
     1,
     1},
    {"BidirectionalTargetMovedAway",
     [](const TempDir& dir, SyncEngine& engine) {
         // A run drops the state of a target made anew before it writes anything; a plan keeps it.
         const SyncTask task = bidirectional(dir, ConflictMode::NEWER_WINS);
         synchronised(dir, engine, task, {"a.txt", "b.txt"});
         // Judged by the recorded state alone, a.txt and b.txt would look deleted on the target
         // and would be removed from the source. Two copies and no deletion are expected instead.
         fs::rename(dir / "dst", dir / "moved");
         return task;
     },
     {"Kopieren a.txt", "Kopieren b.txt"},
     2,
     0,
     0,
     true},
};

class PlanPreview : public ::testing::TestWithParam<PlanCase> {
protected:
    // dir has to stay ahead of engine: members are initialised in the order of declaration, and
    // the path of the state file is built from dir.
    TempDir dir;
    SyncEngine engine{std::make_shared<StateStore>(dir / "state.json")};
};

TEST_P(PlanPreview, ListsWhatTheRunCarriesOutAndWritesNothing) {
    const PlanCase& c = GetParam();
    const SyncTask task = c.setup(dir, engine);
    // A failed assertion inside the setup ends only the helper it stands in, so it is caught here
    // before a half-prepared tree is planned.
    ASSERT_FALSE(HasFailure());
    // Taken after the setup, which may have run the engine itself and so created files of its own.
    const auto before = dir.entries();

    const SyncPlan plan = engine.plan(task);

    EXPECT_EQ(before, dir.entries());
    std::vector<std::string> lines;
    for (const auto& operation : plan.operations) {
        // generic_string turns native separators into "/", so the expected lines hold on Windows
        // too.
        lines.push_back(operation.kind + " " + fs::path(operation.relative).generic_string());
        // The file that would go is the one the walk found there.
        const platform::FileMetadata found =
            platform::exists(operation.target) ? platform::file_metadata(operation.target) : platform::FileMetadata{};
        // replaced is the version of the file that would be overwritten or deleted. Without it
        // nothing may be at the destination, except when a folder is removed: that folder exists
        // but has no file version to report.
        if (operation.replaced) {
            EXPECT_EQ((PlannedOperation::FileVersion{found.size, found.mtime_ns}), *operation.replaced)
                << operation.target;
        } else if (operation.kind != "Ordner löschen") {
            EXPECT_EQ(platform::FileKind::NONE, found.kind) << operation.target;
        }
    }
    EXPECT_EQ(c.expected, lines);
    EXPECT_EQ(c.creates_target, plan.creates_target);
    EXPECT_TRUE(plan.result.successful());
    EXPECT_EQ(c.copied, plan.result.copied);
    EXPECT_EQ(c.deleted, plan.result.deleted);
    EXPECT_EQ(c.conflicts, plan.result.conflicts);

    // The run that follows carries out exactly these steps and counts them alike.
    std::vector<PlannedOperation> carried_out;
    // The hook is called for each operation and serves as a recorder here: it throws nothing, so
    // the run goes on undisturbed.
    engine.set_fault_injector([&](const Operation& operation) {
        carried_out.push_back(
            {std::string(operation.kind), operation.relative, operation.source(), operation.target(), std::nullopt});
    });
    const SyncResult result = engine.synchronize(task);
    std::vector<PlannedOperation> planned = plan.operations;
    // The recorder fills in nullopt for replaced, so the planned entries must drop theirs before
    // the two lists can be equal.
    for (auto& operation : planned) {
        operation.replaced.reset();
    }
    EXPECT_EQ(planned, carried_out);
    // front() on an empty vector is undefined, hence the test before the first error is printed.
    EXPECT_TRUE(result.successful()) << (result.errors.empty() ? "" : result.errors.front());
    EXPECT_EQ(plan.result.copied, result.copied);
    EXPECT_EQ(plan.result.deleted, result.deleted);
    EXPECT_EQ(plan.result.conflicts, result.conflicts);
    EXPECT_EQ(0, result.skipped);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanPreview, ::testing::ValuesIn(PLAN_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(PlanPreviewErrors, PlanningErrorsAreReportedAsTheRunReportsThem) {
    // An empty source root would delete everything in the target: refused in the plan as in the run.
    TempDir dir;
    // The source root exists but has no entries, which is a different case from a root that cannot
    // be found.
    fs::create_directories(dir / "src");
    dir.write("dst/a.txt", "a");
    const SyncTask task = test::folder_task(dir, DeleteMode::MIRROR);
    SyncEngine engine;
    const SyncPlan plan = engine.plan(task);
    EXPECT_TRUE(plan.operations.empty());
    EXPECT_EQ(std::vector<std::string>{"Quelle ist leer – Löschungen wurden nicht ausgeführt: " + dir / "src"},
              plan.result.errors);
    // The run comes after the plan on the same trees, so equal errors also show that planning left
    // the situation as it was.
    EXPECT_EQ(plan.result.errors, engine.synchronize(task).errors);
    EXPECT_TRUE(dir.exists("dst/a.txt"));
}

TEST(PlanPreviewErrors, StoppedWalkGivesAPausedPlan) {
    TempDir dir;
    dir.write("src/a.txt", "a");
    SyncEngine engine;
    // The stop callback answers true from its first call, so the walk ends before a.txt can become
    // an operation.
    const SyncPlan plan = engine.plan(test::folder_task(dir), {}, [] { return true; });
    EXPECT_TRUE(plan.result.paused);
    EXPECT_TRUE(plan.operations.empty());
    EXPECT_FALSE(dir.exists("dst"));
}

}  // namespace
}  // namespace kestrune
