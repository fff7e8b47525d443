#pragma once

// The model check of bidirectional tasks: random edits of both sides, moves on the roots, runs that
// stop part-way, fail or meet an edit made during the run, program restarts, and another task's
// runs on the same state file at the same time. After every run: no newest version is lost, and a
// deletion is carried over only for a file unchanged since the last successful run on these very
// sides, and never because the other side is empty. Where the roots live and what can happen to
// them is a world's: plain folders (test_sync_bidirectional.cpp), or mounts (as root).

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <random>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/native.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kestrune::test {

namespace fs = std::filesystem;

struct Version {
    std::string content;
    std::int64_t mtime_ns;

    bool operator==(const Version&) const = default;
};
using Side = std::map<std::string, Version>;

inline Side read_side(const TempDir& dir, const std::string& side) {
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
    // A side that is away (a share not mounted) is not edited: there is nothing to edit.
    std::array<bool, 2> away{false, false};

    unsigned next(unsigned bound) { return _random() % bound; }

    void edit() {
        static const std::vector<std::string> folders = {"", "d1", "d2", "d1/e"};
        static const std::vector<std::string> names = {"f1.txt", "f2", "g.tar.gz"};
        const unsigned index = next(2);
        const std::string side = roots[index];
        const std::string folder = folders[next(folders.size())];
        const std::string path = (folder.empty() ? "" : folder + "/") + names[next(names.size())];
        const unsigned what = next(7);
        if (away[index] || ((what == 3) && (away[0] || away[1]))) {
            return;
        }
        switch (what) {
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
                    set_mtime_ns(to.string(), platform::file_metadata(entry.path().string()).mtime_ns);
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

inline bool has_conflict_copy(const Side& side, const std::string& relative, const std::string& content) {
    const std::string folder =
        relative.find('/') == std::string::npos ? "" : relative.substr(0, relative.rfind('/') + 1);
    for (const auto& [path, version] : side) {
        if (path.starts_with(folder) && path.find("_conflict_") != std::string::npos && version.content == content) {
            return true;
        }
    }
    return false;
}

// A root that lists nothing but the program's markers and what a file system keeps in a volume's
// root: empty to the user.
inline bool holds_nothing(const std::string& root) {
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!is_marker_name(name) && !is_volume_system_entry(name)) {
            return false;
        }
    }
    return true;
}

// Other seeds: KESTRUNE_MODEL_SEEDS="1 2 3"; more runs per seed and mode: KESTRUNE_MODEL_STEPS=5000.
inline std::vector<unsigned> model_seeds() {
    std::vector<unsigned> seeds;
    std::istringstream text(platform::get_env("KESTRUNE_MODEL_SEEDS").value_or("11 22 33"));
    for (unsigned seed = 0; text >> seed;) {
        seeds.push_back(seed);
    }
    return seeds;
}

inline int model_steps() {
    return std::stoi(platform::get_env("KESTRUNE_MODEL_STEPS").value_or("600"));
}

// What a move did before a run.
struct ModelMove {
    std::string text;  // for the trace; empty when nothing happened
    bool allow_mass_delete = false;
};

// Where the model's sides live and what can happen to them besides the edits.
class ModelWorld {
public:
    virtual ~ModelWorld() = default;
    // Fresh, empty sides for the next seed and mode, at `editor.roots`.
    virtual void reset(Editor& editor) = 0;
    // Sometimes a move on the sides; `generation[side]` goes up for a side that is another one now.
    virtual void move(Editor& editor, std::array<int, 2>& generation, ModelMove& done) = 0;
    // Before each operation of a run, the count of operations so far.
    virtual void during(Editor&, int) {}
    // Whether the last run met something of the world's that may make it fail.
    virtual bool disturbs() { return false; }
    // Where the files of a side are, below the model's folder: its root, unless it is away.
    virtual std::string side_folder(const Editor& editor, int side) { return editor.roots[side]; }
    // What a side's root is now, beyond its path and generation (the share, or a folder at its
    // mount point): a state recorded on one says nothing about another.
    virtual std::string side_tag(const Editor&, int) { return {}; }
};

// A temporary folder for the model, on a memory file system where there is one: every run flushes
// both sides and the state file, which costs nothing there.
inline std::unique_ptr<TempDir> model_folder() {
    std::optional<ScopedEnv> in_memory;
    if (platform::is_directory("/dev/shm")) {
        in_memory.emplace("TMPDIR", "/dev/shm");
    }
    return std::make_unique<TempDir>();
}

// Runs the model over every seed and mode in `world`, whose sides live below `model`.
inline void check_model(const TempDir& model, ModelWorld& world) {
    auto model_store = std::make_shared<StateStore>(model / "sync-state.json");
    auto model_engine = std::make_unique<SyncEngine>(model_store);
    // Another task with folders of its own, synchronised now and then on a thread of its own while
    // the model's run goes on, through a store of its own on the same state file: as a script's run
    // beside the window's.
    auto neighbour_store = std::make_shared<StateStore>(model / "sync-state.json");
    SyncEngine neighbour_engine{neighbour_store};
    SyncTask neighbour;
    neighbour.id = "task-2";
    neighbour.name = "Nachbar";
    neighbour.source = model / "n-src";
    neighbour.target = model / "n-dst";
    neighbour.direction = SyncDirection::BIDIRECTIONAL;
    neighbour.delete_mode = DeleteMode::MIRROR;
    int neighbour_runs_made = 0;
    std::string neighbour_error;

    int checked_runs = 0;
    const auto seeds = model_seeds();
    const int steps = model_steps();
    for (unsigned seed : seeds) {
        for (auto delete_mode : {DeleteMode::MIRROR, DeleteMode::KEEP}) {
            for (auto conflict_mode : {ConflictMode::NEWER_WINS, ConflictMode::CONFLICT_COPY}) {
                model_store->remove("task-1");
                const bool mirror = delete_mode == DeleteMode::MIRROR;
                Editor editor(model, seed);
                world.reset(editor);
                fs::create_directories(model / "n-src");
                fs::create_directories(model / "n-dst");
                // What both sides held after the last successful run, and for which roots.
                std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> last_success;
                // A side replaced at the same path counts as another root.
                std::array<int, 2> side_generation = {0, 0};
                auto sides = [&] {
                    return std::array<std::string, 2>{
                        editor.roots[0] + "#" + std::to_string(side_generation[0]) + world.side_tag(editor, 0),
                        editor.roots[1] + "#" + std::to_string(side_generation[1]) + world.side_tag(editor, 1)};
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
                    ModelMove step_move;
                    world.move(editor, side_generation, step_move);
                    const bool allow_mass_delete = step_move.allow_mass_delete;
                    if (!step_move.text.empty()) {
                        move += ", " + step_move.text;
                    }
                    // The program starts again: the state is what reached the file.
                    if (editor.next(16) == 0) {
                        model_store = std::make_shared<StateStore>(model / "sync-state.json");
                        model_engine = std::make_unique<SyncEngine>(model_store);
                        move += ", restart";
                    }
                    const bool neighbour_runs = editor.next(6) == 0;
                    if (neighbour_runs) {
                        move += ", another task runs meanwhile";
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
                    SyncTask t;
                    t.id = "task-1";
                    t.name = "Beide";
                    t.source = model / roots[0];
                    t.target = model / roots[1];
                    t.direction = SyncDirection::BIDIRECTIONAL;
                    t.delete_mode = delete_mode;
                    t.conflict_mode = conflict_mode;
                    const bool target_missing = !fs::exists(t.target);
                    const std::array<bool, 2> empty_before = {holds_nothing(t.source),
                                                              target_missing || holds_nothing(t.target)};
                    // Read where each side's files are: for a share that is away, on the share.
                    auto read_sides = [&] {
                        std::array<Side, 2> sides_now;
                        for (int side = 0; side < 2; ++side) {
                            const std::string folder = world.side_folder(editor, side);
                            sides_now[side] = fs::exists(model / folder) ? read_side(model, folder) : Side();
                        }
                        return sides_now;
                    };
                    const std::array<Side, 2> before = read_sides();

                    // What the user left on both sides, edits during the run included.
                    std::array<Side, 2> effective = before;
                    bool edited_during = false;
                    int executed = 0;
                    model_engine->set_fault_injector([&](const Operation& operation) {
                        ++executed;
                        world.during(editor, executed);
                        const bool file_operation =
                            operation.kind != KIND_CREATE_FOLDER && operation.kind != KIND_DELETE_FOLDER;
                        const int edited_side = operation.target_side == Operation::Side::SOURCE ? 0 : 1;
                        if (edit_at != 0 && executed >= edit_at && file_operation && !edited_during &&
                            !editor.away[edited_side]) {
                            edited_during = true;
                            const int side = edited_side;
                            const std::string relative = generic(operation.relative);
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
                    std::thread neighbour_thread;
                    if (neighbour_runs) {
                        model.write("n-src/f" + std::to_string(neighbour_runs_made++), "n");
                        neighbour_thread = std::thread([&] {
                            try {
                                neighbour_engine.synchronize(neighbour);
                            } catch (const std::exception& error) {
                                neighbour_error = error.what();
                            }
                        });
                    }
                    // A share that is away ends the run before anything is done.
                    bool unavailable = false;
                    SyncResult result;
                    try {
                        result = model_engine->synchronize(
                            t, {}, [&] { return pause_after != 0 && executed >= pause_after; },
                            RunOptions{allow_mass_delete, {}});
                    } catch (const UnavailablePathError& error) {
                        unavailable = true;
                        result.errors.emplace_back(error.what());
                    }
                    if (neighbour_thread.joinable()) {
                        neighbour_thread.join();
                        ASSERT_EQ("", neighbour_error) << "the other task's run failed";
                    }
                    ++checked_runs;
                    const std::array<Side, 2> after = read_sides();
                    const bool disturbed = pause_after != 0 || fail_at != 0 || edit_at != 0 || world.disturbs();
                    if (unavailable) {
                        ASSERT_TRUE(editor.away[0] || editor.away[1]) << result.errors.front();
                        ASSERT_EQ(before, after) << "changed by a run that could not reach its sides";
                        ASSERT_EQ(target_missing, !fs::exists(t.target)) << "the missing target was made";
                    } else if (!disturbed && !(mirror && (empty_before[0] || empty_before[1])) &&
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
                        // The file holds it too, whoever else wrote it since.
                        ASSERT_EQ(fresh, StateStore(model / "sync-state.json").get("task-1"));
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
                    if (target_missing && !unavailable) {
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

}  // namespace kestrune::test
