// The configuration store where only POSIX calls can make a folder refuse changes: a read-only
// folder, as a user who is not root. The other cases are in test_config_store.cpp.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/errors.h"
#include "platform/fs.h"
#include "support/clock.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Runs in a child process that gives up root, since root ignores a read-only folder.
void backup_made_at_next_save(const std::string& folder) {
    if (::geteuid() == 0) {
        if (::chown(folder.c_str(), 65534, 65534) != 0 ||
            ::chown((folder + "/config.json").c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0) {
            std::_Exit(2);
        }
    }
    ConfigStore store(folder + "/config.json", test::fixed_local_time);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    std::string message;
    try {
        store.load();
    } catch (const ConfigError& error) {
        message = error.what();
    }
    // Neither a move nor a copy was possible: the message names the file that still exists.
    if (!message.ends_with("). Sicherung: " + folder + "/config.json")) {
        std::_Exit(3);
    }
    fs::permissions(folder, fs::perms::owner_all);
    store.save(AppConfig());
    if (platform::read_file(folder + "/config.defekt-20260304-050607.json") != "{oops") {
        std::_Exit(4);
    }
    std::_Exit(store.load() == AppConfig() ? 0 : 5);
}

TEST(PosixConfigStore, BackupThatCannotBeMadeIsMadeAtNextSave) {
    TempDir dir;
    dir.write("data/config.json", "{oops");
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EXIT(backup_made_at_next_save(dir / "data"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune
