// The identity of a task's sides and the markers in their roots.

#include "core/sync_sides.h"

#include <algorithm>
#include <cstdio>

#include "core/errors.h"
#include "core/json_reader.h"
#include "core/json_values.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/volume.h"

namespace kestrune {
namespace {

constexpr std::string_view MARKER_PREFIX = ".kestrune-";
constexpr std::string_view MARKER_SUFFIX = ".marker";
// Enough for any marker this program writes; a larger file is someone else's.
constexpr std::size_t MARKER_MAX_BYTES = 64 * 1024;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

const char* side_name(bool source_side) {
    return source_side ? "source" : "target";
}

// The token of the marker at `path` when it is the task's for that side; empty otherwise.
std::string marker_token(const std::string& path, const std::string& task_id, bool source_side) {
    try {
        const Json marker = read_json(platform::read_file(path, MARKER_MAX_BYTES));
        if (!marker.is_object()) {
            return {};
        }
        auto text_of = [&](const char* key) {
            auto it = marker.find(key);
            return it != marker.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (text_of("task") != task_id || text_of("side") != side_name(source_side)) {
            return {};
        }
        return text_of("token");
    } catch (const OsError&) {
        return {};
    } catch (const JsonReadError&) {
        return {};
    }
}

}  // namespace

std::string SideIdentity::text() const {
    return volume + "|" + folder + "|" + token;
}

SideIdentity SideIdentity::parse(std::string_view text) {
    SideIdentity identity;
    const std::size_t first = text.find('|');
    const std::size_t second = first == std::string_view::npos ? first : text.find('|', first + 1);
    if (second == std::string_view::npos) {
        identity.volume = std::string(text);  // not ours: compares equal to nothing real
        identity.folder = "?";
        return identity;
    }
    identity.volume = std::string(text.substr(0, first));
    identity.folder = std::string(text.substr(first + 1, second - first - 1));
    identity.token = std::string(text.substr(second + 1));
    return identity;
}

bool SideIdentity::same_side(const SideIdentity& now) const {
    if (volume != now.volume || folder != now.folder) {
        return false;
    }
    return token.empty() || token == now.token;
}

std::string marker_name(const std::string& task_id) {
    const bool plain =
        !task_id.empty() && task_id.size() <= 64 && std::all_of(task_id.begin(), task_id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
    if (plain) {
        return std::string(MARKER_PREFIX) + task_id + std::string(MARKER_SUFFIX);
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a: a stable name, no secret
    for (unsigned char c : task_id) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(MARKER_PREFIX) + hex + std::string(MARKER_SUFFIX);
}

bool is_marker_name(std::string_view name) noexcept {
    return name.size() > MARKER_PREFIX.size() + MARKER_SUFFIX.size() && name.starts_with(MARKER_PREFIX) &&
           name.ends_with(MARKER_SUFFIX);
}

bool is_volume_system_entry(std::string_view name) noexcept {
    return name == "lost+found" || equals_ignoring_ascii_case(name, "System Volume Information") ||
           equals_ignoring_ascii_case(name, "$RECYCLE.BIN");
}

namespace {

// The marker's token together with what the marker file is: a marker put back from a backup (in a
// folder made anew, which may even get the old folder's inode) carries the token, but is another file.
std::string token_of_marker(const std::string& path, const std::string& token) {
    if (token.empty()) {
        return {};
    }
    return token + "/" + platform::file_identity(path).value_or("?");
}

}  // namespace

SideIdentity current_side(const std::string& root, const std::string& task_id, bool source_side) {
    SideIdentity side;
    if (auto identity = platform::folder_identity(root)) {
        side.volume = std::move(identity->volume);
        side.folder = std::move(identity->folder);
    }
    const std::string path = join_path(root, marker_name(task_id));
    side.token = token_of_marker(path, marker_token(path, task_id, source_side));
    return side;
}

SideIdentity mark_side(const std::string& root, const SyncTask& task, bool source_side, SideIdentity side) {
    if (!side.token.empty()) {
        return side;
    }
    const std::string name = marker_name(task.id);
    const std::string path = join_path(root, name);
    const std::string token =
        platform::random_name_part() + platform::random_name_part() + platform::random_name_part();
    Json marker = Json::object();
    marker["task"] = task.id;
    marker["side"] = side_name(source_side);
    marker["source"] = task.source;
    marker["target"] = task.target;
    marker["token"] = token;
    try {
        platform::write_file_safely(path, join_path(root, platform::temporary_name(name)), json_dump(marker));
        platform::hide_file(path);
        side.token = token_of_marker(path, token);
    } catch (const OsError&) {
        // a side that cannot be written is judged by its file system and folder alone
    }
    return side;
}

std::optional<std::string> nearest_existing_folder(const std::string& path) {
    std::string folder = path;
    for (;;) {
        if (platform::is_directory(folder)) {
            return folder;
        }
        const std::string parent = path_parent(folder);
        if (parent.empty() || parent == folder) {
            return std::nullopt;
        }
        folder = parent;
    }
}

}  // namespace kestrune
