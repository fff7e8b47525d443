// Autostart on Windows for real: the Run-key fallback in the user's registry, the scheduled task
// through the system's schtasks.exe, the definition file held while it is read, and the command
// line as Windows splits it.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/autostart.h"
#include "platform/command_line.h"
#include "core/errors.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "platform/win32_win.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using platform::to_utf8;
using platform::to_wide;

// The type is kept beside the text so that a test can also tell how the value was stored.
struct RegistryText {
    DWORD type = REG_NONE;
    std::string data;
};

// The Run value "Kestrune" as the registry holds it, read without the code under test.
std::optional<RegistryText> run_value() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(RUN_KEY_PATH).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = REG_NONE;
    DWORD size = 0;
    std::optional<RegistryText> result;
    // The first query passes no buffer and learns only the size in bytes; the second one fills a
    // buffer of that size.
    if (RegQueryValueExW(key, L"Kestrune", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::wstring data(size / sizeof(wchar_t), L'\0');
        RegQueryValueExW(key, L"Kestrune", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        // The stored size counts the terminating null, which would otherwise make the text differ
        // from the expected command.
        while (!data.empty() && data.back() == L'\0') {
            data.pop_back();
        }
        result = RegistryText{type, to_utf8(data)};
    }
    RegCloseKey(key);
    return result;
}

// Plants a value as an earlier registration would have left it, creating the key if it is missing.
void write_run_value(const std::wstring& data) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, to_wide(RUN_KEY_PATH).c_str(), 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, &key, nullptr));
    // The registry wants the size in bytes with the terminating null included: two characters take
    // (2 + 1) * 2 = 6 bytes.
    RegSetValueExW(key, L"Kestrune", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// The result is ignored on purpose: a missing key or value already is the state wanted.
void delete_run_value() {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, to_wide(RUN_KEY_PATH).c_str(), L"Kestrune");
}

int schtasks(const std::vector<std::string>& args) {
    return platform::run_hidden(platform::system_program("schtasks.exe"), args);
}

// The Task Scheduler keeps each registered task's definition under this name; Wine's schtasks.exe
// has no "/query" to ask instead (on Windows the folder needs the rights the program runs with).
bool task_registered() {
    const std::string file = platform::system_program("Tasks\\Kestrune");
    return GetFileAttributesW(to_wide(file).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Definition files in the temporary folder.
std::set<std::string> definition_files() {
    // A set, because the order of a directory listing is not fixed and two snapshots are compared
    // as a whole.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("kestrune-") && name.ends_with(".xml")) {
            names.insert(name);
        }
    }
    return names;
}

// These tests change the real registry and the real task list of the current user, so each one
// runs between two clean-ups: leftovers of an aborted run cannot sway it, and nothing stays
// behind. The snapshot of definition files taken at the start lets files from elsewhere pass while
// a new one left over fails the test.
class WindowsAutostart : public ::testing::Test {
protected:
    void SetUp() override {
        clean();
        before = definition_files();
    }
    void TearDown() override {
        EXPECT_EQ(before, definition_files()) << "a definition file outlived its registration";
        clean();
    }
    // Neither step is checked, since finding nothing to delete is the usual case.
    static void clean() {
        delete_run_value();
        schtasks(schtasks_delete_arguments());
    }

    test::TempDir dir;
    std::set<std::string> before;
    // The blanks make the quotes in the Run command necessary, and the ampersand has to be escaped
    // in the XML definition.
    const std::string executable = "C:\\Program Files\\Tom & Jerry\\Kestrune.exe";
    const std::string scheduler = platform::system_program("schtasks.exe");
    // This folder is not created, so the program cannot start. `dir` has to be declared above it,
    // as members are initialised in that order.
    const std::string missing_scheduler = dir / "fehlt\\schtasks.exe";
};

TEST_F(WindowsAutostart, FallbackWritesTheRunValueWhenTheSchedulerCannotStart) {
    AutostartRegistration registration(executable, missing_scheduler);
    // The second round meets the value written by the first and must end with the same one.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(registration.enable());
        const auto value = run_value();
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), value->type);
        EXPECT_EQ("\"C:\\Program Files\\Tom & Jerry\\Kestrune.exe\" --minimized", value->data);
    }
    // Switching off cannot go without the scheduler; the error reaches the caller.
    EXPECT_THROW(registration.disable(), OsError);

    // A registration with the working scheduler can clear what the other one wrote, because both
    // use the same Run value.
    AutostartRegistration(executable, scheduler).disable();
    EXPECT_FALSE(run_value().has_value());
}

TEST_F(WindowsAutostart, APathTheDefinitionCannotCarryFallsBackToTheRunKey) {
    // U+FFFF and a control character have no place in XML: the task is not registered for them.
    for (const std::string path : {"C:\\Kestrune\xEF\xBF\xBF\\Kestrune.exe", "C:\\Kestrune\x01\\Kestrune.exe"}) {
        AutostartRegistration registration(path, scheduler);
        // The scheduler is the real one here, so a false answer comes from the path and not from a
        // program that cannot start.
        EXPECT_FALSE(registration.enable());
        EXPECT_FALSE(task_registered());
        ASSERT_TRUE(run_value().has_value());
        EXPECT_EQ(run_key_command(path), run_value()->data);
        registration.disable();
    }
}

// Switching off can be repeated without harm, both through a registration and through the free
// function, which answers true although there was nothing to remove.
TEST_F(WindowsAutostart, DisablingWithNothingRegisteredIsNoError) {
    EXPECT_NO_THROW(AutostartRegistration(executable, scheduler).disable());
    EXPECT_TRUE(set_autostart(false));
    EXPECT_FALSE(run_value().has_value());
    EXPECT_FALSE(task_registered());
}

TEST_F(WindowsAutostart, EnableTwiceAndOffAgainThroughTheSystemScheduler) {
    write_run_value(L"\"C:\\Alt\\Kestrune.exe\" --minimized");  // left by an earlier fallback
    AutostartRegistration registration(executable, scheduler);
    const bool first = registration.enable();
    const bool second = registration.enable();
    // Either answer is accepted, but the second must match the first: a task that is already
    // registered must not turn success into a fallback.
    EXPECT_EQ(first, second);
    if (second) {
        EXPECT_TRUE(task_registered());
        // The old Run value has to go once the task exists, or both would start the program at
        // logon.
        EXPECT_FALSE(run_value().has_value());
    } else {
        // This system's schtasks.exe refused the definition (Wine's may): the fallback holds.
        ASSERT_TRUE(run_value().has_value());
        EXPECT_EQ(run_key_command(executable), run_value()->data);
    }
    // The test passes on both branches, so the report and the console say which of them ran.
    RecordProperty("scheduled_task", second ? "registered" : "refused, Run-key fallback");
    std::printf("schtasks.exe %s the definition\n", second ? "registered" : "refused");

    registration.disable();
    EXPECT_FALSE(task_registered());
    EXPECT_FALSE(run_value().has_value());
}

// Here the path is not passed in: the expected command is built from the running test program's
// own. As with enable(), false means that the Run key was used.
TEST_F(WindowsAutostart, SetAutostartRegistersThisProgram) {
    if (!set_autostart(true)) {
        ASSERT_TRUE(run_value().has_value());
        EXPECT_EQ(run_key_command(platform::executable_path()), run_value()->data);
    } else {
        EXPECT_TRUE(task_registered());
    }
    EXPECT_TRUE(set_autostart(false));
    EXPECT_FALSE(task_registered());
    EXPECT_FALSE(run_value().has_value());
}

TEST(DefinitionFile, Utf16WithCrLfReadableButNeitherWritableNorRemovableWhileHeld) {
    const std::string xml = generate_task_xml("C:\\Kästrune & Co\\k.exe");
    std::wstring path;
    {
        const platform::HeldTemporaryFile file(".xml", encode_task_definition(xml, "\r\n"));
        path = to_wide(file.path());

        // This reader shares nothing but reading, so its open succeeds only while no handle with
        // write access exists: the holder must have given up writing by then.
        HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, reader);
        // One read takes the whole definition as long as it fits into these 65536 bytes; the
        // buffer is then cut to what arrived.
        std::string bytes(1 << 16, '\0');
        DWORD read = 0;
        ReadFile(reader, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
        CloseHandle(reader);
        bytes.resize(read);
        ASSERT_GE(bytes.size(), 4u);
        // FF FE is the byte order mark of little-endian UTF-16.
        EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
        // The mark is left out and two bytes make one wchar_t on Windows: a file of 10 bytes gives
        // (10 - 2) / 2 = 4 units.
        std::wstring text((bytes.size() - 2) / 2, L'\0');
        std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
        std::string expected;
        for (char c : xml) {
            expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        EXPECT_EQ(expected, to_utf8(text));

        // This open shares everything itself, so the refusal can only come from the sharing mode
        // of the handle that is already there.
        HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
        if (writer != INVALID_HANDLE_VALUE) {
            CloseHandle(writer);
        }
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        EXPECT_FALSE(MoveFileW(path.c_str(), (path + L".weg").c_str()));
    }
    // The end of the block destroyed the holder, and the file has to go with it.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
}

TEST(CommandLine, WindowsSplitsItBackIntoTheSameArguments) {
    // The first entry is a plain path because CommandLineToArgvW reads the program name by simpler
    // rules, without backslash escapes. The others cover the hard cases: an empty argument must
    // survive as a pair of quotes, and in "trail blank\" the last backslash must be doubled, or it
    // would escape the closing quote.
    const std::vector<std::string> args{"C:\\Program Files\\Kestrune\\schtasks.exe",
                                        "",
                                        "/create",
                                        "a b",
                                        "\"",
                                        "\\\"",
                                        "a\\\\\"b",
                                        "trail\\",
                                        "trail blank\\",
                                        "two\\\\",
                                        "\t",
                                        "\\\\server\\share\\x y.xml",
                                        "Ärger über €"};
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(to_wide(join_command_line(args)).c_str(), &count);
    ASSERT_NE(nullptr, split);
    std::vector<std::string> read;
    for (int i = 0; i < count; ++i) {
        read.push_back(to_utf8(split[i]));
    }
    // The array and its texts are one block, freed with a single call once the texts have been
    // copied.
    LocalFree(split);
    EXPECT_EQ(args, read);
}

}  // namespace
}  // namespace kestrune
