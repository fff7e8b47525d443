// Turning two inventories into the list of operations that a run executes.

#include <algorithm>
#include <map>
#include <set>

#include "core/errors.h"
#include "core/sync_engine_internal.h"
#include "platform/text.h"

namespace kestrune {
namespace {

using Side = Operation::Side;

// Builds the operations of one plan; all share the two roots.
class PlanBuilder {
public:
    PlanBuilder(const std::string& source_root, const std::string& target_root)
        : _roots(std::make_shared<Operation::Roots>(Operation::Roots{source_root, target_root, {}})) {}

    // `expected`: the file the planner saw at the step's target, or nullptr when there was none;
    // `copied`: the one at its source.
    Operation& add(std::string_view kind, std::string_view relative, Side source_side, Side target_side,
                   const FileRecord* expected, bool conflict_copy = false, const FileRecord* copied = nullptr) {
        Operation& operation =
            operations.emplace_back(Operation{kind, std::string(relative), conflict_copy, source_side, target_side,
                                              Operation::Expect::NO_FILE, 0, _roots, false, 0});
        if (expected != nullptr) {
            operation.expect = Operation::Expect::FILE;
            operation.expected_file = static_cast<std::uint32_t>(_roots->expected_files.size());
            _roots->expected_files.emplace_back(expected->size, expected->mtime_ns);
        }
        if (copied != nullptr) {
            operation.source_recorded = true;
            operation.source_file = static_cast<std::uint32_t>(_roots->expected_files.size());
            _roots->expected_files.emplace_back(copied->size, copied->mtime_ns);
        }
        return operation;
    }

    void add_folder_step(std::string_view kind, std::string_view relative, Side side) {
        operations.push_back(
            {kind, std::string(relative), false, Side::NONE, side, Operation::Expect::UNCHECKED, 0, _roots, false, 0});
    }

    std::vector<Operation> operations;

private:
    std::shared_ptr<Operation::Roots> _roots;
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
            plan.add_folder_step(KIND_CREATE_FOLDER, folder, to_side);
        }
    }
}

std::size_t depth(std::string_view relative) {
    return 1 + static_cast<std::size_t>(
                   std::count_if(relative.begin(), relative.end(), [](char c) { return c == '/' || c == '\\'; }));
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
                                     const std::string& target_root, const Inventory& source, const Inventory& target) {
    TraceScope scope("_plan_one_way");
    PlanBuilder plan(source_root, target_root);
    const bool mirror = task.delete_mode == DeleteMode::MIRROR;
    auto untouchable = [&](std::string_view relative) { return is_untouchable(source, target, relative); };
    const std::int64_t time_step = std::max(source.time_step, target.time_step);
    add_missing_folders(plan, source, target, source, target, Side::TARGET);

    // Target folders that stand where the source has a file: in mirror mode they are cleared first,
    // so the copy that takes their place succeeds in the same run (sorted, as the source's files).
    std::vector<std::string> cleared_folders;
    // Both file lists are sorted: one merge finds new, changed and target-only files.
    std::vector<const FileRecord*> target_only;
    auto t = target.files.begin();
    for (const auto& file : source.files) {
        const std::string_view relative = file.relative();
        while (t != target.files.end() && t->relative() < relative) {
            target_only.push_back(&*t++);
        }
        const bool present = t != target.files.end() && t->relative() == relative;
        if ((!present || !t->same_version(file, time_step)) && !untouchable(relative)) {
            plan.add(KIND_COPY, relative, Side::SOURCE, Side::TARGET, present ? &*t : nullptr, false, &file);
            if (!present && mirror && target.has_folder(relative)) {
                cleared_folders.emplace_back(relative);
            }
        }
        if (present) {
            ++t;
        }
    }
    for (; t != target.files.end(); ++t) {
        target_only.push_back(&*t);
    }

    if (!mirror) {
        return std::move(plan.operations);
    }
    // What stands in the way of a copy or a folder of the source goes before everything else.
    PlanBuilder clearing(source_root, target_root);
    for (const FileRecord* file : target_only) {
        const std::string_view relative = file->relative();
        if (!untouchable(relative)) {
            const bool in_the_way = source.has_folder(relative) || _is_at_or_below_any(cleared_folders, relative);
            (in_the_way ? clearing : plan).add(KIND_DELETE, relative, Side::NONE, Side::TARGET, file);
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
        const bool in_the_way = _is_at_or_below_any(cleared_folders, *folder);
        (in_the_way ? clearing : plan).add_folder_step(KIND_DELETE_FOLDER, *folder, Side::TARGET);
    }
    if (!clearing.operations.empty()) {
        plan.operations.insert(plan.operations.begin(), std::make_move_iterator(clearing.operations.begin()),
                               std::make_move_iterator(clearing.operations.end()));
    }
    return std::move(plan.operations);
}

namespace {

bool left_as_synchronised(const FileRecord& source, const FileRecord& target, const StateEntry* previous) {
    // A pair the last successful run left so: a copy whose time the destination kept more coarsely
    // than the step found for it (a share whose server keeps less than it reports). Only a time
    // difference within the coarsest step, so nothing else can pass for it.
    return previous != nullptr && previous->source.matches(source) && previous->target.matches(target) &&
           source.same_version(target, platform::COARSEST_TIME_STEP);
}

}  // namespace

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

namespace {

// The folders of an inventory at or below `folder`, deepest first.
std::vector<std::string_view> folders_at_or_below(const Inventory& inventory, std::string_view folder) {
    std::vector<std::string_view> found;
    for (auto it = std::lower_bound(inventory.folders.begin(), inventory.folders.end(), folder);
         it != inventory.folders.end() && it->starts_with(folder); ++it) {
        if (_is_at_or_below(*it, folder)) {
            found.push_back(*it);
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](std::string_view a, std::string_view b) { return depth(a) > depth(b); });
    return found;
}

// Whether an inventory holds a file below `folder`.
bool has_files_below(const Inventory& inventory, std::string_view folder) {
    for (auto it =
             std::lower_bound(inventory.files.begin(), inventory.files.end(), folder,
                              [](const FileRecord&record, std::string_view key) { return record.relative() < key; });
         it != inventory.files.end() && it->relative().starts_with(folder); ++it) {
        if (it->relative().size() > folder.size() && _is_at_or_below(it->relative(), folder)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Operation> _plan_bidirectional(const SyncTask& task, const std::string& source_root,
                                           const std::string& target_root, const Inventory& source,
                                           const Inventory& target, const TaskState& previous,
                                           std::vector<std::string>* type_conflicts) {
    TraceScope scope("_plan_bidirectional");
    PlanBuilder plan(source_root, target_root);
    auto untouchable = [&](std::string_view relative) { return is_untouchable(source, target, relative); };
    add_missing_folders(plan, source, target, source, target, Side::TARGET);
    add_missing_folders(plan, target, source, source, target, Side::SOURCE);

    // A path that is a file on one side and a folder on the other: what clears the way goes first;
    // a side where the way stays blocked gets nothing at or below that path.
    PlanBuilder clearing(source_root, target_root);
    std::vector<std::pair<Side, std::string>> blocked;
    auto inventory_of = [&](Side side) -> const Inventory& { return side == Side::SOURCE ? source : target; };
    auto other = [](Side side) { return side == Side::SOURCE ? Side::TARGET : Side::SOURCE; };

    const auto ignored = _ignore_set(task.ignored_paths);
    const bool mirror = task.delete_mode == DeleteMode::MIRROR;
    const std::int64_t time_step = std::max(source.time_step, target.time_step);
    // One side's file without a counterpart: deleted there when the other side deleted it,
    // otherwise copied over.
    auto one_sided = [&](std::string_view relative, const FileRecord& file, Side side, const StoredSignature& own_old,
                         const StoredSignature& other_old) {
        const Side folder_side = other(side);
        const bool folder_in_the_way = inventory_of(folder_side).has_folder(relative);
        if (mirror && other_old.present && own_old.matches(file)) {
            (folder_in_the_way ? clearing : plan).add(KIND_MIRROR_DELETION, relative, Side::NONE, side, &file);
            return;
        }
        if (folder_in_the_way) {
            blocked.emplace_back(side, relative);  // the folder is not created where the file stays
            if (has_files_below(inventory_of(folder_side), relative)) {
                if (type_conflicts != nullptr) {
                    type_conflicts->push_back(
                        join_path(folder_side == Side::SOURCE ? source_root : target_root, relative));
                }
                return;
            }
            for (std::string_view folder : folders_at_or_below(inventory_of(folder_side), relative)) {
                clearing.add_folder_step(KIND_DELETE_FOLDER, folder, folder_side);
            }
        }
        plan.add(KIND_COPY, relative, side, folder_side, nullptr, false, &file);
    };
    merge_paths(source, target, previous,
                [&](std::string_view relative, const FileRecord* s, const FileRecord* t, const StateEntry* old) {
                    if ((!ignored.empty() && is_relative_path_ignored(relative, ignored)) || untouchable(relative)) {
                        return;
                    }
                    if (s != nullptr && t != nullptr) {
                        // A side that differs from what the last run left there has changed, however
                        // close the times: a same-size edit within the step is an edit.
                        const bool changed = old != nullptr && (!old->source.matches(*s) || !old->target.matches(*t));
                        if (s->same_version(*t) ||
                            (!changed && (s->same_version(*t, time_step) || left_as_synchronised(*s, *t, old)))) {
                            return;
                        }
                        const bool source_wins = _newer_pair(*s, *t).first == s;
                        const Side winner = source_wins ? Side::SOURCE : Side::TARGET;
                        const Side loser = source_wins ? Side::TARGET : Side::SOURCE;
                        const FileRecord* overwritten = source_wins ? t : s;
                        if (task.conflict_mode == ConflictMode::CONFLICT_COPY) {
                            plan.add(KIND_RESOLVE_CONFLICT, relative, winner, loser, overwritten, true,
                                     source_wins ? s : t);
                        } else {
                            plan.add(KIND_UPDATE, relative, winner, loser, overwritten, false, source_wins ? s : t);
                        }
                        return;
                    }
                    const StoredSignature none;
                    const StoredSignature& old_source = old != nullptr ? old->source : none;
                    const StoredSignature& old_target = old != nullptr ? old->target : none;
                    // Deleted on the other side only when that side had it and this file is unchanged.
                    if (s != nullptr) {
                        one_sided(relative, *s, Side::SOURCE, old_source, old_target);
                    } else if (t != nullptr) {
                        one_sided(relative, *t, Side::TARGET, old_target, old_source);
                    }
                });
    if (!blocked.empty()) {
        std::erase_if(plan.operations, [&](const Operation& operation) {
            return std::any_of(blocked.begin(), blocked.end(), [&](const auto& way) {
                return operation.target_side == way.first && _is_at_or_below(operation.relative, way.second);
            });
        });
    }
    if (!clearing.operations.empty()) {
        plan.operations.insert(plan.operations.begin(), std::make_move_iterator(clearing.operations.begin()),
                               std::make_move_iterator(clearing.operations.end()));
    }
    return std::move(plan.operations);
}

void _drop_case_aliased_deletions(std::vector<Operation>& operations,
                                  const std::function<bool(Operation::Side)>& folds_case) {
    auto is_deletion = [](const Operation& op) {
        return op.kind == KIND_DELETE || op.kind == KIND_MIRROR_DELETION || op.kind == KIND_DELETE_FOLDER;
    };
    // The deletions by side and name ignoring case: usually few, and most plans have none, so the
    // writes (an initial copy has thousands) are only looked up, never collected.
    std::map<std::pair<Side, std::string>, std::vector<std::size_t>> deletions;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (is_deletion(operations[i])) {
            deletions[{operations[i].target_side, fold_case(operations[i].relative)}].push_back(i);
        }
    }
    if (deletions.empty()) {
        return;
    }
    // For each deletion, the write it aliases. The same spelling is no alias: such a deletion
    // clears the way for a file that replaces a folder, or a folder that replaces a file.
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> alias(operations.size(), NONE);
    std::vector<bool> same_spelling(operations.size(), false);
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const Operation& write = operations[i];
        if (is_deletion(write)) {
            continue;
        }
        auto found = deletions.find({write.target_side, fold_case(write.relative)});
        if (found == deletions.end()) {
            continue;
        }
        for (std::size_t deletion : found->second) {
            if (operations[deletion].relative == write.relative) {
                same_spelling[deletion] = true;
            } else if (alias[deletion] == NONE) {
                alias[deletion] = i;
            }
        }
    }
    std::map<Side, bool> folds;
    std::vector<bool> drop(operations.size(), false);
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (alias[i] == NONE || same_spelling[i]) {
            continue;
        }
        const Operation& op = operations[i];
        auto known = folds.find(op.target_side);
        if (known == folds.end()) {
            known = folds.emplace(op.target_side, folds_case(op.target_side)).first;
        }
        if (!known->second) {
            continue;
        }
        drop[i] = true;
        // The write lands on the file the deletion named: it may replace that file as the planner
        // saw it, and leaves it alone if someone changed it meanwhile.
        Operation& write = operations[alias[i]];
        if (write.source_side != Side::NONE && write.expect == Operation::Expect::NO_FILE &&
            op.expect == Operation::Expect::FILE && write.roots == op.roots) {
            write.expect = Operation::Expect::FILE;
            write.expected_file = op.expected_file;
        }
    }
    std::size_t index = 0;
    std::erase_if(operations, [&](const Operation&) { return drop[index++]; });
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
