// One run of one task: validation, roots, inventories, planning, the operation loop and its
// failure classification, progress.

#include "core/sync_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "core/errors.h"
#include "core/text.h"
#include "platform/fs.h"

namespace kestrune {
namespace {

constexpr auto OPERATION_REPORT_INTERVAL = std::chrono::milliseconds(50);
constexpr int MAX_PROCESS_QUERIES = 10;

// (index / total) × 100, an exact half rounded to the even neighbour.
int percent_of(std::size_t index, std::size_t total) {
    return static_cast<int>(std::nearbyint(static_cast<double>(index) / static_cast<double>(total) * 100.0));
}

SyncResult paused_result() {
    SyncResult result;
    result.paused = true;
    return result;
}

// Which processes hold blocked files: at most MAX_PROCESS_QUERIES queries a run, answers shared by
// the files of one folder.
class LockingProcessCache {
public:
    explicit LockingProcessCache(LockProbe& probe) : _probe(probe) {}

    std::vector<LockingProcess> processes_for(const std::string& path) {
        const std::string folder = path_parent(path);
        if (auto it = _answers.find(folder); it != _answers.end()) {
            return it->second;
        }
        if (_queries >= MAX_PROCESS_QUERIES) {
            return _first_answer.value_or(std::vector<LockingProcess>{});
        }
        ++_queries;
        std::vector<LockingProcess> answer = _probe.find_locking_processes(path);
        if (!answer.empty()) {
            _answers.emplace(folder, answer);
            if (!_first_answer) {
                _first_answer = answer;
            }
        }
        return answer;
    }

private:
    LockProbe& _probe;
    std::map<std::string, std::vector<LockingProcess>> _answers;
    std::optional<std::vector<LockingProcess>> _first_answer;
    int _queries = 0;
};

}  // namespace

SyncEngine::SyncEngine(std::shared_ptr<StateStore> state_store, std::shared_ptr<LockProbe> lock_probe)
    : _state_store(std::move(state_store)), _lock_probe(std::move(lock_probe)) {}

std::shared_ptr<StateStore> SyncEngine::state_store() {
    if (!_state_store) {
        _state_store = std::make_shared<StateStore>();
    }
    return _state_store;
}

SyncEngine::~SyncEngine() = default;

std::string SyncEngine::_unavailable_path_message(const std::string& label, const std::string& path,
                                                  const std::exception& error) {
    const auto* os_error = dynamic_cast<const OsError*>(&error);
    if (os_error != nullptr && os_error->winerror() == 1326) {
        return label +
               " nicht erreichbar: Windows hat die NAS-Anmeldung abgelehnt (WinError 1326: Benutzername oder "
               "Kennwort falsch). Prüfe die gespeicherten Windows-Anmeldeinformationen für den NAS-Server und teste "
               "den Zugriff im Explorer. Pfad: " +
               path;
    }
    return label + " nicht erreichbar: " + path;
}

bool SyncEngine::_validate_roots(const std::string& source_root, const std::string& target_root) {
    TraceScope scope("SyncEngine._validate_roots");
    auto fail = [](const char* label, const std::string& path, const std::exception& error) {
        return UnavailablePathError(_unavailable_path_message(label, path, error));
    };
    try {
        if (!platform::is_directory_checked(source_root)) {
            throw UnavailablePathError("Quellordner nicht erreichbar: " + source_root);
        }
    } catch (const OsError& error) {
        throw fail("Quellordner", source_root, error);
    }
    bool created = false;
    try {
        if (!platform::exists_checked(target_root)) {
            platform::create_directories(target_root);
            created = true;
        }
    } catch (const OsError& error) {
        throw fail("Zielordner", target_root, error);
    }
    try {
        if (!platform::is_directory_checked(target_root)) {
            throw UnavailablePathError("Ziel ist kein Ordner: " + target_root);
        }
    } catch (const OsError& error) {
        throw fail("Zielordner", target_root, error);
    }
    return created;
}

SyncResult SyncEngine::synchronize(SyncTask task, const ProgressCallback& progress, const CancelCheck& cancel_check) {
    TraceScope scope("SyncEngine.synchronize");
    auto report = [&](int percent, const std::string& text) {
        if (progress) {
            progress(percent, text);
        }
    };
    auto cancelled = [&] { return cancel_check && cancel_check(); };

    task.validate();
    const bool file_task = task.item_type == SyncItemType::FILE;
    const std::string source_root = file_task ? path_parent(task.source) : task.source;
    const std::vector<std::string> selection =
        file_task ? std::vector<std::string>{path_name(task.source)} : task.selected_paths;
    const std::string& target_root = task.target;

    if (cancelled()) {
        return paused_result();
    }
    report(0, task.name + ": Ordner werden geprüft …");
    const bool target_created = _validate_roots(source_root, target_root);
    const bool bidirectional = task.direction == SyncDirection::BIDIRECTIONAL;

    Inventory source = _inventory(source_root, selection, progress, "Quelle", cancel_check, task.ignored_paths);
    if (cancelled() || source.stopped) {
        return paused_result();
    }
    Inventory target = _inventory(target_root, selection, progress, "Ziel", cancel_check, task.ignored_paths);
    if (cancelled() || target.stopped) {
        return paused_result();
    }
    report(0, task.name + ": Änderungen werden verglichen …");
    // A target root that had to be created has lost whatever the state remembers of it (renamed or
    // moved away): judged against that state, every file would look deleted there.
    const TaskState previous = bidirectional && !target_created ? state_store()->get(task.id) : TaskState();
    std::vector<Operation> operations =
        bidirectional ? _plan_bidirectional(task, source_root, target_root, source, target, previous)
                      : _plan_one_way(task, source_root, target_root, source, target);
    _drop_case_aliased_deletions(operations);
    source = Inventory();  // the plan holds what it needs; free the memory before copying
    target = Inventory();

    SyncResult result;
    const std::size_t total = std::max<std::size_t>(operations.size(), 1);
    std::vector<std::string> stages;
    std::vector<std::size_t> stage_of;
    stage_of.reserve(operations.size());
    for (const auto& operation : operations) {
        const bool folder = operation.kind == KIND_CREATE_FOLDER || operation.kind == KIND_DELETE_FOLDER;
        std::string stage = _operation_stage(operation.relative, selection, folder);
        auto it = std::find(stages.begin(), stages.end(), stage);
        stage_of.push_back(static_cast<std::size_t>(it - stages.begin()));
        if (it == stages.end()) {
            stages.push_back(std::move(stage));
        }
    }

    LockingProcessCache locking_processes(*_lock_probe);
    std::optional<std::chrono::steady_clock::time_point> last_report;
    std::optional<std::size_t> current_stage;
    report(0, "Änderungen werden vorbereitet …");

    for (std::size_t index = 1; index <= operations.size(); ++index) {
        const Operation& operation = operations[index - 1];
        const std::string& stage = stages[stage_of[index - 1]];
        if (cancelled()) {
            result.paused = true;
            report(percent_of(index - 1, total), "Pausiert bei: " + stage + " – " + operation.relative);
            break;
        }
        try {
            _execute(operation, result);
        } catch (const OsError& error) {
            const std::optional<std::string> source_file = operation.source();
            if (error.is_not_found() && source_file && platform::file_kind(*source_file) == platform::FileKind::NONE) {
                ++result.skipped;
                continue;
            }
            const std::string path = !error.path2().empty()   ? error.path2()
                                     : !error.path1().empty() ? error.path1()
                                                              : operation.target();
            if (!is_blank(operation.relative)) {
                result.failed_relatives.insert(operation.relative);
            }
            if (auto blocked = _blocked_path(operation, error)) {
                result.blocked.push_back({*blocked, locking_processes.processes_for(*blocked)});
            } else if (error.is_permission_denied()) {
                result.errors.push_back("Zugriff verweigert: " + path + " (" + error.what() + ")");
            } else {
                result.errors.push_back(path + ": " + error.what());
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (index == operations.size() || current_stage != stage_of[index - 1] || !last_report ||
            now - *last_report >= OPERATION_REPORT_INTERVAL) {
            current_stage = stage_of[index - 1];
            last_report = now;
            std::string text = std::string(operation.kind) + ": " + operation.relative;
            if (stages.size() > 1) {
                text = "[" + std::to_string(stage_of[index - 1] + 1) + "/" + std::to_string(stages.size()) + " " +
                       stage + "] " + text;
            }
            report(percent_of(index, total), text);
        }
    }
    _source_tree.reset();
    _target_tree.reset();

    if (operations.empty()) {
        report(100, "Keine Änderungen gefunden");
    }
    if (bidirectional && result.successful()) {
        source = _inventory(source_root, selection, {}, "Quelle", {}, task.ignored_paths);
        target = _inventory(target_root, selection, {}, "Ziel", {}, task.ignored_paths);
        TaskState state = _state_from_inventories(source, target, previous);
        source = Inventory();
        target = Inventory();
        state_store()->set(task.id, std::move(state));
    }
    return result;
}

}  // namespace kestrune
