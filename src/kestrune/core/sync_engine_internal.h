#pragma once

// The engine's parts below its one public operation: inventories, plans, operations and the
// record of one run. For the engine's own files and its tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sync_engine.h"
#include "core/sync_sides.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace kestrune {

// The relative paths of one inventory, in blocks that never move: a view handed out stays valid
// however many more are added, and wherever the inventory holding the arena is moved or copied
// (copies share it). One allocation per block instead of one per path.
class PathArena {
public:
    std::string_view add(std::string_view text);

private:
    static constexpr std::size_t BLOCK_BYTES = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> _blocks;
    std::size_t _used = 0;  // of the last block
    std::vector<std::unique_ptr<char[]>> _large;
};

// One inventoried file: its path relative to the root (in the inventory's arena), size and time.
// The full path is the inventory's `root_prefix` followed by the relative path.
struct FileRecord {
    std::string_view relative_path;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;

    std::string_view relative() const { return relative_path; }
    // "{size}:{mtime_ns}"
    std::string signature() const;
    bool same_version(const FileRecord& other) const { return size == other.size && mtime_ns == other.mtime_ns; }
    // The same version as a file on the other side, whose file system may keep times more coarsely:
    // the same size, and times less than `time_step` apart (the coarser step of the two sides, at
    // least 1). A copy keeps the source's time only as finely as the destination keeps times.
    bool same_version(const FileRecord& other, std::int64_t time_step) const {
        // In unsigned arithmetic: the distance of the two extreme times does not fit a signed one.
        const auto a = static_cast<std::uint64_t>(mtime_ns);
        const auto b = static_cast<std::uint64_t>(other.mtime_ns);
        const std::uint64_t difference = mtime_ns > other.mtime_ns ? a - b : b - a;
        return size == other.size && (difference == 0 || difference < static_cast<std::uint64_t>(time_step));
    }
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
    // How finely the side's file system keeps modification times, as the system tells it
    // (platform::ConfinedTree::time_step, UNKNOWN_TIME_STEP where it cannot), and as planning takes
    // it (at least 1; where the system cannot tell, as the two sides' times show it:
    // _infer_time_steps).
    std::int64_t told_time_step = platform::UNKNOWN_TIME_STEP;
    std::int64_t time_step = 1;
    // The root with a separator at its end.
    std::string root_prefix;
    // Where the files' relative paths live.
    std::shared_ptr<PathArena> paths = std::make_shared<PathArena>();

    // Appends a file, its relative path copied into the arena (the list is sorted afterwards).
    void add_file(std::string_view relative, std::int64_t size, std::int64_t mtime_ns);
    std::string path_of(const FileRecord& file) const { return root_prefix + std::string(file.relative()); }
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
    // Shared by the operations of one plan: the two roots, and the size and time of each file the
    // planner saw at a step's target or at a copy's source (a table, so folder steps and steps to
    // new paths keep the record small).
    struct Roots {
        std::string source;
        std::string target;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected_files;
    };

    // What the planner saw at the target of a step that deletes or writes a file: execution leaves
    // a file that changed since alone (someone edited it during the run).
    enum class Expect : std::uint8_t { UNCHECKED, NO_FILE, FILE };

    std::string_view kind;  // one of the KIND_ texts
    std::string relative;
    bool conflict_copy = false;
    Side source_side = Side::NONE;
    Side target_side = Side::TARGET;
    Expect expect = Expect::UNCHECKED;
    std::uint32_t expected_file = 0;  // with Expect::FILE: its place in roots->expected_files
    std::shared_ptr<const Roots> roots;
    // The file the planner saw at the source of a copy, in roots->expected_files: a source that
    // changes while it is copied is not put in place.
    bool source_recorded = false;
    std::uint32_t source_file = 0;

    // The file to copy from; absent for folder creation and deletions.
    std::optional<std::string> source() const;
    // The file or folder that the step creates, writes or deletes.
    std::string target() const;
};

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

// Walks one root. Throws UnavailablePathError "Ordner kann nicht gelesen werden: {root}" when the
// root cannot be listed; a folder below it that cannot be listed is left out as unreadable.
Inventory _inventory(const std::string& root, const std::vector<std::string>& selection,
                     const ProgressCallback& progress = {}, const std::string& label = "Ordner",
                     const CancelCheck& cancel_check = {}, const std::vector<std::string>& ignored_paths = {});
// The same through a tree, which reaches the folders relative to open ones.
Inventory _inventory(platform::ConfinedTree& tree, const std::vector<std::string>& selection,
                     const ProgressCallback& progress = {}, const std::string& label = "Ordner",
                     const CancelCheck& cancel_check = {}, const std::vector<std::string>& ignored_paths = {});

// The time step of a side: the tree's own, or, where the system cannot tell, the coarsest of the
// usual steps (2 s, 1 s, 10 ms, 100 ns) that every time in the file list is a multiple of and that
// some file shows by being kept more coarsely than its counterpart (same path and size, a time
// within the step that is no multiple of it); 1 where none does. Both lists sorted by path.
std::int64_t _side_time_step(std::int64_t tree_step, const std::vector<FileRecord>& files,
                             const std::vector<FileRecord>& counterparts);
// Sets both sides' `time_step` from what their systems told and from each other's times.
void _infer_time_steps(Inventory& source, Inventory& target);

// ---- planning ----

std::vector<Operation> _plan_one_way(const SyncTask& task, const std::string& source_root,
                                     const std::string& target_root, const Inventory& source, const Inventory& target);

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
// whose target equals, ignoring case, the target of a write or folder creation on the same side of
// the same plan, where `folds_case` says that side's root ignores case (asked only when such a pair
// exists). The write then replaces the file it aliases as the planner saw it, instead of failing on
// a name that looks taken.
void _drop_case_aliased_deletions(std::vector<Operation>& operations,
                                  const std::function<bool(Operation::Side)>& folds_case);

// Whether the file system of a tree's root ignores letter case: an entry of the inventory looked up
// under another case that the listing does not hold. True when no entry can tell (no name with a
// letter): a deletion kept because of it can only keep a file.
bool _folds_case(platform::ConfinedTree& tree, const Inventory& inventory);

// The state after a run: every file of either side with both signatures. Entries of paths that
// could not be read on a side are taken over from `previous`.
TaskState _state_from_inventories(const Inventory& source, const Inventory& target, const TaskState& previous = {});

// The two roots of a run and its selection: for a file task the folder of the file and its name.
// Each root is opened once, by the walk, through its tree; everything the run does later goes
// through these trees or shares of them, never through the root's path again.
struct SyncEngine::Roots {
    std::string source;
    std::string target;
    std::vector<std::string> selection;
    std::shared_ptr<platform::ConfinedTree> source_tree = nullptr;
    std::shared_ptr<platform::ConfinedTree> target_tree = nullptr;
};

// What a run has when it is about to carry out its plan.
struct SyncEngine::Preparation {
    Roots roots;
    StateRoots state_roots;
    bool bidirectional = false;
    bool target_created = false;  // made by the run, or, for a plan, missing
    Inventory source;
    Inventory target;
    std::shared_ptr<const TaskState> previous;
    // What each side is (bidirectional runs only): recorded with the state.
    SideIdentity source_side;
    SideIdentity target_side;
    std::vector<Operation> operations;
    SyncResult result;  // the errors planning found
};

// Progress during the operations is reported at most this often (and at every new stage).
inline constexpr auto OPERATION_REPORT_INTERVAL = std::chrono::milliseconds(50);

// Thrown by _execute when a stop request ended a copy part-way: nothing was put in place, and the
// run stops there as it does between operations.
struct CopyStopped {};

// Counts an operation in `result` as _execute does when the step goes as planned.
void _count_as_planned(const Operation& operation, SyncResult& result);

// Which processes hold blocked files: at most MAX_PROCESS_QUERIES queries a run, answers shared by
// the files of one folder.
class LockingProcessCache {
public:
    static constexpr int MAX_PROCESS_QUERIES = 10;

    explicit LockingProcessCache(LockProbe& probe) : _probe(probe) {}
    std::vector<LockingProcess> processes_for(const std::string& path);

private:
    LockProbe& _probe;
    std::map<std::string, std::vector<LockingProcess>> _answers;
    std::optional<std::vector<LockingProcess>> _first_answer;
    int _queries = 0;
};

struct SyncEngine::Run {
    Run(LockProbe& probe, bool bidirectional, std::shared_ptr<platform::ConfinedTree> source_tree,
        std::shared_ptr<platform::ConfinedTree> target_tree)
        : locking_processes(probe),
          record_writes(bidirectional),
          _source_tree(std::move(source_tree)),
          _target_tree(std::move(target_tree)) {}

    // The tree an operation writes in; every write goes through one of the run's two trees.
    platform::ConfinedTree& tree_for(const Operation& operation) { return tree(operation.target_side, operation); }
    // The tree of one side.
    platform::ConfinedTree& tree(Operation::Side side, const Operation& operation);
    // A run for another thread, over the same roots as held open by this one.
    Run share(LockProbe& probe) const;
    // Adds an error for each folder the trees of `other` (a share of this run) found moved.
    void report_moved_folders(const Run& other);
    // Adds an error for each folder the run's trees found moved, also where only a look at it found
    // nothing, and for each root whose path no longer leads to the folder the run held (moved,
    // swapped for a link, unmounted). The run is then not successful and writes no state.
    void check_places();
    // Records that a folder (full path) or a root was found moved, once per folder: nothing below it
    // is done any more, and what was left there is for the next run to plan afresh.
    void folder_moved(const std::string& folder);
    // Notes a path whose state the run changed on that side (bidirectional runs only), with the
    // metadata the new file got where the write told it; otherwise it is read at the end.
    void wrote(const std::string& relative, Operation::Side side,
               const std::optional<platform::FileMetadata>& written = std::nullopt);

    struct Write {
        std::string relative;
        Operation::Side side;
        std::optional<platform::FileMetadata> written;
    };

    SyncResult result;
    LockingProcessCache locking_processes;
    bool record_writes;
    // Asked between pieces of a long copy, on the thread that carries it out; true leaves the file
    // for the next run (CopyStopped).
    CancelCheck stop_requested;
    // What the run wrote, in order, kept for bidirectional runs only.
    std::vector<Write> writes;

private:
    std::shared_ptr<platform::ConfinedTree> _source_tree;
    std::shared_ptr<platform::ConfinedTree> _target_tree;
    std::set<std::string> _moved_folders;  // already reported
};

// A free name "{stem}_conflict_{timestamp}{suffix}" (then "_2", "_3" ... before the suffix) beside
// the file about to be overwritten; {timestamp} is the local time `now`. With a counterpart (the
// same file on the other side) the name must be free beside that one as well.
std::string _conflict_path(const std::string& path,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                           const std::string& counterpart = {});
// The free conflict-copy name for the file `name`, where `taken` tells whether a name is in use.
std::string _conflict_name(const std::string& name, std::chrono::system_clock::time_point now,
                           const std::function<bool(const std::string&)>& taken);

// Copies `source` over the file `destination` in one step (temporary ".{name}.kestrune.tmp" beside
// it). Throws OsError; leaves no temporary file.
void _atomic_copy(const std::string& source, const std::string& destination);

}  // namespace kestrune
