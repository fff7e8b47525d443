// The engine on Windows, with real files, real handles and real processes: files held by others
// are reported blocked, read-only files as access denied, links are never entered, relative paths
// use backslashes, and whole runs end to end.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/errors.h"
#include "core/state_store.h"
#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/win32_win.h"
#include "support/os.h"
#include "support/tasks.h"
#include "support/temp_dir.h"
#include "windows/holders.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::HeldFile;
using test::Holder;
using test::Sharing;
using test::TempDir;

// Sets the whole attribute set, not one bit; FILE_ATTRIBUTE_NORMAL is valid only alone and so
// clears the read-only mark.
void set_read_only(const std::string& path, bool read_only) {
    ASSERT_TRUE(SetFileAttributesW(platform::to_wide(path).c_str(),
                                   read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL));
}

// Each test gets a folder and an engine whose state file lies inside it: runs within one test
// build on each other, while tests share nothing.
class EngineOnWindows : public ::testing::Test {
protected:
    SyncTask task(DeleteMode delete_mode = DeleteMode::KEEP) const { return test::folder_task(dir, delete_mode); }

    TempDir dir;
    // Built from `dir`, which therefore has to be declared first.
    SyncEngine engine{std::make_shared<StateStore>(dir / "state/sync-state.json")};
};

// ---- files held by other handles and processes ----

enum class Held { DESTINATION, SOURCE, DELETED_TARGET };

// One way of holding one file. The name becomes part of the test's name, so it must be unique and
// consist of letters, digits and underscores.
struct BlockedCase {
    const char* name;
    Held held;
    Sharing sharing;
    Holder holder;
};

class HeldFiles : public EngineOnWindows, public ::testing::WithParamInterface<BlockedCase> {};

// One file is held during a mirror run; that file alone may be reported, as blocked and not as an
// error, and the rest of the run must be carried out.
TEST_P(HeldFiles, AreReportedBlockedAndLeftAsTheyWere) {
    const BlockedCase& c = GetParam();
    dir.write("src/sub/a.txt", "new");
    dir.write("src/b.txt", "b");
    // To be deleted, a file has to exist in the target only. In the other cases a.txt is on both
    // sides with contents of equal length, so the time set on the source is what calls for a copy.
    if (c.held == Held::DELETED_TARGET) {
        dir.write("dst/sub/gone.txt", "old");
    } else {
        dir.write("dst/sub/a.txt", "old");
        dir.set_mtime("src/sub/a.txt", 2s);
    }
    const std::string held_path = c.held == Held::SOURCE        ? dir / "src/sub/a.txt"
                                  : c.held == Held::DESTINATION ? dir / "dst/sub/a.txt"
                                                                : dir / "dst/sub/gone.txt";
    // Reported relative paths use backslashes, although the test writes its own with slashes.
    const std::string relative = c.held == Held::DELETED_TARGET ? "sub\\gone.txt" : "sub\\a.txt";
    SyncResult result;
    {
        // The block ends before the checks because a file held without sharing could not be read
        // back by them.
        HeldFile holder(held_path, c.sharing, c.holder);
        result = engine.synchronize(task(DeleteMode::MIRROR));
    }
    EXPECT_TRUE(result.errors.empty()) << ::testing::PrintToString(result.errors);
    ASSERT_EQ(1u, result.blocked.size());
    EXPECT_EQ(held_path, result.blocked[0].path);
    EXPECT_EQ(std::set<std::string>{relative}, result.failed_relatives);
    EXPECT_EQ("b", dir.read("dst/b.txt"));  // the run went on
    EXPECT_EQ("old", dir.read(c.held == Held::DELETED_TARGET ? "dst/sub/gone.txt" : "dst/sub/a.txt"));
    // A copy that could not be completed must not leave its temporary file beside the destination.
    EXPECT_FALSE(dir.exists("dst/sub/.a.txt.kestrune.tmp"));
}

// A destination has to be reported even if its holder shares everything. Deletion is listed
// without full sharing, because it succeeds then; the next test covers that.
INSTANTIATE_TEST_SUITE_P(
    Windows, HeldFiles,
    ::testing::Values(
        BlockedCase{"destination_none_handle", Held::DESTINATION, Sharing::NONE, Holder::HANDLE_IN_THIS_PROCESS},
        BlockedCase{"destination_all_handle", Held::DESTINATION, Sharing::ALL, Holder::HANDLE_IN_THIS_PROCESS},
        BlockedCase{"destination_none_process", Held::DESTINATION, Sharing::NONE, Holder::OTHER_PROCESS},
        BlockedCase{"destination_all_process", Held::DESTINATION, Sharing::ALL, Holder::OTHER_PROCESS},
        BlockedCase{"source_none_handle", Held::SOURCE, Sharing::NONE, Holder::HANDLE_IN_THIS_PROCESS},
        BlockedCase{"source_none_process", Held::SOURCE, Sharing::NONE, Holder::OTHER_PROCESS},
        BlockedCase{"deleted_none_handle", Held::DELETED_TARGET, Sharing::NONE, Holder::HANDLE_IN_THIS_PROCESS},
        BlockedCase{"deleted_none_process", Held::DELETED_TARGET, Sharing::NONE, Holder::OTHER_PROCESS}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EngineOnWindows, FileSharedForDeletionIsDeleted) {
    // A holder that shares deletion lets the file go, as Windows lets it: no lock to report.
    dir.write("src/keep.txt", "k");
    dir.write("dst/gone.txt", "old");
    SyncResult result;
    {
        HeldFile holder(dir / "dst/gone.txt", Sharing::ALL, Holder::OTHER_PROCESS);
        result = engine.synchronize(task(DeleteMode::MIRROR));
    }
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(1, result.deleted);
    // Checked after the holder is gone, since the name of a deleted file may last until the last
    // handle on it is closed.
    EXPECT_FALSE(dir.exists("dst/gone.txt"));
}

// Counterpart to the held files: nobody has this file open, so the refusal belongs among the
// errors and not among the blocked files.
TEST_F(EngineOnWindows, ReadOnlyTargetWithoutLockIsAccessDenied) {
    dir.write("src/keep.txt", "k");
    const std::string gone = dir.write("dst/gone.txt", "old");
    set_read_only(gone, true);
    const SyncResult result = engine.synchronize(task(DeleteMode::MIRROR));
    // Taken off before the checks, because a failed ASSERT leaves the test early and a read-only
    // file would hinder the removal of the folder.
    set_read_only(gone, false);
    EXPECT_TRUE(result.blocked.empty());
    ASSERT_EQ(1u, result.errors.size());
    // The text after the error number comes from the system and depends on its language, so the
    // expected message asks for it instead of spelling it out.
    EXPECT_EQ(
        "Zugriff verweigert: " + gone + " ([WinError 5] " + platform::system_error_message(5) + ": '" + gone + "')",
        result.errors[0]);
    EXPECT_EQ("old", dir.read("dst/gone.txt"));
}

TEST_F(EngineOnWindows, ReadOnlyDestinationOfACopy) {
    dir.write("src/a.txt", "new");
    const std::string destination = dir.write("dst/a.txt", "old");
    dir.set_mtime("src/a.txt", 2s);
    set_read_only(destination, true);
    const SyncResult result = engine.synchronize(task());
    set_read_only(destination, false);
    EXPECT_TRUE(result.blocked.empty());
    EXPECT_FALSE(dir.exists("dst/.a.txt.kestrune.tmp"));
    if (test::running_under_wine()) {
        // Wine renames over a read-only file, which Windows refuses.
        EXPECT_TRUE(result.successful());
        EXPECT_EQ("new", dir.read("dst/a.txt"));
        return;
    }
    ASSERT_EQ(1u, result.errors.size());
    // Position 0 means that the message starts with this text; what follows the error number is
    // not compared here.
    EXPECT_EQ(0u, result.errors[0].find("Zugriff verweigert: " + destination + " ([WinError 5] ")) << result.errors[0];
    EXPECT_EQ("old", dir.read("dst/a.txt"));
}

// ---- links ----

TEST_F(EngineOnWindows, JunctionsAndSymbolicLinksAreNeverInventoried) {
    // One link lies at the top and one inside a real folder, both leading to `outside`: if either
    // were entered, secret.txt would turn up in the inventory.
    dir.write("src/real/a.txt", "a");
    dir.write("outside/deep/secret.txt", "s");
    test::make_directory_link(dir / "outside", dir / "src/junction", test::LinkKind::JUNCTION);
    test::make_directory_link(dir / "outside", dir / "src/real/symbolic", test::LinkKind::SYMBOLIC);
    // Windows may refuse to create a symbolic link without a special right, so the check on this
    // one depends on whether it exists.
    const bool file_link = test::make_file_link(dir / "outside/deep/secret.txt", dir / "src/file_link.txt");

    const Inventory inventory = _inventory(dir / "src", {});
    std::vector<std::string> files;
    for (const auto& file : inventory.files) {
        files.emplace_back(file.relative());
    }
    // The links are missing from the files and from the folders alike; they are not even listed as
    // empty folders.
    EXPECT_EQ(std::vector<std::string>{"real\\a.txt"}, files);
    EXPECT_EQ(std::vector<std::string>{"real"}, inventory.folders);
    EXPECT_TRUE(_is_directory_link(dir / "src/junction"));
    EXPECT_TRUE(_is_directory_link(dir / "src/real/symbolic"));
    EXPECT_FALSE(_is_directory_link(dir / "src/real"));
    if (file_link) {
        EXPECT_EQ(platform::FileKind::LINK, platform::file_kind(dir / "src/file_link.txt"));
    }

    // The same must hold for a whole run: nothing from `outside` and no empty folder contents
    // appear as files in the target.
    const SyncResult result = engine.synchronize(task());
    EXPECT_TRUE(result.successful());
    EXPECT_EQ((std::map<std::string, std::string>{{"real/a.txt", "a"}}), dir.files("dst"));
}

TEST_F(EngineOnWindows, LinkInTheTargetTreeIsNeverFollowed) {
    dir.write("src/a/inside.txt", "new");
    dir.write("src/b.txt", "b");
    dir.write("outside/keep.txt", "outside");
    platform::create_directories(dir / "dst");
    test::make_directory_link(dir / "outside", dir / "dst/a", test::LinkKind::JUNCTION);
    const SyncResult result = engine.synchronize(task(DeleteMode::MIRROR));
    // Only b.txt; the folder and the file below it both count as failed.
    EXPECT_EQ(1, result.copied);
    EXPECT_EQ((std::set<std::string>{"a", "a\\inside.txt"}), result.failed_relatives);
    ASSERT_FALSE(result.errors.empty());
    const std::string link = dir / "dst/a";
    EXPECT_EQ(link + ": [WinError 1921] " + platform::system_error_message(1921) + ": '" + link + "'",
              result.errors[0]);
    // Mirroring must not delete through the link either: keep.txt is absent from the source and
    // would otherwise be removed as surplus.
    EXPECT_EQ((std::map<std::string, std::string>{{"keep.txt", "outside"}}), dir.files("outside"));
    EXPECT_EQ(platform::FileKind::LINK, platform::file_kind(link));
}

// ---- whole runs ----

TEST_F(EngineOnWindows, OneWayRunEndToEnd) {
    dir.write("src/Berichte/2024/Januar.txt", "j");
    // The name is split after \x9C because a hexadecimal escape takes in every hexadecimal digit
    // that follows, and the b and e of the next part would be read as such.
    dir.write(
        "src/Berichte/\xC3\x9C"
        "bersicht.txt",
        "u");
    dir.write("src/top.txt", "top");
    dir.write("dst/top.txt", "old top");
    dir.write("dst/Alt/weg.txt", "weg");
    dir.set_mtime("src/top.txt", 5s);
    const SyncResult first = engine.synchronize(task(DeleteMode::MIRROR));
    EXPECT_TRUE(first.successful()) << ::testing::PrintToString(first.errors);
    // Two new files and top.txt, whose older version in the target is replaced.
    EXPECT_EQ(3, first.copied);
    EXPECT_EQ(2, first.deleted);  // a file and its emptied folder
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
    EXPECT_FALSE(dir.exists("dst/Alt"));
    // The copy carries the source's modification time, so the two files do not differ in time when
    // the next run compares them.
    EXPECT_EQ(platform::file_metadata(dir / "src/top.txt").mtime_ns,
              platform::file_metadata(dir / "dst/top.txt").mtime_ns);

    std::vector<std::string> texts;
    const SyncResult second =
        engine.synchronize(task(DeleteMode::MIRROR), [&](int, const std::string& text) { texts.push_back(text); });
    EXPECT_TRUE(second.successful());
    // Neither count can be negative, so a sum of 0 means that both are 0.
    EXPECT_EQ(0, second.copied + second.deleted);
    EXPECT_EQ("Keine Änderungen gefunden", texts.back());
}

TEST_F(EngineOnWindows, BidirectionalRunEndToEnd) {
    dir.write("src/both.txt", "base");
    dir.write("dst/both.txt", "base");
    // Content and time are equal on both sides, so the first run starts with no conflict over this
    // file.
    dir.set_mtime("src/both.txt", 0s);
    dir.set_mtime("dst/both.txt", 0s);
    dir.write("src/from_source.txt", "s");
    dir.write("dst/Ordner/from_target.txt", "t");
    SyncTask t = task(DeleteMode::MIRROR);
    t.direction = SyncDirection::BIDIRECTIONAL;
    t.conflict_mode = ConflictMode::CONFLICT_COPY;
    const SyncResult first = engine.synchronize(t);
    EXPECT_TRUE(first.successful()) << ::testing::PrintToString(first.errors);
    EXPECT_EQ(dir.files("src"), dir.files("dst"));

    // Both sides change one file; the newer wins and the other is kept as a conflict copy.
    dir.write("src/both.txt", "source edit");
    dir.write("dst/both.txt", "target edit");
    dir.set_mtime("src/both.txt", 10s);
    dir.set_mtime("dst/both.txt", 20s);
    // The first run brought this file to the target. Only the state recorded then tells a deletion
    // here from a new file in the source, so the deletion must spread to the source instead of the
    // file being copied again.
    platform::remove_file(dir / "dst/from_source.txt");
    const SyncResult second = engine.synchronize(t);
    EXPECT_TRUE(second.successful()) << ::testing::PrintToString(second.errors);
    EXPECT_EQ(1, second.conflicts);
    // The target's edit has the later time, 20 s against 10 s, and replaces the source's.
    EXPECT_EQ("target edit", dir.read("src/both.txt"));
    EXPECT_FALSE(dir.exists("src/from_source.txt"));
    const auto source_files = dir.files("src");
    ASSERT_EQ(3u, source_files.size());  // with the conflict copy of the source's edit beside it
    // The map is sorted by bytes, so the capital O of Ordner/from_target.txt comes first, then
    // both.txt and behind it the conflict copy, which is the last entry.
    EXPECT_EQ("source edit", std::prev(source_files.end())->second);

    const SyncResult third = engine.synchronize(t);  // the conflict copy goes across
    EXPECT_TRUE(third.successful()) << ::testing::PrintToString(third.errors);
    EXPECT_EQ(1, third.copied);
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
}

// ---- paths and files of the Windows kind ----

TEST_F(EngineOnWindows, PathsCompareWithoutRegardToCase) {
    platform::create_directories(dir / "Daten/Fotos");
    struct Case {
        std::string source, target, message;
    };
    // The first pair is one folder in different case with a trailing backslash, the second has the
    // target inside the source, the third the source inside the target. The folder `neu` does not
    // exist, so the check cannot depend on finding both paths on disk.
    for (const Case& c : {
             Case{dir / "Daten", dir / "DATEN\\",
                  "Quell- und Zielpfade dürfen nicht identisch sein oder ineinander liegen."},
             Case{dir / "daten", dir / "DATEN/fotos/neu", "Quell- und Zielordner dürfen nicht ineinander liegen."},
             Case{dir / "Daten/FOTOS", dir / "daten", "Quell- und Zielordner dürfen nicht ineinander liegen."},
         }) {
        SyncTask t;
        t.name = "x";
        t.source = c.source;
        t.target = c.target;
        try {
            t.validate();
            // Reached only if validate() accepted the pair; without this line a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << c.source << " / " << c.target;
        } catch (const ValidationError& error) {
            EXPECT_EQ(c.message, std::string(error.what())) << c.source << " / " << c.target;
        }
    }
}

TEST_F(EngineOnWindows, ConfigurationIsWrittenWithCrLf) {
    // Set before the store is created, so that the configuration lands in the test's folder and
    // not in the user's own.
    test::ScopedEnv local("LOCALAPPDATA", dir / "Lokal");
    ConfigStore store;
    AppConfig config;
    SyncTask t = task();
    t.name =
        "M\xC3\xBC"
        "ller";
    t.selected_paths = {"a/b", "c"};
    t.validate();
    config.tasks.push_back(t);
    store.save(config);
    const std::string text = dir.read("Lokal/Kestrune/config.json");
    EXPECT_NE(std::string::npos, text.find("{\r\n  \"schema_version\": 1,\r\n"));
    std::size_t lone = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts line feeds without a carriage return before them: "a\r\nb\n" gives 1. The test
        // for i == 0 keeps the look back inside the text.
        lone += text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    }
    EXPECT_EQ(0u, lone);
    // The four backslashes of this literal are two in the file, which is how JSON writes a single
    // one.
    EXPECT_NE(std::string::npos, text.find("\"a\\\\b\""));  // stored with the platform's separator
    EXPECT_EQ(config.tasks[0].name, store.load().tasks[0].name);
    // The entry went in as a/b and comes back with a backslash.
    EXPECT_EQ((std::vector<std::string>{"a\\b", "c"}), store.load().tasks[0].selected_paths);
}

}  // namespace
}  // namespace kestrune
