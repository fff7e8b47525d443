// Sides on real mounts (root only): a drive formatted anew at the same mount point, and a share
// that is away while its mount point stays.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "support/tasks.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Files = std::map<std::string, std::string>;

// Mounts at `at` for the life of the object (or until `unmount`); `skip_reason` says why not.
class Mount {
public:
    // A fresh tmpfs: another file system every time.
    static Mount tmpfs(const std::string& at) { return Mount(at, "tmpfs", "tmpfs", 0); }
    // The folder `from` seen at `at`: the same file system, as a share mounted again.
    static Mount bind(const std::string& from, const std::string& at) { return Mount(at, from, nullptr, MS_BIND); }

    Mount(Mount&& other) noexcept
        : skip_reason(std::move(other.skip_reason)), _at(std::move(other._at)), _mounted(other._mounted) {
        other._mounted = false;
    }
    ~Mount() { unmount(); }

    void unmount() {
        if (_mounted) {
            ::umount2(_at.c_str(), MNT_DETACH);
            _mounted = false;
        }
    }

    std::string skip_reason;

private:
    Mount(const std::string& at, const std::string& source, const char* type, unsigned long flags) : _at(at) {
        if (::geteuid() != 0) {
            skip_reason = "needs root to mount";
            return;
        }
        fs::create_directories(at);
        if (::mount(source.c_str(), at.c_str(), type, flags, nullptr) != 0) {
            skip_reason = "cannot mount " + source + " at " + at + ": " + std::strerror(errno);
            return;
        }
        _mounted = true;
    }

    std::string _at;
    bool _mounted = false;
};

SyncTask bidirectional(const TempDir& dir, const std::string& target) {
    SyncTask t = test::folder_task(dir, DeleteMode::MIRROR, "src", target);
    t.id = "task-1";
    t.direction = SyncDirection::BIDIRECTIONAL;
    return t;
}

TEST(SidesOnMounts, DriveFormattedAnewIsANewSide) {
    TempDir dir;
    SyncEngine engine{std::make_shared<StateStore>(dir / "sync-state.json")};
    std::optional<Mount> drive{Mount::tmpfs(dir / "dst")};
    if (!drive->skip_reason.empty()) {
        GTEST_SKIP() << drive->skip_reason;
    }
    dir.write("src/a.txt", "a");
    dir.write("src/sub/b.txt", "b");
    const SyncTask t = bidirectional(dir, "dst");
    ASSERT_TRUE(engine.synchronize(t).successful());

    // Formatted anew and mounted at the same place: all it holds is the file system's own folder.
    drive->unmount();
    drive.emplace(Mount::tmpfs(dir / "dst"));
    ASSERT_EQ("", drive->skip_reason);
    fs::create_directories(fs::path(dir / "dst/lost+found"));
    const SyncResult result = engine.synchronize(t);
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ(1u, result.notices.size());
    EXPECT_EQ((Files{{"a.txt", "a"}, {"sub/b.txt", "b"}}), dir.files("src"));
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
    EXPECT_FALSE(fs::exists(fs::path(dir / "src/lost+found")));
}

TEST(SidesOnMounts, ShareAwayBelowItsMountPointIsNotFilledLocally) {
    TempDir dir;
    SyncEngine engine{std::make_shared<StateStore>(dir / "sync-state.json")};
    // The NAS: a file system of its own, mounted at nas/ (and away while unmounted there).
    Mount server = Mount::tmpfs(dir / "server");
    if (!server.skip_reason.empty()) {
        GTEST_SKIP() << server.skip_reason;
    }
    fs::create_directories(fs::path(dir / "server/share/backup"));
    std::optional<Mount> share{Mount::bind(dir / "server/share", dir / "nas")};
    ASSERT_EQ("", share->skip_reason);
    dir.write("src/a.txt", "a");
    const SyncTask t = bidirectional(dir, "nas/backup");
    ASSERT_TRUE(engine.synchronize(t).successful());

    share->unmount();
    dir.write("src/made-while-away.txt", "new");
    try {
        engine.synchronize(t);
        ADD_FAILURE() << "the run went on without its share";
    } catch (const UnavailablePathError& error) {
        EXPECT_EQ("Zielordner nicht erreichbar: " + t.target, std::string(error.what()));
    }
    EXPECT_FALSE(fs::exists(fs::path(dir / "nas/backup")));

    // Back: what was made meanwhile is copied, nothing is deleted.
    share.emplace(Mount::bind(dir / "server/share", dir / "nas"));
    ASSERT_EQ("", share->skip_reason);
    const SyncResult result = engine.synchronize(t);
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ((Files{{"a.txt", "a"}, {"made-while-away.txt", "new"}}), dir.files("src"));
    EXPECT_EQ(dir.files("src"), dir.files("nas/backup"));
}

}  // namespace
}  // namespace kestrune
