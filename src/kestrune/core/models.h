#pragma once

// The task, settings and configuration records with their JSON forms and validation, and the path
// rules they rely on (platform/paths.h). Plain data without locks: the one AppConfig lives in the
// GUI thread, a worker runs on its own copy of a task.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace kestrune {

using Json = nlohmann::ordered_json;

enum class SyncDirection { ONE_WAY, BIDIRECTIONAL };
enum class SyncItemType { FOLDER, FILE };
enum class TriggerMode { REALTIME, INTERVAL, MANUAL };
enum class DeleteMode { MIRROR, KEEP };
enum class ConflictMode { NEWER_WINS, CONFLICT_COPY };
enum class TaskRuntimeState { ACTIVE, PAUSED, WAITING_FOR_RELEASE, ERROR };

// The stored lower-case texts of the enumeration members ("one_way", "conflict_copy", ...).
std::string_view to_text(SyncDirection value);
std::string_view to_text(SyncItemType value);
std::string_view to_text(TriggerMode value);
std::string_view to_text(DeleteMode value);
std::string_view to_text(ConflictMode value);
std::string_view to_text(TaskRuntimeState value);

// A new random UUID version 4 in its 36-character lower-case form.
std::string new_task_id();

struct SyncTask {
    std::string name;
    std::string source;
    std::string target;
    std::string id = new_task_id();
    SyncDirection direction = SyncDirection::ONE_WAY;
    TriggerMode trigger = TriggerMode::MANUAL;
    DeleteMode delete_mode = DeleteMode::KEEP;
    ConflictMode conflict_mode = ConflictMode::NEWER_WINS;
    int interval_minutes = 30;
    std::vector<std::string> selected_paths;
    std::vector<std::string> ignored_paths;
    bool enabled = true;
    std::optional<std::string> last_run;
    SyncItemType item_type = SyncItemType::FOLDER;

    // Checks the task and normalises it in place; throws ValidationError with the first failing
    // check's message. Asks the file system whether source and target exist and what they are.
    void validate();

    Json to_dict() const;
    // Builds a task from its JSON form and validates it; a task that fails validation is returned
    // disabled. Throws std::exception (ValidationError or a JSON error) when a value is unreadable.
    static SyncTask from_dict(const Json& data);

    bool operator==(const SyncTask&) const = default;
};

struct AppSettings {
    bool autostart = false;
    std::string font_family = "Segoe UI Variable";
    int font_size = 10;
    std::string font_weight = "regular";
    int ui_scale = 100;
    bool paused = false;
    std::vector<std::string> pending_queue;
    bool check_updates_on_start = true;
    std::optional<std::string> last_update_check;

    // Clamps and repairs; never rejects.
    void validate();

    Json to_dict() const;
    // Throws std::exception when a value cannot be converted.
    static AppSettings from_dict(const Json& data);

    bool operator==(const AppSettings&) const = default;
};

struct AppConfig {
    std::vector<SyncTask> tasks;
    AppSettings settings;

    Json to_dict() const;
    // Unreadable tasks are dropped (counted in *dropped_tasks when given); errors outside the task
    // list throw.
    static AppConfig from_dict(const Json& data, int* dropped_tasks = nullptr);

    bool operator==(const AppConfig&) const = default;
};

// Normalises a relative sub-path; throws ValidationError "Ungültige Unterauswahl: {value}".
std::string _normalize_relative_path(std::string_view value, PathStyle style = platform::native_path_style());

}  // namespace kestrune
