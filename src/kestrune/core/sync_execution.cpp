// Carrying out planned operations on disk, and telling which file a lock failure concerns.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/errors.h"
#include "core/local_time.h"
#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace kestrune {
namespace {

bool is_copy_kind(std::string_view kind) {
    return kind == KIND_COPY || kind == KIND_UPDATE || kind == KIND_RESOLVE_CONFLICT;
}

}  // namespace

std::string _conflict_name(const std::string& name, std::chrono::system_clock::time_point now,
                           const std::function<bool(const std::string&)>& taken) {
    const std::string timestamp = local_timestamp(now);
    const std::size_t dot = name.rfind('.');
    const bool has_suffix = dot != std::string::npos && dot != 0 && dot != name.size() - 1;
    const std::string stem = has_suffix ? name.substr(0, dot) : name;
    const std::string suffix = has_suffix ? name.substr(dot) : std::string();
    // Fitted to the system's name limit by shortening the stem, so conflict copies of long names
    // (and copies of copies) can be made at all.
    auto fitted = [&](const std::string& tail) {
        std::string fitted_name = platform::fit_name({}, stem, tail + suffix);
        if (platform::name_units(fitted_name) > platform::NAME_LIMIT) {  // the suffix alone is too long
            fitted_name = platform::fit_name({}, name, tail);
        }
        return fitted_name;
    };
    const std::string base = std::string("_conflict_") + timestamp;
    std::string copy_name = fitted(base);
    for (int counter = 2; taken(copy_name); ++counter) {
        copy_name = fitted(base + "_" + std::to_string(counter));
    }
    return copy_name;
}

std::string _conflict_path(const std::string& path, std::chrono::system_clock::time_point now,
                           const std::string& counterpart) {
    const std::string folder = path_parent(path);
    const std::string counterpart_folder = counterpart.empty() ? std::string() : path_parent(counterpart);
    auto taken = [&](const std::string& candidate) {
        return platform::file_kind(join_path(folder, candidate)) != platform::FileKind::NONE ||
               (!counterpart_folder.empty() &&
                platform::file_kind(join_path(counterpart_folder, candidate)) != platform::FileKind::NONE);
    };
    return join_path(folder, _conflict_name(path_name(path), now, taken));
}

void _atomic_copy(const std::string& source, const std::string& destination) {
    platform::ConfinedTree tree(path_parent(destination));
    tree.atomic_copy(source, path_name(destination));
}

platform::ConfinedTree& SyncEngine::Run::tree(Operation::Side side, const Operation& operation) {
    static_cast<void>(operation);  // one plan, one pair of roots: those the run holds
    return side == Operation::Side::SOURCE ? *_source_tree : *_target_tree;
}

SyncEngine::Run SyncEngine::Run::share(LockProbe& probe) const {
    return Run(probe, record_writes, _source_tree->share(), _target_tree->share());
}

void SyncEngine::Run::folder_moved(const std::string& folder) {
    if (!_moved_folders.insert(folder).second) {
        return;
    }
    if (folder == _source_tree->root()) {
        result.errors.push_back("Quellordner nicht erreichbar: " + folder);
    } else if (folder == _target_tree->root()) {
        result.errors.push_back("Zielordner nicht erreichbar: " + folder);
    } else {
        result.errors.push_back("Ordner wurde während der Synchronisation verschoben, nichts mehr darin geändert: " +
                                folder);
    }
}

void SyncEngine::Run::report_moved_folders(const Run& other) {
    for (const auto* tree : {other._source_tree.get(), other._target_tree.get()}) {
        for (const auto& folder : tree->moved_folders()) {
            folder_moved(folder);
        }
    }
}

void SyncEngine::Run::check_places() {
    report_moved_folders(*this);
    for (auto* tree : {_source_tree.get(), _target_tree.get()}) {
        if (!tree->root_in_place()) {
            folder_moved(tree->root());
        }
    }
}

namespace {

enum class Found { AS_PLANNED, GONE, CHANGED };

// Compares what is at the operation's target now with the file the planner saw there.
Found compare_with_plan(platform::ConfinedTree& tree, const Operation& operation) {
    const platform::FileMetadata now = tree.metadata(operation.relative);
    if (now.kind == platform::FileKind::NONE) {
        return Found::GONE;
    }
    const auto [size, mtime_ns] = operation.roots->expected_files[operation.expected_file];
    const bool same = now.kind == platform::FileKind::FILE && now.size == size && now.mtime_ns == mtime_ns;
    return same ? Found::AS_PLANNED : Found::CHANGED;
}

// A file someone changed while the run was busy: left as it is, for the next run to judge.
void leave_changed(const Operation& operation, SyncResult& result, const char* what) {
    ++result.skipped;
    result.errors.push_back(std::string("Während der Synchronisation geändert, nicht ") + what + ": " +
                            operation.target());
}

// What the copy of an operation must still find when it puts the file in place.
platform::CopyConditions copy_conditions(const Operation& operation, Found found, const CancelCheck& stop_requested) {
    using Destination = platform::CopyConditions::Destination;
    platform::CopyConditions conditions;
    if (found == Found::GONE) {
        conditions.destination = Destination::ABSENT;
    } else if (operation.expect == Operation::Expect::FILE) {
        conditions.destination = Destination::FILE;
        std::tie(conditions.destination_size, conditions.destination_mtime_ns) =
            operation.roots->expected_files[operation.expected_file];
    }
    if (operation.source_recorded) {
        conditions.check_source = true;
        std::tie(conditions.source_size, conditions.source_mtime_ns) =
            operation.roots->expected_files[operation.source_file];
    }
    conditions.stop_requested = stop_requested;
    return conditions;
}

}  // namespace

void SyncEngine::_execute(const Operation& operation, Run& run) {
    TraceScope scope("SyncEngine._execute");
    if (_fault_injector) {
        _fault_injector(operation);
    }
    const std::string& relative = operation.relative;
    SyncResult& result = run.result;
    platform::ConfinedTree& tree = run.tree_for(operation);
    if (operation.kind == KIND_CREATE_FOLDER) {
        tree.create_folders(relative);
    } else if (operation.kind == KIND_DELETE || operation.kind == KIND_MIRROR_DELETION) {
        if (operation.expect == Operation::Expect::FILE && compare_with_plan(tree, operation) == Found::CHANGED) {
            leave_changed(operation, result, "gelöscht");
            return;
        }
        tree.remove_file(relative);
        run.wrote(relative, operation.target_side);
        ++result.deleted;
    } else if (operation.kind == KIND_DELETE_FOLDER) {
        if (tree.remove_empty_folder(relative)) {
            ++result.deleted;
        } else {
            ++result.skipped;
        }
    } else if (is_copy_kind(operation.kind)) {
        // The source is reached through its side's tree, as the target is: a path below a deep
        // folder is longer than the system takes in one piece.
        platform::ConfinedTree* source_tree =
            operation.source_side == Operation::Side::NONE ? nullptr : &run.tree(operation.source_side, operation);
        // A copy to a free name does nothing before it opens the source, so a source gone since the
        // walk shows there (and is told apart from a failure by _record_failure): no look first.
        const bool look_first = operation.expect != Operation::Expect::NO_FILE || operation.conflict_copy;
        if (source_tree == nullptr || (look_first && source_tree->kind(relative) == platform::FileKind::NONE)) {
            run.wrote(relative, Operation::Side::SOURCE);  // gone since the walk: read both afresh
            run.wrote(relative, Operation::Side::TARGET);
            ++result.skipped;
            return;
        }
        // Replaces only what the planner saw there. Where it saw nothing, the copy is put in place
        // without replacing: a file that appeared since stays, and no extra look is needed.
        Found found = Found::AS_PLANNED;
        if (operation.expect != Operation::Expect::UNCHECKED) {
            found = operation.expect == Operation::Expect::FILE ? compare_with_plan(tree, operation) : Found::GONE;
        }
        if (found == Found::CHANGED) {
            leave_changed(operation, result, "überschrieben");
            return;
        }
        if (operation.conflict_copy && found == Found::AS_PLANNED && tree.kind(relative) != platform::FileKind::NONE) {
            // The name must be free on the winner's side too: a file of that name there would be
            // copied over the new conflict copy later in this run.
            const std::size_t cut = relative.rfind(path_separator());
            const std::string folder = cut == std::string::npos ? std::string() : relative.substr(0, cut + 1);
            const std::string name = cut == std::string::npos ? relative : relative.substr(cut + 1);
            auto taken = [&](const std::string& candidate) {
                return tree.kind(folder + candidate) != platform::FileKind::NONE ||
                       source_tree->kind(folder + candidate) != platform::FileKind::NONE;
            };
            const std::string conflict_relative =
                folder + _conflict_name(name, std::chrono::system_clock::now(), taken);
            if (!tree.copy_new(relative, conflict_relative, run.stop_requested)) {
                throw CopyStopped{};
            }
            run.wrote(conflict_relative, operation.target_side);
            ++result.conflicts;
        }
        // Bidirectional runs keep what the file system made of the copy for the state: where it
        // keeps times coarsely, that is what the next run finds there.
        platform::FileMetadata written;
        platform::CopyOutcome outcome = platform::CopyOutcome::COPIED;
        try {
            outcome = tree.atomic_copy(*source_tree, relative, relative,
                                       copy_conditions(operation, found, run.stop_requested),
                                       run.record_writes ? &written : nullptr);
        } catch (const OsError& error) {
            // Taken by a file meanwhile: someone's new file, left alone. Anything else in the way (a
            // folder that could not be cleared) fails as it is.
            if (operation.expect != Operation::Expect::UNCHECKED && error.errno_value() == EEXIST &&
                error.path2().empty() && tree.kind(relative) == platform::FileKind::FILE) {
                leave_changed(operation, result, "überschrieben");
                return;
            }
            throw;
        }
        switch (outcome) {
            case platform::CopyOutcome::COPIED:
                run.wrote(relative, operation.target_side, written);
                ++result.copied;
                break;
            case platform::CopyOutcome::DESTINATION_CHANGED:
                leave_changed(operation, result, "überschrieben");
                break;
            case platform::CopyOutcome::SOURCE_CHANGED:
                // Being saved while it was read: the next run copies what it holds then.
                ++result.skipped;
                result.errors.push_back("Während der Synchronisation geändert, nicht kopiert: " +
                                        operation.source().value_or(std::string()));
                break;
            case platform::CopyOutcome::NOT_A_FILE:
                // A pipe, device or socket where the walk found a file. Not a failure to retry or to
                // put on the ignore list: the next walk leaves such entries out by itself.
                ++result.skipped;
                result.errors.push_back("Keine reguläre Datei, nicht synchronisiert: " +
                                        operation.source().value_or(std::string()));
                break;
            case platform::CopyOutcome::STOPPED:
                throw CopyStopped{};
        }
    } else {
        throw std::logic_error("unknown operation kind: " + std::string(operation.kind));
    }
}

std::size_t SyncEngine::_copies_end(const std::vector<Operation>& operations, std::size_t begin) {
    std::size_t end = begin;
    while (end < operations.size() && is_copy_kind(operations[end].kind) && !operations[end].conflict_copy) {
        ++end;
    }
    return end;
}

std::size_t SyncEngine::_run_copies(const std::vector<Operation>& operations, std::size_t begin, std::size_t end,
                                    Run& run,
                                    const std::function<void(std::size_t done, std::size_t latest)>& report_done,
                                    const CancelCheck& cancel_check) {
    TraceScope scope("SyncEngine._run_copies");
    if (cancel_check && cancel_check()) {
        return begin;  // asked before the first step, as on one thread
    }
    // Handed out by folder, so that the threads write in different folders: a folder takes one new
    // name at a time, and threads that wait for it spin. A large folder goes in parts of UNIT.
    constexpr std::size_t UNIT = 256;
    const char separator = path_separator();
    auto folder_of = [&](const Operation& operation) {
        const std::size_t cut = operation.relative.rfind(separator);
        return std::string_view(operation.relative).substr(0, cut == std::string::npos ? 0 : cut);
    };
    std::vector<std::size_t> unit_begins;
    for (std::size_t i = begin; i < end; ++i) {
        if (unit_begins.empty() || i - unit_begins.back() >= UNIT ||
            operations[i].target_side != operations[i - 1].target_side ||
            folder_of(operations[i]) != folder_of(operations[i - 1])) {
            unit_begins.push_back(i);
        }
    }
    const std::size_t units = unit_begins.size();
    unit_begins.push_back(end);

    // Each thread has a run of its own: its own trees (they hold open folders) and its own record.
    // What an operation added to the record is noted, so it joins the run's in plan order.
    struct Note {
        std::size_t index;
        std::size_t errors_begin;
        std::size_t errors_end;
        std::exception_ptr failure;
    };
    struct Worker {
        Run run;
        std::vector<Note> notes;
        std::size_t first_left;  // the first operation of its part that it left when asked to stop
    };
    const unsigned thread_count = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < thread_count; ++i) {
        // Over the roots the run holds, never opened again by their paths: a root swapped for a
        // link or unmounted since is not followed. Shared here: the trees are asked on this thread only.
        workers.emplace_back(std::make_unique<Worker>(Worker{run.share(*_lock_probe), {}, end}));
    }

    std::atomic<std::size_t> next_unit{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> latest{begin};
    std::atomic<bool> stop{false};
    for (auto& worker : workers) {
        // The cancel check belongs to this thread; a copy part-way on another one reads the flag.
        worker->run.stop_requested = [&stop] { return stop.load(); };
    }
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = workers.size();
    auto work = [&](Worker& worker) {
        while (!stop.load()) {
            const std::size_t unit = next_unit.fetch_add(1);
            if (unit >= units) {
                break;
            }
            for (std::size_t i = unit_begins[unit]; i < unit_begins[unit + 1]; ++i) {
                if (stop.load()) {
                    worker.first_left = i;
                    break;
                }
                std::vector<std::string>& errors = worker.run.result.errors;
                const std::size_t errors_before = errors.size();
                std::exception_ptr failure;
                try {
                    _execute(operations[i], worker.run);
                } catch (const CopyStopped&) {
                    worker.first_left = i;  // left part-way: the file counts as not begun
                    break;
                } catch (const OsError&) {
                    failure = std::current_exception();
                } catch (...) {
                    failure = std::current_exception();
                    stop = true;  // ends the run, as on one thread
                }
                if (failure || errors.size() != errors_before) {
                    worker.notes.push_back({i, errors_before, errors.size(), failure});
                }
                latest.store(i);
                done.fetch_add(1);
            }
        }
        const std::lock_guard lock(mutex);
        --running;
        finished.notify_one();
    };

    std::vector<std::thread> threads;
    try {
        for (auto& worker : workers) {
            threads.emplace_back(work, std::ref(*worker));
        }
    } catch (...) {
        stop = true;
        for (auto& thread : threads) {
            thread.join();
        }
        throw;
    }
    bool paused = false;
    {
        std::unique_lock lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, OPERATION_REPORT_INTERVAL);
            lock.unlock();
            if (!stop && cancel_check && cancel_check()) {
                stop = true;
                paused = true;
            }
            const std::size_t count = done.load();
            if (count > 0 && begin + count < end) {
                report_done(begin + count, latest.load());
            }
            lock.lock();
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }

    std::vector<std::pair<const Note*, const Worker*>> notes;
    for (const auto& worker : workers) {
        const SyncResult& part = worker->run.result;
        run.result.copied += part.copied;
        run.result.deleted += part.deleted;
        run.result.conflicts += part.conflicts;
        run.result.skipped += part.skipped;
        run.writes.insert(run.writes.end(), std::make_move_iterator(worker->run.writes.begin()),
                          std::make_move_iterator(worker->run.writes.end()));
        for (const Note& note : worker->notes) {
            notes.emplace_back(&note, worker.get());
        }
    }
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first->index < b.first->index; });
    for (const auto& [note, worker] : notes) {
        const auto& errors = worker->run.result.errors;
        run.result.errors.insert(run.result.errors.end(),
                                 errors.begin() + static_cast<std::ptrdiff_t>(note->errors_begin),
                                 errors.begin() + static_cast<std::ptrdiff_t>(note->errors_end));
        if (note->failure) {
            try {
                std::rethrow_exception(note->failure);
            } catch (const OsError& error) {
                _record_failure(operations[note->index], error, run);
            }  // anything else leaves the run here, as it would on one thread
        }
    }
    for (const auto& worker : workers) {
        run.report_moved_folders(worker->run);
    }
    // What was left: the parts not handed out, and the rest of each part a thread stopped in.
    std::size_t stopped_at = unit_begins[std::min(next_unit.load(), units)];
    for (const auto& worker : workers) {
        stopped_at = std::min(stopped_at, worker->first_left);
    }
    if (!paused || stopped_at == end) {
        report_done(end, end - 1);
        return end;
    }
    return stopped_at;
}

void _count_as_planned(const Operation& operation, SyncResult& result) {
    // Kept beside _execute: the two must count alike, or a preview would promise another run.
    if (operation.kind == KIND_CREATE_FOLDER) {
        return;
    }
    if (operation.kind == KIND_DELETE || operation.kind == KIND_MIRROR_DELETION ||
        operation.kind == KIND_DELETE_FOLDER) {
        ++result.deleted;
        return;
    }
    if (!is_copy_kind(operation.kind)) {
        throw std::logic_error("unknown operation kind: " + std::string(operation.kind));
    }
    // A conflict copy is made of the file the planner saw at the target.
    if (operation.conflict_copy && operation.expect == Operation::Expect::FILE) {
        ++result.conflicts;
    }
    ++result.copied;
}

std::optional<std::string> SyncEngine::_blocked_path(const Operation& operation, const std::exception& error) {
    const auto* os_error = dynamic_cast<const OsError*>(&error);
    const int code = os_error != nullptr ? os_error->winerror() : 0;
    if (code != 5 && code != 32 && code != 33) {
        return std::nullopt;
    }
    const bool sharing = code == 32 || code == 33;
    const std::string& reported = !os_error->path2().empty() ? os_error->path2() : os_error->path1();
    if (!reported.empty() && sharing) {
        return reported;
    }
    const std::optional<std::string> source = operation.source();
    const std::string target = operation.target();
    std::vector<std::string> candidates;
    for (const std::string* candidate : {&reported, source ? &*source : nullptr, &target}) {
        if (candidate != nullptr && !candidate->empty() &&
            std::find(candidates.begin(), candidates.end(), *candidate) == candidates.end()) {
            candidates.push_back(*candidate);
        }
    }
    for (const auto& candidate : candidates) {
        if (_lock_probe->is_file_locked(candidate)) {
            return candidate;
        }
    }
    if (sharing) {
        return source ? *source : target;
    }
    return std::nullopt;
}

}  // namespace kestrune
