// kestrune-cli: runs one task headless, for scripts, scheduled jobs and benchmarks.
//
//   kestrune-cli run TASKFILE [--state FILE] [--allow-mass-delete]
//   kestrune-cli plan TASKFILE [--state FILE] [--allow-mass-delete]
//   kestrune-cli --help | --version
//
// TASKFILE holds a task object as the configuration stores it, or a single-task transfer file
// ("kestrune.task"), which is read strictly and keeps its id and last run, so a bidirectional task
// finds its reconciliation state again.
//
// `run` carries the task out; `plan` does everything a run does up to its plan and prints the
// operations instead, writing nothing (no folder, no file, no state).
//
// A run holds back deletions that would remove most of a side's files and reports them as errors;
// `--allow-mass-delete` carries them out, for a script that has checked them (with `plan`, say).
//
// Progress goes to standard error ("{percent}% {text}"), the result or the plan to standard output
// as one JSON object. The reconciliation state of bidirectional tasks is kept in FILE, by default in
// "sync-state.json" in the data folder. Exit codes: 0 successful, 1 completed with errors or blocked files or paused, 2
// failed, 64 usage error. SIGINT and SIGTERM pause the run at its next cancellation point.

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json_reader.h"
#include "core/local_time.h"
#include "core/models.h"
#include "core/state_store.h"
#include "core/sync_engine.h"
#include "core/task_transfer.h"
#include "core/version.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {

using kestrune::Json;

constexpr int EXIT_OK = 0;
constexpr int EXIT_INCOMPLETE = 1;
constexpr int EXIT_FAILED = 2;
constexpr int EXIT_USAGE = 64;

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void request_stop(int) {
    stop_requested.store(true);
}

constexpr const char* USAGE =
    "Aufruf: kestrune-cli run AUFGABENDATEI [--state DATEI] [--allow-mass-delete]\n"
    "        kestrune-cli plan AUFGABENDATEI [--state DATEI] [--allow-mass-delete]\n"
    "        kestrune-cli --help | --version\n";

constexpr const char* HELP =
    "\n"
    "  run                  führt die Aufgabe aus und gibt das Ergebnis als JSON aus\n"
    "  plan                 gibt die Operationen, die ein Lauf ausführen würde, als JSON aus und schreibt\n"
    "                       nichts\n"
    "  --state              Abgleichstand zweiseitiger Aufgaben (sonst sync-state.json im Datenordner)\n"
    "  --allow-mass-delete  führt auch Löschungen aus, die mehr als die Hälfte der Dateien einer Seite\n"
    "                       entfernen (sonst werden sie zurückgehalten und als Fehler gemeldet)\n"
    "\n"
    "Fortschritt auf der Standardfehlerausgabe. Rückgabewerte: 0 erfolgreich, 1 mit Fehlern,\n"
    "blockierten Dateien oder pausiert, 2 fehlgeschlagen, 64 falscher Aufruf.\n";

int usage() {
    std::cerr << USAGE;
    return EXIT_USAGE;
}

kestrune::SyncTask read_task(const std::string& file) {
    std::string content;
    try {
        content = kestrune::platform::read_file(file);
    } catch (const kestrune::OsError& error) {
        throw std::runtime_error("Aufgabendatei konnte nicht gelesen werden: " + std::string(error.what()));
    }
    Json data;
    try {
        data = kestrune::read_json(content);
    } catch (const kestrune::JsonReadError& error) {
        throw std::runtime_error("Aufgabendatei ist kein gültiges JSON: " + std::string(error.what()));
    }
    if (!data.is_object()) {
        throw std::runtime_error("Aufgabendatei enthält kein Aufgabenobjekt.");
    }
    // Task objects have no "format" key; an envelope of the wrong kind is refused, not run.
    if (data.contains("format")) {
        return kestrune::read_task_file(file);
    }
    return kestrune::SyncTask::from_dict(data);
}

Json held_to_json(const std::vector<kestrune::HeldDeletions>& held) {
    Json sides = Json::array();
    for (const auto& side : held) {
        sides.push_back(Json{{"root", side.root}, {"count", side.count}, {"files", side.files}});
    }
    return sides;
}

Json result_to_json(const kestrune::SyncResult& result) {
    Json blocked = Json::array();
    for (const auto& file : result.blocked) {
        Json processes = Json::array();
        for (const auto& process : file.processes) {
            processes.push_back(Json{{"pid", process.pid}, {"name", process.name}});
        }
        blocked.push_back(Json{{"path", file.path}, {"processes", std::move(processes)}});
    }
    Json data = Json::object();
    data["copied"] = result.copied;
    data["deleted"] = result.deleted;
    data["conflicts"] = result.conflicts;
    data["skipped"] = result.skipped;
    data["paused"] = result.paused;
    data["successful"] = result.successful();
    data["errors"] = result.errors;
    data["failed_relatives"] = result.failed_relatives;
    data["blocked"] = std::move(blocked);
    data["held_deletions"] = held_to_json(result.held_deletions);
    data["notices"] = result.notices;
    return data;
}

Json plan_to_json(const kestrune::SyncPlan& plan) {
    Json operations = Json::array();
    for (const auto& operation : plan.operations) {
        Json entry = Json::object();
        entry["kind"] = operation.kind;
        entry["relative"] = operation.relative;
        entry["source"] = operation.source ? Json(*operation.source) : Json(nullptr);
        entry["target"] = operation.target;
        if (operation.replaced) {
            const std::chrono::system_clock::time_point time{
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(operation.replaced->mtime_ns))};
            entry["size"] = operation.replaced->size;
            entry["mtime"] = kestrune::local_iso_time(time);
            entry["mtime_ns"] = operation.replaced->mtime_ns;
        }
        operations.push_back(std::move(entry));
    }
    const kestrune::SyncResult& result = plan.result;
    Json data = Json::object();
    data["operations"] = std::move(operations);
    data["totals"] = Json{{"operations", plan.operations.size()},
                          {"copied", result.copied},
                          {"deleted", result.deleted},
                          {"conflicts", result.conflicts}};
    data["creates_target"] = plan.creates_target;
    data["paused"] = result.paused;
    data["successful"] = result.successful();
    data["errors"] = result.errors;
    data["held_deletions"] = held_to_json(result.held_deletions);
    data["notices"] = result.notices;
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = kestrune::platform::command_line_arguments(argc, argv);
    if (args.size() == 1 && args[0] == "--help") {
        std::cout << USAGE << HELP;
        return EXIT_OK;
    }
    if (args.size() == 1 && args[0] == "--version") {
        try {
            std::cout << kestrune::application_version() << std::endl;
        } catch (const kestrune::VersionError& error) {
            std::cerr << error.what() << std::endl;
            return EXIT_FAILED;
        }
        return EXIT_OK;
    }
    if (args.size() < 2 || (args[0] != "run" && args[0] != "plan")) {
        return usage();
    }
    const bool plan_only = args[0] == "plan";
    const std::string task_file = args[1];
    std::string state_file;
    kestrune::RunOptions options;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--state" && i + 1 < args.size()) {
            state_file = args[++i];
        } else if (args[i] == "--allow-mass-delete") {
            options.allow_mass_delete = true;
        } else {
            return usage();
        }
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);

    const auto progress = [](int percent, const std::string& text) { std::cerr << percent << "% " << text << '\n'; };
    const auto cancel_check = [] { return stop_requested.load(); };
    Json output;
    bool successful = false;
    try {
        kestrune::SyncTask task = read_task(task_file);
        auto store = std::make_shared<kestrune::StateStore>(
            state_file.empty() ? std::nullopt : std::optional<std::string>(state_file));
        kestrune::SyncEngine engine(store);
        if (plan_only) {
            const kestrune::SyncPlan plan = engine.plan(std::move(task), progress, cancel_check, options);
            output = plan_to_json(plan);
            successful = plan.result.successful();
        } else {
            const kestrune::SyncResult result = engine.synchronize(std::move(task), progress, cancel_check, options);
            output = result_to_json(result);
            successful = result.successful();
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return EXIT_FAILED;
    }
    std::cout << kestrune::json_dump(output) << std::endl;
    return successful ? EXIT_OK : EXIT_INCOMPLETE;
}
