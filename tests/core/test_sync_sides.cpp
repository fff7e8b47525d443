// A bidirectional state is used only on the sides it was recorded on: a side made anew at the same
// path, or one whose marker is gone, is a new side, whose run copies and deletes nothing. What a
// file system keeps in a volume's root is no content.

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/sync_engine_internal.h"
#include "core/sync_sides.h"
#include "platform/fs.h"
#include "support/os.h"
#include "support/tasks.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Files = std::map<std::string, std::string>;

class Sides : public ::testing::Test {
protected:
    SyncTask task() const {
        SyncTask t = test::folder_task(dir, DeleteMode::MIRROR);
        t.id = "task-1";
        t.direction = SyncDirection::BIDIRECTIONAL;
        return t;
    }

    // Both sides hold a.txt and sub/b.txt after a successful run.
    void synchronised() {
        dir.write("src/a.txt", "a");
        dir.write("src/sub/b.txt", "b");
        ASSERT_TRUE(engine.synchronize(task()).successful());
        ASSERT_EQ(dir.files("src"), dir.files("dst"));
    }

    TempDir dir;
    std::shared_ptr<StateStore> store = std::make_shared<StateStore>(dir / "sync-state.json");
    SyncEngine engine{store};
};

TEST_F(Sides, EachRootGetsItsMarkerWhichIsNeverSynchronised) {
    synchronised();
    const std::string name = marker_name("task-1");
    EXPECT_EQ(".kestrune-task-1.marker", name);
    for (const char* side : {"src", "dst"}) {
        const Json marker = read_json(dir.read(std::string(side) + "/" + name));
        EXPECT_EQ("task-1", marker["task"]);
        EXPECT_EQ(std::string(side) == "src" ? "source" : "target", marker["side"]);
        EXPECT_EQ(task().source, marker["source"]);
        EXPECT_EQ(task().target, marker["target"]);
        EXPECT_EQ(18u, marker["token"].get<std::string>().size());
#ifdef _WIN32
        const DWORD attributes = GetFileAttributesW(fs::path(dir / (std::string(side) + "/" + name)).c_str());
        EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_HIDDEN);
#endif
    }
    EXPECT_NE(dir.read("src/" + name), dir.read("dst/" + name));
    for (const auto& entry : store->get("task-1")) {
        EXPECT_FALSE(is_marker_name(entry.relative)) << entry.relative;
    }
    // A marker is no file of the user's: its name stays free on the other side, and nothing is
    // planned for it.
    const std::string marker_before = dir.read("dst/" + name);
    const SyncResult again = engine.synchronize(task());
    EXPECT_EQ(0, again.copied + again.deleted);
    EXPECT_EQ(marker_before, dir.read("dst/" + name));
    const std::optional<StateRoots> roots = store->roots("task-1");
    ASSERT_TRUE(roots.has_value());
    for (const auto& [side, identity] : {std::pair{"src", roots->source_identity}, {"dst", roots->target_identity}}) {
        const std::string token = read_json(dir.read(std::string(side) + "/" + name))["token"];
        EXPECT_TRUE(SideIdentity::parse(identity).token.starts_with(token + "/")) << identity;
    }
}

// The target is replaced by another folder at the same path that holds only what a file system
// puts into a fresh volume, or loses its marker. Judged against the old state, every file would
// look deleted there.
struct NewSideCase {
    const char* name;
    const char* system_entry;  // made in the new target folder; none when only the marker goes
    bool same_folder;          // the folder stays; its marker goes
};

void PrintTo(const NewSideCase& c, std::ostream* out) {
    *out << c.name;
}

class NewSide : public Sides, public ::testing::WithParamInterface<NewSideCase> {};

TEST_P(NewSide, CopiesBothWaysAndDeletesNothing) {
    const NewSideCase& c = GetParam();
    synchronised();
    if (c.same_folder) {
        fs::remove(fs::path(dir / ("dst/" + marker_name("task-1"))));
        fs::remove(fs::path(dir / "dst/a.txt"));  // mirror mode would delete it on the source
    } else {
        fs::remove_all(fs::path(dir / "dst"));
        fs::create_directories(fs::path(dir / ("dst/" + std::string(c.system_entry))));
    }
    dir.write("dst/new.txt", "new");

    const SyncResult result = engine.synchronize(task());
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ((Files{{"a.txt", "a"}, {"new.txt", "new"}, {"sub/b.txt", "b"}}), dir.files("src"));
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
    EXPECT_EQ(
        std::vector<std::string>{"Ziel ist nicht mehr derselbe Ordner wie beim letzten Lauf (anderer "
                                 "Datenträger oder neu angelegt) – diesmal wird nichts gelöscht, nur abgeglichen: " +
                                 task().target},
        result.notices);
    if (!c.same_folder) {
        EXPECT_FALSE(fs::exists(fs::path(dir / ("src/" + std::string(c.system_entry)))));
    }
    // Recorded for the new side: the next run is an ordinary one again.
    fs::remove(fs::path(dir / "dst/new.txt"));
    const SyncResult next = engine.synchronize(task());
    EXPECT_TRUE(next.notices.empty()) << ::testing::PrintToString(next.notices);
    EXPECT_EQ(1, next.deleted);
    EXPECT_FALSE(dir.exists("src/new.txt"));
}

INSTANTIATE_TEST_SUITE_P(Sides, NewSide,
                         ::testing::Values(NewSideCase{"FormattedLinuxDrive", "lost+found", false},
                                           NewSideCase{"FormattedWindowsDrive", "System Volume Information", false},
                                           NewSideCase{"RecycleBin", "$RECYCLE.BIN", false},
                                           NewSideCase{"MarkerGone", nullptr, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(Sides, SystemEntriesOfAVolumeRootAreNoContent) {
    // A fresh volume holds only its file system's folders: to the empty-side rule it is empty.
    synchronised();
    for (const auto& entry : fs::directory_iterator(fs::path(dir / "dst"))) {
        if (!is_marker_name(entry.path().filename().string())) {
            fs::remove_all(entry.path());
        }
    }
    fs::create_directories(fs::path(dir / "dst/lost+found"));
    const SyncResult result = engine.synchronize(task());
    EXPECT_EQ(std::vector<std::string>{"Ziel ist leer – Löschungen wurden nicht ausgeführt: " + task().target},
              result.errors);
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ((Files{{"a.txt", "a"}, {"sub/b.txt", "b"}}), dir.files("src"));
}

TEST_F(Sides, StateWithoutRecordedSidesIsStillUsed) {
    // Written by an earlier version: it belongs to whatever sides the task has.
    synchronised();
    const TaskState state = store->get("task-1");
    StateRoots roots = *store->roots("task-1");
    roots.source_identity.clear();
    roots.target_identity.clear();
    store->set("task-1", state, roots);
    fs::remove(fs::path(dir / ("dst/" + marker_name("task-1"))));
    fs::remove(fs::path(dir / "dst/a.txt"));
    const SyncResult result = engine.synchronize(task());
    EXPECT_TRUE(result.notices.empty());
    EXPECT_EQ(1, result.deleted);
    EXPECT_FALSE(dir.exists("src/a.txt"));
}

TEST_F(Sides, FolderMadeAnewWithItsBackupPutBackIsANewSide) {
    // The backup holds the marker too, and a folder made anew may get the old one's inode: the
    // files made after the backup are no deletions on the target.
    synchronised();
    const fs::path target(dir / "dst");
    const fs::path backup(dir / "backup");
    auto copy_keeping_times = [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to);
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            const fs::path there = to / fs::relative(entry.path(), from);
            if (entry.is_directory()) {
                fs::create_directories(there);
            } else {
                fs::copy_file(entry.path(), there, fs::copy_options::overwrite_existing);
                test::set_mtime_ns(there.string(), platform::file_metadata(entry.path().string()).mtime_ns);
            }
        }
    };
    copy_keeping_times(target, backup);
    dir.write("src/after-the-backup.txt", "only copy");
    ASSERT_TRUE(engine.synchronize(task()).successful());

    fs::remove_all(target);
    copy_keeping_times(backup, target);
    const SyncResult result = engine.synchronize(task());
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ(1u, result.notices.size());
    EXPECT_EQ("only copy", dir.read("src/after-the-backup.txt"));
    EXPECT_EQ("only copy", dir.read("dst/after-the-backup.txt"));
}

TEST(SideIdentity, TextRoundTripAndComparison) {
    const SideIdentity recorded{"ef53:fsid:0011", "2", "token"};
    EXPECT_EQ(recorded.text(), SideIdentity::parse(recorded.text()).text());
    EXPECT_TRUE(recorded.same_side(recorded));
    EXPECT_FALSE(recorded.same_side(SideIdentity{"ef53:fsid:0012", "2", "token"}));  // another file system
    EXPECT_FALSE(recorded.same_side(SideIdentity{"ef53:fsid:0011", "3", "token"}));  // another folder
    EXPECT_FALSE(recorded.same_side(SideIdentity{"ef53:fsid:0011", "2", ""}));       // the marker is gone
    // A side that could carry no marker is judged by its file system and folder alone.
    EXPECT_TRUE((SideIdentity{"ef53:fsid:0011", "2", ""}).same_side(SideIdentity{"ef53:fsid:0011", "2", "later"}));
    EXPECT_FALSE(SideIdentity::parse("no identity of ours").same_side(SideIdentity{"no identity of ours", "", ""}));
    EXPECT_EQ(marker_name("x y"), marker_name("x y"));
    EXPECT_TRUE(is_marker_name(marker_name("../../etc")));
    EXPECT_EQ(std::string::npos, marker_name("../../etc").find('/'));
}

}  // namespace
}  // namespace kestrune
