#pragma once

// The configuration file: loads it once at start-up, saves the whole AppConfig after every change
// through a temporary file replaced in one step. Damaged or unusable files are kept aside as
// recovery or backup files so the user's tasks survive a reset to defaults. GUI thread only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/models.h"

namespace kestrune {

// The per-user data folder (not created here): LOCALAPPDATA/Kestrune when LOCALAPPDATA is set;
// otherwise %USERPROFILE%\AppData\Local\Kestrune on Windows and the XDG data home joined with
// "Kestrune" elsewhere.
std::string default_data_directory();

class ConfigStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Without a path the store uses "config.json" in the data folder. The clock stamps the names
    // of recovery and backup files.
    explicit ConfigStore(std::optional<std::string> path = std::nullopt, Clock clock = {});

    const std::string& path() const noexcept { return _path; }

    // The configuration, or defaults when the file does not exist. Throws ConfigError.
    AppConfig load();

    // Writes the whole configuration. Throws ConfigError; the file then keeps its old content.
    void save(const AppConfig& config);

private:
    enum class PendingBackup { NONE, RECOVERY, BACKUP };

    std::string _timestamp() const;
    std::string _free_name(const std::string& kind) const;
    std::string _keep_aside(const std::string& kind, bool move);

    std::string _path;
    Clock _clock;
    // Set when a damaged or unusable file could not be kept aside; the copy is made at the next
    // save, before the file is replaced.
    PendingBackup _pending_backup = PendingBackup::NONE;
};

}  // namespace kestrune
