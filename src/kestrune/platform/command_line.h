#pragma once

// Joins an argument vector into one Windows command line, quoted so that the C runtime
// (and CommandLineToArgvW) splits it back into exactly the same arguments. Pure text work,
// available on every system so the quoting can be tested anywhere; UTF-8 in and out.
//
// Every argument is treated as an ordinary argument, also the first one: the program name is
// parsed with simpler rules (no backslash escapes), which agree with these for any path that
// does not end in a backslash, as executable paths never do. Processes are always started with
// their absolute executable path as well, so the first argument never decides what runs.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One argument as it must appear on the command line: unchanged when it holds no blank, tab,
// line feed, vertical tab or double quote and is not empty; otherwise in double quotes, with
// each double quote escaped by a backslash and the backslashes before a double quote (and
// before the closing quote) doubled.
std::string quote_command_line_argument(std::string_view argument);

// The quoted arguments separated by one blank.
std::string join_command_line(const std::vector<std::string>& args);

}  // namespace kestrune
