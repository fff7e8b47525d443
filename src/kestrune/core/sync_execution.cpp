// Carrying out planned operations on disk, and telling which file a lock failure concerns.

#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/errors.h"
#include "core/local_time.h"
#include "core/sync_engine.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace kestrune {
namespace {

bool is_copy_kind(std::string_view kind) {
    return kind == KIND_COPY || kind == KIND_UPDATE || kind == KIND_RESOLVE_CONFLICT;
}

}  // namespace

std::string _conflict_path(const std::string& path, std::chrono::system_clock::time_point now,
                           const std::string& counterpart) {
    const std::string timestamp = local_timestamp(now);
    const std::string name = path_name(path);
    const std::size_t dot = name.rfind('.');
    const bool has_suffix = dot != std::string::npos && dot != 0 && dot != name.size() - 1;
    const std::string stem = has_suffix ? name.substr(0, dot) : name;
    const std::string suffix = has_suffix ? name.substr(dot) : std::string();
    const std::string folder = path_parent(path);
    const std::string counterpart_folder = counterpart.empty() ? std::string() : path_parent(counterpart);
    auto taken = [&](const std::string& candidate) {
        return platform::file_kind(join_path(folder, candidate)) != platform::FileKind::NONE ||
               (!counterpart_folder.empty() &&
                platform::file_kind(join_path(counterpart_folder, candidate)) != platform::FileKind::NONE);
    };
    const std::string base = stem + "_conflict_" + timestamp;
    std::string copy_name = base + suffix;
    for (int counter = 2; taken(copy_name); ++counter) {
        copy_name = base + "_" + std::to_string(counter) + suffix;
    }
    return join_path(folder, copy_name);
}

void _atomic_copy(const std::string& source, const std::string& destination) {
    platform::ConfinedTree tree(path_parent(destination));
    tree.atomic_copy(source, path_name(destination));
}

platform::ConfinedTree& SyncEngine::_tree_for(const Operation& operation) {
    auto& tree = operation.target_side == Operation::Side::SOURCE ? _source_tree : _target_tree;
    const std::string& root =
        operation.target_side == Operation::Side::SOURCE ? operation.roots->source : operation.roots->target;
    if (!tree || tree->root() != root) {
        tree = std::make_unique<platform::ConfinedTree>(root);
    }
    return *tree;
}

void SyncEngine::_execute(const Operation& operation, SyncResult& result) {
    TraceScope scope("SyncEngine._execute");
    if (_fault_injector) {
        _fault_injector(operation);
    }
    const std::string& relative = operation.relative;
    platform::ConfinedTree& tree = _tree_for(operation);
    if (operation.kind == KIND_CREATE_FOLDER) {
        tree.create_folders(relative);
    } else if (operation.kind == KIND_DELETE || operation.kind == KIND_MIRROR_DELETION) {
        tree.remove_file(relative);
        _wrote(relative, operation.target_side);
        ++result.deleted;
    } else if (operation.kind == KIND_DELETE_FOLDER) {
        if (tree.remove_empty_folder(relative)) {
            ++result.deleted;
        } else {
            ++result.skipped;
        }
    } else if (is_copy_kind(operation.kind)) {
        const std::optional<std::string> source = operation.source();
        if (!source || platform::file_kind(*source) == platform::FileKind::NONE) {
            _wrote(relative, Operation::Side::SOURCE);  // gone since the walk: read both afresh
            _wrote(relative, Operation::Side::TARGET);
            ++result.skipped;
            return;
        }
        if (operation.conflict_copy && tree.kind(relative) != platform::FileKind::NONE) {
            // The name must be free on the winner's side too: a file of that name there would be
            // copied over the new conflict copy later in this run.
            const std::string conflict = _conflict_path(operation.target(), std::chrono::system_clock::now(), *source);
            const std::size_t cut = relative.rfind(path_separator());
            const std::string conflict_relative =
                (cut == std::string::npos ? std::string() : relative.substr(0, cut + 1)) + path_name(conflict);
            tree.copy_new(relative, conflict_relative);
            _wrote(conflict_relative, operation.target_side);
            ++result.conflicts;
        }
        tree.atomic_copy(*source, relative);
        _wrote(relative, operation.target_side);
        ++result.copied;
    } else {
        throw std::logic_error("unknown operation kind: " + std::string(operation.kind));
    }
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
