// Turning two inventories into the list of operations that a run executes.

#include <algorithm>

#include "core/errors.h"
#include "core/sync_engine.h"

namespace kestrune {
namespace {

std::size_t depth(std::string_view relative) {
    return 1 + static_cast<std::size_t>(std::count_if(relative.begin(), relative.end(),
                                                      [](char c) { return c == '/' || c == '\\'; }));
}

}  // namespace

std::vector<Operation> _plan_one_way(const SyncTask& task, [[maybe_unused]] const std::string& source_root,
                                     const std::string& target_root, const Inventory& source,
                                     const Inventory& target) {
    TraceScope scope("_plan_one_way");
    std::vector<Operation> operations;
    // A path whose metadata could not be read on either side is left alone: its state is unknown.
    auto untouchable = [&](std::string_view relative) {
        return source.is_unreadable(relative) || target.is_unreadable(relative);
    };

    for (const auto& folder : source.folders) {
        if (!target.has_folder(folder) && !untouchable(folder)) {
            operations.push_back({KIND_CREATE_FOLDER, std::nullopt, join_path(target_root, folder), folder});
        }
    }

    // Both file lists are sorted: one merge finds new, changed and target-only files.
    std::vector<const FileRecord*> target_only;
    auto t = target.files.begin();
    for (const auto& file : source.files) {
        const std::string_view relative = file.relative();
        while (t != target.files.end() && t->relative() < relative) {
            target_only.push_back(&*t++);
        }
        const bool present = t != target.files.end() && t->relative() == relative;
        if ((!present || !t->same_version(file)) && !untouchable(relative)) {
            operations.push_back(
                {KIND_COPY, file.path, join_path(target_root, relative), std::string(relative)});
        }
        if (present) {
            ++t;
        }
    }
    for (; t != target.files.end(); ++t) {
        target_only.push_back(&*t);
    }

    if (task.delete_mode != DeleteMode::MIRROR) {
        return operations;
    }
    for (const FileRecord* file : target_only) {
        if (!untouchable(file->relative())) {
            operations.push_back({KIND_DELETE, std::nullopt, file->path, std::string(file->relative())});
        }
    }
    std::vector<const std::string*> folders;
    for (const auto& folder : target.folders) {
        if (!source.has_folder(folder) && !untouchable(folder)) {
            folders.push_back(&folder);
        }
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string* a, const std::string* b) { return depth(*a) > depth(*b); });
    for (const std::string* folder : folders) {
        operations.push_back({KIND_DELETE_FOLDER, std::nullopt, join_path(target_root, *folder), *folder});
    }
    return operations;
}

std::pair<const FileRecord*, const FileRecord*> _newer_pair(const FileRecord& first, const FileRecord& second) {
    if (first.mtime_ns >= second.mtime_ns) {
        return {&first, &second};
    }
    return {&second, &first};
}

namespace {

// Walks the relative paths of both file lists and of the previous state in ascending order,
// calling visit(relative, source record, target record, previous entry) once per path.
template <typename Visit>
void merge_paths(const Inventory& source, const Inventory& target, const TaskState& previous, Visit visit) {
    auto s = source.files.begin();
    auto t = target.files.begin();
    auto p = previous.begin();
    for (;;) {
        std::string_view next;
        bool any = false;
        auto consider = [&](std::string_view candidate) {
            if (!any || candidate < next) {
                next = candidate;
                any = true;
            }
        };
        if (s != source.files.end()) {
            consider(s->relative());
        }
        if (t != target.files.end()) {
            consider(t->relative());
        }
        if (p != previous.end()) {
            consider(p->relative);
        }
        if (!any) {
            return;
        }
        const FileRecord* source_record = s != source.files.end() && s->relative() == next ? &*s++ : nullptr;
        const FileRecord* target_record = t != target.files.end() && t->relative() == next ? &*t++ : nullptr;
        const StateEntry* entry = p != previous.end() && p->relative == next ? &*p++ : nullptr;
        visit(next, source_record, target_record, entry);
    }
}

}  // namespace

std::vector<Operation> _plan_bidirectional(const SyncTask& task, const std::string& source_root,
                                           const std::string& target_root, const Inventory& source,
                                           const Inventory& target, const TaskState& previous) {
    TraceScope scope("_plan_bidirectional");
    std::vector<Operation> operations;
    auto untouchable = [&](std::string_view relative) {
        return source.is_unreadable(relative) || target.is_unreadable(relative);
    };
    for (const auto& folder : source.folders) {
        if (!target.has_folder(folder) && !untouchable(folder)) {
            operations.push_back({KIND_CREATE_FOLDER, std::nullopt, join_path(target_root, folder), folder});
        }
    }
    for (const auto& folder : target.folders) {
        if (!source.has_folder(folder) && !untouchable(folder)) {
            operations.push_back({KIND_CREATE_FOLDER, std::nullopt, join_path(source_root, folder), folder});
        }
    }

    const auto ignored = _ignore_set(task.ignored_paths);
    const bool mirror = task.delete_mode == DeleteMode::MIRROR;
    merge_paths(source, target, previous,
                [&](std::string_view relative, const FileRecord* s, const FileRecord* t, const StateEntry* old) {
                    if ((!ignored.empty() && is_relative_path_ignored(relative, ignored)) || untouchable(relative)) {
                        return;
                    }
                    const std::string rel(relative);
                    if (s != nullptr && t != nullptr) {
                        if (s->same_version(*t)) {
                            return;
                        }
                        auto [winner, loser] = _newer_pair(*s, *t);
                        if (task.conflict_mode == ConflictMode::CONFLICT_COPY) {
                            operations.push_back({KIND_RESOLVE_CONFLICT, winner->path, loser->path, rel, true});
                        } else {
                            operations.push_back({KIND_UPDATE, winner->path, loser->path, rel});
                        }
                    } else if (s != nullptr) {
                        // Deleted on the target only when the target had it and the source file is unchanged.
                        if (mirror && old != nullptr && old->target.present && old->source.matches(*s)) {
                            operations.push_back({KIND_MIRROR_DELETION, std::nullopt, s->path, rel});
                        } else {
                            operations.push_back({KIND_COPY, s->path, join_path(target_root, relative), rel});
                        }
                    } else if (t != nullptr) {
                        if (mirror && old != nullptr && old->source.present && old->target.matches(*t)) {
                            operations.push_back({KIND_MIRROR_DELETION, std::nullopt, t->path, rel});
                        } else {
                            operations.push_back({KIND_COPY, t->path, join_path(source_root, relative), rel});
                        }
                    }
                });
    return operations;
}

TaskState _state_from_inventories(const Inventory& source, const Inventory& target, const TaskState& previous) {
    TaskState state;
    state.reserve(std::max(source.files.size(), target.files.size()));
    merge_paths(source, target, previous,
                [&](std::string_view relative, const FileRecord* s, const FileRecord* t, const StateEntry* old) {
                    if (source.is_unreadable(relative) || target.is_unreadable(relative)) {
                        // Unknown this time: what was known stays.
                        if (old != nullptr) {
                            state.push_back(*old);
                        }
                        return;
                    }
                    if (s == nullptr && t == nullptr) {
                        return;
                    }
                    state.push_back({std::string(relative), s != nullptr ? StoredSignature::of(*s) : StoredSignature(),
                                     t != nullptr ? StoredSignature::of(*t) : StoredSignature()});
                });
    return state;
}

}  // namespace kestrune
