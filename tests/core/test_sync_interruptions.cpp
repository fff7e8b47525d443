// What happens to a large copy while the world moves on: the destination saved by someone else, or
// the source still being written, by another thread while the copy is under way; and a stop request
// that comes in the middle of it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "support/native.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::generic;
using test::TempDir;

// Content that no two files of a test share: a file cut short or mixed shows.
std::string content_of(std::size_t size, char seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>(seed + static_cast<char>((i * 2654435761u) >> 20));
    }
    return content;
}

bool has_temporaries(const std::map<std::string, std::string>& files) {
    return std::any_of(files.begin(), files.end(),
                       [](const auto& file) { return file.first.find(".kestrune.tmp") != std::string::npos; });
}

// Another program at work on a file while a copy runs: it begins once the copy's temporary file is
// there, and edits once, or again and again until told to stop. A run's checks for a stop request
// between pieces of the copy wait for its first edit, so it lands while the copy is under way.
class Editor {
public:
    Editor(std::string temporary, std::function<void(int)> edit, bool again)
        : _temporary(std::move(temporary)), _edit(std::move(edit)), _again(again) {}
    ~Editor() { finish(); }

    // The run's cancel check: never a stop, but the place to start and to wait for the editor.
    bool operator()() {
        if (!_thread.joinable()) {
            _thread = std::thread([this] {
                while (!fs::exists(_temporary) && !_stop) {
                    std::this_thread::sleep_for(100us);
                }
                for (int edit = 0; !_stop && (edit == 0 || _again); ++edit) {
                    _edit(edit);
                    _edited = true;
                }
            });
        } else if (fs::exists(_temporary)) {
            while (!_edited && !_stop) {
                std::this_thread::sleep_for(100us);
            }
        }
        return false;
    }

    void finish() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }

private:
    std::string _temporary;
    std::function<void(int)> _edit;
    bool _again;
    std::thread _thread;
    std::atomic<bool> _edited{false};
    std::atomic<bool> _stop{false};
};

struct EditCase {
    const char* name;
    bool source_edited;  // else the destination
    ConflictMode conflict_mode;
};

void PrintTo(const EditCase& edit_case, std::ostream* out) {
    *out << edit_case.name;
}

class EditDuringCopy : public ::testing::TestWithParam<EditCase> {};

// A newer 24 MiB source replaces the target's file in a bidirectional run. Edited on the
// destination during the copy: the edit stays and is reported, in both conflict modes. Still being
// written at the source: the half-read file is not put in place, and the next run copies it whole.
TEST_P(EditDuringCopy, NeitherLosesTheEditNorPlacesAHalfFile) {
    const EditCase& edit_case = GetParam();
    TempDir dir;
    const std::string content = content_of(24 << 20, 'a');
    dir.write("src/big.bin", content);
    dir.write("dst/big.bin", "old");
    dir.set_mtime("dst/big.bin", -60s);
    SyncTask task;
    task.id = "edits";
    task.name = "Bearbeitet";
    task.source = dir / "src";
    task.target = dir / "dst";
    task.direction = SyncDirection::BIDIRECTIONAL;
    task.conflict_mode = edit_case.conflict_mode;
    auto store = std::make_shared<StateStore>(dir / "sync-state.json");
    SyncEngine engine(store);

    const std::string edited = edit_case.source_edited ? "src/big.bin" : "dst/big.bin";
    std::string last_edit;
    Editor editor(
        dir / "dst/.big.bin.kestrune.tmp",
        [&](int edit) {
            if (edit_case.source_edited) {
                std::ofstream(dir / edited, std::ios::binary | std::ios::app) << "appended " << edit;
            } else {
                last_edit = "saved by someone else";
                std::ofstream(dir / edited, std::ios::binary | std::ios::trunc) << last_edit;
            }
        },
        edit_case.source_edited);
    const SyncResult result = engine.synchronize(task, {}, std::ref(editor));
    editor.finish();

    const std::string what = edit_case.source_edited ? "kopiert" : "überschrieben";
    EXPECT_EQ(std::vector<std::string>{"Während der Synchronisation geändert, nicht " + what + ": " + dir / edited},
              result.errors);
    EXPECT_EQ(0, result.copied);
    EXPECT_TRUE(result.failed_relatives.empty());  // judged again next time, not ignored
    EXPECT_TRUE(store->get(task.id).empty());
    const auto target = dir.files("dst");
    EXPECT_FALSE(has_temporaries(target));
    const std::string& kept = target.at("big.bin");
    EXPECT_TRUE(kept == (edit_case.source_edited ? std::string("old") : last_edit)) << kept.size() << " bytes";

    if (edit_case.source_edited) {
        const SyncResult next = engine.synchronize(task);
        EXPECT_TRUE(next.successful()) << ::testing::PrintToString(next.errors);
        EXPECT_TRUE(dir.read("src/big.bin") == dir.read("dst/big.bin"));
        EXPECT_GT(dir.read("dst/big.bin").size(), content.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, EditDuringCopy,
                         ::testing::Values(EditCase{"DestinationNewerWins", false, ConflictMode::NEWER_WINS},
                                           EditCase{"DestinationConflictCopy", false, ConflictMode::CONFLICT_COPY},
                                           EditCase{"SourceNewerWins", true, ConflictMode::NEWER_WINS},
                                           EditCase{"SourceConflictCopy", true, ConflictMode::CONFLICT_COPY}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct StopCase {
    const char* name;
    bool conflict_copy;  // the large file is the target's, saved as a conflict copy first
};

void PrintTo(const StopCase& stop_case, std::ostream* out) {
    *out << stop_case.name;
}

class StopDuringCopy : public ::testing::TestWithParam<StopCase> {};

// Asked to stop while a 96 MiB file is being copied: the run stops there, paused at that file,
// without a temporary file and without counting it; the next run copies it.
TEST_P(StopDuringCopy, LeavesTheLargeFileForTheNextRun) {
    if (test::running_under_wine()) {
        GTEST_SKIP() << "Wine's CopyFileExW never calls its progress routine, where a copy is stopped";
    }
    const bool conflict_copy = GetParam().conflict_copy;
    TempDir dir;
    const std::string content = content_of(96 << 20, 'b');
    SyncTask task;
    task.id = "stop";
    task.name = "Groß";
    task.source = dir / "src";
    task.target = dir / "dst";
    if (conflict_copy) {
        dir.write("dst/big.bin", content);
        dir.set_mtime("dst/big.bin", -60s);
        dir.write("src/big.bin", "new");
        task.direction = SyncDirection::BIDIRECTIONAL;
        task.conflict_mode = ConflictMode::CONFLICT_COPY;
    } else {
        dir.write("src/big.bin", content);
        dir.write("src/small.txt", "small");
    }
    const auto target_before = dir.files("dst");
    SyncEngine engine(std::make_shared<StateStore>(dir / "sync-state.json"));
    std::vector<std::string> reports;
    auto copying = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir / "dst", error)) {
            if (entry.path().filename().string().ends_with(".kestrune.tmp")) {
                return true;
            }
        }
        return false;
    };
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point asked;
    const SyncResult result = engine.synchronize(
        task, [&](int, const std::string& text) { reports.push_back(text); },
        [&] {
            if (asked == std::chrono::steady_clock::time_point() && copying()) {
                asked = std::chrono::steady_clock::now();
            }
            return asked != std::chrono::steady_clock::time_point();
        });
    const auto ended = std::chrono::steady_clock::now();

    ASSERT_TRUE(result.paused);
    EXPECT_EQ(0, result.copied);
    EXPECT_EQ(0, result.conflicts);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ("Pausiert bei: Hauptordner – big.bin", reports.back());
    EXPECT_TRUE(dir.files("dst") == target_before);
    ASSERT_GT(asked, started);
    EXPECT_LT(ended - asked, 500ms);

    const SyncResult next = engine.synchronize(task);
    EXPECT_TRUE(next.successful());
    EXPECT_EQ(conflict_copy ? 1 : 2, next.copied);
    EXPECT_EQ(conflict_copy ? 1 : 0, next.conflicts);
    EXPECT_EQ(conflict_copy ? "new" : "small", dir.read(conflict_copy ? "dst/big.bin" : "dst/small.txt"));
    const auto target = dir.files("dst");
    EXPECT_TRUE(std::any_of(target.begin(), target.end(), [&](const auto& file) { return file.second == content; }));
}

INSTANTIATE_TEST_SUITE_P(Copies, StopDuringCopy,
                         ::testing::Values(StopCase{"Copy", false}, StopCase{"ConflictCopy", true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace kestrune
