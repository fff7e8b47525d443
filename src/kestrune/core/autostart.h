#pragma once

// Start at logon, hidden in the notification area. The program runs with administrator rights,
// which Windows never grants to programs started from the per-user Run key, so autostart is a
// scheduled task registered by schtasks.exe from an XML definition; only when that fails is a
// Run-key value written instead.
//
// schtasks.exe is started by its absolute path in the system folder (the search path includes the
// program's own and the current folder, where a planted copy would run with our rights), with an
// argument vector and no shell, and without a console window. The definition file is held open
// against writing and deletion while the elevated schtasks.exe reads it, and removed afterwards.
//
// Elsewhere (Linux and the other systems of the XDG desktops) autostart is a desktop entry in the
// user's autostart folder, which the session starts at login. GUI thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The scheduled task's name (in the root of the task library) and the Run-key value's name.
inline constexpr std::string_view TASK_NAME = "Kestrune";
// Below HKEY_CURRENT_USER.
inline constexpr std::string_view RUN_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view AUTOSTART_ARGUMENTS = "--minimized";

// The scheduled task's definition for the executable and its arguments: an XML text that declares
// UTF-16, with one element per line indented by two blanks and no line break at the end. Only &,
// < and > are escaped.
std::string generate_task_xml(std::string_view executable, std::string_view arguments = AUTOSTART_ARGUMENTS);

// Whether the definition can carry the text unchanged: well-formed UTF-8 without the characters
// XML 1.0 forbids (control characters, U+FFFE, U+FFFF) and without tabs or line breaks, which a
// reader would change. An executable path that fails is not registrable.
bool task_xml_can_hold(std::string_view text);

// The definition as it is written to its file: UTF-16 little-endian with byte-order mark, the
// line breaks turned into `line_end`. Bytes that are not UTF-8 become U+FFFD.
std::string encode_task_definition(std::string_view xml, std::string_view line_end);

// schtasks.exe's arguments for registering the definition file, replacing a task of that name.
std::vector<std::string> schtasks_create_arguments(const std::string& definition_file);
// schtasks.exe's arguments for removing the task.
std::vector<std::string> schtasks_delete_arguments();

// The Run-key value's data: the executable in double quotes, a blank, "--minimized".
std::string run_key_command(std::string_view executable);

// Registration for one executable through one schtasks.exe; set_autostart uses the running
// program and the system's schtasks.exe.
class AutostartRegistration {
public:
    AutostartRegistration(std::string executable, std::string scheduler);

    // Registers the scheduled task and removes a Run-key value left by an earlier fallback: true.
    // When the task cannot be registered (an executable path the definition cannot carry among
    // the reasons), writes the Run-key value instead: false. Throws OsError when that value
    // cannot be written.
    bool enable();

    // Removes the scheduled task (a missing one is fine) and the Run-key value. Throws OsError
    // when schtasks.exe cannot be started.
    void disable();

private:
    bool _register_task() const;
    void _remove_run_value() const;

    std::string _executable;
    std::string _scheduler;
};

// The desktop entry's file: "kestrune.desktop" in "autostart" below $XDG_CONFIG_HOME, or below
// ~/.config when that is unset, empty or relative (the XDG Base Directory rules).
std::string xdg_autostart_file();

// One argument of a desktop entry's Exec line as the Desktop Entry rules want it: in double quotes
// when it holds a reserved character, with ", `, $ and \ escaped inside them, and % doubled. The
// escapes of string values (\\, \n ...) are not applied yet: desktop_entry does that for the line.
std::string desktop_exec_argument(std::string_view argument);

// The arguments of an Exec value as a desktop session reads them: string escapes undone, split at
// blanks, quotes removed, %% turned into %. Nothing when the value is malformed (an open quote).
std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view exec_value);

// The whole entry that starts `executable` with "--minimized"; TryExec names the program too, so
// a session ignores the entry once the program is gone.
std::string desktop_entry(std::string_view executable);

// The desktop entry at one path for one executable; set_autostart uses xdg_autostart_file() and
// the running program.
class XdgAutostartEntry {
public:
    XdgAutostartEntry(std::string file, std::string executable);

    // Writes the entry atomically (through "kestrune.desktop.tmp" beside it), creating the folder.
    // Throws OsError; then an earlier entry is unchanged.
    void enable() const;

    // Removes the entry; a missing one is fine. Throws OsError.
    void disable() const;

    // Whether the entry starts no program any more: it is missing, unreadable, has no usable
    // Exec line, or the program that line names does not exist (it moved or was removed). An
    // entry that starts another existing copy of the program is left to it.
    bool stale() const;

private:
    std::string _file;
    std::string _executable;
};

// Windows: enabled, true when the scheduled task is registered, false when the Run-key fallback
// was written; disabled, true. Elsewhere the desktop entry is written or removed, and the answer
// is true. Throws OsError as AutostartRegistration and XdgAutostartEntry do.
bool set_autostart(bool enabled);

// Whether start-up, with autostart on, should register the running program anew. Windows: when it
// is the installed program (`installed`), so a copy started from a download folder never takes the
// logon start over. Elsewhere, where no program counts as installed: when the desktop entry is
// stale, so a program that moved follows, and a second copy does not take over.
bool autostart_refresh_due(bool installed);

}  // namespace kestrune
