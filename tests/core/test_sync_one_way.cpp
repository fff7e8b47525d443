// One-way runs on real trees: planning, execution with metadata kept, progress texts and
// percentages, stopping. POSIX permissions are in test_sync_one_way_posix.cpp.

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "support/native.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::generic;
using test::TempDir;

struct Report {
    int percent;
    std::string text;
};

class OneWay : public ::testing::Test {
protected:
    SyncTask task(DeleteMode mode = DeleteMode::KEEP) const {
        SyncTask t;
        t.name = "Aufgabe";
        t.source = dir / "src";
        t.target = dir / "dst";
        t.delete_mode = mode;
        return t;
    }

    SyncResult run(const SyncTask& t, CancelCheck cancel = {}, const RunOptions& options = {}) {
        reports.clear();
        return engine.synchronize(
            t,
            [this](int p, const std::string& text) {
                reports.push_back({p, text});
            },
            std::move(cancel), options);
    }

    std::vector<std::string> plan(const SyncTask& t) const {
        Inventory s = _inventory(dir / "src", t.selected_paths, {}, "Quelle", {}, t.ignored_paths);
        Inventory d = _inventory(dir / "dst", t.selected_paths, {}, "Ziel", {}, t.ignored_paths);
        std::vector<std::string> lines;
        for (const auto& op : _plan_one_way(t, dir / "src", dir / "dst", s, d)) {
            lines.push_back(std::string(op.kind) + " " + generic(op.relative));
        }
        return lines;
    }

    TempDir dir;
    SyncEngine engine;
    std::vector<Report> reports;
};

TEST_F(OneWay, PlanTable) {
    dir.write("src/same.txt", "same");
    dir.write("dst/same.txt", "same");
    dir.set_mtime("src/same.txt", 5s);
    dir.set_mtime("dst/same.txt", 5s);
    dir.write("src/tick.txt", "t");
    dir.write("dst/tick.txt", "t");
    dir.set_mtime("src/tick.txt", 5s);
    dir.set_mtime("dst/tick.txt", 5s + test::time_step());  // newer target is overwritten too
    dir.write("src/new/n.txt", "n");
    dir.write("dst/old/deep/o.txt", "o");
    dir.write("dst/old/p.txt", "p");
    dir.write("dst/gone.txt", "g");
    dir.write("dst/ignored/keep.txt", "k");
    fs::create_directories(dir / "src/emptysrc");

    EXPECT_EQ((std::vector<std::string>{"Ordner anlegen emptysrc", "Ordner anlegen new", "Kopieren new/n.txt",
                                        "Kopieren tick.txt"}),
              plan(task(DeleteMode::KEEP)));
    SyncTask mirror = task(DeleteMode::MIRROR);
    mirror.ignored_paths = {"ignored"};
    EXPECT_EQ((std::vector<std::string>{"Ordner anlegen emptysrc", "Ordner anlegen new", "Kopieren new/n.txt",
                                        "Kopieren tick.txt", "Löschen gone.txt", "Löschen old/deep/o.txt",
                                        "Löschen old/p.txt", "Ordner löschen old/deep", "Ordner löschen old"}),
              plan(mirror));
}

TEST_F(OneWay, UnreadableEntriesAreNeverDeletedOrOverwritten) {
    Inventory source;
    source.unreadable = {"locked", "private.txt"};
    Inventory target;
    for (const char* relative : {"locked/a.txt", "private.txt", "other.txt"}) {
        target.add_file(relative, 1, 1);
    }
    target.folders = {"locked"};
    SyncTask t = task(DeleteMode::MIRROR);
    std::vector<std::string> kinds;
    for (const auto& op : _plan_one_way(t, "/s", "/t", source, target)) {
        kinds.push_back(std::string(op.kind) + " " + op.relative);
    }
    EXPECT_EQ(std::vector<std::string>{"Löschen other.txt"}, kinds);
}

TEST(CaseRename, DeletionOfTheFileJustWrittenIsDroppedWhereTheSideFoldsCase) {
    Inventory source;
    source.add_file("Readme.txt", 1, 2);
    source.folders = {"Docs", "Same"};
    Inventory target;
    target.add_file("README.txt", 1, 1);
    target.add_file("Same", 1, 1);  // a file where the source has a folder
    target.folders = {"DOCS", "old"};
    SyncTask task;
    task.delete_mode = DeleteMode::MIRROR;
    std::vector<Operation> plan = _plan_one_way(task, "C:\\s", "C:\\t", source, target);
    ASSERT_EQ(7u, plan.size());  // file out of the way, two folders, copy, file deletion, two folder deletions
    std::vector<Operation> sensitive_plan = plan;
    std::vector<Operation::Side> asked;
    _drop_case_aliased_deletions(sensitive_plan, [&](Operation::Side side) {
        asked.push_back(side);
        return false;
    });
    EXPECT_EQ(7u, sensitive_plan.size());
    EXPECT_EQ(std::vector<Operation::Side>{Operation::Side::TARGET}, asked);  // once, for the side with the pair
    _drop_case_aliased_deletions(plan, [](Operation::Side) { return true; });
    std::vector<std::string> kept;
    for (const auto& op : plan) {
        kept.push_back(std::string(op.kind) + " " + op.relative);
    }
    // The deletion spelled as the folder that replaces it stays: it clears the way.
    EXPECT_EQ((std::vector<std::string>{"Löschen Same", "Ordner anlegen Docs", "Ordner anlegen Same",
                                        "Kopieren Readme.txt", "Ordner löschen old"}),
              kept);
    // The copy may replace the file the dropped deletion named, as the planner saw it.
    const Operation& copy = plan[3];
    ASSERT_EQ(Operation::Expect::FILE, copy.expect);
    EXPECT_EQ((std::pair<std::int64_t, std::int64_t>{1, 1}), copy.roots->expected_files[copy.expected_file]);
}

TEST_F(OneWay, CopiesKeepContentAndTimeThenNothingChanges) {
    dir.write("src/a/b/file.bin", std::string(300000, 'x'));
    dir.write("src/top.txt", "Grüße");
    dir.set_mtime("src/top.txt", 1234567891ns);
    SyncResult result = run(task());
    EXPECT_TRUE(result.successful());
    EXPECT_EQ(2, result.copied);
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
    const auto src_meta = platform::file_metadata(dir / "src/top.txt");
    const auto dst_meta = platform::file_metadata(dir / "dst/top.txt");
    EXPECT_EQ(src_meta.mtime_ns, dst_meta.mtime_ns);
    EXPECT_FALSE(dir.exists("dst/.top.txt.kestrune.tmp"));

    result = run(task());
    EXPECT_TRUE(result.successful());
    EXPECT_EQ(0, result.copied);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(100, reports.back().percent);
    EXPECT_EQ("Keine Änderungen gefunden", reports.back().text);
}

TEST_F(OneWay, MirrorEmptiesTreesAndCountsFoldersThatStay) {
    dir.write("src/keep.txt", "k");
    dir.write("dst/x/y/z.txt", "z");
    dir.write("dst/x/ignored.txt", "i");
    SyncTask t = task(DeleteMode::MIRROR);
    t.ignored_paths = {"x/ignored.txt"};
    SyncResult result = run(t);
    EXPECT_EQ(2, result.deleted);  // z.txt and folder y
    EXPECT_EQ(1, result.skipped);  // x still holds the ignored file
    EXPECT_TRUE(result.successful());
    EXPECT_EQ((std::map<std::string, std::string>{{"keep.txt", "k"}, {"x/ignored.txt", "i"}}), dir.files("dst"));
}

TEST_F(OneWay, FileTaskCopiesOnlyItsFile) {
    dir.write("src/report.pdf", "pdf");
    dir.write("src/other.txt", "o");
    SyncTask t = task();
    t.item_type = SyncItemType::FILE;
    t.source = dir / "src/report.pdf";
    SyncResult result = run(t);
    EXPECT_EQ(1, result.copied);
    EXPECT_EQ((std::map<std::string, std::string>{{"report.pdf", "pdf"}}), dir.files("dst"));
    EXPECT_EQ("Kopieren: report.pdf", reports.back().text);
}

TEST_F(OneWay, ProgressTextsPercentagesAndPause) {
    // Eight operations in eight stages: every one is reported.
    for (int i = 0; i < 8; ++i) {
        dir.write("src/f" + std::to_string(i) + "/x.txt", "x");
        fs::create_directories(dir / ("dst/f" + std::to_string(i)));
    }
    SyncResult result = run(task());
    std::vector<Report> ops(reports.end() - 8, reports.end());
    EXPECT_EQ(12, ops[0].percent);
    EXPECT_EQ("[1/8 f0] Kopieren: f0/x.txt", generic(ops[0].text));
    EXPECT_EQ(38, ops[2].percent);
    EXPECT_EQ(100, ops[7].percent);
    EXPECT_EQ("Aufgabe: Ordner werden geprüft …", reports[0].text);
    EXPECT_EQ("Änderungen werden vorbereitet …", reports[reports.size() - 9].text);

    for (int i = 0; i < 8; ++i) {
        dir.set_mtime("src/f" + std::to_string(i) + "/x.txt", 1s);
    }
    // Stop before the fifth operation: count the checks made once the operations began.
    int operation_checks = 0;
    result = run(task(), [&] {
        const bool looping = std::any_of(reports.begin(), reports.end(),
                                         [](const Report& r) { return r.text == "Änderungen werden vorbereitet …"; });
        return looping && ++operation_checks == 5;
    });
    EXPECT_TRUE(result.paused);
    EXPECT_FALSE(result.successful());
    EXPECT_EQ(4, result.copied);
    EXPECT_EQ(50, reports.back().percent);
    EXPECT_EQ("Pausiert bei: f4 – f4/x.txt", generic(reports.back().text));
}

TEST_F(OneWay, SingleStageHasNoPrefixAndThrottles) {
    for (int i = 0; i < 200; ++i) {
        dir.write("src/only/f" + std::to_string(i), "x");
    }
    fs::create_directories(dir / "dst/only");
    SyncResult result = run(task());
    EXPECT_EQ(200, result.copied);
    std::vector<Report> ops;
    for (const auto& r : reports) {
        if (r.text.starts_with("Kopieren: ")) {
            ops.push_back(r);
        }
    }
    ASSERT_FALSE(ops.empty());
    EXPECT_LT(ops.size(), 200u);
    EXPECT_EQ(100, ops.back().percent);
}

TEST_F(OneWay, StopDuringSourceInventoryPlansNothing) {
    dir.write("src/a/b.txt", "b");
    int calls = 0;
    SyncResult result = run(task(), [&] { return ++calls == 2; });  // withdrawn again right after
    EXPECT_TRUE(result.paused);
    EXPECT_EQ(0, result.copied);
    EXPECT_FALSE(dir.exists("dst/a"));
    for (const auto& r : reports) {
        EXPECT_EQ(std::string::npos, r.text.find("Pausiert"));
    }
}

TEST_F(OneWay, StopWhileTheTargetIsWalkedPlansNothing) {
    // Both sides are walked at once; the target's texts still come after the source's.
    for (int i = 0; i < 50; ++i) {
        dir.write("src/s/" + std::to_string(i), "s");
        dir.write("dst/t/" + std::to_string(i), "t");
    }
    auto position = [&](const std::string& prefix) {
        return std::find_if(reports.begin(), reports.end(),
                            [&](const Report& r) { return r.text.starts_with(prefix); }) -
               reports.begin();
    };
    auto target_started = [&] {
        return position("Ziel wird eingelesen: ") < static_cast<std::ptrdiff_t>(reports.size());
    };
    SyncResult result = run(task(DeleteMode::MIRROR), target_started);
    EXPECT_TRUE(result.paused);
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ(50u, dir.files("dst").size());
    EXPECT_LT(position("Quelle wird eingelesen: "), position("Ziel wird eingelesen: "));
    EXPECT_EQ(static_cast<std::ptrdiff_t>(reports.size()), position("Aufgabe: Änderungen werden verglichen"));

    result = run(task(DeleteMode::MIRROR), {}, RunOptions{true, {}});  // every target file goes
    EXPECT_EQ(51, result.deleted);                                     // the files and their folder
    EXPECT_LT(position("Quelle wird eingelesen: "), position("Ziel wird eingelesen: "));
    EXPECT_LT(position("Ziel wird eingelesen: "), position("Aufgabe: Änderungen werden verglichen"));
}

TEST_F(OneWay, CancelBeforeStartTouchesNothing) {
    dir.write("src/a.txt", "a");
    SyncResult result = run(task(), [] { return true; });
    EXPECT_TRUE(result.paused);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(dir.exists("dst"));
}

}  // namespace
}  // namespace kestrune
