#include "core/task_transfer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string_view>

#include "core/errors.h"
#include "core/json_reader.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrune {
namespace {

constexpr std::string_view SINGLE_KIND = "kestrune.task";
constexpr std::string_view LIST_KIND = "kestrune.tasks";
constexpr int FORMAT_VERSION = 1;
constexpr const char* NOT_AN_OBJECT = "Die Datei enthält kein gültiges Kestrune-JSON-Objekt.";
// Far above any real task list (a task takes well under a kilobyte): a file this large is no
// transfer file, and reading it would only cost memory.
constexpr std::size_t MAX_FILE_BYTES = 16 * 1024 * 1024;
constexpr const char* TOO_LARGE = "Die Datei ist größer als 16 MiB.";

// Every key a task object must carry, in ascending order, as the missing-data message lists them.
constexpr std::array<const char*, 13> REQUIRED_KEYS{
    "conflict_mode", "delete_mode", "direction",      "enabled", "id",     "ignored_paths", "interval_minutes",
    "last_run",      "name",        "selected_paths", "source",  "target", "trigger"};

// The keys that must hold text, in the order they are checked.
constexpr std::array<const char*, 8> TEXT_KEYS{"id",        "name",    "source",      "target",
                                               "direction", "trigger", "delete_mode", "conflict_mode"};

std::string random_part() {
    std::random_device device;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(device()), static_cast<unsigned>(device()));
    return text;
}

// The file text: 2-space indent, non-ASCII as it is, one line break at the end, the platform's
// line ends. Text that is not valid UTF-8 cannot be written and fails the export.
std::string file_text(const Json& data) {
    const std::string_view line_end = platform::native_line_end();
    return json_dump(data, line_end, true) + std::string(line_end);
}

void write_envelope(const std::string& path, const Json& envelope) {
    // The copied name is shortened when the whole would pass the system's limit for one name.
    const std::string temporary =
        join_path(path_parent(path), platform::fit_name(".", path_name(path), "." + random_part() + ".tmp"));
    try {
        // Created afresh, never through a link someone placed at the name, with the rights of the
        // file it replaces.
        platform::write_new_file_safely(path, temporary, file_text(envelope));
    } catch (const std::exception& error) {
        throw TaskTransferError("Die Exportdatei konnte nicht gespeichert werden: " + std::string(error.what()));
    }
}

Json read_envelope(const std::string& path, std::string_view kind) {
    Json data;
    try {
        if (platform::file_metadata(path).size > static_cast<std::int64_t>(MAX_FILE_BYTES)) {
            throw TaskTransferError("Die Datei konnte nicht gelesen werden: " + std::string(TOO_LARGE));
        }
        // Bounded as well: the file may grow meanwhile, or be a device or pipe without a size.
        const std::string content = platform::read_file(path, MAX_FILE_BYTES + 1);
        if (content.size() > MAX_FILE_BYTES) {
            throw TaskTransferError("Die Datei konnte nicht gelesen werden: " + std::string(TOO_LARGE));
        }
        // The parser would skip a byte-order mark; the format has none.
        if (content.starts_with("\xEF\xBB\xBF")) {
            throw TaskTransferError(
                "Die Datei konnte nicht gelesen werden: Die Datei beginnt mit einer Byte-Order-Markierung (BOM).");
        }
        // A key given twice would leave it to the reader which value counts: the file is ambiguous.
        data = read_json(content, DuplicateKeys::REFUSE);
    } catch (const TaskTransferError&) {
        throw;
    } catch (const JsonReadError& error) {
        if (error.reason() == JsonReadError::Reason::DUPLICATE_KEY) {
            throw TaskTransferError(NOT_AN_OBJECT);
        }
        throw TaskTransferError("Die Datei konnte nicht gelesen werden: " + std::string(error.what()));
    } catch (const std::exception& error) {
        throw TaskTransferError("Die Datei konnte nicht gelesen werden: " + std::string(error.what()));
    }
    if (!data.is_object()) {
        throw TaskTransferError(NOT_AN_OBJECT);
    }
    auto format = data.find("format");
    if (format == data.end() || !format->is_string() || format->get_ref<const std::string&>() != kind) {
        throw TaskTransferError("Der Dateityp passt nicht zu dieser Importaktion.");
    }
    // is_number_integer() is false for booleans and for numbers written with fraction or exponent.
    auto version = data.find("format_version");
    if (version == data.end() || !version->is_number_integer() || *version != FORMAT_VERSION) {
        throw TaskTransferError("Diese Version des Aufgabenformats wird nicht unterstützt.");
    }
    return data;
}

bool is_text_list(const Json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
}

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// What a task from another computer must say plainly. A NUL would cut the text short where the
// system reads it, so the task would work on another path than the one shown. A relative root
// ("Daten", "C:Daten", "\Daten") would be anchored at whatever folder is current here.
void check_names_and_roots(const Json& data) {
    for (const char* key : {"name", "source", "target"}) {
        if (holds_nul(data.at(key).get_ref<const std::string&>())) {
            throw ValidationError("'" + std::string(key) + "' enthält ein Nullzeichen.");
        }
    }
    for (const char* key : {"selected_paths", "ignored_paths"}) {
        for (const Json& item : data.at(key)) {
            if (holds_nul(item.get_ref<const std::string&>())) {
                throw ValidationError("'" + std::string(key) + "' enthält ein Nullzeichen.");
            }
        }
    }
    const std::pair<const char*, const char*> roots[] = {{"source", "Der Quellpfad"}, {"target", "Der Zielpfad"}};
    for (const auto& [key, label] : roots) {
        const std::string& path = data.at(key).get_ref<const std::string&>();
        // A blank path is left to the validation, which asks for one.
        if (!is_blank(path) && !is_absolute_path(path)) {
            throw ValidationError(std::string(label) + " ist kein absoluter Pfad: " + path);
        }
    }
}

// A task object checked key by key; ids and last runs as the file holds them.
SyncTask read_task_object(const Json* object) {
    if (object == nullptr || !object->is_object()) {
        throw TaskTransferError("Eine Aufgabe in der Datei ist kein gültiges JSON-Objekt.");
    }
    const Json& data = *object;
    std::string missing;
    for (const char* key : REQUIRED_KEYS) {
        if (!data.contains(key)) {
            missing += (missing.empty() ? "" : ", ") + std::string(key);
        }
    }
    if (!missing.empty()) {
        throw TaskTransferError("In einer Aufgabe fehlen erforderliche Daten: " + missing + ".");
    }
    for (const char* key : TEXT_KEYS) {
        if (!data.at(key).is_string()) {
            throw TaskTransferError("Das Feld „" + std::string(key) + "“ einer Aufgabe muss Text enthalten.");
        }
    }
    if (auto item_type = data.find("item_type"); item_type != data.end() && !item_type->is_string()) {
        throw TaskTransferError("Der Aufgabentyp ist ungültig.");
    }
    if (is_blank(data.at("id").get_ref<const std::string&>())) {
        throw TaskTransferError("Eine Aufgabe hat keine gültige Kennung.");
    }
    if (!data.at("interval_minutes").is_number_integer()) {
        throw TaskTransferError("Das Intervall einer Aufgabe muss eine ganze Zahl sein.");
    }
    if (!data.at("enabled").is_boolean()) {
        throw TaskTransferError("Der Aktivierungszustand einer Aufgabe ist ungültig.");
    }
    for (const char* key : {"selected_paths", "ignored_paths"}) {
        if (!is_text_list(data.at(key))) {
            throw TaskTransferError("Die Pfadliste „" + std::string(key) + "“ einer Aufgabe ist ungültig.");
        }
    }
    if (const Json& last_run = data.at("last_run"); !last_run.is_null() && !last_run.is_string()) {
        throw TaskTransferError("Der letzte Lauf einer Aufgabe ist ungültig.");
    }
    try {
        check_names_and_roots(data);
        SyncTask task = SyncTask::from_dict(data);
        // Reading a stored task disables one that does not validate; an import must reject it, so
        // validate again for the message (normalised values stay as they are).
        task.validate();
        return task;
    } catch (const std::exception& error) {
        throw TaskTransferError("Eine Aufgabe enthält ungültige Einstellungen oder Pfade: " +
                                std::string(error.what()));
    }
}

const Json* member(const Json& data, const char* key) {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

}  // namespace

void export_task(const std::string& path, const SyncTask& task) {
    Json envelope = Json::object();
    envelope["format"] = std::string(SINGLE_KIND);
    envelope["format_version"] = FORMAT_VERSION;
    envelope["task"] = task.to_dict();
    write_envelope(path, envelope);
}

void export_tasks(const std::string& path, const std::vector<SyncTask>& tasks) {
    Json list = Json::array();
    for (const auto& task : tasks) {
        list.push_back(task.to_dict());
    }
    Json envelope = Json::object();
    envelope["format"] = std::string(LIST_KIND);
    envelope["format_version"] = FORMAT_VERSION;
    envelope["tasks"] = std::move(list);
    write_envelope(path, envelope);
}

SyncTask read_task_file(const std::string& path) {
    const Json data = read_envelope(path, SINGLE_KIND);
    return read_task_object(member(data, "task"));
}

SyncTask import_task(const std::string& path) {
    SyncTask task = read_task_file(path);
    task.id = new_task_id();
    task.last_run.reset();
    return task;
}

std::vector<SyncTask> import_tasks(const std::string& path) {
    const Json data = read_envelope(path, LIST_KIND);
    const Json* list = member(data, "tasks");
    if (list == nullptr || !list->is_array()) {
        throw TaskTransferError("Die Aufgabenliste in der Datei ist ungültig.");
    }
    std::vector<SyncTask> tasks;
    tasks.reserve(list->size());
    for (const auto& item : *list) {
        tasks.push_back(read_task_object(&item));
    }
    std::vector<std::string_view> ids;
    for (const auto& task : tasks) {
        ids.push_back(task.id);
    }
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        throw TaskTransferError("Die Datei enthält doppelte Aufgabenkennungen.");
    }
    return tasks;
}

}  // namespace kestrune
