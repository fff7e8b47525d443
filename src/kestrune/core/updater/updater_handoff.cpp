// The hand-off of a verified installer to a hidden PowerShell script that waits for every process
// of the application to end, checks the installer once more, runs it silently and records the
// outcome for the next start.

#include <algorithm>
#include <array>
#include <set>

#include "core/errors.h"
#include "core/models.h"
#include "core/updater/updater.h"
#include "platform/command_line.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/updater.h"

namespace kestrune {
namespace {

// _prepare_handoff gives this name to the script as the place to write its outcome, and
// take_install_error reads the same name at a later start. Both must agree on it.
constexpr const char* RESULT_FILE = "update-result.json";

// Code points of UTF-8 text with their bytes; a byte that starts no valid sequence stands for U+FFFD.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        // next_code_point moves pos past the bytes it read, which is why the loop header has no
        // step; the bytes between start and pos are the ones behind this code point.
        const char32_t cp = next_code_point(text, pos);
        visit(cp, text.substr(start, pos - start));
    }
}

// Windows PowerShell in the system folder (never looked up through the environment: an elevated
// program's environment must not choose what it starts). Where the system folder is unknown, or
// there is none, the place Windows keeps it, so that its absence is reported by that name.
std::string powershell_path() {
    constexpr std::string_view PROGRAM = "WindowsPowerShell\\v1.0\\powershell.exe";
    try {
        return platform::system_program(PROGRAM);
    } catch (const OsError&) {
        // This path is not checked here. _start_installer_after_exit tests that it is a file and
        // names it in its error.
        return "C:\\Windows\\System32\\" + std::string(PROGRAM);
    }
}

// PowerShell accepts the typographic single quotes U+2018 to U+201B as well as the plain
// apostrophe, so each of them would end a single-quoted literal.
bool ends_powershell_quote(char32_t cp) {
    return cp == '\'' || (cp >= 0x2018 && cp <= 0x201B);
}

// Turns every 3 bytes into 4 characters of 6 bits each and pads the last group with "=": "Man"
// gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". Empty input gives empty text.
std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact output length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The cast keeps bytes from 0x80 upwards positive. As signed chars they would be sign-extended
    // and overwrite the higher bits of the group.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned value = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += ALPHABET[(value >> 18) & 63];
        out += ALPHABET[(value >> 12) & 63];
        out += ALPHABET[(value >> 6) & 63];
        out += ALPHABET[value & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        // One or two bytes are left. They stand at the top of the 24-bit group and the missing
        // ones count as zero bits.
        unsigned value = at(i) << 16;
        if (rest == 2) {
            value |= at(i + 1) << 8;
        }
        out += ALPHABET[(value >> 18) & 63];
        out += ALPHABET[(value >> 12) & 63];
        out += rest == 2 ? ALPHABET[(value >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Fills the placeholders in one pass: an inserted value is never searched again, so a folder
// name that looks like a placeholder stays text.
std::string expand(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        // The script also uses "@" for its own arrays and hash tables. Where no placeholder starts
        // at this position, the character is copied unchanged, so "@(@IDS@)" becomes for example
        // "@(7, 42)".
        if (text[i] == '@') {
            for (const auto& [placeholder, value] : values) {
                if (text.substr(i).starts_with(placeholder)) {
                    out += value;
                    i += placeholder.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    return out;
}

// The script. Every value arrives as a single-quoted literal (or, for the process ids, as bare
// numbers); errors are terminating so that any failing step lands in the catch block.
constexpr std::string_view HANDOFF_SCRIPT = R"ps($ErrorActionPreference = 'Stop'
$log = @LOG@
$app = @APP@
$result = @RESULT@
$installer = @INSTALLER@
$arguments = @ARGUMENTS@
$expectedHash = @SHA256@
$waitFor = @(@IDS@)
$exitCode = $null
$utf8 = New-Object System.Text.UTF8Encoding $false
function Get-Stamp { (Get-Date).ToString('o') }
function Add-Line([string]$text) { [System.IO.File]::AppendAllText($log, $text + "`r`n", $utf8) }
function Write-Result([bool]$success, [string]$message) {
  $json = ConvertTo-Json -Compress -InputObject ([ordered]@{ success = $success; message = $message; exit_code = $exitCode })
  [System.IO.File]::WriteAllText($result, $json, $utf8)
}
try {
  [System.IO.File]::WriteAllText($log, (Get-Stamp) + ' Warte auf Kestrune-Prozesse: ' + ($waitFor -join ', ') + "`r`n", $utf8)
  # Each process is opened once, here, and its handle kept: looked up by id on every poll, a
  # process that took over the id of one that ended would hold the wait for the full two minutes.
  $waited = @()
  foreach ($id in $waitFor) {
    try {
      $process = [System.Diagnostics.Process]::GetProcessById($id)
      $null = $process.Handle
      $waited += $process
    } catch { }
  }
  $deadline = [DateTime]::UtcNow.AddMinutes(2)
  $lastLogged = ''
  $appName = [System.IO.Path]::GetFileNameWithoutExtension($app)
  while ($true) {
    $alive = @{}
    foreach ($process in $waited) {
      if (-not $process.HasExited) { $alive[[int]$process.Id] = $true }
    }
    foreach ($process in @(Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.ProcessName -eq $appName })) {
      $path = ''
      try { $path = [string]$process.Path } catch { $path = '' }
      if ([string]::IsNullOrEmpty($path) -or [string]::Equals($path, $app, [StringComparison]::OrdinalIgnoreCase)) {
        $alive[[int]$process.Id] = $true
      }
    }
    if ($alive.Count -eq 0) { break }
    $ids = (@($alive.Keys) | Sort-Object) -join ', '
    if ($ids -ne $lastLogged) {
      Add-Line ('Noch aktiv: ' + $ids)
      $lastLogged = $ids
    }
    if ([DateTime]::UtcNow -ge $deadline) {
      throw ('Kestrune ist noch aktiv (Prozesse: ' + $ids + '). Bitte alle Instanzen im Infobereich ueber Beenden schliessen und das Update erneut starten.')
    }
    Start-Sleep -Milliseconds 200
  }
  Add-Line ((Get-Stamp) + ' Starte verifizierten Installer.')
  # The folder is writable by the user: hold the file against changes from the check to the start.
  $stream = [System.IO.File]::Open($installer, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
  try {
    $actualHash = (Get-FileHash -InputStream $stream -Algorithm SHA256).Hash.ToLowerInvariant()
    if ($actualHash -cne $expectedHash) {
      throw 'Der Installer wurde nach der Prüfung verändert und wird nicht gestartet.'
    }
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.FileName = $installer
    $start.Arguments = $arguments
    $start.UseShellExecute = $true
    $start.WindowStyle = [System.Diagnostics.ProcessWindowStyle]::Hidden
    $setup = [System.Diagnostics.Process]::Start($start)
  } finally {
    $stream.Dispose()
  }
  # Only the installer itself is waited for: it starts the updated application, which stays.
  $setup.WaitForExit()
  $exitCode = $setup.ExitCode
  Add-Line ((Get-Stamp) + ' Installer-Exitcode: ' + $exitCode)
  if ($exitCode -ne 0) {
    throw ('Installation abgebrochen (Exitcode: ' + $exitCode + '). Details stehen im Inno-Setup-Protokoll im Update-Verzeichnis.')
  }
  Write-Result $true ''
  exit 0
} catch {
  $message = $_.Exception.Message
  try {
    Add-Line ((Get-Stamp) + ' Bootstrap-Fehler: ' + $message)
    Write-Result $false $message
  } catch {
    exit 1
  }
  exit 1
}
)ps";

}  // namespace

// Makes a single-quoted PowerShell literal, in which nothing but the quote itself has a meaning. A
// quote character is written twice: O'Neil becomes 'O''Neil'. The copy repeats the same character,
// so typographic quotes in a path are kept as they are.
std::string _powershell_literal(std::string_view value) {
    std::string literal = "'";
    for_each_code_point(value, [&](char32_t cp, std::string_view bytes) {
        literal += bytes;
        if (ends_powershell_quote(cp)) {
            literal += bytes;
        }
    });
    literal += '\'';
    return literal;
}

// Makes a version usable as part of a file name. Each run of other bytes becomes a single
// underscore, then dots and underscores at both ends are cut: "1.2/ beta" gives "1.2_beta" and
// "../x" gives "x".
std::string _sanitize_version(std::string_view version) {
    std::string result;
    bool in_run = false;
    for (char c : version) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (safe) {
            result += c;
            in_run = false;
        } else if (!in_run) {
            result += '_';
            in_run = true;
        }
    }
    std::size_t first = result.find_first_not_of("._");
    // Nothing is left but dots and underscores, or the version was empty; the file name still
    // needs some text here.
    if (first == std::string::npos) {
        return "unknown";
    }
    std::size_t last = result.find_last_not_of("._");
    return result.substr(first, last - first + 1);
}

// The version goes in unchanged. _prepare_handoff expects exactly this name on disk, so the name
// offered for a release has to follow the same form.
std::string installer_file_name(std::string_view version) {
    return "KestruneSetup-" + std::string(version) + ".exe";
}

// Switches for an Inno Setup installer: no windows or message boxes, no restart, and applications
// that hold its files are closed. /DIR points at the folder of the running program, so the update
// lands where it is installed. The values are unquoted here; join_command_line turns the list into
// one line later.
std::vector<std::string> installer_arguments(const std::string& program_folder, const std::string& log_file) {
    return {
        "/VERYSILENT",        "/SUPPRESSMSGBOXES",      "/NORESTART",
        "/CLOSEAPPLICATIONS", "/DIR=" + program_folder, "/LOG=" + log_file,
    };
}

// Builds the script text from the hand-off data. The set drops repeated ids and sorts the rest,
// and ids of zero or less are left out: 42, 7, 42 and 0 become "7, 42". With no ids the script
// gets an empty array and still looks for processes by the application's name.
std::string _installer_handoff_script(const InstallerHandoff& handoff) {
    std::set<std::int64_t> distinct;
    for (std::int64_t id : handoff.process_ids) {
        if (id > 0) {
            distinct.insert(id);
        }
    }
    std::string ids;
    for (std::int64_t id : distinct) {
        ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    }
    // The installer arguments are first joined to one command line and then quoted as one literal,
    // because the script hands them to ProcessStartInfo as a single string. The ids are the only
    // value without quotes; they come from integers and so hold just digits and separators.
    return expand(HANDOFF_SCRIPT,
                  {
                      {"@LOG@", _powershell_literal(handoff.bootstrap_log)},
                      {"@APP@", _powershell_literal(handoff.application_path)},
                      {"@RESULT@", _powershell_literal(handoff.result_path)},
                      {"@INSTALLER@", _powershell_literal(handoff.installer_path)},
                      {"@ARGUMENTS@", _powershell_literal(join_command_line(handoff.installer_arguments))},
                      {"@SHA256@", _powershell_literal(handoff.installer_sha256)},
                      {"@IDS@", ids},
                  });
}

// PowerShell's -EncodedCommand takes Base64 over UTF-16LE. "A" becomes the bytes 41 00 and then
// "QQA=".
std::string _encode_powershell_command(std::string_view script) {
    std::string utf16;
    // Two bytes for each input byte are enough: ASCII needs exactly that, and longer UTF-8
    // sequences need no more than their own length in UTF-16.
    utf16.reserve(script.size() * 2);
    for_each_code_point(script, [&](char32_t cp, std::string_view) { append_utf16le(cp, utf16); });
    return base64(utf16);
}

// Nothing comes back about how the started program fares. The outcome of the update travels
// through the result file instead.
void _start_detached(const std::string& executable, const std::vector<std::string>& arguments) {
    platform::shell_open_hidden(executable, join_command_line(arguments));
}

bool GiteaUpdateService::install_supported() {
    return platform::is_installed_application();
}

// Collects what the script needs, but only for an installer that download verified through this
// same service object. The file must lie in the update folder, carry the exact name for this
// version and be a regular file, and its digest must be on record. Digests are kept in memory, so
// a file from an earlier run of the application has to be downloaded again first.
InstallerHandoff GiteaUpdateService::_prepare_handoff(const std::string& installer_path, const std::string& version,
                                                      const std::string& application_path,
                                                      const std::vector<std::int64_t>& process_ids) const {
    const std::string installer = _safe_resolve(installer_path);
    const std::string folder = path_parent(installer);
    const std::string expected_name = installer_file_name(version);
    // Both folders are resolved and compared by their identity keys, so another spelling of the
    // same folder still counts as the same. The file name, by contrast, must match exactly,
    // including its case.
    const bool in_place = _identity_key(folder) == _identity_key(_safe_resolve(update_directory)) &&
                          path_name(installer) == expected_name &&
                          platform::file_kind(installer) == platform::FileKind::FILE;
    std::optional<std::string> digest;
    if (in_place) {
        // The same mutex guards the entry that download writes. The digest is copied out, so the
        // lock is not needed after this block.
        std::lock_guard lock(_verified_mutex);
        if (auto it = _verified_installers.find(_identity_key(installer)); it != _verified_installers.end()) {
            digest = it->second;
        }
    }
    // Covers both cases, a file in the wrong place and one without a recorded digest.
    if (!digest) {
        throw UpdateInstallError("Der geprüfte Installer wurde nicht gefunden.");
    }
    // Only the two log names use the cleaned version; the installer's own name was compared with
    // the version as given.
    const std::string v = _sanitize_version(version);
    InstallerHandoff handoff;
    handoff.installer_path = installer;
    handoff.process_ids = process_ids;
    handoff.bootstrap_log = join_path(folder, "KestruneUpdater-" + v + "-bootstrap.log");
    // The log lies in the installer's folder, so its parent is the update folder, where
    // take_install_error looks.
    handoff.result_path = join_path(path_parent(handoff.bootstrap_log), RESULT_FILE);
    handoff.application_path = application_path;
    // The script hashes the file again right before it starts it and compares with this value,
    // case included. The lower-case form from Sha256::hex matches the lowering done there.
    handoff.installer_sha256 = *digest;
    handoff.installer_arguments =
        installer_arguments(path_parent(application_path), join_path(folder, "KestruneSetup-" + v + ".log"));
    return handoff;
}

void GiteaUpdateService::_start_installer_after_exit(const InstallerHandoff& handoff) const {
    const std::string powershell = powershell_path();
    // Checked beforehand so that a missing PowerShell is reported with its path.
    if (platform::file_kind(powershell) != platform::FileKind::FILE) {
        throw UpdateInstallError("Windows PowerShell wurde nicht gefunden: " + powershell);
    }
    // In encoded form the whole script, with its quotes and line breaks, passes through the
    // command line as one plain argument and needs no script file on disk. -NoProfile keeps the
    // user's profile scripts from running first.
    _start_detached(powershell, {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
                                 _encode_powershell_command(_installer_handoff_script(handoff))});
}

// Returns while the application is still running. The script waits up to two minutes for its
// processes to end and otherwise records a failure, so the caller has to bring the application to
// an end after this call.
void GiteaUpdateService::launch_installer(const std::string& installer_path, const std::string& version) {
    if (!install_supported()) {
        throw UpdateInstallError("Updates können nur aus der installierten Windows-Version gestartet werden.");
    }
    std::vector<std::int64_t> process_ids{platform::current_process_id()};
    // The launcher is waited for as well, provided there is one and it is not this very process.
    if (std::int64_t launcher = platform::launcher_process_id(); launcher > 0 && launcher != process_ids.front()) {
        process_ids.push_back(launcher);
    }
    std::string application;
    try {
        application = platform::executable_path();
    } catch (const OsError&) {
        // The system names a running program's file in practice; should it not, the hand-off
        // gets no path, as it always has.
    }
    // Stands outside the try below, so its message about a missing verified installer reaches the
    // caller without the added text about a failed start.
    InstallerHandoff handoff = _prepare_handoff(installer_path, version, application, process_ids);
    try {
        _start_installer_after_exit(handoff);
    } catch (const std::exception& error) {
        throw UpdateInstallError(std::string("Die Installation konnte nicht gestartet werden: ") + error.what());
    }
}

// Reports a failed installation once. The result file is deleted before its content is used, for a
// success as well, so the next call finds nothing. A file that does not hold a JSON object with a
// boolean "success" yields nothing and stays where it is.
std::optional<std::string> GiteaUpdateService::take_install_error() const {
    const std::string path = join_path(update_directory, RESULT_FILE);
    std::optional<Json> outcome;
    try {
        outcome = _parse_json_text(platform::read_file(path));
    } catch (const OsError&) {
        return std::nullopt;  // none recorded, or not readable yet
    }
    if (!outcome || !outcome->is_object()) {
        return std::nullopt;
    }
    auto success = outcome->find("success");
    if (success == outcome->end() || !success->is_boolean()) {
        return std::nullopt;
    }
    try {
        // Comes before the look at the success value, so the record of a successful update is
        // cleared too.
        platform::remove_file(path);
    } catch (const OsError&) {
        return std::nullopt;  // reported only once it is consumed, so never twice
    }
    if (success->get<bool>()) {
        return std::nullopt;
    }
    auto message = outcome->find("message");
    // A missing, null or empty message still means a failure, so the general sentence below takes
    // its place.
    std::string text =
        message == outcome->end() || message->is_null() ? std::string() : json_to_text(*message, "message");
    return text.empty() ? std::string("Die Installation wurde nicht abgeschlossen.") : text;
}

}  // namespace kestrune
