// Turning two inventories into the list of operations that a run executes.

#include <algorithm>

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

}  // namespace kestrune
