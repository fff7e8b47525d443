// Targets whose file systems keep times coarsely and ignore the case of names, as NAS shares and
// removable drives do: through a layer that behaves like each of them on whatever disk the tests
// run on, so these cases run without root and on Windows too. The real exFAT drive is in
// test_sync_file_systems_posix.cpp.

#include <optional>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "core/nas_scenarios.h"
#include "platform/system.h"
#include "support/file_system_layer.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using test::FileSystemRules;
using test::SyncMode;
using test::TempDir;

constexpr std::int64_t NS = 1;
constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1'000'000'000;
constexpr std::int64_t UNKNOWN = platform::UNKNOWN_TIME_STEP;

const FileSystemRules RULES[] = {
    {"FatOnLinux", 2 * S, false, 2 * S, true},
    {"FatOnWindows", 2 * S, true, 2 * S, true},  // Windows rounds up to the next even second
    {"ExfatOnWindows", 10 * MS, false, 10 * MS, true},
    {"ExfatThroughFuse", S, false, UNKNOWN, true},  // told as fuseblk: nothing about times
    {"SmbShare", 100 * NS, false, UNKNOWN, true},
    {"ShareKeepingLessThanItTells", S, false, 100 * NS, true},
    {"CaseSensitiveDisk", NS, false, NS, false},
};

// Only the reconciliation state of a bidirectional task can tell that a share keeps less than it
// says: a one-way task has nothing to go by there.
bool settles_one_way(const FileSystemRules& rules) {
    return std::string_view(rules.name) != "ShareKeepingLessThanItTells";
}

class OnFileSystem : public ::testing::TestWithParam<std::tuple<FileSystemRules, SyncMode>> {
protected:
    const FileSystemRules& rules() const { return std::get<0>(GetParam()); }
    const SyncMode& mode() const { return std::get<1>(GetParam()); }

    TempDir dir;
    SyncEngine engine{std::make_shared<StateStore>(dir / "sync-state.json"), std::make_shared<LockProbe>(),
                      std::make_shared<test::FileSystemLayerWithRules>(dir / "dst", rules())};
};

TEST_P(OnFileSystem, RunsSettle) {
    if (!settles_one_way(rules()) && mode().direction == SyncDirection::ONE_WAY) {
        GTEST_SKIP() << "a share that tells a finer step than it keeps settles on the reconciliation state only";
    }
    test::expect_settles(engine, dir, mode());
}

TEST_P(OnFileSystem, CaseOnlyRenameKeepsTheFile) {
    if (!rules().folds_case && platform::native_path_style() == PathStyle::WINDOWS) {
        GTEST_SKIP() << "names on Windows ignore case whatever the layer does";
    }
    if (!settles_one_way(rules()) && mode().direction == SyncDirection::ONE_WAY) {
        GTEST_SKIP() << "a share that tells a finer step than it keeps settles on the reconciliation state only";
    }
    test::expect_case_only_rename_kept(engine, dir, mode());
}

INSTANTIATE_TEST_SUITE_P(Targets, OnFileSystem,
                         ::testing::Combine(::testing::ValuesIn(RULES), ::testing::ValuesIn(test::SYNC_MODES)),
                         [](const auto& test_case) {
                             return std::string(std::get<0>(test_case.param).name) + "_" +
                                    std::get<1>(test_case.param).name;
                         });

TEST(TimeSteps, SideStepFromTheFilesTimes) {
    // Each time of the side with the time its counterpart on the other side has (the same size),
    // or none.
    struct Case {
        std::int64_t told;
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> times;
        std::int64_t step;
    };
    for (const Case& c : {
             Case{2 * S, {{123, 123}}, 2 * S},  // told: the times do not matter
             Case{0, {{4 * S, 4 * S + 1}, {10 * S, 11 * S + 500 * MS}, {-2 * S, {}}}, 2 * S},
             Case{UNKNOWN, {{4 * S, 4 * S + 5 * MS}, {7 * S, {}}}, S},
             Case{UNKNOWN, {{4 * S, 4 * S + 5 * MS}, {7 * S + 20 * MS, {}}}, 10 * MS},
             Case{UNKNOWN, {{-7 * S - 20 * MS, -7 * S - 25 * MS}}, 10 * MS},
             Case{UNKNOWN, {{4 * S, 4 * S + 1}, {7 * S + 300, {}}}, 100},
             Case{UNKNOWN, {{4 * S, 4 * S + 1}, {7 * S + 301, {}}}, 1},
             Case{UNKNOWN, {}, 1},  // nothing to tell by
             // Whole seconds on both sides, or copies that all got one even second: no evidence.
             Case{UNKNOWN, {{4 * S, 4 * S}, {6 * S, 6 * S}}, 1},
             Case{UNKNOWN, {{4 * S, 1 * S + 123}, {4 * S, 100 * S + 7}}, 1},
             Case{UNKNOWN, {{4 * S, {}}, {10 * S, {}}}, 1},
         }) {
        std::vector<FileRecord> files;
        std::vector<FileRecord> counterparts;
        std::vector<std::string> names;
        names.reserve(c.times.size());
        for (const auto& [time, counterpart] : c.times) {
            names.push_back("f" + std::to_string(names.size()));
            files.push_back({names.back(), 1, time});
            if (counterpart) {
                counterparts.push_back({names.back(), 1, *counterpart});
            }
        }
        EXPECT_EQ(c.step, _side_time_step(c.told, files, counterparts)) << c.times.size() << " times";
    }
}

TEST(TimeSteps, SameSizeEditWithinTheStepIsCarriedOverBothWays) {
    // A drive through FUSE that keeps even seconds and tells nothing: an edit 1.5 s after the last
    // version is still an edit, on either side, since it differs from what the last run left there.
    TempDir dir;
    const FileSystemRules rules{"EvenSecondsThroughFuse", 2 * S, false, UNKNOWN, true};
    SyncEngine engine{std::make_shared<StateStore>(dir / "sync-state.json"), std::make_shared<LockProbe>(),
                      std::make_shared<test::FileSystemLayerWithRules>(dir / "dst", rules)};
    const SyncTask task = test::nas_task(dir, test::SYNC_MODES[1]);
    constexpr std::int64_t EVEN = 1'700'000'000 * S;  // a whole even second
    dir.write("src/a.txt", "aaaa");
    test::set_mtime_ns(dir / "src/a.txt", EVEN + 4 * S + 300 * MS);  // the drive keeps 4 s
    ASSERT_TRUE(engine.synchronize(task).successful());

    dir.write("src/a.txt", "bbbb");
    test::set_mtime_ns(dir / "src/a.txt", EVEN + 5 * S + 800 * MS);  // 1.8 s after the drive's 4 s
    SyncResult result = engine.synchronize(task);
    EXPECT_EQ("copied 1, deleted 0, conflicts 0", test::counts(result));
    EXPECT_EQ("bbbb", dir.read("dst/a.txt"));

    dir.write("dst/a.txt", "cccc");
    test::set_mtime_ns(dir / "dst/a.txt", EVEN + 6 * S);  // saved at 7.9 s: 0.2 s after the source's time
    result = engine.synchronize(task);
    EXPECT_EQ("copied 1, deleted 0, conflicts 0", test::counts(result));
    EXPECT_EQ("cccc", dir.read("src/a.txt"));

    for (int run = 1; run <= 2; ++run) {
        EXPECT_EQ("copied 0, deleted 0, conflicts 0", test::counts(engine.synchronize(task))) << "run " << run;
    }
}

TEST(TimeSteps, SameVersionWithinTheStepOnly) {
    struct Case {
        std::int64_t size_a, time_a, size_b, time_b, step;
        bool same;
    };
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    for (const Case& c : {
             Case{5, 10 * S, 5, 10 * S, 1, true},
             Case{5, 10 * S, 5, 10 * S + 1, 1, false},
             Case{5, 10 * S + 999 * MS, 5, 10 * S, S, true},
             Case{5, 10 * S, 5, 11 * S, S, false},                // a whole step apart: a change
             Case{5, 11 * S + 500 * MS, 5, 12 * S, 2 * S, true},  // rounded up
             Case{5, 10 * S, 6, 10 * S, 2 * S, false},            // another size is always a change
             Case{5, MIN, 5, MAX, 2 * S, false},
             Case{5, MAX, 5, MIN, 2 * S, false},
         }) {
        const FileRecord a{"a", c.size_a, c.time_a};
        const FileRecord b{"b", c.size_b, c.time_b};
        EXPECT_EQ(c.same, a.same_version(b, c.step)) << c.time_a << " " << c.time_b << " " << c.step;
        EXPECT_EQ(c.same, b.same_version(a, c.step));
    }
}

}  // namespace
}  // namespace kestrune
