// Joining argument vectors into Windows command lines.

#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// The label becomes the last part of the test's name, so it must be unique in the table and
// consist of letters, digits and underscores only.
struct JoinCase {
    const char* label;
    std::vector<std::string> args;
    std::string line;
};

class JoinCommandLine : public ::testing::TestWithParam<JoinCase> {};

// Compares the exact text, so a change in quoting style fails here even when the line would still
// be read back as the same arguments.
TEST_P(JoinCommandLine, QuotesAsTheCRuntimeReadsIt) {
    EXPECT_EQ(GetParam().line, join_command_line(GetParam().args));
}

// Quotes appear only where the argument needs them. Backslashes are doubled only in front of a
// double quote: two of them before a literal quote become 2 * 2 + 1 = 5, and one at the end of a
// quoted argument becomes two, since the closing quote follows it. Unquoted, the same trailing
// backslash stays single.
INSTANTIATE_TEST_SUITE_P(
    Table, JoinCommandLine,
    ::testing::Values(JoinCase{"nothing", {}, ""},
                      JoinCase{"plain", {"schtasks", "/create", "/f"}, "schtasks /create /f"},
                      JoinCase{"blank",
                               {"C:\\Program Files\\Kestrune\\kestrune.exe", "--minimized"},
                               "\"C:\\Program Files\\Kestrune\\kestrune.exe\" --minimized"},
                      JoinCase{"tab", {"a\tb"}, "\"a\tb\""}, JoinCase{"line_feed", {"a\nb"}, "\"a\nb\""},
                      JoinCase{"vertical_tab", {"a\vb"}, "\"a\vb\""}, JoinCase{"empty", {"x", "", "y"}, "x \"\" y"},
                      JoinCase{"only_empty", {""}, "\"\""}, JoinCase{"quote", {"say \"hi\""}, "\"say \\\"hi\\\"\""},
                      JoinCase{"quote_without_blank", {"a\"b"}, "\"a\\\"b\""},
                      JoinCase{"backslashes_before_quote", {"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
                      JoinCase{"backslashes_in_the_middle_stay", {"C:\\a b\\c"}, "\"C:\\a b\\c\""},
                      JoinCase{"trailing_backslash_unquoted", {"C:\\dir\\"}, "C:\\dir\\"},
                      JoinCase{"trailing_backslash_quoted", {"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
                      JoinCase{"two_trailing_backslashes", {"a b\\\\"}, "\"a b\\\\\\\\\""},
                      JoinCase{"unc", {"\\\\server\\share name\\x.xml"}, "\"\\\\server\\share name\\x.xml\""},
                      JoinCase{"umlaut", {"Ä Ö"}, "\"Ä Ö\""}, JoinCase{"single_quotes_are_plain", {"it's"}, "it's"}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

// The reading rules of the C runtime for arguments after the program name: blanks and tabs
// separate arguments outside quotes; 2n backslashes before a double quote give n backslashes and
// the quote opens or closes; 2n+1 give n backslashes and a literal quote; other backslashes are
// literal.
std::vector<std::string> split_like_the_c_runtime(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        // Tested after the separators are skipped, so blanks at the end of the line add no empty
        // argument.
        if (i == line.size()) {
            return args;
        }
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            // Five backslashes and a quote give 5 / 2 = 2 backslashes and, as 5 is odd, a literal
            // quote; four give two backslashes and switch the quoting.
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                // The run of backslashes may have ended at a separator or at the end of the line;
                // a separator outside quotes is left for the outer loop.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
                    arg += line[i++];
                }
            }
        }
        // Stored even when empty: a pair of quotes enters the loop above but adds no character,
        // which is how an empty argument survives.
        args.push_back(arg);
    }
}

TEST(JoinCommandLineRoundTrip, ReadsBackAsTheSameArguments) {
    const std::vector<std::string> args{"",     "\\",      "\\\\",        "\"",         "\\\"",     "a\\\\\"",
                                        "\"\"", " ",       "a b\\",       "a\\b c\\\\", "\t\"\\ ",  "x\\\"y z",
                                        "/xml", "C:\\a\\", "--minimized", "\"quoted\"", "end\\\\\\"};
    // Comparing whole vectors also catches an argument that fell apart into two or vanished.
    EXPECT_EQ(args, split_like_the_c_runtime(join_command_line(args)));
}

}  // namespace
}  // namespace kestrune
