/*
 * Loads and saves the configuration as one JSON file and takes care that a file it could not fully
 * use is not lost. A damaged file is moved aside on load, while one that parses but cannot be
 * converted completely is copied. If neither works, the store remembers the pending copy, and the
 * next save must make it before the file is replaced. That memory lives in the object, so load and
 * save have to go through the same ConfigStore. Failures to read, interpret or write the file
 * reach the caller as ConfigError.
 */
#include "core/config_store.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/errors.h"
#include "core/json_reader.h"
#include "core/local_time.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace kestrune {
namespace {

// Retries bridge a short time in which another program holds the file. The pause follows each
// failed attempt, so a file that stays unreadable costs about 5 × 100 ms before the error.
constexpr int READ_ATTEMPTS = 5;
constexpr auto READ_RETRY_DELAY = std::chrono::milliseconds(100);

}  // namespace

std::string default_data_directory() {
    const PathStyle style = platform::native_path_style();
    // Checked before the path style, so a set LOCALAPPDATA wins on every system.
    if (auto local = platform::get_env("LOCALAPPDATA"); local && !local->empty()) {
        return join_path(*local, "Kestrune", style);
    }
    if (style == PathStyle::WINDOWS) {
        return join_path(join_path(join_path(platform::home_directory(), "AppData", style), "Local", style), "Kestrune",
                         style);
    }
    // A relative or empty XDG_DATA_HOME is ignored. With /data the result is /data/Kestrune,
    // without it .local/share/Kestrune in the home folder.
    auto data_home = platform::get_env("XDG_DATA_HOME");
    std::string base = data_home && !data_home->empty() && (*data_home)[0] == '/'
                           ? *data_home
                           : join_path(platform::home_directory(), ".local/share", style);
    return join_path(base, "Kestrune", style);
}

// An absent path selects the default folder, and an empty clock the system clock. Passing a clock
// makes the timestamps in backup names predictable.
ConfigStore::ConfigStore(std::optional<std::string> path, Clock clock)
    : _path(path ? *path : join_path(default_data_directory(), "config.json")),
      _clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::string ConfigStore::_timestamp() const {
    return local_timestamp(_clock());
}

// "config.{kind}-{timestamp}.json" beside the file, with "-2", "-3" ... when that name is taken.
std::string ConfigStore::_free_name(const std::string& kind) const {
    const std::string stem = join_path(path_parent(_path), "config." + kind + "-" + _timestamp());
    std::string candidate = stem + ".json";
    // The name is free only at the moment of this check. _keep_aside therefore uses operations
    // that do not replace a file and asks for a new name when one fails to take it.
    for (int counter = 2; platform::file_kind(candidate) != platform::FileKind::NONE; ++counter) {
        candidate = stem + "-" + std::to_string(counter) + ".json";
    }
    return candidate;
}

// Moves (or copies) the configuration file to a free recovery or backup name and returns that
// name; when neither works, returns the configuration file's own path and remembers to make the
// copy at the next save. An existing file of that name is never overwritten.
std::string ConfigStore::_keep_aside(const std::string& kind, bool move) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = _free_name(kind);
        try {
            // A move that returns false falls through to a copy under the same name. If that
            // returns false as well, the next pass picks another name.
            if (move && platform::move_no_replace(_path, target)) {
                return target;
            }
            if (platform::copy_file_new(_path, target)) {
                return target;
            }
        } catch (const OsError&) {
            if (move) {
                move = false;  // moving failed: try a copy instead
                continue;
            }
            break;
        }
    }
    // Keeps the kind as well, so that save() can give the late copy the same prefix.
    _pending_backup = kind == "defekt" ? PendingBackup::RECOVERY : PendingBackup::BACKUP;
    return _path;
}

// A missing file is the normal first start: defaults are returned and nothing is written.
AppConfig ConfigStore::load() {
    if (platform::file_kind(_path) == platform::FileKind::NONE) {
        return AppConfig();
    }
    std::string content;
    for (int attempt = 1;; ++attempt) {
        try {
            content = platform::read_file(_path);
            break;
        } catch (const OsError& error) {
            std::this_thread::sleep_for(READ_RETRY_DELAY);
            if (attempt == READ_ATTEMPTS) {
                throw ConfigError("Konfigurationsdatei '" + path_name(_path) +
                                  "' konnte nicht gelesen werden: " + error.what());
            }
        }
    }

    Json data;
    // Doubles as the error flag: while it stays empty, data holds a JSON object that can be
    // converted.
    std::string detail;
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
        detail = "Die Datei beginnt mit einer Byte-Order-Markierung (BOM).";
    } else {
        try {
            data = read_json(content);
            if (!data.is_object()) {
                detail = "Das JSON-Wurzelelement ist kein Objekt.";
            }
        } catch (const JsonReadError& error) {
            detail = error.what();
        }
    }
    if (!detail.empty()) {
        // Moved, not copied, so that the next load finds no file and starts with defaults instead
        // of failing again.
        const std::string recovery = _keep_aside("defekt", true);
        throw ConfigError("Die Konfiguration war syntaktisch beschädigt (" + detail + "). Sicherung: " + recovery);
    }

    try {
        int dropped = 0;
        AppConfig config = AppConfig::from_dict(data, &dropped);
        if (dropped > 0) {
            // The dropped tasks would vanish at the next save; keep the file as it was.
            _keep_aside("bak", false);
        }
        return config;
    } catch (const std::exception& error) {
        // Copied here, because the file is valid JSON and stays in place for another load.
        const std::string backup = _keep_aside("bak", false);
        throw ConfigError("Die Konfigurationsdaten konnten nicht verarbeitet werden (" + std::string(error.what()) +
                          "). Sicherungskopie: " + backup);
    }
}

void ConfigStore::save(const AppConfig& config) {
    const std::string temporary = _path + ".tmp";
    try {
        platform::create_directories(path_parent(_path));
        if (_pending_backup != PendingBackup::NONE && platform::file_kind(_path) != platform::FileKind::NONE) {
            const std::string kind = _pending_backup == PendingBackup::RECOVERY ? "defekt" : "bak";
            // Cleared before the call, since _keep_aside sets it again when it fails. Clearing it
            // afterwards would erase that, and the next save would overwrite the file without a
            // copy.
            _pending_backup = PendingBackup::NONE;
            // Getting the configuration's own path back is how _keep_aside reports that no copy
            // exists.
            if (_keep_aside(kind, false) == _path) {
                // Still no copy: replacing the file now would lose the user's data.
                throw OsError(EIO, 0, _path, {}, "Sicherungskopie konnte nicht angelegt werden");
            }
        }
        platform::write_file_safely(_path, temporary, json_dump(config.to_dict(), platform::native_line_end()));
    } catch (const OsError& error) {
        // Also catches the error thrown above for the missing copy, so the caller sees one
        // exception type and the old file is still in place.
        throw ConfigError(std::string("Konfiguration konnte nicht gespeichert werden: ") + error.what());
    }
}

}  // namespace kestrune
