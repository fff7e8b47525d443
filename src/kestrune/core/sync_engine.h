#pragma once

// One run of one task: roots checked, both sides inventoried under the selection, ignore and link
// rules, operations planned and executed one by one with atomic copies. A failure of one file never
// ends the run; it is classified as skipped, blocked or an error. Runs on a worker thread; the
// progress callback and the cancel check are called there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_locks.h"
#include "core/models.h"
#include "core/state_store.h"
#include "platform/fs.h"

namespace kestrune {

// A root or a folder of the task cannot be reached or read. Carries the finished German message.
class UnavailablePathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using ProgressCallback = std::function<void(int percent, const std::string& text)>;
using CancelCheck = std::function<bool()>;

// Deletions a run held back because they would remove most of a side's files.
struct HeldDeletions {
    std::string root;  // the side they would have been carried out on
    int count = 0;     // files the run would have deleted there
    int files = 0;     // files that side holds

    bool operator==(const HeldDeletions&) const = default;
};

// What one run may do beyond the rules every run keeps.
struct RunOptions {
    // Carry out deletions of most of a side's files instead of holding them back (the user said so).
    bool allow_mass_delete = false;
    // The deletions a user agreed to after a run held them back: carried out on those sides up to
    // the count the user saw; more, or on another side, are held back again.
    std::vector<HeldDeletions> allowed_deletions;
};

struct BlockedFile {
    std::string path;
    std::vector<LockingProcess> processes;

    bool operator==(const BlockedFile&) const = default;
};

struct SyncResult {
    int copied = 0;
    int deleted = 0;
    int conflicts = 0;
    int skipped = 0;
    bool paused = false;
    std::vector<BlockedFile> blocked;
    std::vector<std::string> errors;
    std::set<std::string> failed_relatives;
    // Also reported in `errors`; a caller that may ask the user can run again with them allowed.
    std::vector<HeldDeletions> held_deletions;
    // What the user should know about a run that went as it should (a side the run took for a new
    // one, say): logged as notes, no failure.
    std::vector<std::string> notices;

    bool successful() const { return errors.empty() && blocked.empty() && !paused; }
};

// One step of a plan as a preview shows it.
struct PlannedOperation {
    // The size and modification time of a file as the walk found it.
    struct FileVersion {
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;

        bool operator==(const FileVersion&) const = default;
    };

    std::string kind;  // the engine's name of the step, as progress reports name it
    std::string relative;
    std::optional<std::string> source;    // the file copied from; none for folder steps and deletions
    std::string target;                   // the file or folder the step creates, writes or deletes
    std::optional<FileVersion> replaced;  // the file the step deletes or overwrites

    bool operator==(const PlannedOperation&) const = default;
};

// What a run would do, without doing it.
struct SyncPlan {
    std::vector<PlannedOperation> operations;  // in execution order
    // The counts of a run whose every step goes as planned, the errors planning found (a run
    // reports them too), paused when the walk was stopped.
    SyncResult result;
    // The target root does not exist yet: a run creates it before its first step.
    bool creates_target = false;
};

struct Operation;
struct Inventory;
class OsError;

// Opens the trees a run reads and writes, one per root, once per run: the run's other threads work
// through shares of them (ConfinedTree::share, which a layer's trees override to stay its own). The
// default is the system's own file system; tests put a layer in between that behaves like another
// one (times kept coarsely, names that ignore case), so those cases run anywhere.
class FileSystemLayer {
public:
    virtual ~FileSystemLayer() = default;
    virtual std::unique_ptr<platform::ConfinedTree> open_tree(const std::string& root) {
        return std::make_unique<platform::ConfinedTree>(root);
    }
};

class SyncEngine {
public:
    // Called before each step of an operation with the operation; may throw to simulate a failure
    // of the operating system (used by tests where a failure cannot be produced for real).
    using FaultInjector = std::function<void(const Operation&)>;

    // Without a state store the engine opens the default one when it first runs a bidirectional task.
    explicit SyncEngine(std::shared_ptr<StateStore> state_store = nullptr,
                        std::shared_ptr<LockProbe> lock_probe = std::make_shared<LockProbe>(),
                        std::shared_ptr<FileSystemLayer> file_system = std::make_shared<FileSystemLayer>());

    // The store that the task-deletion command uses too, so a removed entry stays removed.
    std::shared_ptr<StateStore> state_store();
    ~SyncEngine();

    // Throws ValidationError, UnavailablePathError, or an error that is neither an operating-system
    // nor a copy error.
    SyncResult synchronize(SyncTask task, const ProgressCallback& progress = {}, const CancelCheck& cancel_check = {},
                           const RunOptions& options = {});

    // Everything a run does up to its plan, the same checks, walks, rules and state, without
    // writing anything: no target root, no state, no tidying of temporary files. Throws as
    // synchronize does before its first step.
    SyncPlan plan(SyncTask task, const ProgressCallback& progress = {}, const CancelCheck& cancel_check = {},
                  const RunOptions& options = {});

    // With an injector set, every operation runs on the calling thread, one after the other, so the
    // injector sees the plan's order.
    void set_fault_injector(FaultInjector injector) { _fault_injector = std::move(injector); }

    // Returns whether the target root had to be created; without `create_target` whether it is
    // missing, leaving it so.
    static bool _validate_roots(const std::string& source_root, const std::string& target_root,
                                bool create_target = true);
    static std::string _unavailable_path_message(const std::string& label, const std::string& path,
                                                 const std::exception& error);

private:
    // What one run keeps while it carries out its plan (sync_engine_internal.h).
    struct Run;
    struct Roots;
    struct Preparation;

    // The steps a run and a plan share: validation, roots, both walks, the state, the plan. With
    // `writes` false nothing is written (a missing target root stays missing and reads as empty).
    // Empty optional when stopped.
    std::optional<Preparation> _prepare(SyncTask& task, const ProgressCallback& progress,
                                        const CancelCheck& cancel_check, bool writes, const RunOptions& options);

    // Both inventories, the target's walked on a second thread while this one walks the source.
    // Progress and cancel checks stay on the calling thread. Empty optional when stopped. Without
    // `walk_target` the target reads as an empty root (one that does not exist yet).
    std::optional<std::pair<Inventory, Inventory>> _inventory_both(const Roots& roots, const SyncTask& task,
                                                                   const ProgressCallback& progress,
                                                                   const CancelCheck& cancel_check,
                                                                   bool walk_target = true);
    // The state to plan with: none for a target root made anew (and dropped from the store), none
    // when it was recorded for other roots or on other sides (said in the run's notices). Drops it
    // from the store only with `writes`.
    std::shared_ptr<const TaskState> _previous_state(const SyncTask& task, Preparation& prepared, bool writes);
    // A missing target root of a task whose state was recorded on a side that is away (a share
    // not mounted) is not made anew on another file system: throws UnavailablePathError.
    void _refuse_target_elsewhere(const SyncTask& task, const Roots& roots);
    // The operations of the run, in execution order, and the errors found while planning.
    std::vector<Operation> _plan(const SyncTask& task, const Roots& roots, const Inventory& source,
                                 const Inventory& target, const TaskState& previous, const RunOptions& options,
                                 SyncResult& result);
    // Drops the deletions a side whose root lists nothing would cause on the other side, and the
    // writes into that side, with an error.
    static void _keep_what_an_empty_side_would_delete(std::vector<Operation>& operations, const Inventory& source,
                                                      const Inventory& target, const Roots& roots, SyncResult& result);
    // Drops the deletions that would remove more than half of the files of a side holding more
    // than ten, with an error and a record in `held_deletions`.
    static void _hold_back_mass_deletions(std::vector<Operation>& operations, const Inventory& source,
                                          const Inventory& target, const Roots& roots,
                                          const std::vector<HeldDeletions>& allowed, SyncResult& result);
    void _remove_stale_temporaries(const std::vector<Operation>& operations, const Inventory& source,
                                   const Inventory& target, const Roots& roots);
    // The operation loop: every operation carried out, failures classified, progress reported.
    void _run_operations(const std::vector<Operation>& operations, const std::vector<std::string>& selection, Run& run,
                         const ProgressCallback& progress, const CancelCheck& cancel_check);
    // The end of the copies that begin at `begin`, none of which keeps a conflict copy: steps that
    // touch one file each and nothing another of them touches.
    static std::size_t _copies_end(const std::vector<Operation>& operations, std::size_t begin);
    // Carries out such copies [begin, end) on several threads, each with trees of its own, and
    // records their outcomes in plan order as _run_operations does. `report_done` is told, on this
    // thread, how many operations of the run are done and the latest of them; `cancel_check` is
    // asked on this thread too. Returns the first operation not carried out: `end` unless stopped.
    std::size_t _run_copies(const std::vector<Operation>& operations, std::size_t begin, std::size_t end, Run& run,
                            const std::function<void(std::size_t done, std::size_t latest)>& report_done,
                            const CancelCheck& cancel_check);
    // Carries out one operation and counts it in the run's result. Throws OsError.
    void _execute(const Operation& operation, Run& run);
    // Records a failed operation as skipped, blocked or an error; false when skipped.
    bool _record_failure(const Operation& operation, const OsError& error, Run& run);
    // The file another process holds, for an operation that failed with `error`; empty when the
    // failure is no lock.
    std::optional<std::string> _blocked_path(const Operation& operation, const std::exception& error);
    // The state after a successful run: the planning inventories, with every path the run wrote
    // read afresh on the side it wrote.
    TaskState _state_after_run(const Roots& roots, const Inventory& source, const Inventory& target,
                               const TaskState& previous, Run& run);

    std::shared_ptr<StateStore> _state_store;
    std::shared_ptr<LockProbe> _lock_probe;
    std::shared_ptr<FileSystemLayer> _file_system;
    FaultInjector _fault_injector;
};

}  // namespace kestrune
