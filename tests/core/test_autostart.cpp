// Autostart as text: the scheduled task's definition byte for byte, its file encoding, the
// argument vectors and commands.

#include "core/autostart.h"

#include <gtest/gtest.h>

#include "platform/command_line.h"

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

TEST(TaskDefinition, ExactTextWithOnlyAmpersandAndAnglesEscaped) {
    EXPECT_EQ(std::string(DEFINITION_START) +
                  "      <Command>C:\\Program Files\\Tom &amp; Jerry's \"Tools\"\\Kestrune.exe</Command>\n"
                  "      <Arguments>--minimized</Arguments>\n"
                  "    </Exec>\n"
                  "  </Actions>\n"
                  "</Task>",
              generate_task_xml("C:\\Program Files\\Tom & Jerry's \"Tools\"\\Kestrune.exe"));
}

TEST(TaskDefinition, ArgumentsEscapedLikeTheCommand) {
    const std::string xml = generate_task_xml("C:\\Kästrune\\k.exe", "--a=\"<&>\" 'b'");
    const std::string tail = xml.substr(std::string(DEFINITION_START).size());
    EXPECT_EQ(
        "      <Command>C:\\Kästrune\\k.exe</Command>\n"
        "      <Arguments>--a=\"&lt;&amp;&gt;\" 'b'</Arguments>\n"
        "    </Exec>\n"
        "  </Actions>\n"
        "</Task>",
        tail);
}

struct EncodingCase {
    const char* label;
    std::string text;
    std::string line_end;
    std::string bytes;  // after the byte-order mark
};

class TaskDefinitionEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(TaskDefinitionEncoding, Utf16LittleEndianWithByteOrderMark) {
    using namespace std::string_literals;
    EXPECT_EQ("\xFF\xFE"s + GetParam().bytes, encode_task_definition(GetParam().text, GetParam().line_end));
}

using namespace std::string_literals;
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

TEST(AutostartCommands, SchedulerArgumentsAndRunValue) {
    EXPECT_EQ((std::vector<std::string>{"/create", "/tn", "Kestrune", "/xml", "C:\\Temp\\kestrune-1.xml", "/f"}),
              schtasks_create_arguments("C:\\Temp\\kestrune-1.xml"));
    EXPECT_EQ((std::vector<std::string>{"/delete", "/tn", "Kestrune", "/f"}), schtasks_delete_arguments());
    EXPECT_EQ("\"C:\\Program Files\\Kestrune\\Kestrune.exe\" --minimized",
              run_key_command("C:\\Program Files\\Kestrune\\Kestrune.exe"));
    EXPECT_EQ("Software\\Microsoft\\Windows\\CurrentVersion\\Run", RUN_KEY_PATH);
}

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
