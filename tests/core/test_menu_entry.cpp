// The desktop menu entry the package installs (packaging/kestrune.desktop.in, as configured for
// this tree) against the autostart entry the program writes for the same installed program: the
// same file started, read by the same Exec rules, under the same name and comment.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/autostart.h"

namespace kestrune {
namespace {

// The value of `key` in an entry's lines; empty when there is none.
std::string value_of(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

TEST(MenuEntry, StartsTheProgramTheAutostartEntryStarts) {
    std::ifstream in(KESTRUNE_MENU_ENTRY);
    std::stringstream text;
    text << in.rdbuf();
    const std::string menu = text.str();
    ASSERT_FALSE(menu.empty()) << KESTRUNE_MENU_ENTRY;
    // The program writes its own file with links resolved: the installed program's real path.
    const std::string autostart = desktop_entry(KESTRUNE_INSTALLED_PROGRAM);

    const auto menu_exec = desktop_exec_arguments(value_of(menu, "Exec"));
    const auto autostart_exec = desktop_exec_arguments(value_of(autostart, "Exec"));
    ASSERT_TRUE(menu_exec && autostart_exec);
    EXPECT_EQ(*menu_exec, std::vector<std::string>{autostart_exec->front()});  // without "--minimized"
    EXPECT_EQ(value_of(menu, "TryExec"), value_of(autostart, "TryExec"));
    for (const char* key : {"Type", "Name", "Comment", "Terminal"}) {
        EXPECT_EQ(value_of(menu, key), value_of(autostart, key)) << key;
    }
}

}  // namespace
}  // namespace kestrune
