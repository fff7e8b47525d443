// Inventory of one side, and the selection, ignore and stage rules.

#include <algorithm>
#include <chrono>

#include "core/errors.h"
#include "core/sync_engine_internal.h"
#include "core/sync_sides.h"
#include "platform/fs.h"

namespace kestrune {
namespace {

constexpr auto INVENTORY_REPORT_INTERVAL = std::chrono::milliseconds(250);

// Components split at either separator, whatever the system, without empty and "." parts.
template <typename Out>
void split_components(std::string_view text, Out& out) {
    for_each_path_component(text, PathStyle::WINDOWS, [&](std::string_view part) { out.emplace_back(part); });
}

bool sorted_contains(const std::vector<std::string>& sorted, std::string_view value) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), value,
                               [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    return it != sorted.end() && *it == value;
}

}  // namespace

std::string_view PathArena::add(std::string_view text) {
    char* start = nullptr;
    if (text.size() > BLOCK_BYTES / 4) {
        // A long path gets a block of its own, so the block being filled is not left half empty.
        start = _large.emplace_back(std::make_unique_for_overwrite<char[]>(text.size())).get();
    } else {
        if (_blocks.empty() || BLOCK_BYTES - _used < text.size()) {
            _blocks.push_back(std::make_unique_for_overwrite<char[]>(BLOCK_BYTES));
            _used = 0;
        }
        start = _blocks.back().get() + _used;
        _used += text.size();
    }
    std::copy(text.begin(), text.end(), start);
    return {start, text.size()};
}

void Inventory::add_file(std::string_view relative, std::int64_t size, std::int64_t mtime_ns) {
    files.push_back(FileRecord{paths->add(relative), size, mtime_ns});
}

std::string FileRecord::signature() const {
    return std::to_string(size) + ":" + std::to_string(mtime_ns);
}

const FileRecord* Inventory::find_file(std::string_view relative) const {
    auto it = std::lower_bound(files.begin(), files.end(), relative,
                               [](const FileRecord& record, std::string_view key) { return record.relative() < key; });
    return it != files.end() && it->relative() == relative ? &*it : nullptr;
}

bool Inventory::has_folder(std::string_view relative) const {
    return sorted_contains(folders, relative);
}

bool Inventory::is_unreadable(std::string_view relative) const {
    return _is_at_or_below_any(unreadable, relative);
}

bool _is_at_or_below(std::string_view relative, std::string_view folder) {
    return relative.starts_with(folder) &&
           (relative.size() == folder.size() ||
            (!folder.empty() && is_path_separator(relative[folder.size()], PathStyle::WINDOWS)));
}

bool _is_at_or_below_any(const std::vector<std::string>& sorted, std::string_view relative) {
    if (sorted.empty()) {
        return false;
    }
    for (std::size_t pos = 0;; ++pos) {
        pos = relative.find_first_of("/\\", pos);
        if (sorted_contains(sorted, relative.substr(0, pos))) {
            return true;
        }
        if (pos == std::string_view::npos) {
            return false;
        }
    }
}

std::set<std::string, std::less<>> _ignore_set(const std::vector<std::string>& ignored_paths) {
    std::set<std::string, std::less<>> ignored;
    for (const auto& entry : ignored_paths) {
        try {
            ignored.insert(_normalize_relative_path(entry));
        } catch (const ValidationError&) {
            // an entry that does not normalise cannot match anything
        }
    }
    return ignored;
}

bool is_relative_path_ignored(std::string_view relative, const std::set<std::string, std::less<>>& ignored) {
    if (ignored.empty() || relative.empty()) {
        return false;
    }
    std::string normalized;
    try {
        normalized = _normalize_relative_path(relative);
    } catch (const ValidationError&) {
        return false;
    }
    const char separator = path_separator();
    std::string_view path(normalized);
    for (std::size_t pos = path.find(separator); pos != std::string_view::npos; pos = path.find(separator, pos + 1)) {
        if (ignored.contains(path.substr(0, pos))) {
            return true;
        }
    }
    return ignored.contains(path);
}

std::vector<std::vector<std::string>> _selection_components(const std::vector<std::string>& selection) {
    std::vector<std::vector<std::string>> result;
    for (const auto& entry : selection) {
        std::vector<std::string> components;
        split_components(entry, components);
        result.push_back(std::move(components));
    }
    return result;
}

bool _is_selected(const std::vector<std::string_view>& components,
                  const std::vector<std::vector<std::string>>& selection) {
    if (selection.empty()) {
        return true;
    }
    for (const auto& entry : selection) {
        const std::size_t common = std::min(entry.size(), components.size());
        if (std::equal(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(common), components.begin())) {
            return true;  // inside the entry, the entry itself, or on the way to it
        }
    }
    return false;
}

bool _is_directory_link(const std::string& path) {
    return platform::file_metadata(path).kind == platform::FileKind::LINK;
}

std::string _operation_stage(std::string_view relative, const std::vector<std::string>& selection, bool is_folder) {
    std::vector<std::string_view> components;
    split_components(relative, components);
    if (components.empty()) {
        return "Hauptordner";
    }
    for (const auto& entry : selection) {
        std::vector<std::string_view> entry_components;
        split_components(entry, entry_components);
        // An entry without components selects everything; it names no stage of its own.
        if (entry_components.empty() || entry_components.size() > components.size() ||
            !std::equal(entry_components.begin(), entry_components.end(), components.begin())) {
            continue;
        }
        std::string stage;
        for (auto part : entry_components) {
            if (!stage.empty()) {
                stage += '/';
            }
            stage += part;
        }
        return stage;
    }
    if (components.size() > 1) {
        return std::string(components.front());
    }
    return is_folder ? std::string(components.front()) : "Hauptordner";
}

std::int64_t _side_time_step(std::int64_t tree_step, const std::vector<FileRecord>& files,
                             const std::vector<FileRecord>& counterparts) {
    if (tree_step != platform::UNKNOWN_TIME_STEP) {
        return std::max<std::int64_t>(tree_step, 1);
    }
    // Each step is a multiple of the next, so one index going finer serves all of them.
    static constexpr std::int64_t STEPS[] = {platform::COARSEST_TIME_STEP, 1'000'000'000, 10'000'000, 100};
    constexpr std::size_t NONE = std::size(STEPS);
    // The coarsest step that every time of the side is a multiple of: no coarser one can be its own.
    std::size_t possible = 0;
    for (const auto& file : files) {
        while (possible < NONE && file.mtime_ns % STEPS[possible] != 0) {
            ++possible;
        }
        if (possible == NONE) {
            return 1;
        }
    }
    // Only a file this side keeps more coarsely than its counterpart on the other side shows the
    // step. Times that are whole multiples anyway show nothing: a source that keeps whole seconds,
    // or copies that all got the time of the one second they were made in.
    std::size_t shown = NONE;
    auto counterpart = counterparts.begin();
    for (const auto& file : files) {
        while (counterpart != counterparts.end() && counterpart->relative() < file.relative()) {
            ++counterpart;
        }
        if (counterpart == counterparts.end()) {
            break;
        }
        if (counterpart->relative() != file.relative()) {
            continue;
        }
        for (std::size_t step = possible; step < shown; ++step) {
            if (counterpart->mtime_ns % STEPS[step] != 0 && file.same_version(*counterpart, STEPS[step])) {
                shown = step;
                break;
            }
        }
    }
    return shown == NONE ? 1 : STEPS[shown];
}

void _infer_time_steps(Inventory& source, Inventory& target) {
    const std::int64_t source_step = _side_time_step(source.told_time_step, source.files, target.files);
    target.time_step = _side_time_step(target.told_time_step, target.files, source.files);
    source.time_step = source_step;
}

bool _folds_case(platform::ConfinedTree& tree, const Inventory& inventory) {
    // The same name with every ASCII letter in the other case; an entry the walk did not list
    // (left out by the selection or the ignore list) could answer too, which only keeps a file.
    auto other_case = [](std::string_view relative) {
        std::string variant(relative);
        bool changed = false;
        for (char& c : variant) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
                changed = true;
            } else if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
                changed = true;
            }
        }
        return changed ? variant : std::string();
    };
    auto probe = [&](std::string_view relative) -> std::optional<bool> {
        const std::string variant = other_case(relative);
        if (variant.empty() || inventory.find_file(variant) != nullptr || inventory.has_folder(variant)) {
            return std::nullopt;
        }
        return tree.kind(variant) != platform::FileKind::NONE;
    };
    for (const auto& file : inventory.files) {
        if (auto answer = probe(file.relative())) {
            return *answer;
        }
    }
    for (const auto& folder : inventory.folders) {
        if (auto answer = probe(folder)) {
            return *answer;
        }
    }
    return true;
}

namespace {

// One walk of one root, top-down and depth-first, each folder listed once.
class InventoryWalk {
public:
    InventoryWalk(platform::ConfinedTree& tree, const std::vector<std::string>& selection,
                  const ProgressCallback& progress, const std::string& label, const CancelCheck& cancel_check,
                  const std::vector<std::string>& ignored_paths)
        : _tree(tree),
          _root(tree.root()),
          _selection(_selection_components(selection)),
          _ignored(_ignore_set(ignored_paths)),
          _progress(progress),
          _label(label),
          _cancel_check(cancel_check),
          _separator(path_separator()),
          _root_prefix(_root) {
        if (_root_prefix.empty() || _root_prefix.back() != _separator) {
            _root_prefix += _separator;
        }
        _inventory.root_prefix = _root_prefix;
    }

    Inventory run() {
        if (_progress) {
            _progress(0, _label + " wird eingelesen: " + _root);
        }
        std::vector<std::string> pending{std::string()};  // relative folders still to list, deepest-first
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            if (_cancel_check && _cancel_check()) {
                _inventory.stopped = true;
                break;
            }
            try {
                _list(folder);
            } catch (const OsError&) {
                if (folder.empty()) {
                    throw UnavailablePathError("Ordner kann nicht gelesen werden: " + _root);
                }
                // One folder the walk cannot enter (gone, denied, too deep for the system) is that
                // folder's failure, not the run's: it is left out, and nothing at or below it is
                // planned on either side.
                _inventory.unreadable.push_back(folder);
                continue;
            }
            _inventory.folders.insert(_inventory.folders.end(), _kept.begin(), _kept.end());
            // Visited in listing order: the stack takes them reversed.
            for (auto it = _kept.rbegin(); it != _kept.rend(); ++it) {
                pending.push_back(std::move(*it));
            }
        }
        std::sort(_inventory.files.begin(), _inventory.files.end(),
                  [](const FileRecord& a, const FileRecord& b) { return a.relative() < b.relative(); });
        std::sort(_inventory.folders.begin(), _inventory.folders.end());
        std::sort(_inventory.unreadable.begin(), _inventory.unreadable.end());
        if (!_inventory.stopped) {
            // Where the system cannot tell, the other side's times tell (_infer_time_steps).
            _inventory.told_time_step = _tree.time_step();
            _inventory.time_step = std::max<std::int64_t>(_inventory.told_time_step, 1);
        }
        return std::move(_inventory);
    }

private:
    // Lists one folder: its kept subfolders go to `_kept`, its files into the inventory.
    void _list(const std::string& folder) {
        const std::string folder_path = folder.empty() ? _root : _root_prefix + folder;
        _report_due(folder_path);
        _kept.clear();
        bool listed_any = false;
        _tree.list(folder, [&](platform::ListedEntry& entry) {
            // Markers are the program's own, and what a file system keeps in a volume's root is
            // the file system's: neither is content of a side.
            if (is_marker_name(entry.name) || (folder.empty() && is_volume_system_entry(entry.name))) {
                return;
            }
            listed_any = true;
            _relative.assign(folder);
            if (!_relative.empty()) {
                _relative += _separator;
            }
            _relative.append(entry.name);
            platform::FileKind kind = entry.kind;
            platform::FileMetadata metadata;
            bool have_metadata = false;
            if (kind == platform::FileKind::UNKNOWN) {
                have_metadata = entry.metadata(metadata);
                kind = have_metadata ? metadata.kind : platform::FileKind::FILE;
            }
            if (!_belongs(kind)) {
                return;
            }
            if (kind == platform::FileKind::DIRECTORY) {
                _kept.push_back(_relative);
            } else if (platform::is_temporary_name(entry.name)) {
                _inventory.temporaries.push_back(_relative);
            } else if (!have_metadata && !entry.metadata(metadata)) {
                // Left out of the map; remembered so no counterpart is deleted because of it.
                _inventory.unreadable.push_back(_relative);
            } else {
                _add_file(metadata);
                _report_due(folder_path);
            }
        });
        if (folder.empty()) {
            _inventory.root_empty = !listed_any;
        }
    }

    // Whether the entry at `_relative` belongs to the task: no link, device, pipe or socket, not
    // ignored, selected.
    bool _belongs(platform::FileKind kind) {
        if (kind == platform::FileKind::LINK || kind == platform::FileKind::OTHER) {
            return false;  // links are never followed; devices, pipes and sockets are not files to copy
        }
        if (!_ignored.empty() && is_relative_path_ignored(_relative, _ignored)) {
            return false;
        }
        if (!_selection.empty()) {
            _components.clear();
            split_components(_relative, _components);
            return _is_selected(_components, _selection);
        }
        return true;
    }

    void _add_file(const platform::FileMetadata& metadata) {
        _inventory.add_file(_relative, metadata.size, metadata.mtime_ns);
    }

    void _report_due(const std::string& folder_path) {
        if (_progress && Clock::now() - _last_report >= INVENTORY_REPORT_INTERVAL) {
            _progress(0,
                      _label + ": " + std::to_string(_inventory.files.size()) + " Dateien gefunden – " + folder_path);
            _last_report = Clock::now();
        }
    }

    using Clock = std::chrono::steady_clock;

    platform::ConfinedTree& _tree;
    const std::string& _root;
    const std::vector<std::vector<std::string>> _selection;
    const std::set<std::string, std::less<>> _ignored;
    const ProgressCallback& _progress;
    const std::string& _label;
    const CancelCheck& _cancel_check;
    const char _separator;
    std::string _root_prefix;
    Inventory _inventory;
    Clock::time_point _last_report = Clock::now();
    std::vector<std::string> _kept;
    std::vector<std::string_view> _components;
    std::string _relative;
};

}  // namespace

Inventory _inventory(platform::ConfinedTree& tree, const std::vector<std::string>& selection,
                     const ProgressCallback& progress, const std::string& label, const CancelCheck& cancel_check,
                     const std::vector<std::string>& ignored_paths) {
    TraceScope scope("_inventory");
    return InventoryWalk(tree, selection, progress, label, cancel_check, ignored_paths).run();
}

Inventory _inventory(const std::string& root, const std::vector<std::string>& selection,
                     const ProgressCallback& progress, const std::string& label, const CancelCheck& cancel_check,
                     const std::vector<std::string>& ignored_paths) {
    platform::ConfinedTree tree(root);
    return _inventory(tree, selection, progress, label, cancel_check, ignored_paths);
}

}  // namespace kestrune
