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

#include "core/model_check.h"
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

// ---- the model check on mounts ----

// The target is a folder on a share (a file system of its own, mounted at nas/), which goes away
// and comes back, is formatted anew, or is unmounted while a run writes to it.
class ShareWorld : public test::ModelWorld {
public:
    explicit ShareWorld(const TempDir& model) : _model(model) {}

    std::string skip_reason;

    void reset(test::Editor& editor) override {
        _share.reset();
        _server.reset();
        for (const auto& entry : fs::directory_iterator(_model.path())) {
            fs::remove_all(entry.path());
        }
        fs::create_directories(_model / "src");
        format();
        _share.emplace(Mount::bind(_model / "server/share", _model / "nas"));
        skip_reason = _server->skip_reason.empty() ? _share->skip_reason : _server->skip_reason;
        editor.roots = {"src", "nas/backup"};
        editor.away = {false, false};
    }

    void move(test::Editor& editor, std::array<int, 2>&, test::ModelMove& done) override {
        _unmount_at = 0;
        _unmounted_during = false;
        bool& away = editor.away[1];
        switch (editor.next(12)) {
            case 0:
                if (!away) {
                    _share->unmount();
                    away = true;
                    done.text = "share away";
                }
                break;
            case 1:
                if (away) {
                    _share.emplace(Mount::bind(_model / "server/share", _model / "nas"));
                    away = false;
                    done.text = "share back";
                }
                break;
            case 2:
                _share.reset();
                format();
                if (!away) {
                    _share.emplace(Mount::bind(_model / "server/share", _model / "nas"));
                }
                ++_formats;
                done.text = "share formatted anew";
                break;
            case 3:
                if (!away) {
                    const int side = static_cast<int>(editor.next(2));
                    if (editor.delete_most(side)) {
                        done.allow_mass_delete = editor.next(3) == 0;
                        done.text = "delete most of " + editor.roots[side];
                    }
                }
                break;
            case 4:
                if (!away) {
                    _unmount_at = 1 + static_cast<int>(editor.next(6));
                    done.text = "share unmounted before operation " + std::to_string(_unmount_at);
                }
                break;
            default:
                break;
        }
    }

    void during(test::Editor& editor, int executed) override {
        if (executed == _unmount_at && !editor.away[1]) {
            _share->unmount();
            editor.away[1] = true;
            _unmounted_during = true;
        }
    }

    bool disturbs() override { return _unmount_at != 0; }

    // The share (as formatted last), or a folder a run made at its mount point while it was away.
    std::string side_tag(const test::Editor& editor, int side) override {
        if (side == 0) {
            return {};
        }
        return side_folder(editor, side) == "nas/backup" && editor.away[1] ? "local"
                                                                           : "share" + std::to_string(_formats);
    }

    std::string side_folder(const test::Editor& editor, int side) override {
        // Away: the share's files, unless a run made a folder at the mount point meanwhile. A run
        // that lost its share while it wrote had it before.
        if (side == 1 && editor.away[1] && (_unmounted_during || !fs::exists(_model / "nas/backup"))) {
            return "server/share/backup";
        }
        return editor.roots[side];
    }

private:
    // A fresh file system for the server, holding the share's folder and what the file system
    // puts into its root.
    void format() {
        _server.reset();
        _server.emplace(Mount::tmpfs(_model / "server"));
        fs::create_directories(_model / "server/share/backup");
        fs::create_directories(_model / "server/lost+found");
    }

    const TempDir& _model;
    std::optional<Mount> _server;
    std::optional<Mount> _share;
    int _unmount_at = 0;
    bool _unmounted_during = false;
    int _formats = 0;
};

TEST(SidesOnMounts, ModelCheckWithAShareThatComesAndGoes) {
    const std::unique_ptr<TempDir> model = test::model_folder();
    ShareWorld world(*model);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount";
    }
    test::Editor probe(*model, 0);
    world.reset(probe);
    if (!world.skip_reason.empty()) {
        GTEST_SKIP() << world.skip_reason;
    }
    test::check_model(*model, world);
}

}  // namespace
}  // namespace kestrune
