/*
 * Holds the rules for tasks and settings and their conversion to and from the stored JSON. On
 * loading, AppConfig::from_dict hands each entry to SyncTask::from_dict, which converts the fields
 * and then validates them; a conversion error drops the task, while a failed validation only
 * disables it. Settings are repaired rather than refused where a value is out of range, but a
 * wrong type there ends the whole load. On saving, the to_dict methods write the fields as they
 * stand, without validating. Enumerations pass through one set of text tables in both directions.
 */
#include "core/models.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include "core/errors.h"
#include "core/json_values.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace kestrune {
namespace {

template <typename E, std::size_t N>
using TextTable = std::array<std::pair<E, std::string_view>, N>;

// These tables serve both writing and reading, so changing a text here makes tasks stored with the
// old one unreadable.
constexpr TextTable<SyncDirection, 2> DIRECTION_TEXTS{{
    {SyncDirection::ONE_WAY, "one_way"},
    {SyncDirection::BIDIRECTIONAL, "bidirectional"},
}};
constexpr TextTable<SyncItemType, 2> ITEM_TYPE_TEXTS{{
    {SyncItemType::FOLDER, "folder"},
    {SyncItemType::FILE, "file"},
}};
constexpr TextTable<TriggerMode, 3> TRIGGER_TEXTS{{
    {TriggerMode::REALTIME, "realtime"},
    {TriggerMode::INTERVAL, "interval"},
    {TriggerMode::MANUAL, "manual"},
}};
constexpr TextTable<DeleteMode, 2> DELETE_MODE_TEXTS{{
    {DeleteMode::MIRROR, "mirror"},
    {DeleteMode::KEEP, "keep"},
}};
constexpr TextTable<ConflictMode, 2> CONFLICT_MODE_TEXTS{{
    {ConflictMode::NEWER_WINS, "newer_wins"},
    {ConflictMode::CONFLICT_COPY, "conflict_copy"},
}};
constexpr TextTable<TaskRuntimeState, 4> RUNTIME_STATE_TEXTS{{
    {TaskRuntimeState::ACTIVE, "active"},
    {TaskRuntimeState::PAUSED, "paused"},
    {TaskRuntimeState::WAITING_FOR_RELEASE, "waiting_for_release"},
    {TaskRuntimeState::ERROR, "error"},
}};

// A member without a table row gives an empty text, which read_enum would refuse when the task is
// loaded again, so a new enumeration member needs its row too.
template <typename E, std::size_t N>
std::string_view text_of(const TextTable<E, N>& table, E value) {
    for (const auto& [member, text] : table) {
        if (member == value) {
            return text;
        }
    }
    return {};
}

// Reads an enumeration from its stored text; absent keys keep the default.
template <typename E, std::size_t N>
void read_enum(const Json& data, const char* key, const TextTable<E, N>& table, E& out) {
    auto it = data.find(key);
    if (it == data.end()) {
        return;
    }
    // The match is exact, so "Mirror" is refused like an unknown word or a number. The exception
    // leaves SyncTask::from_dict and costs the whole task, not just the field.
    if (it->is_string()) {
        for (const auto& [member, text] : table) {
            if (text == it->get_ref<const std::string&>()) {
                out = member;
                return;
            }
        }
    }
    throw ValidationError(std::string("'") + key + "' hat keinen gültigen Wert.");
}

// An absent key gives an empty list, but a key holding null or a number throws through
// json_for_each. Items that are not texts are converted, so 5 becomes "5".
std::vector<std::string> read_text_list(const Json& data, const char* key) {
    std::vector<std::string> items;
    auto it = data.find(key);
    if (it != data.end()) {
        json_for_each(*it, key, [&](const Json& item) { items.push_back(json_to_text(item, key)); });
    }
    return items;
}

// A value of another type counts as absent instead of raising an error. That includes the null
// that optional_to_json writes for an empty optional.
std::optional<std::string> read_optional_text(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

Json optional_to_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Replaces a leading "~" or "~user" and keeps the rest: in "~user/x" the name ends at position 5,
// so the home folder is followed by "/x". A path naming an unknown user comes back unchanged.
std::string expand_user(const std::string& path, PathStyle style) {
    if (path.empty() || path[0] != '~') {
        return path;
    }
    std::size_t end = 1;
    while (end < path.size() && !is_path_separator(path[end], style)) {
        ++end;
    }
    std::string user = path.substr(1, end - 1);
    std::optional<std::string> home =
        user.empty() ? std::optional<std::string>(platform::home_directory()) : platform::user_home_directory(user);
    if (!home) {
        return path;
    }
    return *home + path.substr(end);
}

// Duplicates are removed after normalizing, so different spellings of one path collapse: "b/", "a"
// and "b" give "a" and "b". Blank entries are dropped, but a single invalid one throws.
std::vector<std::string> normalized_paths(const std::vector<std::string>& values) {
    std::vector<std::string> result;
    for (const auto& value : values) {
        if (!is_blank(value)) {
            result.push_back(_normalize_relative_path(value));
        }
    }
    // Byte order of UTF-8 is code point order.
    std::sort(result.begin(), result.end());
    // unique removes only neighbouring duplicates and therefore depends on the sort before it.
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

}  // namespace

std::string_view to_text(SyncDirection value) {
    return text_of(DIRECTION_TEXTS, value);
}
std::string_view to_text(SyncItemType value) {
    return text_of(ITEM_TYPE_TEXTS, value);
}
std::string_view to_text(TriggerMode value) {
    return text_of(TRIGGER_TEXTS, value);
}
std::string_view to_text(DeleteMode value) {
    return text_of(DELETE_MODE_TEXTS, value);
}
std::string_view to_text(ConflictMode value) {
    return text_of(CONFLICT_MODE_TEXTS, value);
}
std::string_view to_text(TaskRuntimeState value) {
    return text_of(RUNTIME_STATE_TEXTS, value);
}

std::string new_task_id() {
    // One device per thread, so threads creating ids at the same time share no state.
    static thread_local std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        auto word = device();
        for (std::size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top
    // two bits of byte 8 become 10. For example AB turns into 4B, and FF into BF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminator.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// ---- path rules ----

std::string _normalize_relative_path(std::string_view value, PathStyle style) {
    // Builds the error from the original value, so the user sees the path as entered and not with
    // its separators replaced.
    auto fail = [&]() { return ValidationError("Ungültige Unterauswahl: " + std::string(value)); };
    std::string text(value);
    const char sep = path_separator(style);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '/' || c == '\\'; }, sep);
    // Outer separators are removed before splitting, so "/docs/" means "docs" below the root and
    // not an absolute path. An empty text, or one of separators only, gives ".".
    std::size_t begin = text.find_first_not_of(sep);
    if (begin == std::string::npos) {
        return ".";
    }
    std::size_t end = text.find_last_not_of(sep);
    text = text.substr(begin, end - begin + 1);
    PathParts parts = split_path(text, style);
    // A drive ("C:\x", and also "C:x", which would switch drives when joined to a root) can never
    // name something below a root.
    if (!parts.anchor.empty() ||
        (style == PathStyle::WINDOWS && !parts.parts.empty() && starts_with_drive(parts.parts[0]))) {
        throw fail();
    }
    std::string result;
    for (auto part : parts.parts) {
        // Parent steps are refused, not resolved, so even "a/../b" throws although it would stay
        // below the root.
        if (part == "..") {
            throw fail();
        }
        if (!result.empty()) {
            result += sep;
        }
        result += part;
    }
    return result.empty() ? "." : result;
}

// ---- SyncTask ----

void SyncTask::validate() {
    // Checks the task and then rewrites its fields in normalized form. The path and interval
    // checks all run on local copies before the first field is assigned, so a refusal by one of
    // them leaves the task as it was.
    const PathStyle style = platform::native_path_style();
    if (is_blank(name)) {
        throw ValidationError("Bitte einen Namen für die Aufgabe eingeben.");
    }
    if (is_blank(source) || is_blank(target)) {
        throw ValidationError("Quell- und Zielpfade müssen angegeben werden.");
    }
    // The home marker is expanded before resolving, since otherwise "~" would be taken for an
    // ordinary folder name.
    const std::string resolved_source = _safe_resolve(expand_user(source, style));
    const std::string resolved_target = _safe_resolve(expand_user(target, style));
    const bool file_task = item_type == SyncItemType::FILE;
    // A file task is compared by the folder that holds the file, because its target is a folder as
    // well. A source D:\a\x.txt with target D:\a is therefore refused as identical, and with
    // target D:\a\sub as nested.
    const std::string source_root = file_task ? path_parent(resolved_source, style) : resolved_source;

    if (_identity_key(source_root, style) == _identity_key(resolved_target, style)) {
        throw ValidationError("Quell- und Zielpfade dürfen nicht identisch sein oder ineinander liegen.");
    }
    // Both directions are tested, since either folder may be the outer one.
    if (_is_relative_to(source_root, resolved_target, style) || _is_relative_to(resolved_target, source_root, style)) {
        throw ValidationError("Quell- und Zielordner dürfen nicht ineinander liegen.");
    }
    // Only an existing non-folder is an obstacle. A missing target passes, and so does a missing
    // source in the checks below, so a task stays valid while its drive is not connected.
    const bool target_is_other = platform::exists(resolved_target) && !platform::is_directory(resolved_target);
    if (file_task) {
        if (platform::is_directory(resolved_source)) {
            throw ValidationError("Die Quelle einer Dateiaufgabe muss eine Datei sein.");
        }
        if (target_is_other) {
            throw ValidationError("Das Ziel einer Dateiaufgabe muss ein Ordner sein.");
        }
    } else {
        if (platform::exists(resolved_source) && !platform::is_directory(resolved_source)) {
            throw ValidationError("Die Quelle einer Ordneraufgabe muss ein Ordner sein.");
        }
        if (target_is_other) {
            throw ValidationError("Das Ziel einer Ordneraufgabe muss ein Ordner sein.");
        }
    }
    // 10080 minutes are 7 times 24 times 60. The limit applies to every trigger mode, so a manual
    // task also needs an interval in range.
    if (interval_minutes < 1 || interval_minutes > 10080) {
        throw ValidationError("Das Intervall muss zwischen 1 Minute und 7 Tagen liegen.");
    }

    name = trim(name);
    source = resolved_source;
    target = resolved_target;
    // A file task's selection is always replaced by the file's own name, which is relative to the
    // parent folder used as source root above. For a folder task an empty selection stays empty.
    selected_paths =
        file_task ? std::vector<std::string>{path_name(resolved_source, style)} : normalized_paths(selected_paths);
    ignored_paths = normalized_paths(ignored_paths);
}

// The JSON type keeps insertion order, so the order of these lines is the order in the file.
// Reading goes by key and does not depend on it.
Json SyncTask::to_dict() const {
    Json data = Json::object();
    data["name"] = name;
    data["source"] = source;
    data["target"] = target;
    data["id"] = id;
    data["direction"] = to_text(direction);
    data["trigger"] = to_text(trigger);
    data["delete_mode"] = to_text(delete_mode);
    data["conflict_mode"] = to_text(conflict_mode);
    data["interval_minutes"] = interval_minutes;
    data["selected_paths"] = selected_paths;
    data["ignored_paths"] = ignored_paths;
    data["enabled"] = enabled;
    data["last_run"] = optional_to_json(last_run);
    data["item_type"] = to_text(item_type);
    return data;
}

// Throws when a field cannot be converted. Absent keys keep the defaults of a new SyncTask, apart
// from the name, which gets its own fallback.
SyncTask SyncTask::from_dict(const Json& data) {
    SyncTask task;
    // A null, empty or zero id counts as missing, and the task keeps the id it was constructed
    // with.
    if (auto it = data.find("id"); it != data.end() && json_truth(*it)) {
        task.id = json_to_text(*it, "id");
    }
    auto it = data.find("name");
    // The fallback covers only an absent key. A null name becomes an empty text, fails validation
    // and leaves the task disabled.
    task.name = it == data.end() ? "Unbenannte Aufgabe" : json_to_text(*it, "name");
    if (it = data.find("source"); it != data.end()) {
        task.source = json_to_text(*it, "source");
    }
    if (it = data.find("target"); it != data.end()) {
        task.target = json_to_text(*it, "target");
    }
    read_enum(data, "item_type", ITEM_TYPE_TEXTS, task.item_type);
    read_enum(data, "direction", DIRECTION_TEXTS, task.direction);
    read_enum(data, "trigger", TRIGGER_TEXTS, task.trigger);
    read_enum(data, "delete_mode", DELETE_MODE_TEXTS, task.delete_mode);
    read_enum(data, "conflict_mode", CONFLICT_MODE_TEXTS, task.conflict_mode);
    if (it = data.find("interval_minutes"); it != data.end()) {
        // Huge numbers saturate here instead of throwing, so they fail the range check later and
        // the task is disabled, not lost.
        task.interval_minutes = json_whole_number(*it, "interval_minutes");
    }
    task.selected_paths = read_text_list(data, "selected_paths");
    task.ignored_paths = read_text_list(data, "ignored_paths");
    if (it = data.find("enabled"); it != data.end()) {
        task.enabled = json_truth(*it);
    }
    task.last_run = read_optional_text(data, "last_run");
    try {
        // Has to follow the reading of "enabled", or a stored true would switch an invalid task
        // back on. Validation also rewrites the paths, so a loaded task can differ from its stored
        // form.
        task.validate();
    } catch (const ValidationError&) {
        task.enabled = false;
    }
    return task;
}

// ---- AppSettings ----

void AppSettings::validate() {
    // Values are pulled to the nearest bound: a font size of 30 becomes 18 and one of 5 becomes 8.
    font_size = std::clamp(font_size, 8, 18);
    ui_scale = std::clamp(ui_scale, 80, 150);
    // The comparison is exact, so "Bold" also falls back to "regular".
    if (font_weight != "bold" && font_weight != "regular") {
        font_weight = "regular";
    }
    if (is_blank(font_family)) {
        font_family = "Segoe UI Variable";
    }
    // Only blank ids go; whether an id belongs to an existing task is not checked here.
    std::erase_if(pending_queue, [](const std::string& id) { return is_blank(id); });
}

Json AppSettings::to_dict() const {
    Json data = Json::object();
    data["autostart"] = autostart;
    data["font_family"] = font_family;
    data["font_size"] = font_size;
    data["font_weight"] = font_weight;
    data["ui_scale"] = ui_scale;
    data["paused"] = paused;
    data["pending_queue"] = pending_queue;
    data["check_updates_on_start"] = check_updates_on_start;
    data["last_update_check"] = optional_to_json(last_update_check);
    return data;
}

AppSettings AppSettings::from_dict(const Json& data) {
    AppSettings settings;
    // The three readers leave the default untouched when the key is absent. Null is not the same
    // as absent: it turns a switch off, empties a text and makes a number throw.
    auto read_truth = [&](const char* key, bool& out) {
        if (auto it = data.find(key); it != data.end()) {
            out = json_truth(*it);
        }
    };
    auto read_text = [&](const char* key, std::string& out) {
        if (auto it = data.find(key); it != data.end()) {
            out = json_to_text(*it, key);
        }
    };
    auto read_number = [&](const char* key, int& out) {
        if (auto it = data.find(key); it != data.end()) {
            out = json_whole_number(*it, key);
        }
    };
    read_truth("autostart", settings.autostart);
    read_text("font_family", settings.font_family);
    read_number("font_size", settings.font_size);
    read_text("font_weight", settings.font_weight);
    read_number("ui_scale", settings.ui_scale);
    read_truth("paused", settings.paused);
    settings.pending_queue = read_text_list(data, "pending_queue");
    read_truth("check_updates_on_start", settings.check_updates_on_start);
    settings.last_update_check = read_optional_text(data, "last_update_check");
    // Runs last so that it sees the loaded values; an emptied font family, for instance, gets its
    // default back here.
    settings.validate();
    return settings;
}

// ---- AppConfig ----

Json AppConfig::to_dict() const {
    Json data = Json::object();
    data["schema_version"] = 1;
    Json task_list = Json::array();
    for (const auto& task : tasks) {
        task_list.push_back(task.to_dict());
    }
    data["tasks"] = std::move(task_list);
    data["settings"] = settings.to_dict();
    return data;
}

// Tolerates bad tasks one by one but not bad settings, whose errors reach the caller and yield no
// configuration at all.
AppConfig AppConfig::from_dict(const Json& data, int* dropped_tasks) {
    AppConfig config;
    int dropped = 0;
    if (auto it = data.find("tasks"); it != data.end()) {
        json_for_each(*it, "tasks", [&](const Json& item) {
            // This also catches a "tasks" value that is itself a text or an object: "ab" is
            // visited as two characters and counts as two dropped tasks. Null or a number throws
            // instead.
            if (!item.is_object()) {
                ++dropped;
                return;
            }
            // Catching inside the visitor keeps one bad entry from ending the loop and losing the
            // tasks after it.
            try {
                config.tasks.push_back(SyncTask::from_dict(item));
            } catch (const std::exception&) {
                ++dropped;  // an unreadable task is left out without a message
            }
        });
    }
    auto it = data.find("settings");
    // Absent settings mean defaults, whereas null is present without being an object and is
    // refused.
    if (it != data.end() && !it->is_object()) {
        throw ValidationError("'settings' ist kein Objekt.");
    }
    config.settings = it == data.end() ? AppSettings() : AppSettings::from_dict(*it);
    // The pointer may be null. The count is written only on success, so after an exception the
    // caller's variable still holds its old value.
    if (dropped_tasks != nullptr) {
        *dropped_tasks = dropped;
    }
    return config;
}

}  // namespace kestrune
