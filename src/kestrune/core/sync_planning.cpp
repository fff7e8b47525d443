// Turning two inventories into the list of operations that a run executes.

#include <algorithm>
#include <set>

#include "core/errors.h"
#include "core/sync_engine.h"

namespace kestrune {
namespace {

using Side = Operation::Side;

// Builds the operations of one plan; all share the two roots.
class PlanBuilder {
public:
    PlanBuilder(const std::string& source_root, const std::string& target_root)
        : _roots(std::make_shared<const Operation::Roots>(Operation::Roots{source_root, target_root})) {}

    void add(std::string_view kind, std::string_view relative, Side source_side, Side target_side,
             bool conflict_copy = false) {
        operations.push_back({kind, std::string(relative), conflict_copy, source_side, target_side, _roots});
    }

    std::vector<Operation> operations;

private:
    std::shared_ptr<const Operation::Roots> _roots;
};

// A path whose metadata could not be read on either side is left alone: its state is unknown.
bool is_untouchable(const Inventory& source, const Inventory& target, std::string_view relative) {
    return source.is_unreadable(relative) || target.is_unreadable(relative);
}

// "Ordner anlegen" on `to_side` for every folder of `from` that `to` lacks.
void add_missing_folders(PlanBuilder& plan, const Inventory& from, const Inventory& to, const Inventory& source,
                         const Inventory& target, Side to_side) {
    for (const auto& folder : from.folders) {
        if (!to.has_folder(folder) && !is_untouchable(source, target, folder)) {
            plan.add(KIND_CREATE_FOLDER, folder, Side::NONE, to_side);
        }
    }
}

std::size_t depth(std::string_view relative) {
    return 1 + static_cast<std::size_t>(std::count_if(relative.begin(), relative.end(),
                                                      [](char c) { return c == '/' || c == '\\'; }));
}

}  // namespace

std::optional<std::string> Operation::source() const {
    if (source_side == Side::NONE) {
        return std::nullopt;
    }
    return join_path(source_side == Side::SOURCE ? roots->source : roots->target, relative);
}

std::string Operation::target() const {
    return join_path(target_side == Side::SOURCE ? roots->source : roots->target, relative);
}

std::vector<Operation> _plan_one_way(const SyncTask& task, const std::string& source_root,
                                     const std::string& target_root, const Inventory& source,
                                     const Inventory& target) {
    TraceScope scope("_plan_one_way");
    PlanBuilder plan(source_root, target_root);
    auto untouchable = [&](std::string_view relative) { return is_untouchable(source, target, relative); };
    add_missing_folders(plan, source, target, source, target, Side::TARGET);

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
            plan.add(KIND_COPY, relative, Side::SOURCE, Side::TARGET);
        }
        if (present) {
            ++t;
        }
    }
    for (; t != target.files.end(); ++t) {
        target_only.push_back(&*t);
    }

    if (task.delete_mode != DeleteMode::MIRROR) {
        return std::move(plan.operations);
    }
    for (const FileRecord* file : target_only) {
        if (!untouchable(file->relative())) {
            plan.add(KIND_DELETE, file->relative(), Side::NONE, Side::TARGET);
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
        plan.add(KIND_DELETE_FOLDER, *folder, Side::NONE, Side::TARGET);
    }
    return std::move(plan.operations);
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
    PlanBuilder plan(source_root, target_root);
    auto untouchable = [&](std::string_view relative) { return is_untouchable(source, target, relative); };
    add_missing_folders(plan, source, target, source, target, Side::TARGET);
    add_missing_folders(plan, target, source, source, target, Side::SOURCE);

    const auto ignored = _ignore_set(task.ignored_paths);
    const bool mirror = task.delete_mode == DeleteMode::MIRROR;
    merge_paths(source, target, previous,
                [&](std::string_view relative, const FileRecord* s, const FileRecord* t, const StateEntry* old) {
                    if ((!ignored.empty() && is_relative_path_ignored(relative, ignored)) || untouchable(relative)) {
                        return;
                    }
                    if (s != nullptr && t != nullptr) {
                        if (s->same_version(*t)) {
                            return;
                        }
                        const bool source_wins = _newer_pair(*s, *t).first == s;
                        const Side winner = source_wins ? Side::SOURCE : Side::TARGET;
                        const Side loser = source_wins ? Side::TARGET : Side::SOURCE;
                        if (task.conflict_mode == ConflictMode::CONFLICT_COPY) {
                            plan.add(KIND_RESOLVE_CONFLICT, relative, winner, loser, true);
                        } else {
                            plan.add(KIND_UPDATE, relative, winner, loser);
                        }
                    } else if (s != nullptr) {
                        // Deleted on the target only when the target had it and the source file is unchanged.
                        if (mirror && old != nullptr && old->target.present && old->source.matches(*s)) {
                            plan.add(KIND_MIRROR_DELETION, relative, Side::NONE, Side::SOURCE);
                        } else {
                            plan.add(KIND_COPY, relative, Side::SOURCE, Side::TARGET);
                        }
                    } else if (t != nullptr) {
                        if (mirror && old != nullptr && old->source.present && old->target.matches(*t)) {
                            plan.add(KIND_MIRROR_DELETION, relative, Side::NONE, Side::TARGET);
                        } else {
                            plan.add(KIND_COPY, relative, Side::TARGET, Side::SOURCE);
                        }
                    }
                });
    return std::move(plan.operations);
}

void _drop_case_aliased_deletions(std::vector<Operation>& operations, PathStyle style) {
    if (style != PathStyle::WINDOWS) {
        return;
    }
    auto is_deletion = [](const Operation& op) {
        return op.kind == KIND_DELETE || op.kind == KIND_MIRROR_DELETION || op.kind == KIND_DELETE_FOLDER;
    };
    std::set<std::string> written;
    for (const auto& op : operations) {
        if (!is_deletion(op)) {
            written.insert(_identity_key(op.target(), style));
        }
    }
    std::erase_if(operations,
                  [&](const Operation& op) { return is_deletion(op) && written.contains(_identity_key(op.target(), style)); });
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
