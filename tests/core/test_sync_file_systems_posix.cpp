// Targets and sources that need POSIX calls or root: a real exFAT drive (a loop device mounted
// through FUSE, as a USB drive is on Linux) and a source tree deeper than the system's path limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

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

// A fresh exFAT file system in an image file, on a loop device, mounted through FUSE (exfat-fuse)
// at `mount_point`; unmounted and detached again at the end. `skip_reason` says why not, where
// root, FUSE, loop devices or the tools are missing.
class ExfatDrive {
public:
    ExfatDrive(const std::string& image, const std::string& mount_point) : _mount_point(mount_point) {
        if (::geteuid() != 0) {
            skip_reason = "needs root for a loop device and a mount";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            skip_reason = "no FUSE here (/dev/fuse)";
            return;
        }
        std::string output;
        if (!run_quietly("command -v mkfs.exfat && command -v mount.exfat-fuse && command -v losetup", &output)) {
            skip_reason = "exfatprogs or exfat-fuse missing (scripts/deps.sh test installs them)";
            return;
        }
        if (!run_quietly("truncate -s 32M '" + image + "' && mkfs.exfat '" + image + "'", &output)) {
            skip_reason = "cannot make an exFAT image: " + output;
            return;
        }
        if (!run_quietly("losetup -f --show '" + image + "'", &output)) {
            skip_reason = "no loop device here: " + output;
            return;
        }
        _device = output.substr(0, output.find('\n'));
        ::mkdir(mount_point.c_str(), 0755);
        if (!run_quietly("mount.exfat-fuse '" + _device + "' '" + mount_point + "'", &output)) {
            skip_reason = "cannot mount exFAT through FUSE: " + output;
            return;
        }
        _mounted = true;
    }

    ~ExfatDrive() {
        if (_mounted) {
            run_quietly("umount '" + _mount_point + "' || fusermount -u '" + _mount_point + "'");
        }
        if (!_device.empty()) {
            run_quietly("losetup -d '" + _device + "'");
        }
    }

    ExfatDrive(const ExfatDrive&) = delete;
    ExfatDrive& operator=(const ExfatDrive&) = delete;

    std::string skip_reason;

private:
    std::string _mount_point;
    std::string _device;
    bool _mounted = false;
};

class OnExfatDrive : public ::testing::TestWithParam<SyncMode> {
protected:
    TempDir dir;
    ExfatDrive drive{dir / "exfat.img", dir / "dst"};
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

INSTANTIATE_TEST_SUITE_P(Exfat, OnExfatDrive, ::testing::ValuesIn(test::SYNC_MODES),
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
