// Targets and sources that need POSIX calls or root: a real exFAT drive (a loop device mounted
// through FUSE, as a USB drive is on Linux), a Btrfs volume, an ext4 volume whose disk loses power,
// and a source tree deeper than the system's path limit.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/nas_scenarios.h"
#include "core/sync_engine_internal.h"
#include "platform/fd_posix.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using test::SyncMode;
using test::TempDir;

// ---- a real exFAT drive ----

// Runs a command through the shell; its output is kept for the message of a skipped test.
bool run_quietly(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return status == 0;
}

// A fresh file system in an image file, on a loop device, mounted at `mount_point`; unmounted and
// detached again at the end. `skip_reason` says why not, where root, FUSE, loop devices, the
// kernel's driver or the tools are missing.
struct DriveKind {
    const char* name;
    const char* size;   // of the image
    const char* tools;  // programs it needs, for `command -v`
    const char* make;   // makes the file system on the image named last
    const char* mount;  // mounts the device named next to last at the folder named last
    bool fuse;
    const char* package;  // what installs the tools
};

// exFAT through FUSE, as a USB drive is on Linux.
constexpr DriveKind EXFAT{"exFAT",
                          "32M",
                          "mkfs.exfat mount.exfat-fuse losetup",
                          "mkfs.exfat",
                          "mount.exfat-fuse",
                          true,
                          "exfatprogs and exfat-fuse"};
// Btrfs, a file system that shares the blocks of a copy (a reflink).
constexpr DriveKind BTRFS{"Btrfs",          "256M", "mkfs.btrfs losetup", "mkfs.btrfs -q",
                          "mount -t btrfs", false,  "btrfs-progs"};

class LoopDrive {
public:
    LoopDrive(const DriveKind& kind, const std::string& image, const std::string& mount_point)
        : _mount_point(mount_point) {
        if (::geteuid() != 0) {
            skip_reason = "needs root for a loop device and a mount";
            return;
        }
        if (kind.fuse && ::access("/dev/fuse", R_OK | W_OK) != 0) {
            skip_reason = "no FUSE here (/dev/fuse)";
            return;
        }
        std::string output;
        if (!run_quietly(std::string("for tool in ") + kind.tools + "; do command -v $tool || exit 1; done", &output)) {
            skip_reason = std::string(kind.package) + " missing (scripts/deps.sh test installs them)";
            return;
        }
        if (!run_quietly(
                std::string("truncate -s ") + kind.size + " '" + image + "' && " + kind.make + " '" + image + "'",
                &output)) {
            skip_reason = std::string("cannot make an ") + kind.name + " image: " + output;
            return;
        }
        if (!run_quietly("losetup -f --show '" + image + "'", &output)) {
            skip_reason = "no loop device here: " + output;
            return;
        }
        _device = output.substr(0, output.find('\n'));
        ::mkdir(mount_point.c_str(), 0755);
        if (!run_quietly(std::string(kind.mount) + " '" + _device + "' '" + mount_point + "'", &output)) {
            skip_reason = std::string("cannot mount ") + kind.name + ": " + output;
            return;
        }
        _mounted = true;
    }

    ~LoopDrive() {
        if (_mounted) {
            run_quietly("umount '" + _mount_point + "' || fusermount -u '" + _mount_point + "'");
        }
        if (!_device.empty()) {
            run_quietly("losetup -d '" + _device + "'");
        }
    }

    LoopDrive(const LoopDrive&) = delete;
    LoopDrive& operator=(const LoopDrive&) = delete;

    const std::string& device() const { return _device; }

    std::string skip_reason;

private:
    std::string _mount_point;
    std::string _device;
    bool _mounted = false;
};

class OnExfatDrive : public ::testing::TestWithParam<SyncMode> {
protected:
    TempDir dir;
    LoopDrive drive{EXFAT, dir / "exfat.img", dir / "dst"};
    SyncEngine engine{std::make_shared<StateStore>(dir / "sync-state.json")};
};

TEST_P(OnExfatDrive, RunsSettle) {
    if (!drive.skip_reason.empty()) {
        GTEST_SKIP() << drive.skip_reason;
    }
    test::expect_settles(engine, dir, GetParam());
}

TEST_P(OnExfatDrive, CaseOnlyRenameKeepsTheFile) {
    if (!drive.skip_reason.empty()) {
        GTEST_SKIP() << drive.skip_reason;
    }
    test::expect_case_only_rename_kept(engine, dir, GetParam());
}

// The exFAT driver keeps no permissions (every file reads as 0777) and refuses set-id and sticky
// bits outright (EPERM): such files are copied all the same, with what the drive can keep.
TEST_P(OnExfatDrive, CopiesFilesWhosePermissionsItCannotKeep) {
    if (!drive.skip_reason.empty()) {
        GTEST_SKIP() << drive.skip_reason;
    }
    const std::map<std::string, mode_t> modes{
        {"plain.txt", 0644}, {"setuid.sh", 04755}, {"setgid.sh", 02750}, {"sticky.txt", 01600}};
    for (const auto& [name, mode] : modes) {
        ASSERT_EQ(0, ::chmod(dir.write("src/" + name, name).c_str(), mode));
    }
    const SyncResult result = engine.synchronize(test::nas_task(dir, GetParam()));
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(4, result.copied);
    for (const auto& [name, mode] : modes) {
        EXPECT_EQ(name, dir.read("dst/" + name));
    }
}

INSTANTIATE_TEST_SUITE_P(Exfat, OnExfatDrive, ::testing::ValuesIn(test::SYNC_MODES),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- a file system that shares the blocks of a copy ----

// Whether every byte of the file lies in extents the file system shares with another file.
bool all_extents_shared(const std::string& path) {
    const platform::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 || ::fsync(file.get()) != 0) {
        return false;
    }
    constexpr unsigned EXTENTS = 64;
    std::vector<char> buffer(sizeof(fiemap) + EXTENTS * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = EXTENTS;
    if (::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
        return false;
    }
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
        if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) == 0) {
            return false;
        }
    }
    return true;
}

// A copy within one Btrfs volume takes no space of its own: the kernel's copy clones the blocks,
// and the new file is still written to a temporary name and renamed into place.
TEST(OnBtrfsDrive, ACopyOnTheSameVolumeSharesItsBlocks) {
    TempDir dir;
    LoopDrive drive{BTRFS, dir / "btrfs.img", dir / "volume"};
    if (!drive.skip_reason.empty()) {
        GTEST_SKIP() << drive.skip_reason;
    }
    std::string content(8 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    dir.write("volume/src/large.bin", content);
    ASSERT_TRUE(dir.exists("volume/src/large.bin"));
    SyncTask task;
    task.name = "Btrfs";
    task.source = dir / "volume/src";
    task.target = dir / "volume/dst";
    SyncEngine engine{std::make_shared<StateStore>(dir / "sync-state.json")};
    const SyncResult result = engine.synchronize(task);
    ASSERT_TRUE(result.successful());
    EXPECT_EQ(1, result.copied);
    EXPECT_EQ(content, dir.read("volume/dst/large.bin"));
    EXPECT_TRUE(all_extents_shared(dir / "volume/dst/large.bin"));
}

// ---- a power cut ----

// ext4 as most Linux disks are: delayed allocation, names committed by the journal. `commit`: how
// often it commits on its own (seconds).
DriveKind ext4_drive(const char* mount) {
    return DriveKind{"ext4", "64M", "mkfs.ext4 losetup", "mkfs.ext4 -q -F", mount, false, "e2fsprogs"};
}

// Writes completed and in flight on a block device, from /sys/block/NAME/stat.
std::pair<long long, long long> device_writes(const std::string& device) {
    std::ifstream stat("/sys/block/" + device.substr(device.rfind('/') + 1) + "/stat");
    long long fields[9] = {};
    for (long long& field : fields) {
        stat >> field;
    }
    return {fields[4], fields[8]};
}

// What the disk of a loop device holds at this moment, as a power cut would leave it: a copy of its
// image taken while no write reached the device (checked before and after; retried otherwise).
bool take_crash_image(const std::string& device, const std::string& image, const std::string& copy) {
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto before = device_writes(device);
        fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
        const auto after = device_writes(device);
        if (before == after && before.second == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct PowerCut {
    const char* name;
    const char* mount;
    std::chrono::milliseconds after;  // how long after the run the power goes
};

void PrintTo(const PowerCut& cut, std::ostream* out) {
    *out << cut.name;
}

class PowerCutAfterRun : public ::testing::TestWithParam<PowerCut> {};

// A bidirectional run copies onto ext4; then the disk loses power. Every file the stored state
// records on the target must be there whole when the disk is mounted again (the journal replayed):
// the next run trusts the state, and an empty file where it records the copy would be carried back
// over the source's good one. At once after the run the journal has not committed on its own
// (commit=60): the run must have made its names durable before the state. Seconds later it has
// (commit=1), with the names of the files but not their content, still in the page cache (delayed
// allocation), unless each copy was flushed before its rename.
TEST_P(PowerCutAfterRun, LeavesEveryRecordedFileWhole) {
    TempDir dir;
    LoopDrive drive{ext4_drive(GetParam().mount), dir / "ext4.img", dir / "volume"};
    if (!drive.skip_reason.empty()) {
        GTEST_SKIP() << drive.skip_reason;
    }
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 24; ++i) {
        std::string content(96 * 1024 + i, '\0');
        for (std::size_t j = 0; j < content.size(); ++j) {
            content[j] = static_cast<char>((j * 31 + static_cast<std::size_t>(i) * 7) >> 3);
        }
        const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
        dir.write("src/" + name, content);
        contents[name] = content;
    }
    SyncTask task;
    task.id = "power-cut";
    task.name = "Stromausfall";
    task.source = dir / "src";
    task.target = dir / "volume/dst";
    task.direction = SyncDirection::BIDIRECTIONAL;
    auto store = std::make_shared<StateStore>(dir / "sync-state.json");
    SyncEngine engine{store};
    const SyncResult result = engine.synchronize(task);
    ASSERT_TRUE(result.successful()) << test::counts(result);
    ASSERT_EQ(24, result.copied);
    std::this_thread::sleep_for(GetParam().after);
    ASSERT_TRUE(take_crash_image(drive.device(), dir / "ext4.img", dir / "crash.img"))
        << "the device never stood still";

    ASSERT_EQ(0, std::system(("mkdir -p '" + dir / "after" + "' && mount -o loop '" + dir / "crash.img" + "' '" +
                              dir / "after" + "'")
                                 .c_str()));
    std::map<std::string, std::string> found;
    for (const StateEntry& entry : store->get(task.id)) {
        if (entry.target.present) {
            std::ifstream file(dir / ("after/dst/" + entry.relative), std::ios::binary);
            std::stringstream content;
            content << file.rdbuf();
            found[entry.relative] = file ? content.str() : std::string("(missing)");
        }
    }
    std::system(("umount '" + dir / "after" + "'").c_str());
    EXPECT_EQ(contents.size(), found.size());
    for (const auto& [relative, content] : found) {
        EXPECT_TRUE(contents.contains(relative) && contents[relative] == content)
            << relative << ": " << content.size() << " bytes after the power cut";
    }
}

INSTANTIATE_TEST_SUITE_P(Ext4, PowerCutAfterRun,
                         ::testing::Values(PowerCut{"AtOnce", "mount -o commit=60", std::chrono::milliseconds(0)},
                                           PowerCut{"AfterTheJournalCommitted", "mount -o commit=1",
                                                    std::chrono::milliseconds(2500)}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- a tree deeper than the path limit ----

constexpr int DEEP_LEVELS = 25;
const std::string DEEP_NAME(200, 'd');  // 25 levels of 201 bytes: 5,025 bytes below the root

// The folder `levels` deep below `root`, reached step by step (its path is too long to name at once).
platform::Fd open_deep(const std::string& root, int levels, bool create) {
    platform::Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels && folder.get() >= 0; ++level) {
        const std::string name = DEEP_NAME + std::to_string(level % 10);
        if (create) {
            ::mkdirat(folder.get(), name.c_str(), 0755);
        }
        folder = platform::Fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return folder;
}

void write_deep(const std::string& root, const std::string& content) {
    ::mkdir(root.c_str(), 0755);
    const platform::Fd folder = open_deep(root, DEEP_LEVELS, true);
    ASSERT_GE(folder.get(), 0);
    const platform::Fd file(::openat(folder.get(), "tief.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(static_cast<ssize_t>(content.size()), ::write(file.get(), content.data(), content.size()));
}

std::optional<std::string> read_deep(const std::string& root) {
    const platform::Fd folder = open_deep(root, DEEP_LEVELS, false);
    const platform::Fd file(folder.get() < 0 ? -1 : ::openat(folder.get(), "tief.txt", O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    char buffer[256];
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

class DeepTree : public ::testing::TestWithParam<SyncMode> {
protected:
    TempDir dir;
    SyncEngine engine{std::make_shared<StateStore>(dir / "sync-state.json")};
};

TEST_P(DeepTree, SynchronisesBelowThePathLimit) {
    write_deep(dir / "src", "tief unten");
    dir.write("src/oben.txt", "oben");
    const SyncTask task = test::nas_task(dir, GetParam());
    SyncResult result = engine.synchronize(task);
    EXPECT_TRUE(result.successful()) << test::counts(result);
    EXPECT_EQ(2, result.copied);
    EXPECT_EQ("tief unten", read_deep(dir / "dst").value_or("(missing)"));
    EXPECT_EQ("oben", dir.read("dst/oben.txt"));

    result = engine.synchronize(task);
    EXPECT_EQ("copied 0, deleted 0, conflicts 0", test::counts(result));

    // Changed deep down on the target: a bidirectional task carries it back, a one-way task
    // puts the source's version back.
    write_deep(dir / "dst", "tief geändert");
    const platform::Fd folder = open_deep(dir / "dst", DEEP_LEVELS, false);
    const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
    ASSERT_EQ(0, ::utimensat(folder.get(), "tief.txt", later, 0));
    result = engine.synchronize(task);
    EXPECT_TRUE(result.successful()) << test::counts(result);
    EXPECT_EQ(1, result.copied);
    const bool bidirectional = GetParam().direction == SyncDirection::BIDIRECTIONAL;
    EXPECT_EQ(bidirectional ? "tief geändert" : "tief unten", read_deep(dir / "src").value_or("(missing)"));
    EXPECT_EQ(bidirectional ? "tief geändert" : "tief unten", read_deep(dir / "dst").value_or("(missing)"));
}

INSTANTIATE_TEST_SUITE_P(Modes, DeepTree, ::testing::ValuesIn(test::SYNC_MODES),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace kestrune
