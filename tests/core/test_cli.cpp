// kestrune-cli as scripts use it: exit codes, the JSON result, progress lines, signals.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "core/models.h"
#include "core/task_transfer.h"
#include "core/version.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class Cli : public ::testing::Test {
protected:
    // Starts kestrune-cli with its output in files.
    pid_t start(std::vector<std::string> args) {
        args.insert(args.begin(), KESTRUNE_CLI);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        EXPECT_EQ(0, ::posix_spawn(&pid, KESTRUNE_CLI, &actions, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    static int wait_for(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int run(std::vector<std::string> args) { return wait_for(start(std::move(args))); }

    std::string task_file(Json task) {
        dir.write("task.json", task.dump());
        return dir / "task.json";
    }

    Json task_json() const {
        return Json{{"name", "CLI"}, {"source", dir / "src"}, {"target", dir / "dst"}, {"delete_mode", "mirror"}};
    }

    std::string out() const { return dir.read("out.txt"); }
    std::string err() const { return dir.read("err.txt"); }

    TempDir dir;
    test::ScopedEnv local{"LOCALAPPDATA", dir / "local"};
};

TEST_F(Cli, UsageErrors) {
    EXPECT_EQ(64, run({}));
    EXPECT_EQ(64, run({"sync", "x"}));
    EXPECT_EQ(64, run({"run", "x", "--state"}));
    EXPECT_EQ(64, run({"run", "x", "--bogus"}));
    EXPECT_EQ(64, run({"plan"}));
    EXPECT_EQ(64, run({"plan", "x", "--state"}));
    EXPECT_EQ(64, run({"--help", "run"}));
    EXPECT_EQ(0u, err().find("Aufruf: kestrune-cli run AUFGABENDATEI [--state DATEI] [--allow-mass-delete]\n"))
        << err();
    EXPECT_EQ("", out());
}

TEST_F(Cli, HelpAndVersionGoToStandardOutput) {
    EXPECT_EQ(0, run({"--help"}));
    EXPECT_EQ(0u, out().find("Aufruf: kestrune-cli run AUFGABENDATEI [--state DATEI] [--allow-mass-delete]\n"
                             "        kestrune-cli plan AUFGABENDATEI [--state DATEI] [--allow-mass-delete]\n"))
        << out();
    EXPECT_NE(std::string::npos, out().find("\n  --allow-mass-delete  führt auch Löschungen aus")) << out();
    EXPECT_EQ("", err());
    EXPECT_EQ(0, run({"--version"}));
    EXPECT_EQ(application_version() + "\n", out());
    EXPECT_EQ("", err());
}

TEST_F(Cli, PlanPrintsTheOperationsAndWritesNothing) {
    dir.write("src/a/b.txt", "b");
    dir.write("src/c.txt", "new c");
    dir.write("dst/c.txt", "c");
    dir.write("dst/old.txt", "old");
    dir.set_mtime("dst/c.txt", std::chrono::seconds(0));
    dir.set_mtime("dst/old.txt", std::chrono::seconds(10));
    const std::string task = task_file(task_json());
    const auto source = dir.entries("src");
    const auto target = dir.entries("dst");
    ASSERT_EQ(0, run({"plan", task, "--state", dir / "state.json"})) << err();
    EXPECT_EQ(source, dir.entries("src"));
    EXPECT_EQ(target, dir.entries("dst"));
    EXPECT_FALSE(dir.exists("state.json"));
    const Json plan = Json::parse(out());
    // With the size and time of the file the step would delete or overwrite.
    auto replacing = [&](Json operation, const std::string& relative) {
        const platform::FileMetadata metadata = platform::file_metadata(dir / relative);
        const auto time =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(metadata.mtime_ns)));
        operation["size"] = metadata.size;
        operation["mtime"] = local_iso_time(time);
        operation["mtime_ns"] = metadata.mtime_ns;
        return operation;
    };
    const Json update = replacing(
        {{"kind", "Kopieren"}, {"relative", "c.txt"}, {"source", dir / "src/c.txt"}, {"target", dir / "dst/c.txt"}},
        "dst/c.txt");
    const Json deletion =
        replacing({{"kind", "Löschen"}, {"relative", "old.txt"}, {"source", nullptr}, {"target", dir / "dst/old.txt"}},
                  "dst/old.txt");
    const Json expected = {
        {"operations",
         Json::array(
             {Json{{"kind", "Ordner anlegen"}, {"relative", "a"}, {"source", nullptr}, {"target", dir / "dst/a"}},
              Json{{"kind", "Kopieren"},
                   {"relative", "a/b.txt"},
                   {"source", dir / "src/a/b.txt"},
                   {"target", dir / "dst/a/b.txt"}},
              update, deletion})},
        {"totals", {{"operations", 4}, {"copied", 2}, {"deleted", 1}, {"conflicts", 0}}},
        {"creates_target", false},
        {"paused", false},
        {"successful", true},
        {"errors", Json::array()},
        {"held_deletions", Json::array()},
        {"notices", Json::array()},
    };
    EXPECT_EQ(expected.dump(2), plan.dump(2));
    EXPECT_EQ(0u, err().find("0% CLI: Ordner werden geprüft …\n")) << err();

    // The run that follows does what the plan said.
    EXPECT_EQ(0, run({"run", task, "--state", dir / "state.json"})) << err();
    const Json result = Json::parse(out());
    for (const char* key : {"copied", "deleted", "conflicts"}) {
        EXPECT_EQ(plan["totals"][key], result[key]) << key;
    }
    EXPECT_EQ(0, result["skipped"].get<int>());
}

TEST_F(Cli, PlanOfABidirectionalTaskKeepsItsStateAndCountsAsTheRun) {
    SyncTask task;
    task.name = "Zwei Wege";
    task.source = dir / "src";
    task.target = dir / "dst";
    task.direction = SyncDirection::BIDIRECTIONAL;
    task.delete_mode = DeleteMode::MIRROR;
    task.conflict_mode = ConflictMode::CONFLICT_COPY;
    const std::string file = dir / "Zwei Wege.json";
    for (const char* name : {"both.txt", "gone.txt", "keep.txt", "mine.txt"}) {
        dir.write(std::string("src/") + name, name);
        dir.set_mtime(std::string("src/") + name, std::chrono::seconds(0));
    }
    export_task(file, task);
    ASSERT_EQ(0, run({"run", file, "--state", dir / "state.json"})) << err();
    dir.write("src/both.txt", "edited here");
    dir.set_mtime("src/both.txt", std::chrono::seconds(100));
    dir.write("dst/both.txt", "and edited there, later");
    dir.set_mtime("dst/both.txt", std::chrono::seconds(200));
    std::filesystem::remove(dir / "dst/gone.txt");
    dir.write("src/mine.txt", "newer");  // differing versions: with conflict copies a conflict, too
    dir.set_mtime("src/mine.txt", std::chrono::seconds(100));
    dir.write("dst/theirs.txt", "new there");

    const auto state = dir.entries("state.json");
    const auto source = dir.entries("src");
    const auto target = dir.entries("dst");
    EXPECT_EQ(0, run({"plan", file, "--state", dir / "state.json"})) << err();
    EXPECT_EQ(state, dir.entries("state.json"));
    EXPECT_EQ(source, dir.entries("src"));
    EXPECT_EQ(target, dir.entries("dst"));
    const Json plan = Json::parse(out());
    std::vector<std::string> kinds;
    for (const auto& operation : plan["operations"]) {
        kinds.push_back(operation["kind"].get<std::string>() + " " + operation["relative"].get<std::string>());
    }
    EXPECT_EQ((std::vector<std::string>{"Konflikt lösen both.txt", "Löschung spiegeln gone.txt",
                                        "Konflikt lösen mine.txt", "Kopieren theirs.txt"}),
              kinds);

    EXPECT_EQ(0, run({"run", file, "--state", dir / "state.json"})) << err();
    const Json result = Json::parse(out());
    EXPECT_EQ((Json{{"operations", 4}, {"copied", 3}, {"deleted", 1}, {"conflicts", 2}}), plan["totals"]);
    for (const char* key : {"copied", "deleted", "conflicts"}) {
        EXPECT_EQ(plan["totals"][key], result[key]) << key;
    }
}

// A mirror that would empty most of the target: held back unless the call says otherwise, by plan
// and run alike.
TEST_F(Cli, MassDeletionsAreHeldBackUnlessAllowed) {
    for (int i = 0; i < 12; ++i) {
        dir.write("src/f" + std::to_string(i) + ".txt", "x");
    }
    const std::string task = task_file(task_json());
    ASSERT_EQ(0, run({"run", task})) << err();
    for (int i = 0; i < 7; ++i) {
        fs::remove(dir / ("src/f" + std::to_string(i) + ".txt"));
    }
    const Json held = Json::array({Json{{"root", dir / "dst"}, {"count", 7}, {"files", 12}}});
    const Json message = Json::array({"Viele Löschungen zurückgehalten – 7 von 12 Dateien: " + dir / "dst"});
    const auto target_files = [&] {
        return std::distance(fs::directory_iterator(dir / "dst"), fs::directory_iterator());
    };

    EXPECT_EQ(1, run({"plan", task})) << err();
    Json plan = Json::parse(out());
    EXPECT_EQ(held, plan["held_deletions"]);
    EXPECT_EQ(message, plan["errors"]);
    EXPECT_EQ(0, plan["totals"]["deleted"].get<int>());
    EXPECT_EQ(1, run({"run", task})) << err();
    Json result = Json::parse(out());
    EXPECT_EQ(held, result["held_deletions"]);
    EXPECT_EQ(message, result["errors"]);
    EXPECT_EQ(12, target_files());

    EXPECT_EQ(0, run({"plan", task, "--allow-mass-delete"})) << err();
    plan = Json::parse(out());
    EXPECT_EQ(Json::array(), plan["held_deletions"]);
    EXPECT_EQ(7, plan["totals"]["deleted"].get<int>());
    EXPECT_EQ(0, run({"run", task, "--allow-mass-delete"})) << err();
    result = Json::parse(out());
    EXPECT_EQ(7, result["deleted"].get<int>());
    EXPECT_EQ(Json::array(), result["held_deletions"]);
    EXPECT_EQ(5, target_files());
}

TEST_F(Cli, PlanExitsAsTheRunWould) {
    Json invalid = task_json();
    invalid["name"] = "  ";
    EXPECT_EQ(2, run({"plan", task_file(invalid)}));
    EXPECT_EQ("Bitte einen Namen für die Aufgabe eingeben.\n", err());
    EXPECT_EQ(2, run({"plan", task_file(task_json())}));
    EXPECT_EQ("Quellordner nicht erreichbar: " + dir / "src\n", err().substr(err().find("Quellordner")));
    EXPECT_EQ("", out());

    // An empty source would delete the whole target: refused, and said so, as a run says it.
    std::filesystem::create_directories(dir / "src");
    dir.write("dst/a.txt", "a");
    EXPECT_EQ(1, run({"plan", task_file(task_json())}));
    const Json plan = Json::parse(out());
    EXPECT_EQ(Json::array(), plan["operations"]);
    EXPECT_EQ(Json::array({"Quelle ist leer – Löschungen wurden nicht ausgeführt: " + dir / "src"}), plan["errors"]);
    EXPECT_FALSE(plan["successful"].get<bool>());

    // A target that does not exist yet stays so; the plan says that a run would create it.
    dir.write("src/a.txt", "a");
    Json elsewhere = task_json();
    elsewhere["target"] = dir / "neu/ziel";
    EXPECT_EQ(0, run({"plan", task_file(elsewhere)})) << err();
    EXPECT_TRUE(Json::parse(out())["creates_target"].get<bool>());
    EXPECT_FALSE(dir.exists("neu"));
    EXPECT_FALSE(dir.exists("local"));  // nor the data folder of the default state
}

TEST_F(Cli, PlanReadsAReadOnlyTarget) {
    dir.write("src/a/new.txt", "new");
    dir.write("src/changed.txt", "changed");
    dir.write("dst/changed.txt", "old");
    dir.write("dst/gone.txt", "gone");
    dir.write("dst/.changed.txt.kestrune.tmp", "left by an interrupted copy");
    if (::mount((dir / "dst").c_str(), (dir / "dst").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{dir / "dst"};
    if (::mount(nullptr, (dir / "dst").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        GTEST_SKIP() << "cannot make a mount read-only here";
    }
    const auto before = dir.entries("dst");
    EXPECT_EQ(0, run({"plan", task_file(task_json())})) << err();
    const Json plan = Json::parse(out());
    EXPECT_EQ((Json{{"operations", 4}, {"copied", 2}, {"deleted", 1}, {"conflicts", 0}}), plan["totals"]) << plan;
    EXPECT_EQ(Json::array(), plan["errors"]);
    EXPECT_EQ(before, dir.entries("dst"));
    // The run fails where it writes: the plan did not.
    EXPECT_EQ(1, run({"run", task_file(task_json())}));
}

TEST_F(Cli, FailuresGoToStandardErrorWithCodeTwo) {
    Json invalid = task_json();
    invalid["name"] = "  ";
    EXPECT_EQ(2, run({"run", task_file(invalid)}));
    EXPECT_EQ("Bitte einen Namen für die Aufgabe eingeben.\n", err());
    EXPECT_EQ("", out());

    EXPECT_EQ(2, run({"run", task_file(task_json())}));
    EXPECT_EQ("Quellordner nicht erreichbar: " + dir / "src\n", err().substr(err().find("Quellordner")));
    EXPECT_EQ("", out());

    EXPECT_EQ(2, run({"run", dir / "missing.json"}));
    for (const char* command : {"run", "plan"}) {
        EXPECT_EQ(2, run({command, dir / "missing.json", "--allow-mass-delete", "--state", dir / "state.json"}));
        EXPECT_EQ(2, run({command, dir / "missing.json", "--state", dir / "state.json", "--allow-mass-delete"}));
    }
    EXPECT_EQ(2, run({"run", task_file(Json::array())}));
}

TEST_F(Cli, SuccessfulRunPrintsResultAndProgress) {
    dir.write("src/a/b.txt", "b");
    dir.write("dst/old.txt", "o");
    EXPECT_EQ(0, run({"run", task_file(task_json()), "--state", dir / "state.json"}));
    Json result = Json::parse(out());
    EXPECT_EQ(R"({"copied":1,"deleted":1,"conflicts":0,"skipped":0,"paused":false,"successful":true,)"
              R"("errors":[],"failed_relatives":[],"blocked":[],"held_deletions":[],"notices":[]})",
              result.dump());
    EXPECT_EQ(0u, err().find("0% CLI: Ordner werden geprüft …\n0% Quelle wird eingelesen: " + dir / "src\n"));
    EXPECT_NE(std::string::npos, err().find("100% [")) << err();
}

TEST_F(Cli, CompletedWithErrorsExitsOne) {
    dir.write("src/a/x.txt", "x");
    fs::create_directories(dir / "dst");
    fs::create_directory_symlink(dir.path(), dir / "dst/a");
    EXPECT_EQ(1, run({"run", task_file(task_json())}));
    Json result = Json::parse(out());
    EXPECT_FALSE(result["successful"].get<bool>());
    EXPECT_EQ(Json::array({"a", "a/x.txt"}), result["failed_relatives"]);
}

TEST_F(Cli, TerminationPausesTheRun) {
    // Three large files: the signal is sent once the first is being copied, so the run is still
    // busy however fast the machine, and the second is where it pauses.
    const std::string block(1 << 20, 'n');
    fs::create_directories(dir / "src");
    for (const char* name : {"src/0.bin", "src/1.bin", "src/2.bin"}) {
        std::ofstream out(dir / name, std::ios::binary);
        for (int i = 0; i < 64; ++i) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    pid_t pid = start({"run", task_file(task_json())});
    for (int i = 0; i < 20000 && !dir.exists("dst/.0.bin.kestrune.tmp") && !dir.exists("dst/0.bin"); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(1, wait_for(pid));
    Json result = Json::parse(out());
    EXPECT_TRUE(result["paused"].get<bool>());
    EXPECT_LT(result["copied"].get<int>(), 3);
    EXPECT_NE(std::string::npos, err().find("Pausiert bei: ")) << err();
    EXPECT_FALSE(dir.exists("dst/2.bin"));
}

TEST_F(Cli, KilledInTheMiddleOfACopyLeavesTheOldFile) {
    {
        fs::create_directories(dir / "src");
        std::ofstream out(dir / "src/big.bin", std::ios::binary);
        std::string block(1 << 20, 'n');
        for (int i = 0; i < 512; ++i) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    dir.write("dst/big.bin", "old content");
    pid_t pid = start({"run", task_file(task_json())});
    for (int i = 0; i < 5000 && !dir.exists("dst/.big.bin.kestrune.tmp"); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, wait_for(pid));
    const auto size = fs::file_size(dir / "dst/big.bin");
    EXPECT_TRUE(size == 11 || size == (512u << 20)) << size;
    if (size == 11) {
        EXPECT_EQ("old content", dir.read("dst/big.bin"));
    }
}

TEST_F(Cli, TransferFileKeepsTheTaskAndItsReconciliationState) {
    dir.write("src/a.txt", "a");
    dir.write("src/b.txt", "b");  // a side left without any file would look unmounted
    SyncTask task;
    task.name = "Zwei Wege";
    task.source = dir / "src";
    task.target = dir / "dst";
    task.direction = SyncDirection::BIDIRECTIONAL;
    task.delete_mode = DeleteMode::MIRROR;
    const std::string file = dir / "Zwei Wege.json";
    export_task(file, task);

    EXPECT_EQ(0, run({"run", file, "--state", dir / "state.json"})) << err();
    EXPECT_EQ("a", dir.read("dst/a.txt"));
    fs::remove(dir / "dst/a.txt");
    // Under the same id the state of the first run is found again: the deletion is carried over
    // instead of the file being copied back as new.
    EXPECT_EQ(0, run({"run", file, "--state", dir / "state.json"})) << err();
    EXPECT_FALSE(dir.exists("src/a.txt"));
    EXPECT_FALSE(dir.exists("dst/a.txt"));
}

TEST_F(Cli, DeeplyNestedTaskFileIsRefusedNotACrash) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    const std::string file = dir.write("tief.json", R"({"name": )" + deep + R"(, "source": "/a", "target": "/b"})");
    EXPECT_EQ(2, run({"run", file}));
    EXPECT_EQ("Aufgabendatei ist kein gültiges JSON: Die Daten sind tiefer als 64 Ebenen verschachtelt.\n", err());
}

TEST_F(Cli, BadTransferFileEndsWithItsMessage) {
    const Json task = task_json();
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"format", "kestrune.tasks"}, {"format_version", 1}, {"tasks", Json::array()}},
         "Der Dateityp passt nicht zu dieser Importaktion."},
        {Json{{"format", "kestrune.task"}, {"format_version", 1.0}, {"task", task}},
         "Diese Version des Aufgabenformats wird nicht unterstützt."},
        {Json{{"format", "kestrune.task"}, {"format_version", 1}, {"task", task}},
         "In einer Aufgabe fehlen erforderliche Daten: conflict_mode, direction, enabled, id, ignored_paths, "
         "interval_minutes, last_run, selected_paths, trigger."},
    };
    for (const auto& [envelope, message] : cases) {
        EXPECT_EQ(2, run({"run", task_file(envelope)}));
        EXPECT_EQ(message + "\n", err());
        EXPECT_EQ("", out());
    }
}

}  // namespace
}  // namespace kestrune
