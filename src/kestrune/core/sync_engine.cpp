// One run of one task: validation, roots, inventories, planning, the operation loop and its
// failure classification, progress.

#include "core/sync_engine_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/errors.h"
#include "platform/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/volume.h"

namespace kestrune {
namespace {

// From this many copies in a row on, they run on several threads: below it, starting the threads
// costs more than they save.
constexpr std::size_t PARALLEL_COPIES_MIN = 32;

// A run that would delete more than half of the files of a side holding more than this many holds
// those deletions back.
constexpr std::size_t MASS_DELETION_MIN_FILES = 10;

// (index / total) × 100, an exact half rounded to the even neighbour.
int percent_of(std::size_t index, std::size_t total) {
    return static_cast<int>(std::nearbyint(static_cast<double>(index) / static_cast<double>(total) * 100.0));
}

SyncResult paused_result() {
    SyncResult result;
    result.paused = true;
    return result;
}

}  // namespace

std::vector<LockingProcess> LockingProcessCache::processes_for(const std::string& path) {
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

SyncEngine::SyncEngine(std::shared_ptr<StateStore> state_store, std::shared_ptr<LockProbe> lock_probe,
                       std::shared_ptr<FileSystemLayer> file_system)
    : _state_store(std::move(state_store)), _lock_probe(std::move(lock_probe)), _file_system(std::move(file_system)) {}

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

bool SyncEngine::_validate_roots(const std::string& source_root, const std::string& target_root, bool create_target) {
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
            if (!create_target) {
                return true;
            }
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

std::optional<SyncEngine::Preparation> SyncEngine::_prepare(SyncTask& task, const ProgressCallback& progress,
                                                            const CancelCheck& cancel_check, bool writes,
                                                            const RunOptions& options) {
    auto report = [&](int percent, const std::string& text) {
        if (progress) {
            progress(percent, text);
        }
    };

    task.validate();
    const bool file_task = task.item_type == SyncItemType::FILE;
    Preparation prepared;
    prepared.roots = Roots{file_task ? path_parent(task.source) : task.source, task.target,
                           file_task ? std::vector<std::string>{path_name(task.source)} : task.selected_paths};
    const Roots& roots = prepared.roots;
    if (cancel_check && cancel_check()) {
        return std::nullopt;
    }
    report(0, task.name + ": Ordner werden geprüft …");
    prepared.bidirectional = task.direction == SyncDirection::BIDIRECTIONAL;
    if (prepared.bidirectional) {
        _refuse_target_elsewhere(task, roots);
    }
    prepared.target_created = _validate_roots(roots.source, roots.target, writes);
    // Each root is opened by the walk and held from then on.
    prepared.roots.source_tree = _file_system->open_tree(roots.source);
    prepared.roots.target_tree = _file_system->open_tree(roots.target);

    // A target root a run would create holds nothing yet: a plan takes it as empty, as the run's
    // walk of the new folder finds it.
    auto inventories = _inventory_both(roots, task, progress, cancel_check, writes || !prepared.target_created);
    if (!inventories) {
        return std::nullopt;
    }
    prepared.source = std::move(inventories->first);
    prepared.target = std::move(inventories->second);
    _infer_time_steps(prepared.source, prepared.target);
    report(0, task.name + ": Änderungen werden verglichen …");
    prepared.state_roots = StateRoots{platform::resolved_path(roots.source).value_or(roots.source),
                                      platform::resolved_path(roots.target).value_or(roots.target),
                                      {},
                                      {}};
    if (prepared.bidirectional) {
        prepared.source_side = current_side(roots.source, task.id, true);
        if (!prepared.target_created) {
            prepared.target_side = current_side(roots.target, task.id, false);
        }
    }
    prepared.previous =
        prepared.bidirectional ? _previous_state(task, prepared, writes) : std::make_shared<const TaskState>();
    prepared.operations =
        _plan(task, roots, prepared.source, prepared.target, *prepared.previous, options, prepared.result);
    return prepared;
}

SyncResult SyncEngine::synchronize(SyncTask task, const ProgressCallback& progress, const CancelCheck& cancel_check,
                                   const RunOptions& options) {
    TraceScope scope("SyncEngine.synchronize");
    auto report = [&](int percent, const std::string& text) {
        if (progress) {
            progress(percent, text);
        }
    };

    std::optional<Preparation> prepared = _prepare(task, progress, cancel_check, true, options);
    if (!prepared) {
        return paused_result();
    }
    const Roots& roots = prepared->roots;
    Inventory& source = prepared->source;
    Inventory& target = prepared->target;
    std::vector<Operation>& operations = prepared->operations;
    Run run(*_lock_probe, prepared->bidirectional, roots.source_tree, roots.target_tree);
    run.result = std::move(prepared->result);
    _remove_stale_temporaries(operations, source, target, roots);
    if (!prepared->bidirectional) {
        source = Inventory();  // the plan holds what it needs; free the memory before copying
        target = Inventory();
    }

    _run_operations(operations, roots.selection, run, progress, cancel_check);
    if (operations.empty()) {
        report(100, "Keine Änderungen gefunden");
    }
    operations.clear();
    run.check_places();  // a root or a folder moved or unmounted meanwhile: no success, no state
    if (prepared->bidirectional && run.result.successful()) {
        TaskState state = _state_after_run(roots, source, target, *prepared->previous, run);
        source = Inventory();
        target = Inventory();
        // The markers go in now: a side that never saw a successful run has nothing to be told by.
        StateRoots recorded = prepared->state_roots;
        if (prepared->target_created) {
            prepared->target_side = current_side(roots.target, task.id, false);
        }
        recorded.source_identity = mark_side(roots.source, task, true, prepared->source_side).text();
        recorded.target_identity = mark_side(roots.target, task, false, prepared->target_side).text();
        // The state says what both sides hold: only once that, and the markers, are on the disk.
        // Also after a run that wrote nothing: an earlier run that ended early may have written
        // what this state now records, without a flush.
        roots.source_tree->flush();
        roots.target_tree->flush();
        state_store()->set(task.id, std::move(state), std::move(recorded));
    }
    return std::move(run.result);
}

SyncPlan SyncEngine::plan(SyncTask task, const ProgressCallback& progress, const CancelCheck& cancel_check,
                          const RunOptions& options) {
    TraceScope scope("SyncEngine.plan");
    SyncPlan plan;
    std::optional<Preparation> prepared = _prepare(task, progress, cancel_check, false, options);
    if (!prepared) {
        plan.result.paused = true;
        return plan;
    }
    plan.result = std::move(prepared->result);
    plan.creates_target = prepared->target_created;
    plan.operations.reserve(prepared->operations.size());
    for (const Operation& operation : prepared->operations) {
        PlannedOperation& planned = plan.operations.emplace_back(PlannedOperation{
            std::string(operation.kind), operation.relative, operation.source(), operation.target(), std::nullopt});
        if (operation.expect == Operation::Expect::FILE) {
            const auto [size, mtime_ns] = operation.roots->expected_files[operation.expected_file];
            planned.replaced = PlannedOperation::FileVersion{size, mtime_ns};
        }
        _count_as_planned(operation, plan.result);
    }
    return plan;
}

std::vector<Operation> SyncEngine::_plan(const SyncTask& task, const Roots& roots, const Inventory& source,
                                         const Inventory& target, const TaskState& previous, const RunOptions& options,
                                         SyncResult& result) {
    std::vector<std::string> type_conflicts;
    std::vector<Operation> operations =
        task.direction == SyncDirection::BIDIRECTIONAL
            ? _plan_bidirectional(task, roots.source, roots.target, source, target, previous, &type_conflicts)
            : _plan_one_way(task, roots.source, roots.target, source, target);
    // Whether a side's names ignore case is asked of its file system, and only when the plan has a
    // deletion that could name a file it writes.
    _drop_case_aliased_deletions(operations, [&](Operation::Side side) {
        const bool on_source = side == Operation::Side::SOURCE;
        return _folds_case(on_source ? *roots.source_tree : *roots.target_tree, on_source ? source : target);
    });
    for (const auto& folder : type_conflicts) {
        result.errors.push_back("Konflikt zwischen Datei und Ordner, nichts geändert: " + folder);
    }
    if (task.delete_mode == DeleteMode::MIRROR) {
        _keep_what_an_empty_side_would_delete(operations, source, target, roots, result);
        if (!options.allow_mass_delete) {
            _hold_back_mass_deletions(operations, source, target, roots, options.allowed_deletions, result);
        }
    }
    // Left alone, and said so: the user would otherwise never learn that they are not synchronised.
    for (const auto& [inventory, root] : {std::pair{&source, &roots.source}, std::pair{&target, &roots.target}}) {
        for (const auto& relative : inventory->unreadable) {
            result.errors.push_back("Nicht lesbar, nicht synchronisiert: " + join_path(*root, relative));
        }
    }
    return operations;
}

void SyncEngine::_run_operations(const std::vector<Operation>& operations, const std::vector<std::string>& selection,
                                 Run& run, const ProgressCallback& progress, const CancelCheck& cancel_check) {
    auto report = [&](int percent, const std::string& text) {
        if (progress) {
            progress(percent, text);
        }
    };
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

    std::optional<std::chrono::steady_clock::time_point> last_report;
    std::optional<std::size_t> current_stage;
    // Once `done` operations are done, `latest` the last of them: at the end, at a new stage, else
    // at most every OPERATION_REPORT_INTERVAL.
    auto report_done = [&](std::size_t done, std::size_t latest) {
        const auto now = std::chrono::steady_clock::now();
        if (done == operations.size() || current_stage != stage_of[latest] || !last_report ||
            now - *last_report >= OPERATION_REPORT_INTERVAL) {
            current_stage = stage_of[latest];
            last_report = now;
            std::string text = std::string(operations[latest].kind) + ": " + operations[latest].relative;
            if (stages.size() > 1) {
                text = "[" + std::to_string(stage_of[latest] + 1) + "/" + std::to_string(stages.size()) + " " +
                       stages[stage_of[latest]] + "] " + text;
            }
            report(percent_of(done, total), text);
        }
    };
    auto pause_at = [&](std::size_t index) {
        run.result.paused = true;
        report(percent_of(index, total),
               "Pausiert bei: " + stages[stage_of[index]] + " – " + operations[index].relative);
    };
    report(0, "Änderungen werden vorbereitet …");
    run.stop_requested = cancel_check;
    std::size_t next = 0;
    while (next < operations.size()) {
        const std::size_t copies_end = _fault_injector ? next : _copies_end(operations, next);
        if (copies_end - next >= PARALLEL_COPIES_MIN) {
            const std::size_t stopped_at = _run_copies(operations, next, copies_end, run, report_done, cancel_check);
            if (stopped_at < copies_end) {
                pause_at(stopped_at);
                break;
            }
            next = copies_end;
            continue;
        }
        const Operation& operation = operations[next];
        if (cancel_check && cancel_check()) {
            pause_at(next);
            break;
        }
        ++next;
        try {
            _execute(operation, run);
        } catch (const CopyStopped&) {
            pause_at(next - 1);
            break;
        } catch (const OsError& error) {
            if (!_record_failure(operation, error, run)) {
                continue;  // classified as skipped: not reported
            }
        }
        report_done(next, next - 1);
    }
}

bool SyncEngine::_record_failure(const Operation& operation, const OsError& error, Run& run) {
    SyncResult& result = run.result;
    if (platform::is_folder_moved(error)) {
        run.folder_moved(error.path1());
        return true;
    }
    if (error.is_not_found() && operation.source_side != Operation::Side::NONE &&
        run.tree(operation.source_side, operation).kind(operation.relative) == platform::FileKind::NONE) {
        run.wrote(operation.relative, Operation::Side::SOURCE);  // gone since the walk: read both afresh
        run.wrote(operation.relative, Operation::Side::TARGET);
        ++result.skipped;
        return false;
    }
    const std::string path = !error.path2().empty()   ? error.path2()
                             : !error.path1().empty() ? error.path1()
                                                      : operation.target();
    if (!is_blank(operation.relative)) {
        result.failed_relatives.insert(operation.relative);
    }
    if (auto blocked = _blocked_path(operation, error)) {
        result.blocked.push_back({*blocked, run.locking_processes.processes_for(*blocked)});
    } else if (error.is_permission_denied()) {
        result.errors.push_back("Zugriff verweigert: " + path + " (" + error.what() + ")");
    } else {
        result.errors.push_back(path + ": " + error.what());
    }
    return true;
}

std::optional<std::pair<Inventory, Inventory>> SyncEngine::_inventory_both(const Roots& roots, const SyncTask& task,
                                                                           const ProgressCallback& progress,
                                                                           const CancelCheck& cancel_check,
                                                                           bool walk_target) {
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
            if (walk_target) {
                target = _inventory(
                    *roots.target_tree, roots.selection, progress ? collect : ProgressCallback(), "Ziel",
                    [&] { return stop_target.load(); }, task.ignored_paths);
            } else {
                target.root_empty = true;
            }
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
    Inventory source =
        _inventory(*roots.source_tree, roots.selection, progress, "Quelle", cancelled, task.ignored_paths);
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

std::shared_ptr<const TaskState> SyncEngine::_previous_state(const SyncTask& task, Preparation& prepared, bool writes) {
    if (prepared.target_created) {
        // A target root that had to be created has lost whatever the state remembers of it (renamed
        // or moved away): judged against that state, every file would look deleted there. Dropped
        // for good before anything is written, so a run that ends early leaves no such state behind.
        if (writes && state_store()->contains(task.id)) {
            state_store()->remove(task.id);
        }
        return std::make_shared<const TaskState>();
    }
    // A state recorded for other folders says nothing about these.
    const std::optional<StateRoots> recorded = state_store()->roots(task.id);
    if (recorded &&
        (recorded->source != prepared.state_roots.source || recorded->target != prepared.state_roots.target)) {
        return std::make_shared<const TaskState>();
    }
    // Nor does one recorded on another drive or folder at the same path: each side must be the one
    // it was. States written before sides were recorded belong to whatever sides the task has.
    if (recorded) {
        bool new_side = false;
        for (const auto& [was, now, label, root] :
             {std::tuple{&recorded->source_identity, &prepared.source_side, "Quelle", &prepared.roots.source},
              std::tuple{&recorded->target_identity, &prepared.target_side, "Ziel", &prepared.roots.target}}) {
            if (!was->empty() && !SideIdentity::parse(*was).same_side(*now)) {
                new_side = true;
                prepared.result.notices.push_back(
                    std::string(label) +
                    " ist nicht mehr derselbe Ordner wie beim letzten Lauf (anderer Datenträger oder neu angelegt) "
                    "– diesmal wird nichts gelöscht, nur abgeglichen: " +
                    *root);
            }
        }
        if (new_side) {
            return std::make_shared<const TaskState>();
        }
    }
    return state_store()->snapshot(task.id);
}

void SyncEngine::_refuse_target_elsewhere(const SyncTask& task, const Roots& roots) {
    const std::optional<StateRoots> recorded = state_store()->roots(task.id);
    if (!recorded || recorded->target_identity.empty()) {
        return;
    }
    try {
        if (platform::exists_checked(roots.target)) {
            return;
        }
    } catch (const OsError&) {
        return;  // the root check tells what is wrong
    }
    if (_safe_resolve(roots.target) != recorded->target) {
        return;  // the state belongs to another folder, and is not used for this one anyway
    }
    // On the file system the state was recorded on, the folder was renamed or deleted, and is made
    // anew (the state is dropped). Elsewhere it is a share or a drive that is away: filling a local
    // folder in its place would make every file of the share look deleted once it is back.
    const std::string recorded_volume = SideIdentity::parse(recorded->target_identity).volume;
    if (recorded_volume.empty()) {
        return;  // the file system could not be asked then: nothing to tell it by
    }
    const std::optional<std::string> existing = nearest_existing_folder(roots.target);
    const std::optional<platform::FolderIdentity> now = existing ? platform::folder_identity(*existing) : std::nullopt;
    if (!now || now->volume != recorded_volume) {
        throw UnavailablePathError("Zielordner nicht erreichbar: " + roots.target);
    }
}

void SyncEngine::_keep_what_an_empty_side_would_delete(std::vector<Operation>& operations, const Inventory& source,
                                                       const Inventory& target, const Roots& roots,
                                                       SyncResult& result) {
    // A root without a single entry is far more often an unmounted share, or a folder renamed away
    // and made anew, than a side whose user deleted everything: the deletions it would cause on the
    // other side are not carried out. Nor is anything written into it: a side that holds something
    // again would let the next run, judged against the same state, delete everything else.
    auto refuse = [&](bool empty, Operation::Side empty_side, const char* label, const std::string& root) {
        auto is_deletion = [&](const Operation& operation) {
            return operation.target_side != empty_side &&
                   (operation.kind == KIND_DELETE || operation.kind == KIND_DELETE_FOLDER ||
                    operation.kind == KIND_MIRROR_DELETION);
        };
        if (!empty || std::none_of(operations.begin(), operations.end(), is_deletion)) {
            return;
        }
        std::erase_if(operations, [&](const Operation& operation) {
            return is_deletion(operation) || operation.target_side == empty_side;
        });
        result.errors.push_back(std::string(label) + " ist leer – Löschungen wurden nicht ausgeführt: " + root);
    };
    refuse(source.root_empty, Operation::Side::SOURCE, "Quelle", roots.source);
    refuse(target.root_empty, Operation::Side::TARGET, "Ziel", roots.target);
}

void SyncEngine::_hold_back_mass_deletions(std::vector<Operation>& operations, const Inventory& source,
                                           const Inventory& target, const Roots& roots,
                                           const std::vector<HeldDeletions>& allowed, SyncResult& result) {
    // Most of a side's files gone at once is more often a mistake (a folder deleted by accident, a
    // share that answers with half its tree) than a tidy-up: carried over, it would take the other
    // side's copies too. Held back until the user says so; everything else goes ahead.
    for (const auto& [side, inventory, root] : {std::tuple{Operation::Side::SOURCE, &source, &roots.source},
                                                std::tuple{Operation::Side::TARGET, &target, &roots.target}}) {
        auto deletes_here = [&](const Operation& operation) {
            return operation.target_side == side &&
                   (operation.kind == KIND_DELETE || operation.kind == KIND_MIRROR_DELETION ||
                    operation.kind == KIND_DELETE_FOLDER);
        };
        const auto count = static_cast<std::size_t>(
            std::count_if(operations.begin(), operations.end(), [&](const Operation& operation) {
                return deletes_here(operation) && operation.kind != KIND_DELETE_FOLDER;
            }));
        const std::size_t files = inventory->files.size();
        if (files <= MASS_DELETION_MIN_FILES || count * 2 <= files) {
            continue;
        }
        // What the user saw and agreed to, and no more: a side that lost more files since is asked
        // about again.
        if (std::any_of(allowed.begin(), allowed.end(), [&](const HeldDeletions& agreed) {
                return agreed.root == *root && count <= static_cast<std::size_t>(std::max(agreed.count, 0));
            })) {
            continue;
        }
        std::erase_if(operations, deletes_here);
        result.errors.push_back("Viele Löschungen zurückgehalten – " + std::to_string(count) + " von " +
                                std::to_string(files) + " Dateien: " + *root);
        result.held_deletions.push_back({*root, static_cast<int>(count), static_cast<int>(files)});
    }
}

void SyncEngine::_remove_stale_temporaries(const std::vector<Operation>& operations, const Inventory& source,
                                           const Inventory& target, const Roots& roots) {
    // Left by copies that were interrupted. Only in folders this run writes to: elsewhere they
    // wait for a run that does.
    const char separator = path_separator();
    auto folder_of = [&](std::string_view relative) {
        const std::size_t cut = relative.rfind(separator);
        return cut == std::string_view::npos ? std::string_view() : relative.substr(0, cut);
    };
    auto tidy = [&](const Inventory& inventory, Operation::Side side, platform::ConfinedTree& tree) {
        if (inventory.temporaries.empty()) {
            return;
        }
        std::set<std::string_view> written;
        for (const auto& operation : operations) {
            if (operation.target_side == side && operation.source_side != Operation::Side::NONE) {
                written.insert(folder_of(operation.relative));
            }
        }
        for (const auto& relative : inventory.temporaries) {
            if (written.contains(folder_of(relative))) {
                try {
                    tree.remove_file(relative);
                } catch (const OsError&) {
                    // stays for a later run; nothing of the user's depends on it
                }
            }
        }
    };
    tidy(source, Operation::Side::SOURCE, *roots.source_tree);
    tidy(target, Operation::Side::TARGET, *roots.target_tree);
}

void SyncEngine::Run::wrote(const std::string& relative, Operation::Side side,
                            const std::optional<platform::FileMetadata>& written) {
    if (record_writes) {
        writes.push_back({relative, side, written});
    }
}

TaskState SyncEngine::_state_after_run(const Roots& roots, const Inventory& source, const Inventory& target,
                                       const TaskState& previous, Run& run) {
    // Files the run did not write keep the signatures they were planned with, so a change someone
    // else made while the run was busy still differs from the state and the next run judges it as
    // a change. A walk at the end would take it for what the run left (and copy a file deleted
    // meanwhile back instead of deleting it on the other side). Without such changes both agree.
    // A copy keeps what the file system told when it was written, for the same reason.
    TaskState state = _state_from_inventories(source, target, previous);
    if (run.writes.empty()) {
        return state;
    }
    // By path and side; of several writes of one, the last counts.
    std::stable_sort(run.writes.begin(), run.writes.end(), [](const Run::Write& a, const Run::Write& b) {
        return std::tie(a.relative, a.side) < std::tie(b.relative, b.side);
    });
    platform::ConfinedTree& source_tree = *roots.source_tree;
    platform::ConfinedTree& target_tree = *roots.target_tree;
    TaskState fresh;
    for (std::size_t i = 0; i < run.writes.size(); ++i) {
        const Run::Write& write = run.writes[i];
        if (i + 1 < run.writes.size() && run.writes[i + 1].relative == write.relative &&
            run.writes[i + 1].side == write.side) {
            continue;
        }
        if (fresh.empty() || fresh.back().relative != write.relative) {
            const StateEntry* planned = find_state_entry(state, write.relative);
            fresh.push_back(planned != nullptr ? *planned : StateEntry{write.relative, {}, {}});
        }
        const bool on_source = write.side == Operation::Side::SOURCE;
        const platform::FileMetadata metadata =
            write.written ? *write.written : (on_source ? source_tree : target_tree).metadata(write.relative);
        StoredSignature signature;  // anything but a file reads as absent, which never deletes
        if (metadata.kind == platform::FileKind::FILE) {
            signature = StoredSignature{true, true, metadata.size, metadata.mtime_ns};
        }
        (on_source ? fresh.back().source : fresh.back().target) = signature;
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
