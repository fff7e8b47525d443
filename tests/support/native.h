#pragma once

// Texts in the running system's own form, so that one expectation serves every system: paths with
// its separator, files with its line ends, times in the steps its file systems keep.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::test {

// "a/b" with the platform's separator: "a\b" on Windows, unchanged elsewhere.
std::string native(std::string_view path);
std::vector<std::string> native(const std::vector<std::string>& paths);

// The platform's separators as "/": "a\b" becomes "a/b" on Windows; unchanged elsewhere.
std::string generic(std::string_view path);

// The text with each "\n" written as the platform's line end ("\r\n" on Windows).
std::string with_line_ends(std::string_view text);

// How the description of an operating-system error begins: "[WinError " on Windows, else "[Errno ".
std::string error_prefix();

// The smallest difference of modification times that the platform's file systems keep: 1 ns, on
// Windows 100 ns.
std::chrono::nanoseconds time_step();

}  // namespace kestrune::test
