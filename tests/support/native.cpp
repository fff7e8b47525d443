#include "support/native.h"

#include <algorithm>

#include "platform/system.h"

namespace kestrune::test {
namespace {

bool windows() {
    return platform::native_path_style() == PathStyle::WINDOWS;
}

}  // namespace

std::string native(std::string_view path) {
    std::string result(path);
    if (windows()) {
        std::replace(result.begin(), result.end(), '/', '\\');
    }
    return result;
}

std::vector<std::string> native(const std::vector<std::string>& paths) {
    std::vector<std::string> result;
    for (const auto& path : paths) {
        result.push_back(native(path));
    }
    return result;
}

std::string generic(std::string_view path) {
    std::string result(path);
    if (windows()) {
        std::replace(result.begin(), result.end(), '\\', '/');
    }
    return result;
}

std::string with_line_ends(std::string_view text) {
    if (!windows()) {
        return std::string(text);
    }
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

std::string error_prefix() {
    return windows() ? "[WinError " : "[Errno ";
}

std::chrono::nanoseconds time_step() {
    return windows() ? std::chrono::nanoseconds(100) : std::chrono::nanoseconds(1);
}

}  // namespace kestrune::test
