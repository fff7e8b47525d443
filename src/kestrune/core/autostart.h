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
// All of this is Windows only: on other systems set_autostart does nothing. GUI thread.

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

// Enabled: true when the scheduled task is registered, false when the Run-key fallback was
// written. Disabled: true. Other systems than Windows: false, and nothing happens. Throws OsError
// as AutostartRegistration does.
bool set_autostart(bool enabled);

}  // namespace kestrune
