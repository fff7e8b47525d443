#pragma once

// Path rules shared by every layer: separators, drives and UNC roots, splitting and joining, the
// comparison key. Text work on UTF-8 paths; only _safe_resolve asks the file system. A PathStyle
// lets the Windows rules run on any system; the defaults use the running system's style.

#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace kestrune {

// "/" everywhere; "\" too on Windows.
constexpr bool is_path_separator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::WINDOWS && c == '\\');
}

// The separator a style writes.
constexpr char path_separator(PathStyle style) {
    return style == PathStyle::WINDOWS ? '\\' : '/';
}
char path_separator();

// True when the text starts with a drive ("C:").
bool starts_with_drive(std::string_view text);

// Absolute in the style's sense: "/x"; "C:\x" or "\\server\share" on Windows ("\x" and "C:x" are not).
bool is_absolute_path(std::string_view path, PathStyle style = platform::native_path_style());

// Calls visit(component) for each component between the style's separators, without empty and "."
// components; ".." is kept.
template <typename Visit>
void for_each_path_component(std::string_view path, PathStyle style, Visit visit) {
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !is_path_separator(path[end], style)) {
            ++end;
        }
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") {
            visit(part);
        }
        pos = end + 1;
    }
}

// A path split into its anchor (root, drive or UNC share, in canonical spelling: "/", "C:\", "C:",
// "\\server\share\", "\") and its components without empty and "." entries.
struct PathParts {
    std::string anchor;
    std::vector<std::string_view> parts;
};
PathParts split_path(std::string_view path, PathStyle style = platform::native_path_style());

// Drops trailing separators, keeping a root such as "/" or "C:\".
std::string strip_trailing_separators(std::string path, PathStyle style = platform::native_path_style());

// The absolute, resolved form of a path (links followed as far as the path exists); the plain
// absolute form when resolving fails.
std::string _safe_resolve(const std::string& path);

// True when path equals base or lies below it, compared by components (ignoring case on Windows).
bool _is_relative_to(const std::string& path, const std::string& base, PathStyle style = platform::native_path_style());

// The form in which two absolute paths are compared for identity: lower case with backslashes
// on Windows, unchanged elsewhere.
std::string _identity_key(const std::string& path, PathStyle style = platform::native_path_style());

// Joins a relative path to a root with the style's separator.
std::string join_path(const std::string& root, std::string_view relative,
                      PathStyle style = platform::native_path_style());

// The last component of a path.
std::string path_name(const std::string& path, PathStyle style = platform::native_path_style());

// The folder that holds a path ("/" for "/x", "C:\" for "C:\x").
std::string path_parent(const std::string& path, PathStyle style = platform::native_path_style());

}  // namespace kestrune
