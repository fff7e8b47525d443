// kestrune-cli as a Windows program: a task file in, a whole run, the result as JSON and the exit
// code out, also when another process holds a file of the task.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/win32_win.h"
#include "support/temp_dir.h"
#include "windows/holders.h"

namespace kestrune {
namespace {

using test::TempDir;

// Stays at exit code 0 with no output if the program did not start; the failure recorded by
// run_cli then marks the test.
struct Outcome {
    DWORD exit_code = 0;
    std::string output;
};

// Turns the path set at build time into one that CreateProcessW accepts: /build/cli.exe becomes
// Z:\build\cli.exe.
std::wstring cli_program() {
    std::wstring program = platform::to_wide(KESTRUNE_CLI);
    if (program.starts_with(L"/")) {
        program = L"Z:" + program;  // built on the host: Wine's drive Z: is the host's root
    }
    for (auto& c : program) {
        c = c == L'/' ? L'\\' : c;
    }
    return program;
}

// Runs the program to its end and gathers its standard output; what it writes to standard error
// goes to NUL, so it cannot mix with the JSON.
Outcome run_cli(const std::vector<std::string>& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = write_end;
    startup.hStdError = nul;
    const std::wstring program = cli_program();
    std::wstring command = L"\"" + program + L"\"";
    // Arguments are only put in quotes, not escaped, so they must not contain a quote or end in a
    // backslash.
    for (const auto& argument : arguments) {
        command += L" \"" + platform::to_wide(argument) + L"\"";
    }
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    // With this copy of the write end open, the read loop would never see the end of the output.
    CloseHandle(write_end);
    CloseHandle(nul);
    Outcome outcome;
    if (!started) {
        ADD_FAILURE() << "kestrune-cli did not start: error " << GetLastError();
        CloseHandle(read_end);
        return outcome;
    }
    char buffer[4096];
    DWORD read = 0;
    // Read before waiting: a program with more output than the pipe holds would block on writing,
    // and the wait would never end.
    while (ReadFile(read_end, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        outcome.output.append(buffer, read);
    }
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &outcome.exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return outcome;
}

std::string task_file(const TempDir& dir) {
    const nlohmann::json task = {{"name", "Aufgabe"}, {"source", dir / "src"}, {"target", dir / "dst"}};
    // A name outside the ANSI code page: the program must read its arguments as UTF-16.
    return dir.write("Aufgabe łódź.json", task.dump());
}

TEST(WindowsCli, RunsATaskAndReportsItsResult) {
    TempDir dir;
    dir.write("src/a.txt", "a");
    dir.write("src/Ordner/b.txt", "b");
    const Outcome outcome = run_cli({"run", task_file(dir), "--state", dir / "state.json"});
    EXPECT_EQ(0u, outcome.exit_code);
    const auto result = nlohmann::json::parse(outcome.output);
    EXPECT_EQ(2, result["copied"]);
    EXPECT_EQ(true, result["successful"]);
    // Compares relative names and contents, the subfolder included.
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
}

TEST(WindowsCli, HeldFileMakesTheRunIncomplete) {
    TempDir dir;
    dir.write("src/a.txt", "new");
    dir.write("dst/a.txt", "old");
    // Both contents are three bytes long, so the size cannot show the change; a time of its own
    // marks the source as different.
    dir.set_mtime("src/a.txt", std::chrono::seconds(5));
    // Declared after `dir` and so destroyed before it, which releases the file before the folder
    // goes.
    test::HeldFile held(dir / "dst/a.txt", test::Sharing::NONE, test::Holder::HANDLE_IN_THIS_PROCESS);
    const Outcome outcome = run_cli({"run", task_file(dir), "--state", dir / "state.json"});
    // A blocked file gives exit code 1, yet the output is still a complete JSON result that names
    // the file.
    EXPECT_EQ(1u, outcome.exit_code);
    const auto result = nlohmann::json::parse(outcome.output);
    ASSERT_EQ(1u, result["blocked"].size());
    EXPECT_EQ(dir / "dst/a.txt", result["blocked"][0]["path"]);
    EXPECT_EQ(nlohmann::json::array({"a.txt"}), result["failed_relatives"]);
}

}  // namespace
}  // namespace kestrune
