/*
 * Splits, compares, joins and resolves paths held as UTF-8 strings, under the Windows or POSIX
 * rules that a style argument picks. split_path() cuts a path into an anchor and its components;
 * the containment, name, parent and trailing-separator functions build on that result and work on
 * the text alone. _safe_resolve() is the one that asks the file system, in the native style, and
 * it falls back to a less resolved path instead of reporting an error.
 */
#include "platform/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/text.h"

namespace kestrune {
namespace {

bool names_equal(std::string_view a, std::string_view b, PathStyle style) {
    return style == PathStyle::WINDOWS ? fold_case(a) == fold_case(b) : a == b;
}

// Goes through char8_t so that the bytes are read as UTF-8 on every platform; a plain std::string
// would be taken in the native narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path to_fs(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string from_fs(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

char path_separator() {
    return path_separator(platform::native_path_style());
}

bool starts_with_drive(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Under Windows rules `C:dir` and `\dir` are not absolute, since they still depend on a current
// directory or drive; `C:\dir` and `\\server` are.
bool is_absolute_path(std::string_view path, PathStyle style) {
    if (style == PathStyle::WINDOWS) {
        return (path.size() >= 3 && starts_with_drive(path) && is_path_separator(path[2], style)) ||
               (path.size() >= 2 && is_path_separator(path[0], style) && is_path_separator(path[1], style));
    }
    return !path.empty() && path[0] == '/';
}

// The anchor is rebuilt with backslashes under Windows rules, so `C:/a` and `C:\a` both get `C:\`,
// while `C:a` gets `C:` and does not match them.
PathParts split_path(std::string_view path, PathStyle style) {
    PathParts result;
    std::size_t pos = 0;
    auto sep = [&](std::size_t i) { return i < path.size() && is_path_separator(path[i], style); };
    if (style == PathStyle::WINDOWS) {
        if (sep(0) && sep(1)) {
            // \\server\share is the anchor of a UNC path.
            std::size_t server_end = 2;
            while (server_end < path.size() && !sep(server_end)) {
                ++server_end;
            }
            std::size_t share_end = server_end + 1;
            while (share_end < path.size() && !sep(share_end)) {
                ++share_end;
            }
            // The search for the share starts one past server_end, so `\\srv` without a share
            // gives 6 for a length of 5; the clamp keeps pos inside the path.
            share_end = std::min(share_end, path.size());
            result.anchor = "\\\\" + std::string(path.substr(2, server_end - 2));
            if (server_end < path.size()) {
                result.anchor += "\\" + std::string(path.substr(server_end + 1, share_end - server_end - 1));
            }
            result.anchor += "\\";
            pos = share_end;
        } else if (starts_with_drive(path)) {
            result.anchor = std::string(path.substr(0, 2));
            pos = 2;
            if (sep(2)) {
                result.anchor += "\\";
                pos = 3;
            }
        } else if (sep(0)) {
            result.anchor = "\\";
            pos = 1;
        }
    } else if (sep(0)) {
        result.anchor = "/";
        pos = 1;
    }
    for_each_path_component(path.substr(std::min(pos, path.size())), style,
                            [&](std::string_view part) { result.parts.push_back(part); });
    return result;
}

// Stops at the anchor: `C:\dir\` becomes `C:\dir`, but `C:\` stays whole. The minimum of one also
// keeps back() from being called on an empty string.
std::string strip_trailing_separators(std::string path, PathStyle style) {
    std::size_t anchor = split_path(path, style).anchor.size();
    while (path.size() > std::max<std::size_t>(anchor, 1) && is_path_separator(path.back(), style)) {
        path.pop_back();
    }
    return path;
}

std::string _safe_resolve(const std::string& path) {
    const PathStyle style = platform::native_path_style();
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(to_fs(path), error);
    if (error) {
        return path;
    }
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error) {
        return strip_trailing_separators(from_fs(absolute), style);
    }
    // The standard library does not follow junctions and links on every system: let the system
    // resolve the longest part of the path that exists, and keep the rest as it is.
    std::filesystem::path rest;
    for (std::filesystem::path existing = resolved; !existing.empty(); existing = existing.parent_path()) {
        if (auto final_path = platform::resolved_path(from_fs(existing))) {
            // Appending an empty rest leaves a trailing separator, which is stripped here. If only
            // `/a` resolves, to `/x`, then `/a/b/c` becomes `/x/b/c`.
            return strip_trailing_separators(from_fs(to_fs(*final_path) / rest), style);
        }
        // A root is its own parent, so without this check the loop would never end.
        if (existing == existing.parent_path()) {
            break;
        }
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    }
    return strip_trailing_separators(from_fs(resolved), style);
}

// Compares whole components, so `/ab` is not under `/a`, and a path counts as relative to itself.
bool _is_relative_to(const std::string& path, const std::string& base, PathStyle style) {
    PathParts p = split_path(path, style);
    PathParts b = split_path(base, style);
    if (!names_equal(p.anchor, b.anchor, style) || p.parts.size() < b.parts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < b.parts.size(); ++i) {
        if (!names_equal(p.parts[i], b.parts[i], style)) {
            return false;
        }
    }
    return true;
}

// Under Windows rules `C:/Dir` and `c:\dir` share one key; a trailing separator is kept and makes
// a different key.
std::string _identity_key(const std::string& path, PathStyle style) {
    if (style != PathStyle::WINDOWS) {
        return path;
    }
    std::string key = fold_case(path);
    std::replace(key.begin(), key.end(), '/', '\\');
    return key;
}

std::string join_path(const std::string& root, std::string_view relative, PathStyle style) {
    if (relative.empty() || relative == ".") {
        return root;
    }
    if (!root.empty() && is_path_separator(root.back(), style)) {
        return root + std::string(relative);
    }
    return root + path_separator(style) + std::string(relative);
}

std::string path_name(const std::string& path, PathStyle style) {
    PathParts parts = split_path(path, style);
    return parts.parts.empty() ? std::string() : std::string(parts.parts.back());
}

// A bare anchor is its own parent, and a single relative name such as `a` gives `.`, so the result
// is never empty.
std::string path_parent(const std::string& path, PathStyle style) {
    PathParts parts = split_path(path, style);
    if (parts.parts.empty()) {
        return parts.anchor.empty() ? std::string(".") : parts.anchor;
    }
    std::string result = parts.anchor;
    for (std::size_t i = 0; i + 1 < parts.parts.size(); ++i) {
        if (!result.empty() && !is_path_separator(result.back(), style)) {
            result += path_separator(style);
        }
        result += parts.parts[i];
    }
    return result.empty() ? std::string(".") : result;
}

}  // namespace kestrune
