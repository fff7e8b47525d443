// Inventory of one side, and the selection, ignore and stage rules.

#include <algorithm>
#include <chrono>

#include "core/errors.h"
#include "core/sync_engine.h"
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
    if (unreadable.empty()) {
        return false;
    }
    for (std::size_t pos = 0;; ++pos) {
        pos = relative.find_first_of("/\\", pos);
        if (sorted_contains(unreadable, relative.substr(0, pos))) {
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

Inventory _inventory(const std::string& root, const std::vector<std::string>& selection,
                     const ProgressCallback& progress, const std::string& label, const CancelCheck& cancel_check,
                     const std::vector<std::string>& ignored_paths) {
    using Clock = std::chrono::steady_clock;
    TraceScope scope("_inventory");
    const auto selection_components = _selection_components(selection);
    const auto ignored = _ignore_set(ignored_paths);
    const char separator = platform::native_path_style() == PathStyle::WINDOWS ? '\\' : '/';
    std::string root_prefix = root;
    if (root_prefix.empty() || root_prefix.back() != separator) {
        root_prefix += separator;
    }

    Inventory inventory;
    auto last_report = Clock::now();
    auto report_due = [&](const std::string& folder) {
        if (progress && Clock::now() - last_report >= INVENTORY_REPORT_INTERVAL) {
            progress(0, label + ": " + std::to_string(inventory.files.size()) + " Dateien gefunden – " + folder);
            last_report = Clock::now();
        }
    };
    if (progress) {
        progress(0, label + " wird eingelesen: " + root);
    }

    std::vector<std::string> pending{std::string()};  // relative folders still to list, deepest-first
    std::vector<std::string> kept;
    std::vector<std::string_view> components;
    std::string relative;
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        if (cancel_check && cancel_check()) {
            inventory.stopped = true;
            break;
        }
        const std::string folder_path = folder.empty() ? root : root_prefix + folder;
        try {
            platform::DirectoryReader reader(folder_path);
            report_due(folder_path);
            kept.clear();
            std::string_view name;
            platform::FileKind kind = platform::FileKind::NONE;
            while (reader.next(name, kind)) {
                relative.assign(folder);
                if (!relative.empty()) {
                    relative += separator;
                }
                relative.append(name);
                platform::FileMetadata metadata;
                bool have_metadata = false;
                if (kind == platform::FileKind::UNKNOWN) {
                    have_metadata = reader.metadata(metadata);
                    kind = have_metadata ? metadata.kind : platform::FileKind::FILE;
                }
                if (kind == platform::FileKind::LINK || kind == platform::FileKind::OTHER) {
                    continue;  // links are never followed; devices, pipes and sockets are not files to copy
                }
                if (!ignored.empty() && is_relative_path_ignored(relative, ignored)) {
                    continue;
                }
                if (!selection_components.empty()) {
                    components.clear();
                    split_components(relative, components);
                    if (!_is_selected(components, selection_components)) {
                        continue;
                    }
                }
                if (kind == platform::FileKind::DIRECTORY) {
                    kept.push_back(relative);
                    continue;
                }
                if (!have_metadata && !reader.metadata(metadata)) {
                    // Left out of the map; remembered so no counterpart is deleted because of it.
                    inventory.unreadable.push_back(relative);
                    continue;
                }
                FileRecord record;
                record.path.reserve(root_prefix.size() + relative.size());
                record.path.append(root_prefix).append(relative);
                record.relative_offset = static_cast<std::uint32_t>(root_prefix.size());
                record.size = metadata.size;
                record.mtime_ns = metadata.mtime_ns;
                inventory.files.push_back(std::move(record));
                report_due(folder_path);
            }
        } catch (const OsError&) {
            throw UnavailablePathError("Ordner kann nicht gelesen werden: " + root);
        }
        inventory.folders.insert(inventory.folders.end(), kept.begin(), kept.end());
        // Visited in listing order: the stack takes them reversed.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            pending.push_back(std::move(*it));
        }
    }

    std::sort(inventory.files.begin(), inventory.files.end(),
              [](const FileRecord& a, const FileRecord& b) { return a.relative() < b.relative(); });
    std::sort(inventory.folders.begin(), inventory.folders.end());
    std::sort(inventory.unreadable.begin(), inventory.unreadable.end());
    return inventory;
}

}  // namespace kestrune
