// Runs with many copies in a row, which the engine carries out on several threads: the outcome
// of each copy as on one thread and in plan order, the state of a bidirectional run, and stopping
// part-way with every file either copied whole or not at all, a large one left in the middle.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "support/native.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::generic;
using test::TempDir;

// The real file system, with a note of the threads that copy and, if asked, a pause in every copy.
class ObservedLayer : public FileSystemLayer {
public:
    // `delay` before every copy, `piece_delay` between the pieces of one.
    explicit ObservedLayer(std::chrono::milliseconds delay = 0ms, std::chrono::milliseconds piece_delay = 0ms)
        : _delay(delay), _piece_delay(piece_delay) {}

    std::unique_ptr<platform::ConfinedTree> open_tree(const std::string& root) override {
        return std::make_unique<Tree>(root, *this);
    }

    std::set<std::thread::id> copying_threads() {
        const std::lock_guard lock(_mutex);
        return _threads;
    }
    std::atomic<int> copies_started{0};

private:
    class Tree final : public platform::ConfinedTree {
    public:
        Tree(const std::string& root, ObservedLayer& layer) : ConfinedTree(root), _layer(layer) {}
        Tree(Tree& other, SharedRoot shared) : ConfinedTree(other, shared), _layer(other._layer) {}
        std::unique_ptr<ConfinedTree> share() override { return std::make_unique<Tree>(*this, SharedRoot{}); }
        platform::CopyOutcome atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative,
                                          const platform::CopyConditions& conditions,
                                          platform::FileMetadata* written) override {
            {
                const std::lock_guard lock(_layer._mutex);
                _layer._threads.insert(std::this_thread::get_id());
            }
            ++_layer.copies_started;
            std::this_thread::sleep_for(_layer._delay);
            platform::CopyConditions slowed = conditions;
            slowed.stop_requested = [&] {
                std::this_thread::sleep_for(_layer._piece_delay);
                return conditions.stop_requested && conditions.stop_requested();
            };
            return ConfinedTree::atomic_copy(from, from_relative, relative, slowed, written);
        }

    private:
        ObservedLayer& _layer;
    };

    std::chrono::milliseconds _delay;
    std::chrono::milliseconds _piece_delay;
    std::mutex _mutex;
    std::set<std::thread::id> _threads;
};

SyncTask task_between(const std::string& source, const std::string& target,
                      SyncDirection direction = SyncDirection::ONE_WAY) {
    SyncTask t;
    t.id = "copies";
    t.name = "Viele";
    t.source = source;
    t.target = target;
    t.direction = direction;
    return t;
}

// `folders` folders "d00" … of `files` files "f00" … each, below `root`.
void write_tree(const TempDir& dir, const std::string& root, int folders, int files) {
    char name[32];
    for (int d = 0; d < folders; ++d) {
        for (int f = 0; f < files; ++f) {
            std::snprintf(name, sizeof name, "d%02d/f%02d", d, f);
            dir.write(root + "/" + name, name);
        }
    }
}

bool has_temporaries(const std::map<std::string, std::string>& files) {
    return std::any_of(files.begin(), files.end(),
                       [](const auto& file) { return file.first.find(".kestrune.tmp") != std::string::npos; });
}

struct Outcome {
    SyncResult result;
    std::map<std::string, std::string> source;
    std::map<std::string, std::string> target;
    std::set<std::thread::id> copying_threads;
};

// 160 copies, four of them disturbed once the run has planned: a source deleted, a file made where
// a new one goes, a folder put where another goes, a file edited that is about to be replaced.
Outcome disturbed_run(const TempDir& dir, const std::string& base, bool one_thread) {
    write_tree(dir, base + "/src", 4, 40);
    dir.write(base + "/dst/d01/f05", "old");
    dir.set_mtime(base + "/dst/d01/f05", 0s);
    auto layer = std::make_shared<ObservedLayer>();
    SyncEngine engine(std::make_shared<StateStore>(), std::make_shared<LockProbe>(), layer);
    if (one_thread) {
        engine.set_fault_injector([](const Operation&) {});
    }
    auto disturb = [&](int, const std::string& text) {
        if (text == "Änderungen werden vorbereitet …") {
            fs::remove(dir / (base + "/src/d00/f03"));
            dir.write(base + "/dst/d02/f07", "someone's");
            dir.write(base + "/dst/d03/f09/inner", "in the way");
            dir.write(base + "/dst/d01/f05", "edited");
        }
    };
    Outcome outcome{
        engine.synchronize(task_between(dir / (base + "/src"), dir / (base + "/dst")), disturb), {}, {}, {}};
    outcome.source = dir.files(base + "/src");
    outcome.target = dir.files(base + "/dst");
    outcome.copying_threads = layer->copying_threads();
    // Paths in messages without the folder of the scenario, so both runs compare.
    const std::string prefix = generic(dir / base);
    for (auto& error : outcome.result.errors) {
        error = generic(error);
        for (auto at = error.find(prefix); at != std::string::npos; at = error.find(prefix)) {
            error.erase(at, prefix.size());
        }
    }
    return outcome;
}

TEST(ManyCopies, EndAsOnOneThreadWithOutcomesInPlanOrder) {
    TempDir dir;
    const Outcome parallel = disturbed_run(dir, "parallel", false);
    const Outcome single = disturbed_run(dir, "single", true);

    EXPECT_FALSE(parallel.copying_threads.empty());
    EXPECT_FALSE(parallel.copying_threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(std::set{std::this_thread::get_id()}, single.copying_threads);

    const SyncResult& result = parallel.result;
    EXPECT_EQ(156, result.copied);
    EXPECT_EQ(3, result.skipped);  // the deleted source, the new file, the edited file
    ASSERT_EQ(3u, result.errors.size());
    EXPECT_EQ("Während der Synchronisation geändert, nicht überschrieben: /dst/d01/f05", result.errors[0]);
    EXPECT_EQ("Während der Synchronisation geändert, nicht überschrieben: /dst/d02/f07", result.errors[1]);
    EXPECT_TRUE(result.errors[2].starts_with("/dst/d03/f09: ")) << result.errors[2];
    ASSERT_EQ(1u, result.failed_relatives.size());
    EXPECT_EQ("d03/f09", generic(*result.failed_relatives.begin()));
    EXPECT_EQ("edited", parallel.target.at("d01/f05"));
    EXPECT_EQ("someone's", parallel.target.at("d02/f07"));
    EXPECT_EQ("d03/f39", parallel.target.at("d03/f39"));
    EXPECT_FALSE(has_temporaries(parallel.target));

    EXPECT_EQ(single.result.copied, result.copied);
    EXPECT_EQ(single.result.skipped, result.skipped);
    EXPECT_EQ(single.result.errors, result.errors);
    EXPECT_EQ(single.result.failed_relatives, result.failed_relatives);
    EXPECT_EQ(single.source, parallel.source);
    EXPECT_EQ(single.target, parallel.target);
}

TEST(ManyCopies, BothWaysLeaveTheStateAFreshWalkFinds) {
    TempDir dir;
    write_tree(dir, "src/a", 2, 40);
    write_tree(dir, "dst/b", 2, 40);
    auto store = std::make_shared<StateStore>(dir / "state.json");
    auto layer = std::make_shared<ObservedLayer>();
    SyncEngine engine(store, std::make_shared<LockProbe>(), layer);
    const SyncTask t = task_between(dir / "src", dir / "dst", SyncDirection::BIDIRECTIONAL);

    const SyncResult result = engine.synchronize(t);
    ASSERT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(160, result.copied);
    EXPECT_FALSE(layer->copying_threads().contains(std::this_thread::get_id()));
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
    // Every write made on another thread reached the state: it is what a new walk of both sides finds.
    EXPECT_EQ(_state_from_inventories(_inventory(t.source, {}), _inventory(t.target, {})), store->get(t.id));
    EXPECT_EQ(0, engine.synchronize(t).copied);
}

TEST(ManyCopies, StopLeavesEveryFileWholeOrNotBegun) {
    TempDir dir;
    write_tree(dir, "src", 24, 32);
    std::vector<std::string> reports;
    auto progress = [&](int, const std::string& text) { reports.push_back(generic(text)); };

    // Asked to stop as the copies begin: none is made.
    {
        SyncEngine engine(std::make_shared<StateStore>(), std::make_shared<LockProbe>(),
                          std::make_shared<ObservedLayer>());
        const SyncResult result = engine.synchronize(task_between(dir / "src", dir / "dst"), progress, [&] {
            return !reports.empty() && reports.back().ends_with("Ordner anlegen: d23");
        });
        EXPECT_TRUE(result.paused);
        EXPECT_EQ(0, result.copied);
        EXPECT_TRUE(dir.files("dst").empty());
        EXPECT_EQ("Pausiert bei: d00 – d00/f00", reports.back());
    }

    // Asked once copies are under way, each slow enough that the request comes long before the
    // end: every copy begun is finished, none is begun after, and the pause names the first file
    // in plan order that was left, with every file before it copied.
    auto layer = std::make_shared<ObservedLayer>(2ms);
    SyncEngine engine(std::make_shared<StateStore>(), std::make_shared<LockProbe>(), layer);
    reports.clear();
    const SyncResult result =
        engine.synchronize(task_between(dir / "src", dir / "dst"), progress, [&] { return layer->copies_started > 0; });
    ASSERT_TRUE(result.paused);
    EXPECT_GT(result.copied, 0);
    EXPECT_LT(result.copied, 24 * 32);
    EXPECT_EQ(result.copied, layer->copies_started.load());
    const auto target = dir.files("dst");
    EXPECT_EQ(static_cast<std::size_t>(result.copied), target.size());
    EXPECT_FALSE(has_temporaries(target));
    for (const auto& [relative, content] : target) {
        EXPECT_EQ(relative, content);
    }
    const std::string& paused = reports.back();
    const std::size_t dash = paused.find(" – ");
    ASSERT_TRUE(paused.starts_with("Pausiert bei: ") && dash != std::string::npos) << paused;
    const std::string left = paused.substr(dash + std::string(" – ").size());
    EXPECT_FALSE(target.contains(left)) << left;
    for (const auto& [relative, content] : dir.files("src")) {
        if (relative < left) {
            EXPECT_TRUE(target.contains(relative)) << relative;
        }
    }
}

// A stop request reaches a large copy under way on another thread: it is left in the middle, not
// waited for, and counts as not begun.
TEST(ManyCopies, StopLeavesALargeCopyInTheMiddle) {
    if (test::running_under_wine()) {
        GTEST_SKIP() << "Wine's CopyFileExW never calls its progress routine, where a copy is stopped";
    }
    TempDir dir;
    const std::string large(48 << 20, 'L');
    dir.write("src/big.bin", large);
    write_tree(dir, "src", 1, 40);
    auto layer = std::make_shared<ObservedLayer>(0ms, 30ms);
    SyncEngine engine(std::make_shared<StateStore>(), std::make_shared<LockProbe>(), layer);
    std::vector<std::string> reports;
    const SyncResult result = engine.synchronize(
        task_between(dir / "src", dir / "dst"), [&](int, const std::string& text) { reports.push_back(text); },
        [&] { return fs::exists(dir / "dst/.big.bin.kestrune.tmp"); });
    ASSERT_TRUE(result.paused);
    EXPECT_EQ("Pausiert bei: Hauptordner – big.bin", reports.back());
    const auto target = dir.files("dst");
    EXPECT_FALSE(target.contains("big.bin"));
    EXPECT_FALSE(has_temporaries(target));
    EXPECT_EQ(static_cast<std::size_t>(result.copied), target.size());
}

}  // namespace
}  // namespace kestrune
