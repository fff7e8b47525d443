#pragma once

// What every target must go through, whatever its file system keeps: runs that settle after files
// appear and after one real change, and a rename that changes only the letter case. The source is
// dir/src, the target dir/dst; each scenario checks with gtest expectations.

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/sync_engine.h"
#include "platform/text.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kestrune::test {

struct SyncMode {
    const char* name;
    SyncDirection direction;
    ConflictMode conflict_mode;
};

inline const SyncMode SYNC_MODES[] = {
    {"OneWay", SyncDirection::ONE_WAY, ConflictMode::NEWER_WINS},
    {"NewerWins", SyncDirection::BIDIRECTIONAL, ConflictMode::NEWER_WINS},
    {"ConflictCopy", SyncDirection::BIDIRECTIONAL, ConflictMode::CONFLICT_COPY},
};

inline void PrintTo(const SyncMode& mode, std::ostream* out) {
    *out << mode.name;
}

inline SyncTask nas_task(const TempDir& dir, const SyncMode& mode) {
    SyncTask task;
    task.id = std::string("nas-") + mode.name;
    task.name = "NAS";
    task.source = dir / "src";
    task.target = dir / "dst";
    task.direction = mode.direction;
    task.conflict_mode = mode.conflict_mode;
    task.delete_mode = DeleteMode::MIRROR;
    return task;
}

inline std::string counts(const SyncResult& result) {
    std::string text = "copied " + std::to_string(result.copied) + ", deleted " + std::to_string(result.deleted) +
                       ", conflicts " + std::to_string(result.conflicts);
    for (const auto& error : result.errors) {
        text += "; " + error;
    }
    return text;
}

// Files with times between the steps of every file system (as a local disk writes them) appear;
// the first run copies them, the next two find nothing to do. One file then changes for real (the
// same size, a time beyond the coarsest step): one run carries exactly that over (with the
// overwritten version kept in conflict-copy mode, which the run after carries to the other side),
// then nothing again.
inline void expect_settles(SyncEngine& engine, const TempDir& dir, const SyncMode& mode) {
    using namespace std::chrono_literals;
    dir.write("src/a.txt", "version 1");
    dir.set_mtime("src/a.txt", 1s + 123456789ns);
    dir.write("src/Ordner/b.txt", "b");
    dir.set_mtime("src/Ordner/b.txt", 3s + 500ms);
    dir.write("src/c.txt", "c");
    dir.set_mtime("src/c.txt", 6s + 10ms + 1ns);
    const SyncTask task = nas_task(dir, mode);
    SyncResult result = engine.synchronize(task);
    EXPECT_TRUE(result.successful()) << counts(result);
    EXPECT_EQ(3, result.copied);
    const auto synchronised = dir.files("dst");
    for (int run = 2; run <= 3; ++run) {
        result = engine.synchronize(task);
        EXPECT_TRUE(result.successful()) << "run " << run << ": " << counts(result);
        EXPECT_EQ("copied 0, deleted 0, conflicts 0", counts(result)) << "run " << run;
        EXPECT_EQ(synchronised, dir.files("dst")) << "run " << run;
    }

    dir.write("src/a.txt", "version 2");
    dir.set_mtime("src/a.txt", 20s + 987654321ns);
    const bool conflict_copy = mode.conflict_mode == ConflictMode::CONFLICT_COPY;
    result = engine.synchronize(task);
    EXPECT_EQ(conflict_copy ? "copied 1, deleted 0, conflicts 1" : "copied 1, deleted 0, conflicts 0", counts(result));
    EXPECT_EQ("version 2", dir.read("dst/a.txt"));
    if (conflict_copy) {
        result = engine.synchronize(task);  // the conflict copy goes to the source as well
        EXPECT_EQ("copied 1, deleted 0, conflicts 0", counts(result));
    }
    const auto changed = dir.files("dst");
    EXPECT_EQ(synchronised.size() + (conflict_copy ? 1 : 0), changed.size());
    for (int run = 1; run <= 2; ++run) {
        result = engine.synchronize(task);
        EXPECT_TRUE(result.successful()) << counts(result);
        EXPECT_EQ("copied 0, deleted 0, conflicts 0", counts(result)) << "run " << run << " after the change";
        EXPECT_EQ(changed, dir.files("dst"));
    }
    if (mode.direction == SyncDirection::BIDIRECTIONAL) {
        EXPECT_EQ(changed, dir.files("src"));
    }
}

// A file renamed on the source in letter case only (bericht.txt to Bericht.txt) is on the target
// after every run, under its new name once the rename is carried over, and then nothing changes.
// Wine keeps the spelling a name had when a file is replaced (and cannot rename in letter case
// only): there the file must stay, under either spelling.
inline void expect_case_only_rename_kept(SyncEngine& engine, const TempDir& dir, const SyncMode& mode) {
    using namespace std::chrono_literals;
    dir.write("src/bericht.txt", "Bericht");
    dir.set_mtime("src/bericht.txt", 4s);
    const SyncTask task = nas_task(dir, mode);
    SyncResult result = engine.synchronize(task);
    ASSERT_EQ((std::map<std::string, std::string>{{"bericht.txt", "Bericht"}}), dir.files("dst"));

    // What a rename leaves, made so that every system can: the same file under the new name.
    std::filesystem::remove(std::filesystem::u8path(dir / "src/bericht.txt"));
    dir.write("src/Bericht.txt", "Bericht");
    dir.set_mtime("src/Bericht.txt", 4s);
    const bool exact = !running_under_wine();
    auto only_the_file = [&](const std::string& side) {
        const auto files = dir.files(side);
        return files.size() == 1 && files.begin()->second == "Bericht" &&
               (exact ? files.begin()->first == "Bericht.txt" : fold_case(files.begin()->first) == "bericht.txt");
    };
    for (int run = 1; run <= 3; ++run) {
        result = engine.synchronize(task);
        EXPECT_TRUE(result.successful()) << "run " << run << ": " << counts(result);
        EXPECT_TRUE(only_the_file("dst")) << "run " << run << ": " << ::testing::PrintToString(dir.files("dst"));
        EXPECT_TRUE(only_the_file("src")) << "run " << run << ": " << ::testing::PrintToString(dir.files("src"));
        if (run > 1 && exact) {
            EXPECT_EQ("copied 0, deleted 0, conflicts 0", counts(result)) << "run " << run;
        }
    }
}

}  // namespace kestrune::test
