// Bidirectional runs: the decision table, conflict copies, the reconciliation state, and a seeded
// model check over thousands of random edits, emptied sides, swapped roots, runs that stop part-way
// and edits made while a run is busy.

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/native.h"
#include "support/os.h"
#include "support/temp_dir.h"
#include "core/model_check.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

struct F {
    const char* relative;
    std::int64_t size;
    std::int64_t mtime;
};

Inventory inventory_of(const std::string& root, std::vector<F> files) {
    Inventory inventory;
    inventory.root_prefix = root + "/";
    for (const auto& f : files) {
        inventory.add_file(f.relative, f.size, f.mtime);
    }
    return inventory;
}

std::vector<std::string> plan_lines(const std::vector<Operation>& operations) {
    std::vector<std::string> lines;
    for (const auto& op : operations) {
        lines.push_back(test::generic(std::string(op.kind) + " " + op.source().value_or("-") + " > " + op.target() +
                                      (op.conflict_copy ? " +copy" : "")));
    }
    return lines;
}

TEST(BidirectionalPlan, DecisionTable) {
    const StoredSignature none;
    auto sig = [](std::int64_t size, std::int64_t mtime) { return StoredSignature{true, true, size, mtime}; };
    struct Case {
        std::vector<F> source, target;
        TaskState previous;
        DeleteMode delete_mode;
        ConflictMode conflict_mode;
        std::vector<std::string> expected;
    };
    const auto M = DeleteMode::MIRROR;
    const auto K = DeleteMode::KEEP;
    const auto N = ConflictMode::NEWER_WINS;
    const auto C = ConflictMode::CONFLICT_COPY;
    const std::vector<Case> cases = {
        {{{"x", 1, 5}}, {{"x", 1, 5}}, {}, M, N, {}},
        {{{"x", 1, 5}}, {{"x", 2, 5}}, {}, M, N, {"Aktualisieren /s/x > /t/x"}},  // equal times: the source
        {{{"x", 1, 5}}, {{"x", 2, 6}}, {}, M, N, {"Aktualisieren /t/x > /s/x"}},
        {{{"x", 1, 7}}, {{"x", 2, 6}}, {{"x", sig(2, 6), sig(2, 6)}}, M, C, {"Konflikt lösen /s/x > /t/x +copy"}},
        {{{"x", 1, 5}}, {}, {}, M, N, {"Kopieren /s/x > /t/x"}},
        {{{"x", 1, 5}}, {}, {{"x", sig(1, 5), sig(1, 5)}}, M, N, {"Löschung spiegeln - > /s/x"}},
        {{{"x", 1, 5}}, {}, {{"x", sig(1, 5), sig(1, 5)}}, K, N, {"Kopieren /s/x > /t/x"}},
        {{{"x", 1, 6}}, {}, {{"x", sig(1, 5), sig(1, 5)}}, M, N, {"Kopieren /s/x > /t/x"}},
        {{{"x", 1, 5}}, {}, {{"x", sig(1, 5), none}}, M, N, {"Kopieren /s/x > /t/x"}},
        {{}, {{"x", 1, 5}}, {{"x", sig(1, 5), sig(1, 5)}}, M, N, {"Löschung spiegeln - > /t/x"}},
        {{}, {{"x", 1, 5}}, {{"x", none, sig(1, 5)}}, M, N, {"Kopieren /t/x > /s/x"}},
        {{},
         {{"x", 1, 5}},
         {{"x", StoredSignature{true, false, 0, 0}, sig(1, 5)}},
         M,
         N,
         {"Löschung spiegeln - > /t/x"}},
        {{}, {{"x", 1, 5}}, {{"x", sig(1, 5), StoredSignature{true, false, 1, 5}}}, M, N, {"Kopieren /t/x > /s/x"}},
        {{}, {}, {{"x", sig(1, 5), sig(1, 5)}}, M, N, {}},
        {{{"ign/x", 1, 5}}, {}, {{"ign/x", sig(1, 5), sig(1, 5)}}, M, N, {}},
    };
    for (const auto& c : cases) {
        SyncTask task;
        task.delete_mode = c.delete_mode;
        task.conflict_mode = c.conflict_mode;
        task.ignored_paths = {"ign"};
        EXPECT_EQ(c.expected, plan_lines(_plan_bidirectional(task, "/s", "/t", inventory_of("/s", c.source),
                                                             inventory_of("/t", c.target), c.previous)))
            << ::testing::PrintToString(c.expected);
    }
}

TEST(BidirectionalPlan, FoldersBothWaysAndUnreadablePaths) {
    Inventory source = inventory_of("/s", {{"u/x", 1, 1}, {"v", 1, 1}});
    source.folders = {"a", "u"};
    Inventory target = inventory_of("/t", {});
    target.folders = {"b"};
    target.unreadable = {"u", "v"};
    SyncTask task;
    task.delete_mode = DeleteMode::MIRROR;
    EXPECT_EQ((std::vector<std::string>{"Ordner anlegen - > /t/a", "Ordner anlegen - > /s/b"}),
              plan_lines(_plan_bidirectional(task, "/s", "/t", source, target, {})));
    // What could not be read keeps its previous entry.
    const TaskState previous{{"v", StoredSignature{true, true, 9, 9}, StoredSignature{true, true, 9, 9}}};
    const TaskState state = _state_from_inventories(source, target, previous);
    ASSERT_EQ(1u, state.size());
    EXPECT_EQ(previous[0], state[0]);
}

TEST(ConflictPath, NamesAndCounters) {
    TempDir dir;
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    const auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    for (const auto& [name, expected] :
         std::vector<std::pair<std::string, std::string>>{{"archive.tar.gz", "archive.tar_conflict_20260102-030405.gz"},
                                                          {".bashrc", ".bashrc_conflict_20260102-030405"},
                                                          {"noext", "noext_conflict_20260102-030405"},
                                                          {"trailing.", "trailing._conflict_20260102-030405"},
                                                          {"Bericht.docx", "Bericht_conflict_20260102-030405.docx"}}) {
        EXPECT_EQ(dir / expected, _conflict_path(dir / name, now));
    }
    dir.write("a_conflict_20260102-030405.txt", "1");
    fs::create_directories(dir / "a_conflict_20260102-030405_2.txt");
    EXPECT_EQ(dir / "a_conflict_20260102-030405_3.txt", _conflict_path(dir / "a.txt", now));
}

class Bidirectional : public ::testing::Test {
protected:
    SyncTask task(DeleteMode delete_mode = DeleteMode::MIRROR, ConflictMode conflict_mode = ConflictMode::NEWER_WINS) {
        SyncTask t;
        t.id = "task-1";
        t.name = "Beide";
        t.source = dir / "src";
        t.target = dir / "dst";
        t.direction = SyncDirection::BIDIRECTIONAL;
        t.delete_mode = delete_mode;
        t.conflict_mode = conflict_mode;
        return t;
    }

    TempDir dir;
    std::shared_ptr<StateStore> store = std::make_shared<StateStore>(dir / "sync-state.json");
    SyncEngine engine{store};
};

TEST_F(Bidirectional, FirstRunCopiesBothWaysAndWritesState) {
    dir.write("src/a.txt", "a");
    dir.write("dst/sub/b.txt", "b");
    fs::create_directories(dir / "dst/empty");
    SyncResult result = engine.synchronize(task());
    EXPECT_TRUE(result.successful());
    EXPECT_EQ(2, result.copied);
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
    EXPECT_TRUE(fs::is_directory(dir / "src/empty"));
    const TaskState state = store->get("task-1");
    ASSERT_EQ(2u, state.size());
    EXPECT_EQ("a.txt", state[0].relative);
    EXPECT_TRUE(state[0].source.present && state[0].target.present);
    std::string key = test::native("sub/b.txt");  // as JSON writes it: a backslash escaped
    for (std::size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 2)) {
        key.insert(at, 1, '\\');
    }
    EXPECT_NE(std::string::npos, dir.read("sync-state.json").find("\"" + key + "\": {"));
}

TEST_F(Bidirectional, DeletionsAreCarriedOverOnlyForUnchangedFiles) {
    dir.write("src/gone.txt", "g");
    dir.write("src/changed.txt", "c");
    dir.write("src/kept.txt", "k");
    ASSERT_TRUE(engine.synchronize(task()).successful());
    fs::remove(dir / "dst/gone.txt");
    fs::remove(dir / "dst/changed.txt");
    dir.write("src/changed.txt", "changed on the source");

    SyncResult result = engine.synchronize(task(DeleteMode::KEEP));  // keep: copied back
    EXPECT_EQ(2, result.copied);
    fs::remove(dir / "dst/gone.txt");
    result = engine.synchronize(task(DeleteMode::MIRROR));
    EXPECT_EQ(1, result.deleted);
    EXPECT_EQ((std::map<std::string, std::string>{{"changed.txt", "changed on the source"}, {"kept.txt", "k"}}),
              dir.files("src"));
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
}

TEST_F(Bidirectional, ConflictCopyKeepsTheOverwrittenVersion) {
    dir.write("src/doc.txt", "v1");
    ASSERT_TRUE(engine.synchronize(task()).successful());
    dir.write("src/doc.txt", "source edit");
    dir.set_mtime("src/doc.txt", 10s);
    dir.write("dst/doc.txt", "target edit, later");
    dir.set_mtime("dst/doc.txt", 20s);
    SyncResult result = engine.synchronize(task(DeleteMode::MIRROR, ConflictMode::CONFLICT_COPY));
    EXPECT_TRUE(result.successful());
    EXPECT_EQ(1, result.conflicts);
    EXPECT_EQ(1, result.copied);
    auto src = dir.files("src");
    ASSERT_EQ(2u, src.size());
    EXPECT_EQ("target edit, later", src["doc.txt"]);
    const auto& [copy_name, copy_content] = *std::next(src.begin());
    EXPECT_TRUE(copy_name.starts_with("doc_conflict_") && copy_name.ends_with(".txt")) << copy_name;
    EXPECT_EQ("source edit", copy_content);
    // The next run carries the conflict copy over.
    ASSERT_TRUE(engine.synchronize(task()).successful());
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
}

TEST_F(Bidirectional, SecondConflictInTheSameSecondGetsACounter) {
    dir.write("src/d/f", "v1");
    ASSERT_TRUE(engine.synchronize(task()).successful());
    for (int round = 0; round < 2; ++round) {
        dir.write("src/d/f", "source " + std::to_string(round));
        dir.set_mtime("src/d/f", std::chrono::seconds(10 + 10 * round));
        dir.write("dst/d/f", "target " + std::to_string(round));
        dir.set_mtime("dst/d/f", std::chrono::seconds(15 + 10 * round));
        SyncResult result = engine.synchronize(task(DeleteMode::MIRROR, ConflictMode::CONFLICT_COPY));
        ASSERT_EQ(1, result.conflicts) << round;
        ASSERT_TRUE(engine.synchronize(task()).successful());
    }
    EXPECT_EQ(3u, dir.files("src").size()) << ::testing::PrintToString(dir.files("src"));
}

TEST_F(Bidirectional, VanishedTargetRootDeletesNothing) {
    dir.write("src/a.txt", "a");
    dir.write("src/b/c.txt", "c");
    ASSERT_TRUE(engine.synchronize(task()).successful());
    fs::rename(dir / "dst", dir / "moved-on-the-nas");
    SyncResult result = engine.synchronize(task());
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ(2, result.copied);
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
}

TEST_F(Bidirectional, UnsuccessfulRunKeepsThePreviousState) {
    dir.write("src/a.txt", "a");
    ASSERT_TRUE(engine.synchronize(task()).successful());
    const std::string before = dir.read("sync-state.json");
    dir.write("src/b.txt", "b");
    engine.set_fault_injector([](const Operation&) { throw OsError(EIO, 0); });
    EXPECT_FALSE(engine.synchronize(task()).successful());
    EXPECT_EQ(before, dir.read("sync-state.json"));
}

TEST_F(Bidirectional, EmptyPlanStillWritesState) {
    dir.write("src/a.txt", "a");
    ASSERT_TRUE(engine.synchronize(task()).successful());
    fs::remove(dir / "sync-state.json");
    SyncResult result = engine.synchronize(task());
    EXPECT_EQ(0, result.copied);
    EXPECT_TRUE(dir.exists("sync-state.json"));
}

TEST_F(Bidirectional, ChangesMadeDuringARunAreJudgedByTheNextRun) {
    dir.write("src/deleted.txt", "d");
    dir.write("src/edited.txt", "e");
    dir.write("src/conflict/x.txt", "x");
    ASSERT_TRUE(engine.synchronize(task()).successful());
    // A change on each side gives the run something to do; a conflict copy at the top level too.
    dir.write("src/new.txt", "n");
    dir.write("src/top.txt", "source");
    dir.set_mtime("src/top.txt", 10s);
    dir.write("dst/top.txt", "target");
    dir.set_mtime("dst/top.txt", 20s);
    bool edited = false;
    engine.set_fault_injector([&](const Operation&) {
        if (!edited) {  // someone else works in both trees while the run is busy
            edited = true;
            fs::remove(dir / "dst/deleted.txt");
            dir.write("src/edited.txt", "edited during the run");
        }
    });
    SyncResult result = engine.synchronize(task(DeleteMode::MIRROR, ConflictMode::CONFLICT_COPY));
    ASSERT_TRUE(result.successful());
    EXPECT_EQ(1, result.conflicts);
    engine.set_fault_injector({});

    // The next run carries both over: the deletion too, since the source file is unchanged since
    // the last run (a walk at the end of the run would have recorded it as never on the target).
    result = engine.synchronize(task());
    EXPECT_TRUE(result.successful());
    EXPECT_EQ(1, result.deleted);
    EXPECT_FALSE(dir.exists("src/deleted.txt"));
    EXPECT_EQ("edited during the run", dir.read("dst/edited.txt"));
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
    EXPECT_EQ(5u, dir.files("src").size()) << ::testing::PrintToString(dir.files("src"));
}

// ---- model check ----

// Plain folders: emptied (with or without the markers), pointed elsewhere, made anew at the same
// path, most of one deleted.
class FolderWorld : public test::ModelWorld {
public:
    explicit FolderWorld(const TempDir& model) : _model(model) {}

    void reset(test::Editor&) override {
        for (const auto& entry : fs::directory_iterator(_model.path())) {
            fs::remove_all(entry.path());
        }
        fs::create_directories(_model / "src");
        fs::create_directories(_model / "dst");
    }

    void move(test::Editor& editor, std::array<int, 2>& side_generation, test::ModelMove& done) override {
        switch (editor.next(10)) {
            case 0: {
                const int side = static_cast<int>(editor.next(2));
                if (editor.empty_side(side, editor.next(2) == 0)) {
                    side_generation[side] += 1;  // its marker went with it: a new side
                    done.text = "empty " + editor.roots[side] + " with its marker";
                } else {
                    done.text = "empty " + editor.roots[side];
                }
                break;
            }
            case 1:
                done.text = editor.swap_root(static_cast<int>(editor.next(2)));
                break;
            case 2: {
                const int side = static_cast<int>(editor.next(2));
                done.text = editor.replace_side(side);
                side_generation[side] += 1;
                break;
            }
            case 3: {
                const int side = static_cast<int>(editor.next(2));
                if (editor.delete_most(side)) {
                    done.allow_mass_delete = editor.next(3) == 0;
                    done.text = "delete most of " + editor.roots[side] + (done.allow_mass_delete ? " (allowed)" : "");
                }
                break;
            }
            default:
                break;
        }
    }

private:
    const TempDir& _model;
};

TEST_F(Bidirectional, ModelCheckOverRandomEdits) {
    const std::unique_ptr<TempDir> model = test::model_folder();
    FolderWorld world(*model);
    test::check_model(*model, world);
}

}  // namespace
}  // namespace kestrune
