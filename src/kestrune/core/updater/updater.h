#pragma once

// Self-update: the release check against a Gitea server's release interface, the installer
// download with SHA-256 verification, and the hand-off of the verified installer to a hidden
// script that runs it once every process of the application has ended.
//
// GiteaUpdateService does no threading and shows nothing. check() and download() block and are
// meant for one worker thread at a time; the hand-off, the result file and the clean-up are short
// file operations for the GUI thread. Apart from the record of verified installers (guarded by a
// lock) nothing changes after construction. Every expected failure is one of the UpdateError
// kinds, carrying the finished German text the user sees.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/updater/updater_http.h"

namespace kestrune {

// The update server's base address, fixed at build time.
extern const char* const GITEA_BASE_URL;
// Whether this build lets KESTRUNE_UPDATE_URL replace GITEA_BASE_URL: only builds configured for
// testing (KESTRUNE_TESTING_HOOKS) do; release and package builds never.
extern const bool UPDATE_URL_OVERRIDE;
inline constexpr const char* GITEA_OWNER = "Ostrivel";
inline constexpr const char* GITEA_REPOSITORY = "Kestrune";
inline constexpr const char* USER_AGENT = "Kestrune-AutoUpdater";
inline constexpr std::int64_t MAX_RELEASE_BYTES = 2097152;
inline constexpr std::int64_t MAX_CHECKSUM_BYTES = 1048576;
inline constexpr std::int64_t MAX_INSTALLER_BYTES = 1073741824;

// The base address used when none is given: GITEA_BASE_URL, or in a build for testing the
// environment variable KESTRUNE_UPDATE_URL when it is set and not empty (a test server). Either is
// subject to the same HTTPS-only rules.
std::string default_update_base_url();

// The certificates trusted instead of the system's when none are given: none, or in a build for
// testing the file named by KESTRUNE_UPDATE_CA_FILE (a test server's own authority).
std::string default_trusted_ca_file();

// Base of every expected update failure; only the four kinds below derive from it.
class UpdateError : public std::runtime_error {
protected:
    using std::runtime_error::runtime_error;
};

// The server or a release file was unreachable, or the server answered with an HTTP error status.
class UpdateNetworkError final : public UpdateError {
public:
    explicit UpdateNetworkError(const std::string& message, int http_status = 0)
        : UpdateError(message), _http_status(http_status) {}
    // The HTTP status that caused the error; 0 when the failure was not an HTTP answer.
    int http_status() const noexcept { return _http_status; }

private:
    int _http_status;
};

// Release data, an address, a size or a checksum file is missing, malformed, too large or untrusted.
class UpdateFormatError final : public UpdateError {
public:
    explicit UpdateFormatError(const std::string& message) : UpdateError(message) {}
};

// A downloaded installer failed its SHA-256 check.
class UpdateIntegrityError final : public UpdateError {
public:
    explicit UpdateIntegrityError(const std::string& message) : UpdateError(message) {}
};

// The hand-off to the installer could not be started.
class UpdateInstallError final : public UpdateError {
public:
    explicit UpdateInstallError(const std::string& message) : UpdateError(message) {}
};

// A stable version: three decimal numbers, held without leading zeros so that numbers of any
// length compare exactly and numerically (1.10.0 is newer than 1.9.9).
struct Version {
    std::string major;
    std::string minor;
    std::string patch;

    // "1.4.0"
    std::string text() const;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) = default;
};

// "1.2.3" or "v1.2.3", blanks around allowed, at most 9 digits a component; nothing else. Throws ValidationError
// "Ungültige stabile Versionsnummer: {value}".
Version parse_version(std::string_view value);

// One installable release, as checked by GiteaUpdateService::_parse_release.
struct UpdateInfo {
    std::string version;         // normalised: "1.4.0"
    std::string title;           // "Kestrune {version}" when the release has no name
    std::string notes;           // plain text
    std::string release_url;     // the release's web page, else the base URL
    std::string installer_name;  // "KestruneSetup-{version}.exe"
    std::string download_url;    // trusted address of the installer
    std::string checksum_url;    // trusted address of the checksum file
    std::int64_t size = 0;       // bytes as the server reports them; 0 when it reports none

    bool operator==(const UpdateInfo&) const = default;
};

// Percent 0 to 100 and a German status text; called on the thread that downloads.
using ProgressCallback = std::function<void(int percent, const std::string& text)>;

struct InstallerCleanup {
    int removed = 0;
    int pending = 0;  // installers that could not be deleted (for example while still in use)

    bool operator==(const InstallerCleanup&) const = default;
};

// Everything the hand-off script needs, prepared by GiteaUpdateService::_prepare_handoff.
struct InstallerHandoff {
    std::string installer_path;
    std::vector<std::string> installer_arguments;
    std::vector<std::int64_t> process_ids;  // processes to wait for
    std::string bootstrap_log;
    std::string result_path;
    std::string application_path;
    std::string installer_sha256;  // 64 lower-case hexadecimal digits, checked again right before the start
};

// Bounds that keep a slow peer from holding a check or download for long: every blocking step
// waits at most 12 s (30 s for the installer), the release answer and the checksum file each take
// at most `whole_answer` in all, and the installer must arrive at no less than
// `installer_min_rate` bytes a second, averaged over `installer_rate_window`. Tests shorten them.
struct UpdateTimeLimits {
    std::chrono::milliseconds whole_answer{60000};
    long installer_min_rate = 1024;
    std::chrono::seconds installer_rate_window{60};
};

class GiteaUpdateService {
public:
    // Without a base URL, default_update_base_url(); without an update folder, "updates" in the
    // data folder (not created here). `trusted_ca_file` names PEM certificates to trust instead of
    // the system's, by default default_trusted_ca_file(); only tests give one, verification itself
    // is never switched off. Only tests
    // give other `time_limits`.
    // Throws ValidationError "Die Updatequelle muss eine gültige HTTPS-Adresse sein." for a base
    // URL that is not HTTPS with a host, and parse_version's error for a bad current version.
    explicit GiteaUpdateService(std::string current_version, std::optional<std::string> base_url = std::nullopt,
                                std::string owner = GITEA_OWNER, std::string repository = GITEA_REPOSITORY,
                                std::optional<std::string> update_directory = std::nullopt,
                                std::string trusted_ca_file = {}, UpdateTimeLimits time_limits = {});
    GiteaUpdateService(const GiteaUpdateService&) = delete;
    GiteaUpdateService& operator=(const GiteaUpdateService&) = delete;

    const std::string current_version;
    const std::string base_url;  // without trailing "/"
    const std::string owner;
    const std::string repository;
    const std::string update_directory;
    const std::string trusted_host;  // lower case; the only host ever contacted
    const UpdateTimeLimits time_limits;

    // The newest stable release when it is newer than the running version; nothing when it is
    // not, or when the server has no release. Throws UpdateError. Blocking.
    std::optional<UpdateInfo> check() const;

    // Downloads the installer into the update folder, verifies it against the release's
    // checksum file and returns its path. Throws UpdateError; then no partial file is left and
    // no file under the installer's name is created or changed. Blocking.
    std::string download(const UpdateInfo& info, const ProgressCallback& progress = {});

    // Deletes leftover installers and partial downloads at start. Never fails.
    InstallerCleanup cleanup_installers() const;

    // Whether this process is the installed Windows program, the only one that can install.
    static bool install_supported();

    // Starts the hand-off script for an installer that download() verified, and returns at once;
    // the caller must quit right afterwards. Throws UpdateInstallError.
    void launch_installer(const std::string& installer_path, const std::string& version);

    // The message of a failed installation recorded by the last hand-off, once; nothing otherwise.
    std::optional<std::string> take_install_error() const;

    // Parts of the above, open for tests.
    UpdateInfo _parse_release(const Json& release, const std::string& version) const;
    // An HTTPS GET of a trusted address; redirects are followed here, each target checked first,
    // all within `limits`. Throws UpdateError.
    std::unique_ptr<HttpResponse> _request(const std::string& url, int timeout_seconds,
                                           const HttpLimits& limits = {}) const;
    // The whole body of a small answer, within time_limits.whole_answer; UpdateFormatError(`too_large`)
    // beyond `limit` bytes.
    std::string _read_small(const std::string& url, int timeout_seconds, std::int64_t limit,
                            const char* too_large) const;
    Json _read_json(const std::string& url) const;
    // The expected digest in lower case. Throws UpdateError.
    std::string _read_checksum(const std::string& url, const std::string& filename) const;
    void _remove_old_downloads(const std::string& keep) const noexcept;
    // Downloads the installer into `partial`, reporting progress; answers its SHA-256 digest in lower
    // case. Throws UpdateError.
    std::string _receive_installer(const UpdateInfo& info, const std::string& partial,
                                   const ProgressCallback& progress) const;
    // Puts a downloaded installer in place when its digest is the expected one. Throws UpdateError.
    void _accept_installer(const std::string& partial, const std::string& destination, const std::string& digest,
                           const std::string& expected) const;
    // Checks the installer and collects the hand-off's values. Throws UpdateInstallError.
    InstallerHandoff _prepare_handoff(const std::string& installer_path, const std::string& version,
                                      const std::string& application_path,
                                      const std::vector<std::int64_t>& process_ids) const;
    // Starts PowerShell from the system folder with the encoded script. Throws UpdateInstallError
    // when PowerShell is missing, OsError when it cannot be started.
    void _start_installer_after_exit(const InstallerHandoff& handoff) const;

private:
    std::string _trusted_ca_file;
    // Digests of the installers this service verified, by resolved path: the hand-off starts no
    // other file and re-checks this digest right before the installer runs.
    mutable std::mutex _verified_mutex;
    std::map<std::string, std::string> _verified_installers;
};

// Returns the address when it is HTTPS on port 443 of exactly `trusted_host`, without user
// information; throws UpdateFormatError otherwise.
std::string _validate_update_url(std::string_view url, std::string_view trusted_host);

// Parses JSON text as the server sends it (UTF-8, or UTF-16/UTF-32 recognised from the first
// bytes), refusing nesting deeper than MAX_JSON_DEPTH. Returns nothing for anything that is not
// valid JSON text.
std::optional<Json> _parse_json_bytes(std::string_view bytes);

// Parses UTF-8 JSON text with the same depth limit; nothing for anything else (a byte-order mark
// included).
std::optional<Json> _parse_json_text(std::string_view utf8);

// A PowerShell single-quoted literal: every character that would end it (' and the typographic
// quotes U+2018 to U+201B) doubled. O'Neil becomes 'O''Neil'.
std::string _powershell_literal(std::string_view value);

// The installer of a version as releases publish it, "KestruneSetup-{version}.exe"; its checksum
// file is named after it with ".sha256" appended. installer/kestrune.iss makes installers of this name.
std::string installer_file_name(std::string_view version);

// The installer's command line as the hand-off runs it: silent, without message boxes or a
// restart of Windows, closing what holds its files, into `program_folder` (where the running
// program lies), logging to `log_file`. Inno Setup switches, which installer/kestrune.iss must honour.
std::vector<std::string> installer_arguments(const std::string& program_folder, const std::string& log_file);

// The version as it may appear in file names: runs of other characters than ASCII letters,
// digits, ".", "_" and "-" become "_", then "." and "_" are trimmed; "unknown" when nothing is left.
std::string _sanitize_version(std::string_view version);

// The hand-off script's text.
std::string _installer_handoff_script(const InstallerHandoff& handoff);

// UTF-16 little-endian, then Base64: the form of PowerShell's -EncodedCommand.
std::string _encode_powershell_command(std::string_view script);

// Starts a program independent of this one, with a hidden window. Throws OsError.
void _start_detached(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace kestrune
