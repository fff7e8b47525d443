// One run of one task: validation, roots, inventories, planning, the operation loop and its
// failure classification, progress.

#include "core/sync_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "platform/text.h"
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

    auto inventories = _inventory_both(source_root, target_root, selection, task, progress, cancel_check);
    if (!inventories) {
        return paused_result();
    }
    auto& [source, target] = *inventories;
    report(0, task.name + ": Änderungen werden verglichen …");
    // A target root that had to be created has lost whatever the state remembers of it (renamed or
    // moved away): judged against that state, every file would look deleted there.
    const auto previous =
        bidirectional && !target_created ? state_store()->snapshot(task.id) : std::make_shared<const TaskState>();
    std::vector<Operation> operations =
        bidirectional ? _plan_bidirectional(task, source_root, target_root, source, target, *previous)
                      : _plan_one_way(task, source_root, target_root, source, target);
    _drop_case_aliased_deletions(operations);
    if (!bidirectional) {
        source = Inventory();  // the plan holds what it needs; free the memory before copying
        target = Inventory();
    }
    _record_writes = bidirectional;
    _writes.clear();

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
                _wrote(operation.relative, Operation::Side::SOURCE);  // gone since the walk: read both afresh
                _wrote(operation.relative, Operation::Side::TARGET);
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
    operations.clear();
    if (bidirectional && result.successful()) {
        TaskState state = _state_after_run(source_root, target_root, source, target, *previous);
        source = Inventory();
        target = Inventory();
        state_store()->set(task.id, std::move(state));
    }
    _record_writes = false;
    _writes.clear();
    return result;
}

std::optional<std::pair<Inventory, Inventory>> SyncEngine::_inventory_both(
    const std::string& source_root, const std::string& target_root, const std::vector<std::string>& selection,
    const SyncTask& task, const ProgressCallback& progress, const CancelCheck& cancel_check) {
    // The target side's reports wait here until the source side is done, so they arrive in the
    // order of a walk of one side after the other.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> target_reports;
    bool target_done = false;
    std::atomic<bool> stop_target = false;
    Inventory target;
    std::exception_ptr target_error;

    std::thread walker([&] {
        const ProgressCallback collect = [&](int percent, const std::string& text) {
            std::lock_guard lock(mutex);
            target_reports.emplace_back(percent, text);
        };
        try {
            target = _inventory(
                target_root, selection, progress ? collect : ProgressCallback(), "Ziel",
                [&] { return stop_target.load(); }, task.ignored_paths);
        } catch (...) {
            target_error = std::current_exception();
        }
        std::lock_guard lock(mutex);
        target_done = true;
        changed.notify_all();
    });
    struct Join {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{walker, stop_target};

    auto cancelled = [&] {
        if (cancel_check && cancel_check()) {
            stop_target = true;
            return true;
        }
        return false;
    };
    Inventory source = _inventory(source_root, selection, progress, "Quelle", cancelled, task.ignored_paths);
    if (cancelled() || source.stopped) {
        return std::nullopt;
    }
    for (;;) {
        std::vector<std::pair<int, std::string>> reports;
        bool done = false;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return target_done || !target_reports.empty(); });
            reports.swap(target_reports);
            done = target_done;
        }
        for (const auto& [percent, text] : reports) {
            progress(percent, text);
        }
        if (done) {
            break;
        }
        if (cancelled()) {
            return std::nullopt;
        }
    }
    if (target_error) {
        TraceScope scope("_inventory");  // where the walk failed, as if it had failed on this thread
        std::rethrow_exception(target_error);
    }
    if (cancelled() || target.stopped) {
        return std::nullopt;
    }
    return std::make_pair(std::move(source), std::move(target));
}

void SyncEngine::_wrote(const std::string& relative, Operation::Side side) {
    if (_record_writes) {
        _writes.emplace_back(relative, side);
    }
}

TaskState SyncEngine::_state_after_run(const std::string& source_root, const std::string& target_root,
                                       const Inventory& source, const Inventory& target, const TaskState& previous) {
    // Files the run did not write keep the signatures they were planned with, so a change someone
    // else made while the run was busy still differs from the state and the next run judges it as
    // a change. A walk at the end would take it for what the run left (and copy a file deleted
    // meanwhile back instead of deleting it on the other side). Without such changes both agree.
    TaskState state = _state_from_inventories(source, target, previous);
    if (_writes.empty()) {
        return state;
    }
    std::sort(_writes.begin(), _writes.end());
    _writes.erase(std::unique(_writes.begin(), _writes.end()), _writes.end());
    platform::ConfinedTree source_tree(source_root);
    platform::ConfinedTree target_tree(target_root);
    TaskState fresh;
    for (const auto& [relative, side] : _writes) {
        if (fresh.empty() || fresh.back().relative != relative) {
            const StateEntry* planned = find_state_entry(state, relative);
            fresh.push_back(planned != nullptr ? *planned : StateEntry{relative, {}, {}});
        }
        const platform::FileMetadata metadata =
            (side == Operation::Side::SOURCE ? source_tree : target_tree).metadata(relative);
        StoredSignature signature;  // anything but a file reads as absent, which never deletes
        if (metadata.kind == platform::FileKind::FILE) {
            signature = StoredSignature{true, true, metadata.size, metadata.mtime_ns};
        }
        (side == Operation::Side::SOURCE ? fresh.back().source : fresh.back().target) = signature;
    }
    TaskState merged;
    merged.reserve(state.size() + fresh.size());
    auto keep = [&](StateEntry&& entry) {
        if (entry.source.present || entry.target.present) {
            merged.push_back(std::move(entry));
        }
    };
    auto it = state.begin();
    for (auto& entry : fresh) {
        for (; it != state.end() && it->relative < entry.relative; ++it) {
            keep(std::move(*it));
        }
        if (it != state.end() && it->relative == entry.relative) {
            ++it;
        }
        keep(std::move(entry));
    }
    for (; it != state.end(); ++it) {
        keep(std::move(*it));
    }
    return merged;
}

}  // namespace kestrune
