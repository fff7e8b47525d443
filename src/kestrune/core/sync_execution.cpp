// Carrying out planned operations on disk, and telling which file a lock failure concerns.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>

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
    auto& tree = side == Operation::Side::SOURCE ? _source_tree : _target_tree;
    const std::string& root = side == Operation::Side::SOURCE ? operation.roots->source : operation.roots->target;
    if (!tree || tree->root() != root) {
        tree = _file_system.open_tree(root);
    }
    return *tree;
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
        if (source_tree == nullptr || source_tree->kind(relative) == platform::FileKind::NONE) {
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
            tree.copy_new(relative, conflict_relative);
            run.wrote(conflict_relative, operation.target_side);
            ++result.conflicts;
        }
        // Bidirectional runs keep what the file system made of the copy for the state: where it
        // keeps times coarsely, that is what the next run finds there.
        platform::FileMetadata written;
        try {
            tree.atomic_copy(*source_tree, relative, relative, found == Found::AS_PLANNED,
                             run.record_writes ? &written : nullptr);
        } catch (const OsError& error) {
            // Taken by a file meanwhile: someone's new file, left alone. Anything else in the way (a
            // folder that could not be cleared) fails as it is.
            if (found == Found::GONE && error.errno_value() == EEXIST && error.path2().empty() &&
                tree.kind(relative) == platform::FileKind::FILE) {
                leave_changed(operation, result, "überschrieben");
                return;
            }
            throw;
        }
        run.wrote(relative, operation.target_side, written);
        ++result.copied;
    } else {
        throw std::logic_error("unknown operation kind: " + std::string(operation.kind));
    }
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
