// Roots that change under a run with many copies on several threads: a root swapped for a link to
// a folder outside, a target drive unmounted lazily. The threads work through the roots the run
// opened, and the state of such a run is not written.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Files = std::map<std::string, std::string>;

// The real file system; `before_copy` runs once, before the first copy of the run (on whichever
// thread makes it), and every other copy waits until it is done.
class FirstCopyLayer : public FileSystemLayer {
public:
    explicit FirstCopyLayer(std::function<void()> before_copy) : _before_copy(std::move(before_copy)) {}

    std::unique_ptr<platform::ConfinedTree> open_tree(const std::string& root) override {
        return std::make_unique<Tree>(root, *this);
    }

private:
    class Tree final : public platform::ConfinedTree {
    public:
        Tree(const std::string& root, FirstCopyLayer& layer) : ConfinedTree(root), _layer(layer) {}
        Tree(Tree& other, SharedRoot shared) : ConfinedTree(other, shared), _layer(other._layer) {}
        std::unique_ptr<ConfinedTree> share() override { return std::make_unique<Tree>(*this, SharedRoot{}); }

        platform::CopyOutcome atomic_copy(ConfinedTree& from, std::string_view from_relative, std::string_view relative,
                                          const platform::CopyConditions& conditions,
                                          platform::FileMetadata* written) override {
            std::call_once(_layer._once, _layer._before_copy);
            return ConfinedTree::atomic_copy(from, from_relative, relative, conditions, written);
        }

    private:
        FirstCopyLayer& _layer;
    };

    std::function<void()> _before_copy;
    std::once_flag _once;
};

// `count` files "{prefix}00" … in the folder `folder`, each holding `content` and its name.
void write_files(const TempDir& dir, const std::string& folder, const std::string& prefix, int count,
                 const std::string& content) {
    char name[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%s%02d", prefix.c_str(), i);
        dir.write(folder + "/" + name, content + name);
    }
}

SyncTask task_of(const TempDir& dir, SyncDirection direction) {
    SyncTask t;
    t.id = "roots";
    t.name = "Wurzeln";
    t.source = dir / "src";
    t.target = dir / "dst";
    t.direction = direction;
    t.delete_mode = DeleteMode::MIRROR;
    return t;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// ---- a root swapped for a link ----

struct SwappedRootCase {
    const char* name;
    const char* root;     // "src" or "dst"
    const char* outside;  // how the files outside begin: as the source's, to be read instead, or not, to make room
    const char* message;  // before the root's path
};

void PrintTo(const SwappedRootCase& c, std::ostream* out) {
    *out << c.name;
}

class SwappedRoot : public ::testing::TestWithParam<SwappedRootCase> {};

TEST_P(SwappedRoot, NoCopyReadsOrWritesOutside) {
    const SwappedRootCase& c = GetParam();
    TempDir dir;
    for (const char* folder : {"d0", "d1", "d2", "d3"}) {
        write_files(dir, std::string("src/") + folder, "f", 20, "source ");
        write_files(dir, std::string("outside/") + folder, c.outside, 20, "outside ");
    }
    fs::create_directories(dir / "dst");
    const Files outside = dir.files("outside");
    const std::string root = dir / c.root;
    auto layer = std::make_shared<FirstCopyLayer>([&] {
        fs::rename(root, root + ".moved");
        fs::create_directory_symlink(dir / "outside", root);
    });
    SyncEngine engine(std::make_shared<StateStore>(dir / "sync-state.json"), std::make_shared<LockProbe>(), layer);

    SyncResult result = engine.synchronize(task_of(dir, SyncDirection::ONE_WAY));
    EXPECT_EQ(outside, dir.files("outside"));
    const std::string target = std::string(c.root) == "dst" ? "dst.moved" : "dst";
    for (const auto& [relative, content] : dir.files(target)) {
        EXPECT_EQ(0u, content.find("source ")) << relative << ": " << content;  // read from the real source only
    }
    EXPECT_EQ(0, result.copied);
    EXPECT_TRUE(contains(result.errors, c.message + root)) << ::testing::PrintToString(result.errors);
    EXPECT_TRUE(result.failed_relatives.empty());
}

INSTANTIATE_TEST_SUITE_P(Roots, SwappedRoot,
                         ::testing::Values(SwappedRootCase{"Source", "src", "f", "Quellordner nicht erreichbar: "},
                                           SwappedRootCase{"Target", "dst", "g", "Zielordner nicht erreichbar: "}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- a target drive unmounted lazily ----

bool run(const std::string& command) {
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(UnmountedTarget, RunWritesNoStateAndTheNextDeletesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    TempDir dir;
    const std::string mount_point = dir / "dst";
    fs::create_directories(mount_point);
    if (!run("mount -t tmpfs -o size=16m kestrune-test '" + mount_point + "'")) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { run("umount -l '" + path + "'"); }
    } unmount{mount_point};
    auto store = std::make_shared<StateStore>(dir / "sync-state.json");
    const SyncTask task = task_of(dir, SyncDirection::BIDIRECTIONAL);
    write_files(dir, "src/a", "a", 40, "");
    ASSERT_TRUE(SyncEngine(store).synchronize(task).successful());
    ASSERT_EQ(dir.files("src"), dir.files("dst"));

    // New files to copy; the drive goes away as the first of them is copied.
    write_files(dir, "src/b", "b", 40, "");
    const Files source = dir.files("src");
    const std::string state_before = dir.read("sync-state.json");
    auto layer = std::make_shared<FirstCopyLayer>([&] { ASSERT_TRUE(run("umount -l '" + mount_point + "'")); });
    SyncResult result = SyncEngine(store, std::make_shared<LockProbe>(), layer).synchronize(task);
    EXPECT_FALSE(result.successful());
    EXPECT_TRUE(contains(result.errors, "Zielordner nicht erreichbar: " + mount_point))
        << ::testing::PrintToString(result.errors);
    EXPECT_EQ(Files{}, dir.files("dst"));  // nothing written into the bare mount folder
    EXPECT_EQ(state_before, dir.read("sync-state.json"));

    // The drive still away: the next run finds the bare folder and deletes nothing.
    SyncEngine(store).synchronize(task);
    EXPECT_EQ(source, dir.files("src"));
}

}  // namespace
}  // namespace kestrune
