#pragma once

// The reconciliation state of bidirectional tasks in "sync-state.json": for each task, what both
// sides held after its last successful run. One store serves the engine (worker thread) and the
// task-deletion command (GUI thread): its operations are serialised by a mutex, so an entry that
// was removed stays removed. Other processes (runs of kestrune-cli) keep stores of their own on
// the same file: a write takes a lock across processes ("sync-state.json.lock") and changes only
// its own task, taking every other one from the file as it is at that moment.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_lock.h"

namespace kestrune {

struct FileRecord;

// One side of a state entry: absent (null), a signature, or a stored text that is no signature
// (present, but equal to no file).
struct StoredSignature {
    bool present = false;
    bool comparable = true;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;

    static StoredSignature of(const FileRecord& record);
    // Parses "{size}:{mtime_ns}"; a text of another form is present but not comparable.
    static StoredSignature parse(std::string_view text);

    bool matches(const FileRecord& record) const;
    std::string text() const;

    bool operator==(const StoredSignature&) const = default;
};

struct StateEntry {
    std::string relative;
    StoredSignature source;
    StoredSignature target;

    bool operator==(const StateEntry&) const = default;
};

// A task's state: entries sorted by relative path, each path once.
using TaskState = std::vector<StateEntry>;

// The roots a state was recorded for, as the system resolves them. Stored in the file as the entry
// of the empty relative path (the root has no file entry of its own), so files without it stay
// readable: a state without roots belongs to whatever roots the task has.
struct StateRoots {
    std::string source;
    std::string target;
    // What each side was when the state was recorded (its file system, root folder and marker, as
    // the engine describes them); empty when not recorded. Stored after the paths in the same entry.
    std::string source_identity;
    std::string target_identity;

    bool operator==(const StateRoots&) const = default;
};

// The entry for a relative path, or nullptr.
const StateEntry* find_state_entry(const TaskState& state, std::string_view relative);

class StateStore {
public:
    // Starts loading the file at once, on a thread of its own: a large state then loads while a
    // run walks its folders. Every operation waits for the load. A missing or damaged file gives an
    // empty store. Without a path the store uses "sync-state.json" in the data folder.
    explicit StateStore(std::optional<std::string> path = std::nullopt);
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::string& path() const noexcept { return _path; }

    // A copy of the task's state; empty when there is none. These readers take up what another
    // process wrote since the store last read or wrote the file.
    TaskState get(const std::string& task_id) const;
    // The task's state without copying it; later writes of the store do not change it.
    std::shared_ptr<const TaskState> snapshot(const std::string& task_id) const;
    // The roots the task's state was recorded for; nothing when it has no state or none were recorded.
    std::optional<StateRoots> roots(const std::string& task_id) const;
    bool contains(const std::string& task_id) const;

    // Replace the task's state, or drop it, and write the whole file. Throw OsError. `set` with
    // the state the file already holds leaves the file alone.
    void set(const std::string& task_id, TaskState state, std::optional<StateRoots> roots = std::nullopt);
    void remove(const std::string& task_id);

    struct Task {
        std::string id;
        std::shared_ptr<const TaskState> state;
        std::optional<StateRoots> roots;
    };

private:
    // How long a write waits for other writers of the file; each holds it for the milliseconds a
    // write takes.
    static constexpr std::chrono::seconds STATE_LOCK_TIMEOUT{30};

    enum class FileRead { MISSING, DAMAGED, READ };

    // The lock across processes for a reader, so that no writer replaces the file while it is read
    // (Windows may refuse to replace a file held open); nothing where no writer made the lock file yet.
    std::optional<platform::FileLock> _reading_lock() const;
    void _load();
    void _wait_until_loaded() const { _loaded.get(); }
    // Reads the file: READ replaces the tasks, MISSING and DAMAGED leave them as they are.
    FileRead _read_file() const;
    // Takes up what another writer wrote since this store last read or wrote the file. Only then:
    // when the store does not know what the file held (its own write failed), its copy is newer.
    void _follow_file() const;
    // Sets (or, without `updated`, drops) the task and writes the file, under the lock across
    // processes, with every other task as the file holds it now.
    void _write(const std::string& task_id, std::optional<Task> updated);
    void _write_file();
    // Removes the temporaries of writers that died before their rename (called under the lock).
    void _remove_stale_temporaries() const;
    // Whether the file still holds what this store last wrote, or read when it said exactly what
    // the store holds: same size, time and content.
    bool _file_unchanged() const;
    const Task* _find(const std::string& task_id) const;

    std::string _path;
    mutable std::mutex _mutex;
    // What the file held when last read or written; the readers refresh it (_follow_file).
    mutable std::vector<Task> _tasks;  // in the order first received
    mutable bool _file_known = false;
    mutable std::int64_t _file_size = 0;
    mutable std::int64_t _file_mtime_ns = 0;
    mutable std::uint64_t _file_hash = 0;
    // Declared last, so it is destroyed first: a load still running ends before the rest goes.
    std::shared_future<void> _loaded;
};

}  // namespace kestrune
