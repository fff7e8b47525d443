// What is Windows' own in the platform layer: error codes and their texts, file attributes, the
// environment and the user's folders, the "\\?\" form of long paths.

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/errors.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/win32_win.h"
#include "support/temp_dir.h"
#include "windows/holders.h"

namespace kestrune {
namespace {

using platform::to_wide;
using test::TempDir;

// GetFileAttributesW reports failure as INVALID_FILE_ATTRIBUTES, a value with all bits set, not as
// 0.
DWORD attributes(const std::string& path) {
    return GetFileAttributesW(to_wide(path).c_str());
}

// A failing ASSERT_TRUE leaves only this helper; the calling test is marked as failed but runs on.
void set_attributes(const std::string& path, DWORD value) {
    ASSERT_TRUE(SetFileAttributesW(to_wide(path).c_str(), value)) << path;
}

TEST(WindowsErrors, ErrnoClassesFollowTheCRuntime) {
    struct Case {
        int code;
        int errno_value;
        bool not_found;
        bool permission_denied;
    };
    // Several Windows codes fold into one errno value, for example 2, 3, 53 and 67 into ENOENT.
    // The two flags follow that class: ENOENT sets the first, EACCES the second, and the remaining
    // classes set neither.
    for (const Case& c : {
             Case{2, ENOENT, true, false},
             Case{3, ENOENT, true, false},
             Case{53, ENOENT, true, false},
             Case{67, ENOENT, true, false},
             Case{5, EACCES, false, true},
             Case{19, EACCES, false, true},
             Case{32, EACCES, false, true},
             Case{33, EACCES, false, true},
             Case{65, EACCES, false, true},
             Case{80, EEXIST, false, false},
             Case{183, EEXIST, false, false},
             Case{112, ENOSPC, false, false},
             Case{145, ENOTEMPTY, false, false},
             Case{17, EXDEV, false, false},
             Case{1326, EINVAL, false, false},
             Case{1921, EINVAL, false, false},
         }) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.errno_value, platform::errno_from_winerror(c.code));
        // The error carries both numbers, as the errno class alone could not give back the exact
        // Windows code.
        OsError error(platform::errno_from_winerror(c.code), c.code, "C:\\a");
        EXPECT_EQ(c.not_found, error.is_not_found());
        EXPECT_EQ(c.permission_denied, error.is_permission_denied());
    }
}

TEST(WindowsErrors, DescriptionReadsAsWindowsPrintsIt) {
    const std::string message = platform::system_error_message(32);
    // Must come first and stop the test, because back() on an empty string is undefined.
    ASSERT_FALSE(message.empty());
    // Windows' own message texts usually end in a full stop and a line break; both have to be
    // trimmed, as the text is followed by a colon and the paths.
    EXPECT_NE('.', message.back());
    EXPECT_EQ(std::string::npos, message.find_first_of("\r\n"));
    // Covers the three shapes of the message: two paths joined by an arrow, one path, and no path,
    // where the colon is left out too.
    EXPECT_EQ("[WinError 32] " + message + ": 'C:\\a.txt' -> 'D:\\b.txt'",
              std::string(OsError(EACCES, 32, "C:\\a.txt", "D:\\b.txt").what()));
    EXPECT_EQ("[WinError 5] " + platform::system_error_message(5) + ": 'C:\\x'",
              std::string(OsError(EACCES, 5, "C:\\x").what()));
    EXPECT_EQ("[WinError 2] " + platform::system_error_message(2), std::string(OsError(ENOENT, 2).what()));
    // Bit 29 is set in this code, which Windows reserves for application-defined errors, so there
    // is no system text and the fallback prints the number in hexadecimal.
    EXPECT_EQ("Windows Error 0x20001234", platform::system_error_message(0x20001234));
}

TEST(WindowsErrors, RealFailuresCarryCodeClassAndNames) {
    TempDir dir;
    const std::string file = dir.write("read_only.txt", "x");
    set_attributes(file, FILE_ATTRIBUTE_READONLY);
    try {
        platform::remove_file(file);
        FAIL() << "a read-only file was deleted";
    } catch (const OsError& error) {
        EXPECT_EQ(5, error.winerror());
        EXPECT_EQ(EACCES, error.errno_value());
        EXPECT_EQ(file, error.path1());
        EXPECT_EQ("[WinError 5] " + platform::system_error_message(5) + ": '" + file + "'", std::string(error.what()));
    }
    // Makes the file deletable again before the folder object leaves scope.
    set_attributes(file, FILE_ATTRIBUTE_NORMAL);
    try {
        // The parent folder is missing as well, which Windows reports as 3 instead of 2; both
        // count as not found.
        platform::read_file(dir / "missing\\file.txt");
        FAIL();
    } catch (const OsError& error) {
        EXPECT_EQ(3, error.winerror());
        EXPECT_TRUE(error.is_not_found());
    }
}

TEST(WindowsFiles, AtomicCopyKeepsAttributesAndCleansUpAReadOnlyTemporaryFile) {
    TempDir dir;
    const std::string source = dir.write("source.txt", "new");
    dir.write("root/a.txt", "old");
    set_attributes(source, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    {
        // The replace fails on the held destination, after the copy made a read-only temporary file.
        test::HeldFile held(dir / "root/a.txt", test::Sharing::NONE, test::Holder::HANDLE_IN_THIS_PROCESS);
        // Declared after held and so destroyed before it: the destination stays held for the whole
        // life of this tree.
        platform::ConfinedTree tree(dir / "root");
        try {
            tree.atomic_copy(source, "a.txt");
            FAIL() << "replaced a held file";
        } catch (const OsError& error) {
            // The first path is the temporary file beside the target and the second the target
            // itself, both with a backslash after the root although the test names them with
            // slashes.
            EXPECT_EQ(dir / "root\\.a.txt.kestrune.tmp", error.path1());
            EXPECT_EQ(dir / "root\\a.txt", error.path2());
        }
        // The copy took over the read-only attribute of the source, and Windows does not delete
        // such a file until the attribute is cleared.
        EXPECT_FALSE(dir.exists("root/.a.txt.kestrune.tmp"));
    }
    EXPECT_EQ("old", dir.read("root/a.txt"));
    platform::ConfinedTree tree(dir / "root");
    tree.atomic_copy(source, "b.txt");
    // The mask drops unrelated bits such as the archive attribute. DWORD{} makes the expected
    // value unsigned like the result of the helper.
    EXPECT_EQ(DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
              attributes(dir / "root/b.txt") & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    set_attributes(source, FILE_ATTRIBUTE_NORMAL);
    set_attributes(dir / "root/b.txt", FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsFiles, LongPathsTakeTheExtendedForm) {
    const std::string deep = "C:\\" + std::string(300, 'x');
    struct Case {
        std::string path;
        std::wstring expected;
    };
    // A 300-character component pushes a path past MAX_PATH (260). Only long absolute paths gain
    // the prefix; short, relative and already prefixed ones keep their form. Slashes must become
    // backslashes, because Windows does not normalise paths behind the prefix, and a share's
    // leading "\\" is replaced by "\\?\UNC\".
    for (const Case& c : {
             Case{"C:\\short\\path.txt", L"C:\\short\\path.txt"},
             Case{"relative\\" + std::string(300, 'r'), to_wide("relative\\" + std::string(300, 'r'))},
             Case{deep + "/sub", L"\\\\?\\" + to_wide(deep) + L"\\sub"},
             Case{"\\\\nas\\share\\" + std::string(300, 'y'),
                  L"\\\\?\\UNC\\nas\\share\\" + to_wide(std::string(300, 'y'))},
             Case{"\\\\?\\" + deep, L"\\\\?\\" + to_wide(deep)},
         }) {
        EXPECT_EQ(c.expected, platform::system_path(c.path)) << c.path;
    }
}

TEST(WindowsSystem, EnvironmentIsWideAndSharedWithTheCRuntime) {
    const std::string value = "C:\\Users\\J\xC3\xBCrgen \xE2\x82\xAC";
    platform::set_env("KESTRUNE_TEST_VARIABLE", value);
    EXPECT_EQ(value, platform::get_env("KESTRUNE_TEST_VARIABLE"));
    // The C runtime keeps its own copy of the environment, so this shows that set_env reaches that
    // copy too.
    EXPECT_NE(nullptr, std::getenv("KESTRUNE_TEST_VARIABLE"));
    // An empty value and std::nullopt are different states: the first leaves the variable set but
    // empty, the second removes it.
    platform::set_env("KESTRUNE_TEST_VARIABLE", std::string());
    EXPECT_EQ(std::string(), platform::get_env("KESTRUNE_TEST_VARIABLE"));
    platform::set_env("KESTRUNE_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(std::nullopt, platform::get_env("KESTRUNE_TEST_VARIABLE"));
    EXPECT_EQ(nullptr, std::getenv("KESTRUNE_TEST_VARIABLE"));
}

TEST(WindowsSystem, FoldersOfTheUserAndTheProgram) {
    test::ScopedEnv profile("USERPROFILE", "C:\\Users\\anna");
    EXPECT_EQ(PathStyle::WINDOWS, platform::native_path_style());
    EXPECT_EQ("C:\\Users\\anna", platform::home_directory());
    // No such account has to exist: the expected path is the sibling of the USERPROFILE set above,
    // with the last component exchanged.
    EXPECT_EQ("C:\\Users\\bernd", platform::user_home_directory("bernd"));
    {
        test::ScopedEnv local("LOCALAPPDATA", "D:\\Lokal");
        EXPECT_EQ("D:\\Lokal\\Kestrune", default_data_directory());
    }
    {
        // An empty LOCALAPPDATA counts as not set, so the folder is derived from the profile,
        // which therefore has to stay overridden until the end of the test.
        test::ScopedEnv local("LOCALAPPDATA", "");
        EXPECT_EQ("C:\\Users\\anna\\AppData\\Local\\Kestrune", default_data_directory());
    }
    const std::string folder = platform::executable_directory();
    // The helper program has to be built into the same folder as the test executable.
    EXPECT_TRUE(platform::exists(folder + "\\hold_file.exe")) << folder;
}

TEST(WindowsSystem, LocalTimeOfAKnownMoment) {
    const std::tm tm = platform::local_time(46224000);  // 1971-07-01 00:00 UTC, in any zone of the world
    // tm_year counts from 1900 and tm_mon from 0, so 71 means 1971, and 5 and 6 mean June and
    // July.
    EXPECT_EQ(71, tm.tm_year);
    EXPECT_TRUE(tm.tm_mon == 5 || tm.tm_mon == 6) << tm.tm_mon;
}

}  // namespace
}  // namespace kestrune
