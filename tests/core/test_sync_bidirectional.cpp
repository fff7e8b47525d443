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

struct Version {
    std::string content;
    std::int64_t mtime_ns;
};
using Side = std::map<std::string, Version>;

Side read_side(const TempDir& dir, const std::string& side) {
    Side result;
    for (const auto& [relative, content] : dir.files(side)) {
        result[relative] = {content, platform::file_metadata(dir / (side + "/" + relative)).mtime_ns};
    }
    return result;
}

// A random editor of both sides and of the folders the task points at. Every version of a file
// gets a unique content and a unique modification time, so equal signatures mean equal content.
class Editor {
public:
    Editor(const TempDir& dir, unsigned seed) : _dir(dir), _random(seed) {}

    // The folders below the test folder that the task synchronises: source, then target.
    std::array<std::string, 2> roots{"src", "dst"};

    unsigned next(unsigned bound) { return _random() % bound; }

    void edit() {
        static const std::vector<std::string> folders = {"", "d1", "d2", "d1/e"};
        static const std::vector<std::string> names = {"f1.txt", "f2", "g.tar.gz"};
        const std::string side = roots[next(2)];
        const std::string folder = folders[next(folders.size())];
        const std::string path = (folder.empty() ? "" : folder + "/") + names[next(names.size())];
        switch (next(7)) {
            case 0:
            case 1:
                write(side + "/" + path);
                break;
            case 2:
                fs::remove(_dir / (side + "/" + path));
                break;
            case 3:
                write(roots[0] + "/" + path);
                write(roots[1] + "/" + path);
                break;
            case 4:
                fs::create_directories(_dir / (side + "/" + pick({"d1", "d2", "d1/e", "d3"})));
                break;
            case 5:
                fs::remove_all(_dir / (side + "/" + pick({"d1", "d2", "d1/e", "d3"})));
                break;
            default:
                // The user tidies up the conflict copies of one side.
                for (const auto& [relative, content] : _dir.files(side)) {
                    if (relative.find("_conflict_") != std::string::npos) {
                        fs::remove(_dir / (side + "/" + relative));
                    }
                }
                break;
        }
    }

    // Everything below one root goes, the root stays: how an unmounted share looks, which takes
    // the marker with it. With `keep_marker`, what `rm -r root/*` leaves. True when the marker went.
    bool empty_side(int side, bool keep_marker) {
        for (const auto& entry : fs::directory_iterator(_dir / roots[side])) {
            if (!keep_marker || !is_marker_name(entry.path().filename().string())) {
                fs::remove_all(entry.path());
            }
        }
        return !keep_marker;
    }

    // Another folder at the same path: a drive formatted anew (holding what its file system puts
    // there), or a folder made anew in place of the old one.
    std::string replace_side(int side) {
        fs::remove_all(_dir / roots[side]);
        fs::create_directories(_dir / roots[side]);
        if (next(2) == 0) {
            fs::create_directories(_dir / (roots[side] + "/lost+found"));
            return "format " + roots[side];
        }
        return "make " + roots[side] + " anew";
    }

    // Most of one side's files go (a user's mistake); false when the side holds too few to tell.
    bool delete_most(int side) {
        const auto files = _dir.files(roots[side]);
        if (files.size() <= 10) {
            return false;
        }
        std::size_t left = files.size() / 4;
        for (const auto& [relative, content] : files) {
            if (left > 0 && next(4) == 0) {
                --left;
                continue;
            }
            fs::remove(_dir / (roots[side] + "/" + relative));
        }
        return true;
    }

    // Points one side at another folder: an empty one, one that does not exist yet (the source
    // must exist, so only the target), or a copy of the other side with the same times.
    std::string swap_root(int side) {
        const std::string fresh = "r" + std::to_string(++_roots_made);
        const std::string& other = roots[1 - side];
        std::string what = "missing";
        if (next(3) == 0) {
            what = "copy of " + other;
            fs::create_directories(_dir / fresh);
            for (const auto& entry : fs::recursive_directory_iterator(_dir / other)) {
                const fs::path to = fs::path(_dir / fresh) / fs::relative(entry.path(), fs::path(_dir / other));
                if (entry.is_directory()) {
                    fs::create_directories(to);
                } else {
                    fs::copy_file(entry.path(), to);
                    test::set_mtime_ns(to.string(), platform::file_metadata(entry.path().string()).mtime_ns);
                }
            }
        } else if (side == 0 || next(2) == 0) {
            what = "empty";
            fs::create_directories(_dir / fresh);
        }
        fs::remove_all(_dir / roots[side]);
        roots[side] = fresh;
        return "swap " + std::string(side == 0 ? "source" : "target") + " to " + fresh + " (" + what + ")";
    }

    // A version later than every other.
    Version write_newest(const std::string& relative) { return write(relative, true); }

private:
    std::string pick(std::vector<std::string> choices) { return choices[next(choices.size())]; }

    Version write(const std::string& relative, bool newest = false) {
        ++_version;
        const std::string content = "v" + std::to_string(_version) + std::string(next(5), '.');
        _dir.write(relative, content);
        // Later or earlier than everything so far.
        const auto offset = std::chrono::seconds(newest || next(2) == 0 ? 100000 + _version : -_version) +
                            std::chrono::nanoseconds(_version);
        _dir.set_mtime(relative, offset);
        return {content, platform::file_metadata(_dir / relative).mtime_ns};
    }

    const TempDir& _dir;
    std::mt19937 _random;
    int _version = 0;
    int _roots_made = 0;
};

bool has_conflict_copy(const Side& side, const std::string& relative, const std::string& content) {
    const std::string folder =
        relative.find('/') == std::string::npos ? "" : relative.substr(0, relative.rfind('/') + 1);
    for (const auto& [path, version] : side) {
        if (path.starts_with(folder) && path.find("_conflict_") != std::string::npos && version.content == content) {
            return true;
        }
    }
    return false;
}

// A root that lists nothing but the program's markers: empty to the user.
bool holds_nothing(const std::string& root) {
    for (const auto& entry : fs::directory_iterator(root)) {
        if (!is_marker_name(entry.path().filename().string())) {
            return false;
        }
    }
    return true;
}

// Other seeds: KESTRUNE_MODEL_SEEDS="1 2 3"; more runs per seed and mode: KESTRUNE_MODEL_STEPS=5000.
std::vector<unsigned> model_seeds() {
    std::vector<unsigned> seeds;
    std::istringstream text(platform::get_env("KESTRUNE_MODEL_SEEDS").value_or("11 22 33"));
    for (unsigned seed = 0; text >> seed;) {
        seeds.push_back(seed);
    }
    return seeds;
}

int model_steps() {
    return std::stoi(platform::get_env("KESTRUNE_MODEL_STEPS").value_or("600"));
}

TEST_F(Bidirectional, ModelCheckOverRandomEdits) {
    // Every run flushes the state file; on a memory file system that costs nothing.
    std::optional<test::ScopedEnv> in_memory;
    if (platform::is_directory("/dev/shm")) {
        in_memory.emplace("TMPDIR", "/dev/shm");
    }
    const TempDir model;
    in_memory.reset();
    auto model_store = std::make_shared<StateStore>(model / "sync-state.json");
    SyncEngine model_engine{model_store};

    int checked_runs = 0;
    const auto seeds = model_seeds();
    const int steps = model_steps();
    for (unsigned seed : seeds) {
        for (auto delete_mode : {DeleteMode::MIRROR, DeleteMode::KEEP}) {
            for (auto conflict_mode : {ConflictMode::NEWER_WINS, ConflictMode::CONFLICT_COPY}) {
                for (const auto& entry : fs::directory_iterator(model.path())) {
                    fs::remove_all(entry.path());
                }
                model_store->remove("task-1");
                fs::create_directories(model / "src");
                fs::create_directories(model / "dst");
                const bool mirror = delete_mode == DeleteMode::MIRROR;
                Editor editor(model, seed);
                // What both sides held after the last successful run, and for which roots.
                std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> last_success;
                // A side replaced at the same path counts as another root.
                std::array<int, 2> side_generation = {0, 0};
                auto sides = [&] {
                    return std::array<std::string, 2>{editor.roots[0] + "#" + std::to_string(side_generation[0]),
                                                      editor.roots[1] + "#" + std::to_string(side_generation[1])};
                };
                std::array<std::string, 2> state_roots = sides();
                std::vector<std::string> moves;
                for (int step = 0; step < steps; ++step) {
                    for (unsigned edits = step % 4; edits > 0; --edits) {
                        editor.edit();
                    }
                    // Besides the edits, sometimes a move on a root, and sometimes a run that is
                    // disturbed: both together make a target that comes back only in part.
                    std::string move = "edits";
                    bool allow_mass_delete = false;
                    switch (editor.next(10)) {
                        case 0: {
                            const int side = static_cast<int>(editor.next(2));
                            if (editor.empty_side(side, editor.next(2) == 0)) {
                                side_generation[side] += 1;  // its marker went with it: a new side
                                move += ", empty " + editor.roots[side] + " with its marker";
                            } else {
                                move += ", empty " + editor.roots[side];
                            }
                            break;
                        }
                        case 1:
                            move += ", " + editor.swap_root(static_cast<int>(editor.next(2)));
                            break;
                        case 2: {
                            const int side = static_cast<int>(editor.next(2));
                            move += ", " + editor.replace_side(side);
                            side_generation[side] += 1;
                            break;
                        }
                        case 3: {
                            const int side = static_cast<int>(editor.next(2));
                            if (editor.delete_most(side)) {
                                allow_mass_delete = editor.next(3) == 0;
                                move +=
                                    ", delete most of " + editor.roots[side] + (allow_mass_delete ? " (allowed)" : "");
                            }
                            break;
                        }
                        default:
                            break;
                    }
                    int pause_after = 0;
                    int fail_at = 0;
                    int edit_at = 0;
                    bool delete_during = false;
                    switch (editor.next(8)) {
                        case 0:
                            pause_after = 1 + static_cast<int>(editor.next(6));
                            move += ", pause after " + std::to_string(pause_after) + " operations";
                            break;
                        case 1:
                            fail_at = 1 + static_cast<int>(editor.next(6));
                            move += ", operation " + std::to_string(fail_at) + " fails";
                            break;
                        case 2:
                            edit_at = 1 + static_cast<int>(editor.next(6));
                            delete_during = editor.next(3) == 0;
                            move += std::string(delete_during ? ", delete" : ", change") + " before operation " +
                                    std::to_string(edit_at);
                            break;
                        default:
                            break;
                    }
                    moves.push_back(move);
                    std::string trail;
                    for (std::size_t i = moves.size() > 4 ? moves.size() - 4 : 0; i < moves.size(); ++i) {
                        trail += (trail.empty() ? "" : "; ") + moves[i];
                    }
                    SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step) + ", " +
                                 std::string(to_text(delete_mode)) + "/" + std::string(to_text(conflict_mode)) +
                                 ", last moves: " + trail);

                    const auto& roots = editor.roots;
                    SyncTask t = task(delete_mode, conflict_mode);
                    t.source = model / roots[0];
                    t.target = model / roots[1];
                    const bool target_missing = !fs::exists(t.target);
                    const std::array<bool, 2> empty_before = {holds_nothing(t.source),
                                                              target_missing || holds_nothing(t.target)};
                    const std::array<Side, 2> before = {read_side(model, roots[0]),
                                                        target_missing ? Side() : read_side(model, roots[1])};

                    // What the user left on both sides, edits during the run included.
                    std::array<Side, 2> effective = before;
                    bool edited_during = false;
                    int executed = 0;
                    model_engine.set_fault_injector([&](const Operation& operation) {
                        ++executed;
                        const bool file_operation =
                            operation.kind != KIND_CREATE_FOLDER && operation.kind != KIND_DELETE_FOLDER;
                        if (edit_at != 0 && executed >= edit_at && file_operation && !edited_during) {
                            edited_during = true;
                            const int side = operation.target_side == Operation::Side::SOURCE ? 0 : 1;
                            const std::string relative = test::generic(operation.relative);
                            if (delete_during) {
                                fs::remove(operation.target());
                                effective[side].erase(relative);
                            } else {
                                effective[side][relative] = editor.write_newest(roots[side] + "/" + relative);
                            }
                        }
                        if (fail_at != 0 && executed == fail_at) {
                            throw OsError(EIO, 0, operation.target());
                        }
                    });
                    const SyncResult result = model_engine.synchronize(
                        t, {}, [&] { return pause_after != 0 && executed >= pause_after; },
                        RunOptions{allow_mass_delete});
                    ++checked_runs;
                    const std::array<Side, 2> after = {read_side(model, roots[0]), read_side(model, roots[1])};
                    const bool disturbed = pause_after != 0 || fail_at != 0 || edit_at != 0;
                    if (!disturbed && !(mirror && (empty_before[0] || empty_before[1])) &&
                        result.held_deletions.empty()) {
                        ASSERT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
                    }
                    // Deletions held back are held back whole, and only where they would take most
                    // of a side.
                    for (const auto& held : result.held_deletions) {
                        ASSERT_FALSE(allow_mass_delete);
                        ASSERT_TRUE(held.files > 10 && held.count * 2 > held.files) << held.count << "/" << held.files;
                        const int side = held.root == t.source ? 0 : 1;
                        for (const auto& [path, version] : effective[side]) {
                            ASSERT_TRUE(after[side].contains(path)) << path << " deleted though held back";
                        }
                    }

                    if (result.successful() && !edited_during) {
                        // Both sides equal, apart from conflict copies made in this run.
                        for (int side = 0; side < 2; ++side) {
                            for (const auto& [path, version] : after[side]) {
                                auto it = after[1 - side].find(path);
                                const bool new_copy = path.find("_conflict_") != std::string::npos &&
                                                      !before[0].contains(path) && !before[1].contains(path);
                                ASSERT_TRUE((it != after[1 - side].end() && it->second.content == version.content &&
                                             it->second.mtime_ns == version.mtime_ns) ||
                                            new_copy)
                                    << path;
                            }
                        }
                        // The stored state is a fresh inventory of both sides.
                        const TaskState fresh =
                            _state_from_inventories(_inventory(t.source, {}), _inventory(t.target, {}));
                        ASSERT_EQ(fresh, model_store->get("task-1"));
                    }

                    // No newest version is lost, however the run ended; a deletion is carried over
                    // only for a file unchanged since the last success on these very roots, and
                    // never because the other side is empty.
                    std::set<std::string> paths;
                    for (const auto& side : effective) {
                        for (const auto& [path, version] : side) {
                            paths.insert(path);
                        }
                    }
                    auto kept = [&](const std::string& path, const std::string& content) {
                        return std::any_of(after.begin(), after.end(), [&](const Side& side) {
                            auto it = side.find(path);
                            return it != side.end() && it->second.content == content;
                        });
                    };
                    const bool state_of_these_roots = state_roots == sides();
                    for (const auto& path : paths) {
                        auto s = effective[0].find(path);
                        auto d = effective[1].find(path);
                        if (s != effective[0].end() && d != effective[1].end()) {
                            const bool source_wins = s->second.mtime_ns >= d->second.mtime_ns;
                            const Version& winner = source_wins ? s->second : d->second;
                            const Version& loser = source_wins ? d->second : s->second;
                            ASSERT_TRUE(kept(path, winner.content)) << path << " lost " << winner.content;
                            if (conflict_mode == ConflictMode::CONFLICT_COPY && loser.content != winner.content) {
                                ASSERT_TRUE(kept(path, loser.content) ||
                                            has_conflict_copy(after[0], path, loser.content) ||
                                            has_conflict_copy(after[1], path, loser.content))
                                    << path << " " << loser.content << " " << winner.content;
                            }
                            continue;
                        }
                        const int side = s != effective[0].end() ? 0 : 1;
                        const Version& only = side == 0 ? s->second : d->second;
                        if (kept(path, only.content)) {
                            continue;
                        }
                        ASSERT_TRUE(mirror) << path << " lost " << only.content;
                        ASSERT_TRUE(state_of_these_roots) << path << " deleted by the state of other roots";
                        ASSERT_FALSE(empty_before[1 - side]) << path << " deleted because the other side was empty";
                        auto known = last_success.find(path);
                        ASSERT_TRUE(known != last_success.end()) << path << " deleted without a state";
                        const auto& [old_source, old_target] = known->second;
                        ASSERT_EQ(only.content, side == 0 ? old_source : old_target) << path;
                        ASSERT_TRUE(side == 0 ? old_target.has_value() : old_source.has_value()) << path;
                    }

                    // What the engine remembers now: a target it had to create drops the state.
                    if (target_missing) {
                        last_success.clear();
                    }
                    if (result.successful()) {
                        last_success.clear();
                        for (int side = 0; side < 2; ++side) {
                            for (const auto& [path, version] : after[side]) {
                                (side == 0 ? last_success[path].first : last_success[path].second) = version.content;
                            }
                        }
                        state_roots = sides();
                    }
                }
            }
        }
    }
    EXPECT_EQ(static_cast<int>(4 * steps * seeds.size()), checked_runs);
}

}  // namespace
}  // namespace kestrune
