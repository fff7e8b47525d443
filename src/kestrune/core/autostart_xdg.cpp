// Autostart on the XDG desktops: a desktop entry in the user's autostart folder. Written with the
// Desktop Entry rules for Exec lines, so any path (blanks, quotes, backslashes, dollar and percent
// signs, even line breaks) reaches the session as the one argument it is.

#include <cerrno>

#include "core/autostart.h"
#include "core/errors.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrune {
namespace {

// An argument holding one of these must be quoted.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
// Inside quotes these take a backslash.
constexpr std::string_view ESCAPED_IN_QUOTES = "\"`$\\";

// The escapes every string value of a desktop entry takes.
std::string escape_string_value(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string unescape_string_value(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            plain += text[i];
            continue;
        }
        switch (text[++i]) {
            case 's':
                plain += ' ';
                break;
            case 'n':
                plain += '\n';
                break;
            case 't':
                plain += '\t';
                break;
            case 'r':
                plain += '\r';
                break;
            case '\\':
                plain += '\\';
                break;
            default:  // not an escape of string values: kept as written
                plain += '\\';
                plain += text[i];
        }
    }
    return plain;
}

std::string undouble_percent(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        plain += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
        }
    }
    return plain;
}

// The value of the first "Exec=" line of the entry's main group.
std::optional<std::string> exec_value(std::string_view entry) {
    bool main_group = false;
    std::size_t pos = 0;
    while (pos <= entry.size()) {
        std::size_t end = entry.find('\n', pos);
        if (end == std::string_view::npos) {
            end = entry.size();
        }
        std::string_view line = entry.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with('[')) {
            main_group = line == "[Desktop Entry]";
        } else if (main_group && line.starts_with("Exec")) {
            std::string_view rest = line.substr(4);
            while (!rest.empty() && rest.front() == ' ') {
                rest.remove_prefix(1);
            }
            if (rest.starts_with('=')) {
                rest.remove_prefix(1);
                while (!rest.empty() && rest.front() == ' ') {
                    rest.remove_prefix(1);
                }
                return std::string(rest);
            }
        }
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::string xdg_autostart_file() {
    std::string base;
    if (auto configured = platform::get_env("XDG_CONFIG_HOME"); configured && is_absolute_path(*configured)) {
        base = *configured;
    } else {
        base = join_path(platform::home_directory(), ".config");
    }
    return join_path(join_path(base, "autostart"), "kestrune.desktop");
}

std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted;
    const bool needs_quotes = argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
    if (needs_quotes) {
        quoted += '"';
    }
    for (char c : argument) {
        if (needs_quotes && ESCAPED_IN_QUOTES.find(c) != std::string_view::npos) {
            quoted += '\\';
        }
        quoted += c;
        if (c == '%') {
            quoted += '%';  // a single one would start a field code
        }
    }
    if (needs_quotes) {
        quoted += '"';
    }
    return quoted;
}

std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view exec) {
    const std::string line = unescape_string_value(exec);
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        if (line[i] == '"') {
            for (++i;; ++i) {
                if (i == line.size()) {
                    return std::nullopt;  // the quote never closes
                }
                if (line[i] == '"') {
                    ++i;
                    break;
                }
                if (line[i] == '\\' && i + 1 < line.size() &&
                    ESCAPED_IN_QUOTES.find(line[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                argument += line[i];
            }
        } else {
            while (i < line.size() && line[i] != ' ') {
                argument += line[i++];
            }
        }
        arguments.push_back(undouble_percent(argument));
    }
    return arguments;
}

std::string desktop_entry(std::string_view executable) {
    const std::string exec = desktop_exec_argument(executable) + " " + std::string(AUTOSTART_ARGUMENTS);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.5\n"
           "Name=Kestrune\n"
           "Comment=Ordner und NAS-Ziele im Hintergrund synchronisieren\n"
           "Exec=" +
           escape_string_value(exec) +
           "\n"
           "TryExec=" +
           escape_string_value(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostartEntry::XdgAutostartEntry(std::string file, std::string executable)
    : _file(std::move(file)), _executable(std::move(executable)) {}

void XdgAutostartEntry::enable() const {
    // A desktop entry is UTF-8 text: a program path in another encoding cannot be written into it.
    if (!decode_utf8(_executable)) {
        throw OsError(EILSEQ, 0, _executable);
    }
    platform::create_directories(path_parent(_file));
    platform::write_file_safely(_file, _file + ".tmp", desktop_entry(_executable));
}

void XdgAutostartEntry::disable() const {
    platform::remove_file(_file);
}

bool XdgAutostartEntry::stale() const {
    std::string entry;
    try {
        entry = platform::read_file(_file);
    } catch (const OsError&) {
        return true;  // missing or unreadable: written anew
    }
    const std::optional<std::string> exec = exec_value(entry);
    if (!exec) {
        return true;
    }
    const auto arguments = desktop_exec_arguments(*exec);
    if (!arguments || arguments->empty()) {
        return true;
    }
    // A bare program name is looked up on the search path by the session: we cannot tell whether
    // it still starts, and it was not written by us, so it stays.
    const std::string& program = arguments->front();
    return is_absolute_path(program) && !platform::exists(program);
}

}  // namespace kestrune
