// How a run treats failures: unreachable roots, vanished sources, blocked files, access denied,
// links in the target tree, full disks. Windows error codes that cannot occur here are injected.
// The cases that need POSIX calls are in test_sync_failures_posix.cpp.

#include <cerrno>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/sync_engine_internal.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Answers from tables; counts the process queries.
class FakeLockProbe : public LockProbe {
public:
    // The lookup compares whole strings, so a test must enter a path spelled exactly as the engine
    // passes it, for example `dir / "dst/a.txt"`.
    bool is_file_locked(const std::string& path) override { return locked.contains(path); }
    std::vector<LockingProcess> find_locking_processes(const std::string& path) override {
        // Counted before the lookup, so a query that finds no holder counts too. The limit of ten
        // below relies on this.
        ++queries;
        auto it = holders.find(path);
        return it == holders.end() ? std::vector<LockingProcess>{} : it->second;
    }

    std::set<std::string> locked;
    std::map<std::string, std::vector<LockingProcess>> holders;
    int queries = 0;
};

// Every test gets its own folder, probe and engine. Neither "src" nor "dst" exists until a test
// writes into it or a run creates it.
class Failures : public ::testing::Test {
protected:
    SyncTask task() const {
        SyncTask t;
        t.name = "Aufgabe";
        t.source = dir / "src";
        t.target = dir / "dst";
        return t;
    }

    // Runs the task and returns the message of an UnavailablePathError, or "" if the run ends
    // without one. Any other exception passes through and fails the test.
    std::string unavailable(const SyncTask& t) {
        try {
            engine.synchronize(t);
        } catch (const UnavailablePathError& error) {
            return error.what();
        }
        return "";
    }

    TempDir dir;
    // Must stay declared before `engine`, whose initializer takes it. The test and the engine
    // share this one probe, so tables changed between runs take effect at once.
    std::shared_ptr<FakeLockProbe> probe = std::make_shared<FakeLockProbe>();
    SyncEngine engine{nullptr, probe};
};

TEST_F(Failures, Roots) {
    SyncTask t = task();
    // Nothing has been written yet, so the source folder is missing. `/` binds tighter than `+`,
    // so the path is joined before it is appended to the text.
    EXPECT_EQ("Quellordner nicht erreichbar: " + dir / "src", unavailable(t));
    dir.write("src/a.txt", "a");
    dir.write("file", "f");
    t.target = dir / "file";
    t.item_type = SyncItemType::FILE;
    t.source = dir / "src/a.txt";
    EXPECT_THROW(engine.synchronize(t), ValidationError);  // a file target never gets this far
    // `synchronize` already rejects this task with a ValidationError, so the root check is called
    // directly to reach its own message.
    EXPECT_EQ("Ziel ist kein Ordner: " + dir / "file", [&] {
        try {
            SyncEngine::_validate_roots(dir / "src", dir / "file");
        } catch (const UnavailablePathError& error) {
            return std::string(error.what());
        }
        return std::string();
    }());
    t = task();
    // Three levels that do not exist yet: a missing target is created with its parents, whereas a
    // missing source is an error.
    t.target = dir / "new/deeper/dst";
    EXPECT_TRUE(engine.synchronize(t).successful());
    EXPECT_EQ("a", dir.read("new/deeper/dst/a.txt"));

    // The Windows code selects the long logon text here. The EIO error below has code 0 and gets
    // just the label and the path.
    const OsError logon(EACCES, 1326, "\\\\nas\\share");
    EXPECT_EQ(
        "Quellordner nicht erreichbar: Windows hat die NAS-Anmeldung abgelehnt (WinError 1326: Benutzername "
        "oder Kennwort falsch). Prüfe die gespeicherten Windows-Anmeldeinformationen für den NAS-Server und "
        "teste den Zugriff im Explorer. Pfad: \\\\nas\\share",
        SyncEngine::_unavailable_path_message("Quellordner", "\\\\nas\\share", logon));
    EXPECT_EQ("Zielordner nicht erreichbar: /x",
              SyncEngine::_unavailable_path_message("Zielordner", "/x", OsError(EIO, 0, "/x")));
}

TEST_F(Failures, VanishedSourceIsSkipped) {
    dir.write("src/a.txt", "a");
    dir.write("src/b.txt", "b");
    // The injector is called before the operation is carried out, so the file is planned but gone
    // when its copy begins. That counts as skipped, not as an error, and b.txt is still copied.
    engine.set_fault_injector([&](const Operation& op) {
        if (op.relative == "a.txt") {
            fs::remove(*op.source());
        }
    });
    SyncResult result = engine.synchronize(task());
    EXPECT_EQ(1, result.skipped);
    EXPECT_EQ(1, result.copied);
    EXPECT_TRUE(result.successful());
}

TEST_F(Failures, ClassificationOfInjectedErrors) {
    struct Case {
        OsError error;
        bool locked_target;
        std::string expected_error;    // "" when blocked
        std::string expected_blocked;  // "" when not blocked
    };
    const std::string src = dir / "src/a.txt";
    const std::string dst = dir / "dst/a.txt";
    const std::string tmp = dir / "dst/.a.txt.kestrune.tmp";
    // Codes 32 and 33 mean blocked without asking the probe; code 5 does so only if the probe
    // reports the target locked, and is otherwise access denied. The path reported is the target
    // of the error if it has one, never the temporary file. An error without paths falls back to
    // the operation: the source for 33, the target for ENOSPC.
    const std::vector<Case> cases = {
        {OsError(EACCES, 32, tmp, dst), false, "", dst},
        {OsError(EACCES, 33), false, "", src},
        {OsError(EACCES, 5, tmp, dst), true, "", dst},
        {OsError(EACCES, 5), true, "", dst},
        {OsError(EACCES, 5, tmp, dst), false,
         "Zugriff verweigert: " + dst + " ([WinError 5] " + platform::system_error_message(5) + ": '" + tmp + "' -> '" +
             dst + "')",
         ""},
        {OsError(EACCES, 0, dst), false,
         "Zugriff verweigert: " + dst + " ([Errno 13] Permission denied: '" + dst + "')", ""},
        {OsError(ENOSPC, 0), false, dst + ": [Errno 28] No space left on device", ""},
        {OsError(ENOENT, 0, dir / "dst/x"), false,
         dir / "dst/x: [Errno 2] No such file or directory: '" + dir / "dst/x'", ""},
    };
    // Written once for all cases: every run fails before the copy, so the target never appears and
    // the next run plans the same copy again.
    dir.write("src/a.txt", "a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.what());
        // The probe outlives the iteration, so a lock from the case before would turn an access
        // denied into a blocked file.
        probe->locked.clear();
        if (c.locked_target) {
            probe->locked.insert(dst);
        }
        engine.set_fault_injector([&](const Operation&) { throw c.error; });
        SyncResult result = engine.synchronize(task());
        EXPECT_EQ(std::set<std::string>{"a.txt"}, result.failed_relatives);
        EXPECT_FALSE(result.successful());
        if (c.expected_blocked.empty()) {
            EXPECT_EQ(std::vector<std::string>{c.expected_error}, result.errors);
            EXPECT_TRUE(result.blocked.empty());
        } else {
            ASSERT_EQ(1u, result.blocked.size());
            EXPECT_EQ(c.expected_blocked, result.blocked[0].path);
            EXPECT_TRUE(result.errors.empty());
        }
    }
}

TEST_F(Failures, LockingProcessesAreQueriedAtMostTenTimes) {
    // One file per folder, because blocked files in the same folder share a query. Twelve folders
    // therefore ask for twelve queries, two above the limit.
    for (const char* folder : {"d00", "d01", "d02", "d03", "d04", "d05", "d06", "d07", "d08", "d09", "d10", "d11"}) {
        dir.write("src/" + std::string(folder) + "/f.txt", "x");
    }
    const std::vector<LockingProcess> word{{4711, "WINWORD.EXE"}};
    probe->holders[dir / "dst/d03/f.txt"] = word;
    engine.set_fault_injector([](const Operation& op) {
        // Only copies fail; the other operations, such as creating the folders, go through.
        if (op.kind == KIND_COPY) {
            throw OsError(EACCES, 32, op.target());
        }
    });
    SyncResult result = engine.synchronize(task());
    ASSERT_EQ(12u, result.blocked.size());
    EXPECT_EQ(10, probe->queries);
    // d00 was queried but has no holder in the table, so its list stays empty even though d03
    // yields an answer later.
    EXPECT_TRUE(result.blocked[0].processes.empty());
    EXPECT_EQ(word, result.blocked[3].processes);
    EXPECT_EQ(word, result.blocked[10].processes);  // no query left: the first answer found
    EXPECT_EQ(word, result.blocked[11].processes);
}

TEST_F(Failures, FilesOfOneFolderShareOneQuery) {
    dir.write("src/a.txt", "a");
    dir.write("src/b.txt", "b");
    // Only a.txt has an entry. A separate lookup for b.txt would find nothing, so equal lists show
    // that the answer for the folder was reused.
    probe->holders[dir / "dst/a.txt"] = {{7, "Prozess 7"}};
    engine.set_fault_injector([](const Operation& op) { throw OsError(EACCES, 32, op.target()); });
    SyncResult result = engine.synchronize(task());
    EXPECT_EQ(1, probe->queries);
    ASSERT_EQ(2u, result.blocked.size());
    EXPECT_EQ(result.blocked[0].processes, result.blocked[1].processes);
}

}  // namespace
}  // namespace kestrune
