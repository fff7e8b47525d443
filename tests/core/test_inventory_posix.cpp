// Inventories of what only POSIX systems keep in folders here: named pipes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

TEST(PosixInventory, PipesAreNotFiles) {
    test::TempDir dir;
    dir.write("root/top.txt", "top");
    ASSERT_EQ(0, ::mkfifo((dir / "root/pipe").c_str(), 0600));
    const Inventory inventory = _inventory(dir / "root", {});
    EXPECT_EQ(nullptr, inventory.find_file("pipe"));
    EXPECT_NE(nullptr, inventory.find_file("top.txt"));
}

}  // namespace
}  // namespace kestrune
