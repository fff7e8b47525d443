// Starting programs and handing them files: the same behaviour from every implementation.

#include "platform/process.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/system.h"
#include "platform/temp_file.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

// The tests ask at run time, through the platform layer's own path style, so the Windows and POSIX
// branches are both compiled on either system.
bool on_windows() {
    return native_path_style() == PathStyle::WINDOWS;
}

// A command interpreter running one command line.
int run_shell(const std::string& command) {
    if (on_windows()) {
        // /c runs the command and ends the interpreter with its exit code; /d keeps AutoRun
        // commands from the registry out of the run.
        return run_hidden(system_program("cmd.exe"), {"/d", "/c", command});
    }
    return run_hidden("/bin/sh", {"-c", command});
}

TEST(RunHidden, AnswersTheExitCode) {
    EXPECT_EQ(0, run_shell("exit 0"));
    EXPECT_EQ(3, run_shell("exit 3"));
    EXPECT_EQ(1, run_shell("exit 1"));
}

TEST(RunHidden, ProgramThatCannotStartThrows) {
    test::TempDir dir;
    // Caught by hand instead of with EXPECT_THROW because the error itself is examined: it has to
    // count as "not found".
    try {
        run_hidden(dir / "fehlt.exe", {"/create"});
        FAIL() << "started a missing program";
    } catch (const OsError& error) {
        EXPECT_TRUE(error.is_not_found()) << error.what();
    }
}

TEST(RunHidden, PassesArgumentsUnchanged) {
    if (on_windows()) {
        GTEST_SKIP() << "cmd.exe does not read arguments by the C runtime's rules; the Windows suite checks the "
                        "command line against CommandLineToArgvW";
    }
    test::TempDir dir;
    const std::vector<std::string> args{"", "a b", "\"q\"", "back\\", "$HOME", "*", "Ä"};
    // After -c and the script, sh takes the next argument as $0 and the rest as "$@". So the path
    // of args.txt is the redirection target, and printf repeats its format for the seven test
    // arguments. The empty first one yields the leading "|" of the expected text.
    std::vector<std::string> command{"-c", "printf '%s|' \"$@\" > \"$0\"", dir / "args.txt"};
    command.insert(command.end(), args.begin(), args.end());
    EXPECT_EQ(0, run_hidden("/bin/sh", command));
    EXPECT_EQ("|a b|\"q\"|back\\|$HOME|*|Ä|", dir.read("args.txt"));
}

TEST(RunHidden, StandardInputIsEmpty) {
    if (on_windows()) {
        GTEST_SKIP() << "no POSIX shell";
    }
    // read answers 1 at end of input and 0 once it has a line, so the exit code tells the two
    // apart.
    EXPECT_EQ(1, run_shell("read line"));  // end of input at once, no waiting for a terminal
}

TEST(SystemProgram, NamesTheSystemFolderOnWindowsOnly) {
    if (!on_windows()) {
        EXPECT_THROW(system_program("schtasks.exe"), OsError);
        return;
    }
    const std::string path = system_program("schtasks.exe");
    EXPECT_TRUE(path.ends_with("\\schtasks.exe")) << path;
    EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(ExecutablePath, IsThisTestProgram) {
    const std::filesystem::path path = executable_path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ("platform_process_tests", path.stem().string());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(HeldTemporaryFile, HoldsTheContentInTheTemporaryFolderUntilItGoes) {
    // The length is given because the text holds null bytes: built from the bare literal, the
    // string would end after three bytes.
    const std::string content("\xFF\xFE<\0x\0>\0", 8);
    std::string path;
    {
        HeldTemporaryFile file(".xml", content);
        path = file.path();
        EXPECT_TRUE(path.ends_with(".xml")) << path;
        EXPECT_EQ(std::filesystem::weakly_canonical(std::filesystem::temp_directory_path()),
                  std::filesystem::weakly_canonical(std::filesystem::path(path).parent_path()));
        // One byte more than expected: a file that is too long then reads as 9 bytes instead of 8
        // and fails the comparison.
        std::string read(content.size() + 1, '\0');
        std::FILE* stream = std::fopen(path.c_str(), "rb");
        ASSERT_NE(nullptr, stream);
        read.resize(std::fread(read.data(), 1, read.size(), stream));
        std::fclose(stream);
        EXPECT_EQ(content, read);

        // Same suffix and content while the first file is still held, so the name has to differ by
        // itself.
        HeldTemporaryFile other(".xml", content);
        EXPECT_NE(path, other.path());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kestrune::platform
