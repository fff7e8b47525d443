// kestrune-cli: runs one task headless, for scripts, scheduled jobs and benchmarks.
//
//   kestrune-cli run TASKFILE [--state FILE]
//
// TASKFILE holds a task object as the configuration stores it, or a single-task transfer file
// ("kestrune.task"), which is read strictly and keeps its id and last run, so a bidirectional task
// finds its reconciliation state again.
//
// Progress goes to standard error ("{percent}% {text}"), the result to standard output as one JSON
// object. The reconciliation state of bidirectional tasks is kept in FILE, by default in
// "sync-state.json" in the data folder. Exit codes: 0 successful, 1 completed with errors or blocked files or paused, 2
// failed, 64 usage error. SIGINT and SIGTERM pause the run at its next cancellation point.

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json_reader.h"
#include "core/models.h"
#include "core/state_store.h"
#include "core/sync_engine.h"
#include "core/task_transfer.h"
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

int usage() {
    std::cerr << "Aufruf: kestrune-cli run AUFGABENDATEI [--state DATEI]\n";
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
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = kestrune::platform::command_line_arguments(argc, argv);
    if (args.size() < 2 || args[0] != "run") {
        return usage();
    }
    const std::string task_file = args[1];
    std::string state_file;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--state" && i + 1 < args.size()) {
            state_file = args[++i];
        } else {
            return usage();
        }
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);

    kestrune::SyncResult result;
    try {
        kestrune::SyncTask task = read_task(task_file);
        auto store = std::make_shared<kestrune::StateStore>(
            state_file.empty() ? std::nullopt : std::optional<std::string>(state_file));
        kestrune::SyncEngine engine(store);
        result = engine.synchronize(
            std::move(task), [](int percent, const std::string& text) { std::cerr << percent << "% " << text << '\n'; },
            [] { return stop_requested.load(); });
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return EXIT_FAILED;
    }
    std::cout << kestrune::json_dump(result_to_json(result)) << std::endl;
    return result.successful() ? EXIT_OK : EXIT_INCOMPLETE;
}
