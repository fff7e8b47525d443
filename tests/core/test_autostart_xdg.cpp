// Autostart as a desktop entry: the Exec line's quoting against the Desktop Entry rules and back,
// the entry's place, its atomic writing and removal on real files, and when start-up renews it.

#include <cerrno>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/autostart.h"
#include "core/errors.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Decides which tests are skipped and which folder names can be used, as the desktop entry belongs
// to the other systems.
bool on_windows() {
    return platform::native_path_style() == PathStyle::WINDOWS;
}

// The value of an entry's Exec line.
std::string exec_of(const std::string& entry) {
    // The line break in the search text keeps "TryExec=" from matching, and the 6 skips "\nExec="
    // itself. The entry must therefore have an Exec line that is not its first line.
    const std::size_t start = entry.find("\nExec=") + 6;
    return entry.substr(start, entry.find('\n', start) - start);
}

// The argument passes through two layers: first the quoting of the Exec line, then the escaping
// that applies to all string values of the file. Keeping both results in the table shows which
// layer is at fault when a case fails.
struct QuotingCase {
    const char* label;
    std::string argument;
    std::string quoted;   // desktop_exec_argument
    std::string in_file;  // the same in the file, after the escapes of string values
};

class DesktopExecQuoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(DesktopExecQuoting, QuotesWhatTheRulesReserveAndReadsBackTheSameArgument) {
    const QuotingCase& c = GetParam();
    EXPECT_EQ(c.quoted, desktop_exec_argument(c.argument));
    const std::string entry = desktop_entry(c.argument);
    // Searched with the line breaks on both sides, so the Exec line has to match as a whole.
    EXPECT_NE(std::string::npos, entry.find("\nExec=" + c.in_file + " --minimized\n")) << entry;
    // The way back starts from the form in the file, so it has to undo the string escapes, the
    // quoting and the doubled percent signs, in that order.
    const auto arguments = desktop_exec_arguments(c.in_file + " --minimized");
    // Stops the test here, because the next line reads the value of the optional.
    ASSERT_TRUE(arguments);
    EXPECT_EQ((std::vector<std::string>{c.argument, "--minimized"}), *arguments);
}

// Traced for the dollar: $HOME is quoted as \$HOME, and the second layer doubles the backslash to
// \\$HOME. A line break stays a real one in the first layer and becomes \n in the second, as it
// would otherwise split the entry's line. A percent sign is doubled but needs no quotes by itself:
// 100% gives 100%%. The empty argument becomes "" so that it does not vanish from the line.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopExecQuoting,
    ::testing::Values(
        QuotingCase{"plain", "/opt/kestrune/kestrune", "/opt/kestrune/kestrune", "/opt/kestrune/kestrune"},
        QuotingCase{"umlaut", "/home/jörg/kestrune", "/home/jörg/kestrune", "/home/jörg/kestrune"},
        QuotingCase{"blanks", "/home/anna/Meine Programme/kestrune", "\"/home/anna/Meine Programme/kestrune\"",
                    "\"/home/anna/Meine Programme/kestrune\""},
        QuotingCase{"double_quote", "/a/\"b\"/k", "\"/a/\\\"b\\\"/k\"", "\"/a/\\\\\"b\\\\\"/k\""},
        QuotingCase{"single_quote", "/a/Anna's/k", "\"/a/Anna's/k\"", "\"/a/Anna's/k\""},
        // Four backslashes in the file for one in the path, as the rules say.
        QuotingCase{"backslash", "/a/b\\c/k", "\"/a/b\\\\c/k\"", "\"/a/b\\\\\\\\c/k\""},
        QuotingCase{"dollar", "/a/$HOME/k", "\"/a/\\$HOME/k\"", "\"/a/\\\\$HOME/k\""},
        QuotingCase{"backtick", "/a/`id`/k", "\"/a/\\`id\\`/k\"", "\"/a/\\\\`id\\\\`/k\""},
        QuotingCase{"percent", "/a/100%/k", "/a/100%%/k", "/a/100%%/k"},
        QuotingCase{"percent_and_blank", "/a/100 %u/k", "\"/a/100 %%u/k\"", "\"/a/100 %%u/k\""},
        QuotingCase{"line_break", "/a/x\ny/k", "\"/a/x\ny/k\"", "\"/a/x\\ny/k\""},
        QuotingCase{"tab", "/a/x\ty/k", "\"/a/x\ty/k\"", "\"/a/x\\ty/k\""},
        QuotingCase{"tilde", "~/k", "\"~/k\"", "\"~/k\""},
        QuotingCase{"shell_characters", "/a/x&y;z|(1)#*?<>", "\"/a/x&y;z|(1)#*?<>\"", "\"/a/x&y;z|(1)#*?<>\""},
        QuotingCase{"empty", "", "\"\"", "\"\""}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(DesktopExec, ReadsTheLinesOfOtherWriters) {
    struct Case {
        std::string exec;
        std::optional<std::vector<std::string>> arguments;
    };
    using Args = std::vector<std::string>;
    // String escapes are undone before the line is split, which is why \s separates two arguments
    // here. An unknown escape such as \q keeps its backslash, and a field code such as %U is
    // passed on as it stands. A quote left open gives no result at all, while an empty line gives
    // an empty list; callers have to tell the two apart.
    const Case cases[] = {
        {"env LANG=de /usr/bin/kestrune %U", Args{"env", "LANG=de", "/usr/bin/kestrune", "%U"}},
        {"\"/a b/c\"  --minimized ", Args{"/a b/c", "--minimized"}},
        {"/a\\sb", Args{"/a", "b"}},  // \s is a blank, which separates
        {"\"/a \\\\\"q\\\\\" b\"", Args{"/a \"q\" b"}},
        {"/a/\\q", Args{"/a/\\q"}},  // no escape of string values: kept
        {"\"/a b", std::nullopt},
        {"", Args{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.arguments, desktop_exec_arguments(c.exec)) << c.exec;
    }
}

// The same path appears in two forms: Exec is a command line and needs the quotes, TryExec is a
// plain path and must not have them.
TEST(DesktopEntry, ExactText) {
    EXPECT_EQ(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.5\n"
        "Name=Kestrune\n"
        "Comment=Ordner und NAS-Ziele im Hintergrund synchronisieren\n"
        "Exec=\"/opt/Kestrune Apps/kestrune\" --minimized\n"
        "TryExec=/opt/Kestrune Apps/kestrune\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_entry("/opt/Kestrune Apps/kestrune"));
}

TEST(XdgAutostartFile, FollowsTheBaseDirectoryRules) {
    if (on_windows()) {
        GTEST_SKIP() << "Windows starts the program through the Task Scheduler";
    }
    struct Case {
        // Nothing means that the variable is unset, which the table keeps apart from set but
        // empty; both lead to the folder below HOME.
        std::optional<std::string> config_home;
        std::string expected;
    };
    // A slash at the end of the variable's value must not be doubled in the result. Only an
    // absolute path counts; every other value falls back to /home/anna/.config.
    const Case cases[] = {
        {"/srv/anna/einstellungen", "/srv/anna/einstellungen/autostart/kestrune.desktop"},
        {"/srv/anna/einstellungen/", "/srv/anna/einstellungen/autostart/kestrune.desktop"},
        {std::nullopt, "/home/anna/.config/autostart/kestrune.desktop"},
        {"", "/home/anna/.config/autostart/kestrune.desktop"},
        {"einstellungen", "/home/anna/.config/autostart/kestrune.desktop"},  // relative: ignored
    };
    ScopedEnv home("HOME", "/home/anna");
    ScopedEnv config_home("XDG_CONFIG_HOME", "");
    for (const Case& c : cases) {
        platform::set_env("XDG_CONFIG_HOME", c.config_home);
        EXPECT_EQ(c.expected, xdg_autostart_file()) << c.config_home.value_or("(unset)");
    }
}

// A program folder with the characters that need quoting (Windows allows no double quote or
// backslash in a name).
std::string awkward_folder() {
    return on_windows() ? "Anna's $HOME 100% (alt)" : "Anna's \"Kestrune\" $HOME\\ 100% (alt)";
}

TEST(XdgAutostartEntry, WritesAtomicallyReplacesAndRemoves) {
    TempDir dir;
    // The program is an empty file, as it is never started here; only its path goes into the
    // entry.
    const std::string program = dir.write(awkward_folder() + "/kestrune", "");
    const std::string file = dir / "config home/autostart/kestrune.desktop";
    const XdgAutostartEntry entry(file, program);

    entry.enable();  // the folders are created
    EXPECT_EQ(desktop_entry(program), platform::read_file(file));
    // Listing the whole folder shows that no temporary file stays behind after a successful write.
    EXPECT_EQ((std::map<std::string, std::string>{{"kestrune.desktop", desktop_entry(program)}}),
              dir.files("config home/autostart"));
    // Full circle with the awkward folder name: the Exec line is taken out of the entry and has to
    // give back the very path that went in.
    EXPECT_EQ((std::vector<std::string>{program, "--minimized"}),
              desktop_exec_arguments(exec_of(desktop_entry(program))));

    dir.write("config home/autostart/kestrune.desktop", "alt");
    entry.enable();  // replaces what is there
    EXPECT_EQ(desktop_entry(program), platform::read_file(file));

    // The new text cannot be written: the old entry stays whole and no temporary file is left.
    dir.write("config home/autostart/kestrune.desktop", "alt");
    // A folder with the name of the temporary file blocks the write before the entry itself is
    // touched. This relies on enable() using the entry's path plus ".tmp"; with another name the
    // write would succeed and the check below would fail.
    platform::create_directories(file + ".tmp");
    EXPECT_THROW(entry.enable(), OsError);
    EXPECT_EQ("alt", platform::read_file(file));

    // The blocking folder is still there, so removal must not depend on the temporary name being
    // free.
    entry.disable();
    EXPECT_FALSE(platform::exists(file));
    EXPECT_NO_THROW(entry.disable());  // nothing there: fine
}

TEST(XdgAutostartEntry, FailuresLeaveNothingHalfDone) {
    TempDir dir;
    // The autostart folder cannot be made: a file is in its place.
    dir.write("config/autostart", "");
    // The parent of the entry is a regular file, so creating the folders fails; that file has to
    // survive unchanged.
    EXPECT_THROW(XdgAutostartEntry(dir / "config/autostart/kestrune.desktop", dir / "kestrune").enable(), OsError);
    EXPECT_EQ("", dir.read("config/autostart"));

    // A program path that is no UTF-8 cannot go into the entry's text.
    try {
        // Caught by hand, because EXPECT_THROW alone could not look at the error number.
        // ADD_FAILURE is reached only when enable() returns without an exception.
        XdgAutostartEntry(dir / "other/kestrune.desktop", "/opt/k\xFF/kestrune").enable();
        ADD_FAILURE() << "written";
    } catch (const OsError& error) {
        EXPECT_EQ(EILSEQ, error.errno_value());
    }
    // The text is checked before any folder is made, so a refused path leaves no empty "other"
    // behind.
    EXPECT_FALSE(dir.exists("other"));
}

TEST(XdgAutostartEntry, StaleOnlyWhenItStartsNoProgram) {
    TempDir dir;
    const std::string program = dir.write(awkward_folder() + "/kestrune", "");
    const std::string other = dir.write("andere Kopie/kestrune", "");
    // Only a path: nothing is created there, so an entry that names it starts no program.
    const std::string gone = dir / "verschoben/kestrune";
    struct Case {
        const char* label;
        std::optional<std::string> entry;  // nothing: no file
        bool stale;
    };
    // An entry for another copy that exists is left alone, so starting one copy does not take over
    // the registration of the other. Exec counts only in the [Desktop Entry] group: the line in
    // the other group names an existing program, yet the entry is stale. A bare name is no path
    // that could be checked, so it is not called stale.
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"this_program", desktop_entry(program), false},
        {"another_existing_copy", desktop_entry(other), false},
        {"program_moved", desktop_entry(gone), true},
        {"no_exec_line", "[Desktop Entry]\nName=Kestrune\n", true},
        {"exec_in_another_group", "[Desktop Action x]\nExec=" + other + "\n[Desktop Entry]\nName=K\n", true},
        {"open_quote", "[Desktop Entry]\nExec=\"" + other + "\n", true},
        {"empty_exec", "[Desktop Entry]\nExec=\n", true},
        {"bare_name_on_the_search_path", "[Desktop Entry]\nExec=kestrune --minimized\n", false},
        {"crlf_and_blanks_around_the_sign", "[Desktop Entry]\r\nExec = " + desktop_exec_argument(gone) + "\r\n", true},
    };
    const std::string file = dir / "autostart/kestrune.desktop";
    for (const Case& c : cases) {
        // Clears the entry of the case before, so that "missing" does not depend on its place in
        // the table. On the first pass there is nothing to remove, which must not be an error.
        platform::remove_file(file);
        if (c.entry) {
            dir.write("autostart/kestrune.desktop", *c.entry);
        }
        EXPECT_EQ(c.stale, XdgAutostartEntry(file, program).stale()) << c.label;
    }
}

TEST(Autostart, WritesAndRemovesTheDesktopEntryOffWindows) {
    if (on_windows()) {
        GTEST_SKIP() << "Windows registers for real (tested in the Windows suite)";
    }
    TempDir dir;
    // Sends the entry into the temporary folder, so the test leaves the autostart folder of
    // whoever runs it alone. The blanks in the name are part of the test.
    ScopedEnv config_home("XDG_CONFIG_HOME", dir / "Einstellungen von Anna");
    const std::string file = dir / "Einstellungen von Anna/autostart/kestrune.desktop";
    EXPECT_TRUE(autostart_refresh_due(false));  // nothing registered yet

    EXPECT_TRUE(set_autostart(true));
    // The registered program is the running one, which here is the test binary. It exists, so no
    // refresh is due afterwards.
    EXPECT_EQ(desktop_entry(platform::executable_path()), platform::read_file(file));
    EXPECT_FALSE(autostart_refresh_due(false));

    EXPECT_TRUE(set_autostart(false));
    EXPECT_FALSE(platform::exists(file));
    // Switching off twice succeeds both times; the file being gone already counts as done.
    EXPECT_TRUE(set_autostart(false));
    EXPECT_TRUE(autostart_refresh_due(false));
}

}  // namespace
}  // namespace kestrune
