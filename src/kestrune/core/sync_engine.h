#pragma once

// One run of one task: roots checked, both sides inventoried under the selection, ignore and link
// rules, operations planned and executed one by one with atomic copies. A failure of one file never
// ends the run; it is classified as skipped, blocked or an error. Runs on a worker thread; the
// progress callback and the cancel check are called there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_locks.h"
#include "core/models.h"
#include "core/state_store.h"

namespace kestrune {

namespace platform {
class ConfinedTree;
}

// A root or a folder of the task cannot be reached or read. Carries the finished German message.
class UnavailablePathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using ProgressCallback = std::function<void(int percent, const std::string& text)>;
using CancelCheck = std::function<bool()>;

// One inventoried file. `path` is the full path; the relative path is its tail.
struct FileRecord {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint32_t relative_offset = 0;

    std::string_view relative() const { return std::string_view(path).substr(relative_offset); }
    // "{size}:{mtime_ns}"
    std::string signature() const;
    bool same_version(const FileRecord& other) const { return size == other.size && mtime_ns == other.mtime_ns; }
};

// What one side holds: files and folders sorted by relative path (byte order, which is code point
// order), and the relative paths whose metadata could not be read. Nothing planned may touch an
// unreadable path or anything below it.
struct Inventory {
    std::vector<FileRecord> files;
    std::vector<std::string> folders;
    std::vector<std::string> unreadable;
    // Temporary files of interrupted copies (platform::is_temporary_name): never synchronised,
    // removed by a run that writes into their folder.
    std::vector<std::string> temporaries;
    // The root listed no entry at all: an unmounted share or a folder made anew looks like this.
    bool root_empty = false;
    bool stopped = false;

    const FileRecord* find_file(std::string_view relative) const;
    bool has_folder(std::string_view relative) const;
    // True when the path or one of its parents is unreadable.
    bool is_unreadable(std::string_view relative) const;
};

inline constexpr std::string_view KIND_CREATE_FOLDER = "Ordner anlegen";
inline constexpr std::string_view KIND_COPY = "Kopieren";
inline constexpr std::string_view KIND_DELETE = "Löschen";
inline constexpr std::string_view KIND_DELETE_FOLDER = "Ordner löschen";
inline constexpr std::string_view KIND_UPDATE = "Aktualisieren";
inline constexpr std::string_view KIND_RESOLVE_CONFLICT = "Konflikt lösen";
inline constexpr std::string_view KIND_MIRROR_DELETION = "Löschung spiegeln";

// One planned step. Source and target always lie at `relative` below one of the two roots, so an
// operation stores the relative path once and names the sides; the full paths are formed on
// demand (a plan of many thousand copies stays small).
struct Operation {
    enum class Side : std::uint8_t { NONE, SOURCE, TARGET };
    struct Roots {
        std::string source;
        std::string target;
    };

    // What the planner saw at the target of a step that deletes or writes a file: execution leaves
    // a file that changed since alone (someone edited it during the run).
    struct Expected {
        bool present = false;
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;
    };

    std::string_view kind;  // one of the KIND_ texts
    std::string relative;
    bool conflict_copy = false;
    Side source_side = Side::NONE;
    Side target_side = Side::TARGET;
    std::shared_ptr<const Roots> roots;
    std::optional<Expected> expected;  // none: not checked

    // The file to copy from; absent for folder creation and deletions.
    std::optional<std::string> source() const;
    // The file or folder that the step creates, writes or deletes.
    std::string target() const;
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

    bool successful() const { return errors.empty() && blocked.empty() && !paused; }
};

// ---- inventory, selection and ignore rules ----

// Builds the ignore set: entries normalised, those that fail left out.
std::set<std::string, std::less<>> _ignore_set(const std::vector<std::string>& ignored_paths);

bool is_relative_path_ignored(std::string_view relative, const std::set<std::string, std::less<>>& ignored);

// Components of a selection entry (either separator counts).
std::vector<std::vector<std::string>> _selection_components(const std::vector<std::string>& selection);

bool _is_selected(const std::vector<std::string_view>& components,
                  const std::vector<std::vector<std::string>>& selection);

bool _is_directory_link(const std::string& path);

// Whether `relative` is `folder` or lies below it (either separator).
bool _is_at_or_below(std::string_view relative, std::string_view folder);
// Whether `relative` is one of the sorted relative paths or lies below one of them.
bool _is_at_or_below_any(const std::vector<std::string>& sorted, std::string_view relative);

std::string _operation_stage(std::string_view relative, const std::vector<std::string>& selection, bool is_folder);

// Walks one root. Throws UnavailablePathError "Ordner kann nicht gelesen werden: {root}".
Inventory _inventory(const std::string& root, const std::vector<std::string>& selection,
                     const ProgressCallback& progress = {}, const std::string& label = "Ordner",
                     const CancelCheck& cancel_check = {}, const std::vector<std::string>& ignored_paths = {});

// ---- planning ----

std::vector<Operation> _plan_one_way(const SyncTask& task, const std::string& source_root,
                                     const std::string& target_root, const Inventory& source,
                                     const Inventory& target);

// The winner and the loser of two differing versions: the first when its modification time is
// equal to or later than the second's.
std::pair<const FileRecord*, const FileRecord*> _newer_pair(const FileRecord& first, const FileRecord& second);

// `type_conflicts`, when given, receives the full path of every folder that stands where the other
// side has a file and still holds files: nothing is planned for such a path.
std::vector<Operation> _plan_bidirectional(const SyncTask& task, const std::string& source_root,
                                           const std::string& target_root, const Inventory& source,
                                           const Inventory& target, const TaskState& previous,
                                           std::vector<std::string>* type_conflicts = nullptr);

// On a file system that ignores letter case, a rename that changes only the case plans a write and
// a deletion of the same file: the deletion would remove what was just written. Drops every deletion
// whose target equals, ignoring case, the target of a write or folder creation of the same plan.
void _drop_case_aliased_deletions(std::vector<Operation>& operations,
                                  PathStyle style = platform::native_path_style());

// The state after a run: every file of either side with both signatures. Entries of paths that
// could not be read on a side are taken over from `previous`.
TaskState _state_from_inventories(const Inventory& source, const Inventory& target,
                                  const TaskState& previous = {});

// ---- the engine ----

class SyncEngine {
public:
    // Called before each step of an operation with the operation; may throw to simulate a failure
    // of the operating system (used by tests where a failure cannot be produced for real).
    using FaultInjector = std::function<void(const Operation&)>;

    // Without a state store the engine opens the default one when it first runs a bidirectional task.
    explicit SyncEngine(std::shared_ptr<StateStore> state_store = nullptr,
                        std::shared_ptr<LockProbe> lock_probe = std::make_shared<LockProbe>());

    // The store that the task-deletion command uses too, so a removed entry stays removed.
    std::shared_ptr<StateStore> state_store();
    ~SyncEngine();

    // Throws ValidationError, UnavailablePathError, or an error that is neither an operating-system
    // nor a copy error.
    SyncResult synchronize(SyncTask task, const ProgressCallback& progress = {},
                           const CancelCheck& cancel_check = {});

    void set_fault_injector(FaultInjector injector) { _fault_injector = std::move(injector); }

    // Returns whether the target root had to be created.
    static bool _validate_roots(const std::string& source_root, const std::string& target_root);
    static std::string _unavailable_path_message(const std::string& label, const std::string& path,
                                                 const std::exception& error);

    // Carries out one operation and counts it. Throws OsError.
    void _execute(const Operation& operation, SyncResult& result);
    // The file another process holds, for an operation that failed with `error`; empty when the
    // failure is no lock.
    std::optional<std::string> _blocked_path(const Operation& operation, const std::exception& error);

private:
    platform::ConfinedTree& _tree_for(const Operation& operation);
    // Both inventories, the target's walked on a second thread while this one walks the source.
    // Progress and cancel checks stay on the calling thread. Empty optional when stopped.
    std::optional<std::pair<Inventory, Inventory>> _inventory_both(
        const std::string& source_root, const std::string& target_root, const std::vector<std::string>& selection,
        const SyncTask& task, const ProgressCallback& progress, const CancelCheck& cancel_check);
    // The state after a successful run: the planning inventories, with every path the run wrote
    // read afresh on the side it wrote.
    TaskState _state_after_run(const std::string& source_root, const std::string& target_root, const Inventory& source,
                               const Inventory& target, const TaskState& previous);
    // The state to plan with: none for a target root made anew (and dropped from the store), none
    // when it was recorded for other roots.
    std::shared_ptr<const TaskState> _previous_state(const SyncTask& task, const StateRoots& roots,
                                                     bool target_created);
    // Drops the deletions a side whose root lists nothing would cause on the other side, and the
    // writes into that side, with an error.
    static void _keep_what_an_empty_side_would_delete(std::vector<Operation>& operations, const Inventory& source,
                                                      const Inventory& target, const std::string& source_root,
                                                      const std::string& target_root, SyncResult& result);
    static void _remove_stale_temporaries(const std::vector<Operation>& operations, const Inventory& source,
                                          const Inventory& target, const std::string& source_root,
                                          const std::string& target_root);
    // Notes a path whose state the run changed on that side (bidirectional runs only).
    void _wrote(const std::string& relative, Operation::Side side);

    std::shared_ptr<StateStore> _state_store;
    std::shared_ptr<LockProbe> _lock_probe;
    FaultInjector _fault_injector;
    // The roots of the run in progress; every write goes through them.
    std::unique_ptr<platform::ConfinedTree> _source_tree;
    std::unique_ptr<platform::ConfinedTree> _target_tree;
    // What the run in progress wrote (relative path, side), kept for bidirectional runs only.
    bool _record_writes = false;
    std::vector<std::pair<std::string, Operation::Side>> _writes;
};

// A free name "{stem}_conflict_{timestamp}{suffix}" (then "_2", "_3" ... before the suffix) beside
// the file about to be overwritten; {timestamp} is the local time `now`. With a counterpart (the
// same file on the other side) the name must be free beside that one as well.
std::string _conflict_path(const std::string& path,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                           const std::string& counterpart = {});

// Copies `source` over the file `destination` in one step (temporary ".{name}.kestrune.tmp" beside
// it). Throws OsError; leaves no temporary file.
void _atomic_copy(const std::string& source, const std::string& destination);

}  // namespace kestrune
