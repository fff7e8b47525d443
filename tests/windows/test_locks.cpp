// Locked-file detection on Windows: the probe against real handles of this and of other processes,
// and the Restart Manager query. Wine starts Restart Manager sessions but lists no processes where
// Windows lists the holders, so the reading of its answers, the "Prozess {pid}" rule and the ending
// of the session on every way out are tested with a table of stand-in functions.

#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_locks.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/locks_win.h"
#include "support/os.h"
#include "support/temp_dir.h"
#include "windows/holders.h"

namespace kestrune {
namespace {

using platform::RestartManagerApi;
using test::HeldFile;
using test::Holder;
using test::Sharing;
using test::TempDir;

// ---- the probe ----

struct ProbeCase {
    Sharing sharing;
    Holder holder;
};

class ProbeOfAHeldFile : public ::testing::TestWithParam<ProbeCase> {};

// Runs once for each holder and sharing mode in the table below. A holder that shares everything
// must still count as a lock, so a probe that merely tried an ordinary shared open would not pass
// the ALL cases.
TEST_P(ProbeOfAHeldFile, ReportsTheLockWhateverTheHolderShares) {
    TempDir dir;
    const std::string file = dir.write("held.txt", "x");
    {
        // The inner block bounds the life of the handle: both probes run while it is held, and the
        // check after the block runs once it is gone.
        HeldFile held(file, GetParam().sharing, GetParam().holder);
        EXPECT_TRUE(is_file_locked(file));
        EXPECT_TRUE(platform::probe_file_locked(file));
    }
    EXPECT_FALSE(is_file_locked(file));  // released
}

INSTANTIATE_TEST_SUITE_P(Holders, ProbeOfAHeldFile,
                         ::testing::Values(ProbeCase{Sharing::NONE, Holder::HANDLE_IN_THIS_PROCESS},
                                           ProbeCase{Sharing::ALL, Holder::HANDLE_IN_THIS_PROCESS},
                                           ProbeCase{Sharing::NONE, Holder::OTHER_PROCESS},
                                           ProbeCase{Sharing::ALL, Holder::OTHER_PROCESS}),
                         [](const auto& param_info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs each to be unique, hence the joining by "_sharing_"
                             // and the use of both fields.
                             return std::string(test::name_of(param_info.param.holder)) + "_sharing_" +
                                    test::name_of(param_info.param.sharing);
                         });

TEST(Probe, FreeFilesFoldersAndMissingPathsAreNotLocked) {
    TempDir dir;
    const std::string free_file = dir.write("free.txt", "x");
    const std::string read_only = dir.write("read_only.txt", "x");
    // ASSERT stops the test here, since without the attribute the loop would only probe a second
    // ordinary file.
    ASSERT_TRUE(SetFileAttributesW(platform::to_wide(read_only).c_str(), FILE_ATTRIBUTE_READONLY));
    platform::create_directories(dir / "folder");
    for (const std::string& path : {free_file, read_only, dir / "folder", dir / "missing.txt"}) {
        EXPECT_FALSE(is_file_locked(path)) << path;
    }
    // Windows refuses to delete a read-only file, so the attribute goes back to normal before the
    // folder object leaves scope.
    SetFileAttributesW(platform::to_wide(read_only).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// ---- the Restart Manager query, with the real library ----

TEST(RestartManager, QueryOfAHeldFileAnswersWithoutFailing) {
    TempDir dir;
    const std::string file = dir.write("held.txt", "x");
    ASSERT_NE(nullptr, platform::restart_manager_api());
    HeldFile held(file, Sharing::NONE, Holder::OTHER_PROCESS);
    const std::vector<LockingProcess> holders = find_locking_processes(file);
    if (test::running_under_wine()) {
        EXPECT_TRUE(holders.empty());  // Wine's Restart Manager never lists a process
    } else {
        // ASSERT, because the next two lines index holders[0].
        ASSERT_EQ(1u, holders.size());
        EXPECT_EQ(held.process_id(), holders[0].pid);
        EXPECT_FALSE(holders[0].name.empty());
    }
    EXPECT_TRUE(find_locking_processes(dir / "missing.txt").empty());
}

// ---- the Restart Manager query, with stand-ins ----

// What the stand-ins answer and what they were asked. One test at a time uses them.
struct Script {
    DWORD start_result = ERROR_SUCCESS;
    DWORD register_result = ERROR_SUCCESS;
    // One result per call, in order; calls past the end get ERROR_SUCCESS. The default plays the
    // usual exchange: the first call learns the size, the second fetches the records.
    std::vector<DWORD> list_results = {ERROR_MORE_DATA, ERROR_SUCCESS};
    UINT needed = 0;
    std::vector<RM_PROCESS_INFO> processes;  // what the second call fills in
    // UINT(-1) is the largest UINT, so the minimum taken in fake_get_list falls back to the number
    // of processes.
    UINT filled = UINT(-1);                  // how many it reports; all by default

    int starts = 0;
    int ends = 0;
    int list_calls = 0;
    DWORD ended_session = 0;
    std::vector<std::wstring> registered;
    bool key_room = false;
};

Script* script = nullptr;
// Differs from the initial 0 of ended_session, so a match there shows that the handle given out by
// fake_start came back to fake_end.
constexpr DWORD SESSION = 4711;

DWORD WINAPI fake_start(DWORD* session, DWORD flags, WCHAR* key) {
    ++script->starts;
    // The key buffer holds 32 characters and the terminator.
    for (std::size_t i = 0; i < CCH_RM_SESSION_KEY; ++i) {
        key[i] = L'k';
    }
    // Together with the loop this writes CCH_RM_SESSION_KEY + 1 characters, so the caller's buffer
    // must be at least that long.
    key[CCH_RM_SESSION_KEY] = 0;
    script->key_room = flags == 0;
    *session = SESSION;
    // The handle and key are filled in even when the scripted result is a failure; the caller has
    // to go by the return value alone.
    return script->start_result;
}

DWORD WINAPI fake_register(DWORD session, UINT files, LPCWSTR* names, UINT applications, RM_UNIQUE_PROCESS* apps,
                           UINT services, LPCWSTR* service_names) {
    EXPECT_EQ(SESSION, session);
    EXPECT_EQ(0u, applications);
    EXPECT_EQ(nullptr, apps);
    EXPECT_EQ(0u, services);
    EXPECT_EQ(nullptr, service_names);
    for (UINT i = 0; i < files; ++i) {
        // Builds a wstring of its own, because the name pointers belong to the caller and need not
        // outlive the call.
        script->registered.emplace_back(names[i]);
    }
    return script->register_result;
}

DWORD WINAPI fake_get_list(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* processes, DWORD* reasons) {
    EXPECT_EQ(SESSION, session);
    EXPECT_NE(nullptr, reasons);
    const int call = script->list_calls++;
    *needed = script->needed;
    // The first call must be a pure size query, with no buffer and a count of 0. Later calls must
    // bring a buffer.
    if (call == 0) {
        EXPECT_EQ(0u, *count);
        EXPECT_EQ(nullptr, processes);
    } else {
        EXPECT_EQ(script->needed, *count);  // room for every needed record
        // With three processes, filled = 2 gives 2 and the default gives 3.
        const UINT filled = std::min<UINT>(script->filled, static_cast<UINT>(script->processes.size()));
        // *count still holds the caller's capacity here and is overwritten only after the loop, so
        // no record lands beyond the caller's array.
        for (UINT i = 0; i < filled && i < *count; ++i) {
            processes[i] = script->processes[i];
        }
        *count = filled;
    }
    return call < static_cast<int>(script->list_results.size()) ? script->list_results[call] : ERROR_SUCCESS;
}

DWORD WINAPI fake_end(DWORD session) {
    ++script->ends;
    script->ended_session = session;
    return ERROR_SUCCESS;
}

RM_PROCESS_INFO process(DWORD pid, const wchar_t* name) {
    RM_PROCESS_INFO info;
    std::memset(&info, 0xAB, sizeof info);  // nothing but the two read fields may matter
    info.Process.dwProcessId = pid;
    // wcsncpy adds no terminator when the name fills the limit, so the next line sets one in the
    // array's extra last element.
    std::wcsncpy(info.strAppName, name, CCH_RM_MAX_APP_NAME);
    info.strAppName[CCH_RM_MAX_APP_NAME] = 0;
    return info;
}

class FakeRestartManager : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with a default Script.
    void SetUp() override { script = &current; }
    void TearDown() override { script = nullptr; }

    std::vector<LockingProcess> query() { return platform::query_locking_processes("C:\\Daten\\Bericht.docx", &api); }

    Script current;
    RestartManagerApi api{fake_start, fake_register, fake_get_list, fake_end};
};

TEST_F(FakeRestartManager, ReadsEachRecordAndNamesNamelessProcesses) {
    current.needed = 3;
    current.processes = {process(1200, L"Microsoft Word"), process(77, L""),
                         process(4000000000u, L"\u00DCbersetzer \u2013 \U0001F600")};
    // The second name covers 2, 3 and 4 byte UTF-8 sequences, the last from a UTF-16 surrogate
    // pair. Its literal is split after \x9C because the hex escape would otherwise swallow the
    // "be" of "bersetzer". The pid 4000000000 exceeds a signed 32-bit integer, so it must stay
    // unsigned throughout.
    EXPECT_EQ((std::vector<LockingProcess>{{1200, "Microsoft Word"},
                                           {77, "Prozess 77"},
                                           {4000000000u,
                                            "\xC3\x9C"
                                            "bersetzer \xE2\x80\x93 \xF0\x9F\x98\x80"}}),
              query());
    EXPECT_EQ(std::vector<std::wstring>{L"C:\\Daten\\Bericht.docx"}, current.registered);
    EXPECT_TRUE(current.key_room);
    EXPECT_EQ(2, current.list_calls);
    EXPECT_EQ(1, current.ends);
    EXPECT_EQ(SESSION, current.ended_session);
}

TEST_F(FakeRestartManager, TakesOnlyTheRecordsTheSecondCallCounts) {
    current.needed = 3;
    current.processes = {process(1, L"eins"), process(2, L"zwei"), process(3, L"drei")};
    // The buffer was sized for 3 records but only 2 are valid, so the result must be cut to the
    // count of the second call.
    current.filled = 2;  // one process ended in between
    EXPECT_EQ((std::vector<LockingProcess>{{1, "eins"}, {2, "zwei"}}), query());
    EXPECT_EQ(1, current.ends);
}

TEST_F(FakeRestartManager, EveryFailureGivesTheEmptyListAndEndsTheSession) {
    struct Case {
        const char* what;
        std::function<void(Script&)> arrange;
        int list_calls;
        int ends;
    };
    // The numbers are the expected calls of fake_get_list and fake_end. Only a failed start
    // expects no end, as there is no session to close then.
    const std::vector<Case> cases = {
        {"no session", [](Script& s) { s.start_result = ERROR_SEM_TIMEOUT; }, 0, 0},
        {"registering fails", [](Script& s) { s.register_result = ERROR_BAD_ARGUMENTS; }, 0, 1},
        {"first list fails", [](Script& s) { s.list_results = {ERROR_ACCESS_DENIED}; }, 1, 1},
        {"nothing needed", [](Script& s) { s.list_results = {ERROR_SUCCESS}; }, 1, 1},
        {"list grew in between",
         [](Script& s) {
             // A record is supplied although the call reports failure, so the empty result shows
             // that partly filled data is dropped.
             s.processes = {process(1, L"a")};
             s.list_results = {ERROR_MORE_DATA, ERROR_MORE_DATA};
         },
         2, 1},
        {"second list fails",
         [](Script& s) {
             s.processes = {process(1, L"a")};
             s.list_results = {ERROR_MORE_DATA, ERROR_CANCELLED};
         },
         2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigning keeps the address of current, so script stays valid while counters and results
        // of the previous case are cleared.
        current = Script();
        // The comparison is by content, since one side is a std::string. A needed count of 0 must
        // end the query after one call.
        current.needed = c.what == std::string("nothing needed") ? 0 : 1;
        c.arrange(current);
        EXPECT_TRUE(query().empty());
        EXPECT_EQ(1, current.starts);
        EXPECT_EQ(c.list_calls, current.list_calls);
        EXPECT_EQ(c.ends, current.ends);
    }
}

// The needed count decides, not the return code: success with needed = 1 still leads to a second
// call, whereas success with needed = 0 stops after the first.
TEST_F(FakeRestartManager, SuccessOnTheFirstCallStillAsksForTheRecords) {
    current.needed = 1;
    current.list_results = {ERROR_SUCCESS, ERROR_SUCCESS};
    current.processes = {process(9, L"Explorer")};
    EXPECT_EQ((std::vector<LockingProcess>{{9, "Explorer"}}), query());
}

TEST_F(FakeRestartManager, MissingFunctionsAnswerEmptyWithoutCallingAny) {
    for (auto remove : std::vector<std::function<void(RestartManagerApi&)>>{
             [](RestartManagerApi& a) { a.start_session = nullptr; },
             [](RestartManagerApi& a) { a.register_resources = nullptr; },
             [](RestartManagerApi& a) { a.get_list = nullptr; },
             [](RestartManagerApi& a) { a.end_session = nullptr; }}) {
        // Works on a copy, so each round lacks exactly one function.
        RestartManagerApi partial = api;
        remove(partial);
        EXPECT_TRUE(platform::query_locking_processes("C:\\x.txt", &partial).empty());
    }
    EXPECT_TRUE(platform::query_locking_processes("C:\\x.txt", nullptr).empty());
    // The table must be checked as a whole before the first call; a session started without
    // end_session at hand could not be closed again.
    EXPECT_EQ(0, current.starts);
}

}  // namespace
}  // namespace kestrune
