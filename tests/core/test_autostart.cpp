// Autostart as text: the scheduled task's definition byte for byte, its file encoding, the
// argument vectors and commands.

#include "core/autostart.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/command_line.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

// Written by hand from the definition's element table.
constexpr const char* DEFINITION_START = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Kestrune Windows Autostart</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <Delay>PT5S</Delay>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
)";

// The expected text is the fixed head plus a tail with the command and its arguments. Quotes and
// the apostrophe stay as they are because they have no special meaning in element text, while `&`
// becomes `&amp;`. Called with the path alone, generate_task_xml fills in --minimized. The text
// ends at </Task> with no line break after it.
TEST(TaskDefinition, ExactTextWithOnlyAmpersandAndAnglesEscaped) {
    EXPECT_EQ(std::string(DEFINITION_START) +
                  "      <Command>C:\\Program Files\\Tom &amp; Jerry's \"Tools\"\\Kestrune.exe</Command>\n"
                  "      <Arguments>--minimized</Arguments>\n"
                  "    </Exec>\n"
                  "  </Actions>\n"
                  "</Task>",
              generate_task_xml("C:\\Program Files\\Tom & Jerry's \"Tools\"\\Kestrune.exe"));
}

// A second argument takes the place of the default --minimized. The ampersand has to be escaped
// before the angle brackets, or in the same pass: were `<` turned into `&lt;` first, a later
// ampersand step would make `&amp;lt;` of it.
TEST(TaskDefinition, ArgumentsEscapedLikeTheCommand) {
    const std::string xml = generate_task_xml("C:\\Kästrune\\k.exe", "--a=\"<&>\" 'b'");
    // Only the length of the head is used here, so a wrong head of the same length would pass
    // unnoticed; the test above compares it in full. Text shorter than the head makes substr
    // throw, which also fails the test.
    const std::string tail = xml.substr(std::string(DEFINITION_START).size());
    EXPECT_EQ(
        "      <Command>C:\\Kästrune\\k.exe</Command>\n"
        "      <Arguments>--a=\"&lt;&amp;&gt;\" 'b'</Arguments>\n"
        "    </Exec>\n"
        "  </Actions>\n"
        "</Task>",
        tail);
}

// The texts are std::string and not const char* because the expected bytes contain NULs, which
// would end a C string early.
struct EncodingCase {
    const char* label;
    std::string text;
    // Written in place of each "\n" of the text; "\r\n" gives the CRLF form, "\n" leaves the
    // breaks alone.
    std::string line_end;
    std::string bytes;  // after the byte-order mark
};

class TaskDefinitionEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(TaskDefinitionEncoding, Utf16LittleEndianWithByteOrderMark) {
    using namespace std::string_literals;
    // The mark is U+FEFF with its low byte first. It is expected for the empty text as well, whose
    // encoding is just these two bytes.
    EXPECT_EQ("\xFF\xFE"s + GetParam().bytes, encode_task_definition(GetParam().text, GetParam().line_end));
}

using namespace std::string_literals;
// Each ASCII character takes two bytes, low byte first, and the s suffix keeps the NULs in the
// literals. The emoji U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten
// bits give D83D and lower ten DE00, stored as 3D D8 00 DE. Every byte that is not valid UTF-8
// becomes its own U+FFFD (FD FF), so the three bytes of an encoded surrogate give three of them.
INSTANTIATE_TEST_SUITE_P(
    Table, TaskDefinitionEncoding,
    ::testing::Values(EncodingCase{"empty", "", "\r\n", ""},
                      EncodingCase{"ascii_with_crlf", "<a>\n</a>", "\r\n", "<\0a\0>\0\r\0\n\0<\0/\0a\0>\0"s},
                      EncodingCase{"lf_kept", "a\nb", "\n", "a\0\n\0b\0"s},
                      EncodingCase{"latin", "Ä", "\r\n", "\xC4\0"s}, EncodingCase{"euro", "€", "\r\n", "\xAC\x20"s},
                      EncodingCase{"outside_the_basic_plane", "😀", "\r\n", "\x3D\xD8\x00\xDE"s},
                      EncodingCase{"broken_bytes", "a\xFF\xC3", "\r\n", "a\0\xFD\xFF\xFD\xFF"s},
                      EncodingCase{"encoded_surrogate", "\xED\xA0\x80", "\r\n", "\xFD\xFF\xFD\xFF\xFD\xFF"s},
                      EncodingCase{"overlong_slash", "\xC0\xAF", "\r\n", "\xFD\xFF\xFD\xFF"s}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

struct HoldCase {
    const char* label;
    std::string text;
    bool holds;
};

class TaskXmlCharacters : public ::testing::TestWithParam<HoldCase> {};

TEST_P(TaskXmlCharacters, OnlyWhatXmlCarriesUnchanged) {
    EXPECT_EQ(GetParam().holds, task_xml_can_hold(GetParam().text));
}

// The limits are tested from both sides: U+FFFD (EF BF BD) is accepted, U+FFFE and U+FFFF right
// after it are not, and U+10FFFF is. Tab, line feed and carriage return are refused although XML
// 1.0 permits them. The NUL case passes its length of 9, since otherwise the string would end at
// "C:\a" and count as a good path.
INSTANTIATE_TEST_SUITE_P(
    Table, TaskXmlCharacters,
    ::testing::Values(HoldCase{"plain", "C:\\Program Files\\Kestrune\\Kestrune.exe", true},
                      HoldCase{"markup_and_umlauts", "C:\\Tom & Jerry <\"Jö\">\\k.exe", true},
                      HoldCase{"replacement_character", "C:\\\xEF\xBF\xBD.exe", true},
                      HoldCase{"delete_and_last_plane", "C:\\\x7F\xF4\x8F\xBF\xBF.exe", true},
                      HoldCase{"fffe", "C:\\a\xEF\xBF\xBE.exe", false},
                      HoldCase{"ffff", "C:\\a\xEF\xBF\xBF.exe", false}, HoldCase{"control_01", "C:\\a\x01.exe", false},
                      HoldCase{"control_1f", "C:\\a\x1F.exe", false},
                      HoldCase{"nul", std::string("C:\\a\0.exe", 9), false}, HoldCase{"tab", "C:\\a\t.exe", false},
                      HoldCase{"line_break", "C:\\a\n.exe", false}, HoldCase{"carriage_return", "C:\\a\r.exe", false},
                      HoldCase{"not_utf8", "C:\\a\xFF.exe", false},
                      HoldCase{"encoded_surrogate", "C:\\a\xED\xA0\x80.exe", false}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

// A stand-in for schtasks.exe that notes each start and succeeds.
class RecordingScheduler : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no test of this fixture needs a check
    // of its own.
    void SetUp() override {
        if (platform::native_path_style() == PathStyle::WINDOWS) {
            GTEST_SKIP() << "Windows registers for real (tested in the Windows suite)";
        }
        // The script appends one line per start, so the file tells how often it ran as well as
        // whether it did. The inner quotes keep a folder name with blanks in one piece for the
        // shell.
        scheduler = dir.write("schtasks", "#!/bin/sh\necho started >> \"" + (dir / "starts") + "\"\n");
        // Without the execute bit the script could not be started, and every registration through
        // it would fail for the wrong reason.
        std::filesystem::permissions(scheduler, std::filesystem::perms::owner_all);
    }

    test::TempDir dir;
    std::string scheduler;
};

TEST_F(RecordingScheduler, APathTheDefinitionCannotCarryIsNeverHandedToTheScheduler) {
    // In order: U+FFFF, U+FFFE and the control character 02, each of which task_xml_can_hold has
    // to refuse.
    for (const char* bad : {"/opt/k\xEF\xBF\xBF/kestrune", "/opt/k\xEF\xBF\xBE/kestrune", "/opt/k\x02/kestrune"}) {
        // Not registrable: the Run-key fallback follows, which this system does not have.
        EXPECT_THROW(AutostartRegistration(bad, scheduler).enable(), OsError) << bad;
    }
    // A missing file proves that the script never ran. The good path that follows shows that it
    // does run when asked, without which its absence would mean nothing; the single line stands
    // for exactly one start.
    EXPECT_FALSE(dir.exists("starts"));
    EXPECT_TRUE(AutostartRegistration("/opt/kestrune/kestrune", scheduler).enable());
    EXPECT_EQ("started\n", dir.read("starts"));
}

TEST(AutostartCommands, SchedulerArgumentsAndRunValue) {
    // With /f neither command stops to ask, which matters because nobody is there to answer:
    // /create replaces a task of the same name, /delete removes it at once.
    EXPECT_EQ((std::vector<std::string>{"/create", "/tn", "Kestrune", "/xml", "C:\\Temp\\kestrune-1.xml", "/f"}),
              schtasks_create_arguments("C:\\Temp\\kestrune-1.xml"));
    EXPECT_EQ((std::vector<std::string>{"/delete", "/tn", "Kestrune", "/f"}), schtasks_delete_arguments());
    EXPECT_EQ("\"C:\\Program Files\\Kestrune\\Kestrune.exe\" --minimized",
              run_key_command("C:\\Program Files\\Kestrune\\Kestrune.exe"));
    EXPECT_EQ("Software\\Microsoft\\Windows\\CurrentVersion\\Run", RUN_KEY_PATH);
}

// Only the argument with a blank in it, the path below "Jö Müller", gets quotes. The program comes
// first, as the arguments from schtasks_create_arguments do not include it.
TEST(AutostartCommands, SchedulerCommandLine) {
    std::vector<std::string> args{"C:\\Windows\\system32\\schtasks.exe"};
    for (auto& arg : schtasks_create_arguments("C:\\Users\\Jö Müller\\AppData\\Local\\Temp\\kestrune-ab.xml")) {
        args.push_back(arg);
    }
    EXPECT_EQ(
        "C:\\Windows\\system32\\schtasks.exe /create /tn Kestrune /xml "
        "\"C:\\Users\\Jö Müller\\AppData\\Local\\Temp\\kestrune-ab.xml\" /f",
        join_command_line(args));
}

}  // namespace
}  // namespace kestrune
