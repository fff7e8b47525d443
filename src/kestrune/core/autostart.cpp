/*
 * Turns start at logon on or off. On Windows, set_autostart builds a registration for the running
 * executable, which renders an XML task definition, encodes it as UTF-16, writes it to a held
 * temporary file and passes that file to schtasks.exe; if any of this fails, a Run-key value is
 * written instead. On other systems the work goes to the desktop entry of XdgAutostartEntry. The
 * task and the Run value share one name, and a successful registration clears the Run value so
 * that the program has a single logon start.
 */
#include "core/autostart.h"

#include <algorithm>
#include <optional>

#include "core/errors.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/temp_file.h"
#include "platform/text.h"

namespace kestrune {
namespace {

// Leaves quotes alone, because the results are placed in element content and not in attributes.
// Working byte by byte is fine for UTF-8: the bytes of a multi-byte character are all 0x80 or
// above and never match a case.
std::string escape_xml(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

// The text returned is still UTF-8 with plain \n, so its UTF-16 declaration becomes true only
// after encode_task_definition. HighestAvailable gives the elevated start a Run value cannot give,
// and PT0S lifts the run time limit, which would otherwise end a program that stays open for days.
std::string generate_task_xml(std::string_view executable, std::string_view arguments) {
    // No user is named anywhere: the task belongs to whoever registers it.
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           "  <RegistrationInfo>\n"
           "    <Description>Kestrune Windows Autostart</Description>\n"
           "  </RegistrationInfo>\n"
           "  <Triggers>\n"
           "    <LogonTrigger>\n"
           "      <Enabled>true</Enabled>\n"
           "      <Delay>PT5S</Delay>\n"
           "    </LogonTrigger>\n"
           "  </Triggers>\n"
           "  <Principals>\n"
           "    <Principal id=\"Author\">\n"
           "      <LogonType>InteractiveToken</LogonType>\n"
           "      <RunLevel>HighestAvailable</RunLevel>\n"
           "    </Principal>\n"
           "  </Principals>\n"
           "  <Settings>\n"
           "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
           "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
           "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
           "    <AllowHardTerminate>true</AllowHardTerminate>\n"
           "    <StartWhenAvailable>true</StartWhenAvailable>\n"
           "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
           "    <IdleSettings>\n"
           "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
           "      <RestartOnIdle>false</RestartOnIdle>\n"
           "    </IdleSettings>\n"
           "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
           "    <Enabled>true</Enabled>\n"
           "    <Hidden>false</Hidden>\n"
           "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
           "    <WakeToRun>false</WakeToRun>\n"
           "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
           "    <Priority>7</Priority>\n"
           "  </Settings>\n"
           "  <Actions Context=\"Author\">\n"
           "    <Exec>\n"
           "      <Command>" +
           escape_xml(executable) +
           "</Command>\n"
           "      <Arguments>" +
           escape_xml(arguments) +
           "</Arguments>\n"
           "    </Exec>\n"
           "  </Actions>\n"
           "</Task>";
}

bool task_xml_can_hold(std::string_view text) {
    const std::optional<std::u32string> code_points = decode_utf8(text);
    // The bound 0x20 also covers tab, line feed and carriage return. Malformed UTF-8 yields no
    // code points and so fails, while an empty text passes.
    return code_points && std::none_of(code_points->begin(), code_points->end(),
                                       [](char32_t cp) { return cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF; });
}

std::string encode_task_definition(std::string_view xml, std::string_view line_end_text) {
    std::string out = "\xFF\xFE";
    // A size estimate, not a limit: the mark, two bytes per input byte, and room for one extra
    // character per 16 bytes as line breaks grow. 1600 bytes of XML reserve 2 + 3200 + 200 = 3402.
    out.reserve(2 + 2 * xml.size() + 2 * xml.size() / 16);
    auto append_ascii = [&](std::string_view text) {
        for (char c : text) {
            // Without the cast, a byte from 0x80 up would be sign-extended where char is signed.
            // The line end is expected to be ASCII.
            append_utf16le(static_cast<unsigned char>(c), out);
        }
    };
    std::size_t pos = 0;
    while (pos < xml.size()) {
        // Moves pos past the character it reads, which is what ends this loop.
        const char32_t code_point = next_code_point(xml, pos);
        if (code_point == U'\n') {
            append_ascii(line_end_text);
        } else {
            append_utf16le(code_point, out);
        }
    }
    return out;
}

// /f also keeps schtasks.exe from asking before it replaces a task, a question nobody could answer
// in a hidden process.
std::vector<std::string> schtasks_create_arguments(const std::string& definition_file) {
    return {"/create", "/tn", std::string(TASK_NAME), "/xml", definition_file, "/f"};
}

std::vector<std::string> schtasks_delete_arguments() {
    return {"/delete", "/tn", std::string(TASK_NAME), "/f"};
}

// The quotes keep a path with blanks in one piece: C:\My Apps\k.exe becomes "C:\My Apps\k.exe"
// --minimized.
std::string run_key_command(std::string_view executable) {
    return "\"" + std::string(executable) + "\" " + std::string(AUTOSTART_ARGUMENTS);
}

AutostartRegistration::AutostartRegistration(std::string executable, std::string scheduler)
    : _executable(std::move(executable)), _scheduler(std::move(scheduler)) {}

// Reports every ordinary failure as false instead of throwing, since enable() takes false as the
// signal to write the Run value. A non-zero exit code of schtasks.exe counts as failure too.
bool AutostartRegistration::_register_task() const {
    // Such a path would make the definition malformed, or register another path than this one.
    if (!task_xml_can_hold(_executable)) {
        return false;
    }
    try {
        // The file is held against writing and deletion until schtasks.exe has returned, and
        // removed when it goes out of scope.
        const platform::HeldTemporaryFile definition(
            ".xml", encode_task_definition(generate_task_xml(_executable), platform::native_line_end()));
        return platform::run_hidden(_scheduler, schtasks_create_arguments(definition.path())) == 0;
    } catch (const std::exception&) {
        return false;  // a definition that cannot be written or a scheduler that cannot start: fall back
    }
}

void AutostartRegistration::_remove_run_value() const {
    try {
        platform::remove_user_registry_value(std::string(RUN_KEY_PATH), std::string(TASK_NAME));
    } catch (const OsError&) {
        // no such value, no such key or no access: nothing of ours is left to remove
    }
}

bool AutostartRegistration::enable() {
    if (_register_task()) {
        // Done only after the task is registered. Removing the value first would leave no logon
        // start at all if the registration then failed.
        _remove_run_value();
        return true;
    }
    platform::set_user_registry_text(std::string(RUN_KEY_PATH), std::string(TASK_NAME), run_key_command(_executable));
    return false;
}

void AutostartRegistration::disable() {
    // A non-zero exit code mostly means there was no task to remove.
    platform::run_hidden(_scheduler, schtasks_delete_arguments());
    // Runs whatever the exit code was, because an earlier enable() may have left the fallback
    // value without any task.
    _remove_run_value();
}

bool set_autostart(bool enabled) {
    if (platform::native_path_style() != PathStyle::WINDOWS) {
        // Removing the entry needs just its file, so the executable path is looked up for enabling
        // alone.
        const XdgAutostartEntry entry(xdg_autostart_file(), enabled ? platform::executable_path() : std::string());
        if (enabled) {
            entry.enable();
        } else {
            entry.disable();
        }
        return true;
    }
    std::string scheduler;
    try {
        scheduler = platform::system_program("schtasks.exe");
    } catch (const OsError&) {
        // Disabling has no fallback: without schtasks.exe a registered task would stay, and
        // returning true would report a removal that did not happen.
        if (!enabled) {
            throw;
        }
        // An empty program path cannot start, so enabling falls back to the Run key.
    }
    AutostartRegistration registration(platform::executable_path(), scheduler);
    if (enabled) {
        return registration.enable();
    }
    registration.disable();
    return true;
}

bool autostart_refresh_due(bool installed) {
    if (platform::native_path_style() == PathStyle::WINDOWS) {
        return installed;
    }
    // stale() judges the file's content and never uses the executable, so an empty one will do.
    return XdgAutostartEntry(xdg_autostart_file(), {}).stale();
}

}  // namespace kestrune
