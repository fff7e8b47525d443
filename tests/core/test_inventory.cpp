// Inventories of real trees: selection, ignore and link rules, unreadable folders, stopping, and
// the stage names of progress texts. Named pipes, which only POSIX has here, are in
// test_inventory_posix.cpp.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "support/os.h"
#include "support/native.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Keeps the order of the inventory and does not sort, so the comparisons below check the order as
// well as the names.
std::vector<std::string> relatives(const Inventory& inventory) {
    std::vector<std::string> result;
    for (const auto& file : inventory.files) {
        result.push_back(test::generic(file.relative()));
    }
    return result;
}

std::vector<std::string> folders(const Inventory& inventory) {
    std::vector<std::string> result;
    for (const auto& folder : inventory.folders) {
        result.push_back(test::generic(folder));
    }
    return result;
}

// Builds a tree with nested folders, an empty folder, and two links that lead out of the root.
// Each file under the root holds its own relative path as content, so its size is the length of
// that path. In inventory(), an empty selection stands for the whole tree.
class InventoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* file : {"top.txt", "A/a.txt", "A/x.txt", "A/B/b.txt", "A/B/C/c.txt", "D/d.txt", "E/e.txt"}) {
            dir.write(std::string("root/") + file, file);
        }
        fs::create_directories(dir / "root/Empty");
        fs::create_directories(dir / "outside/deep");
        dir.write("outside/deep/secret.txt", "s");
        // Both links point outside the root, so following either would bring in secret.txt or the
        // folder deep.
        test::make_directory_link(dir / "outside", dir / "root/linked");
        test::make_file_link(dir / "outside/deep/secret.txt", dir / "root/file_link.txt");
    }

    Inventory inventory(std::vector<std::string> selection = {}, std::vector<std::string> ignored = {}) const {
        return _inventory(dir / "root", selection, {}, "Quelle", {}, ignored);
    }

    TempDir dir;
};

TEST_F(InventoryTest, WholeTreeWithoutLinks) {
    Inventory inv = inventory();
    // Paths come in byte order, capitals before small letters: A/B/C/c.txt precedes A/B/b.txt.
    // Neither link is listed, as a file or as a folder.
    EXPECT_EQ(
        (std::vector<std::string>{"A/B/C/c.txt", "A/B/b.txt", "A/a.txt", "A/x.txt", "D/d.txt", "E/e.txt", "top.txt"}),
        relatives(inv));
    EXPECT_EQ((std::vector<std::string>{"A", "A/B", "A/B/C", "D", "E", "Empty"}), folders(inv));
    EXPECT_FALSE(inv.stopped);
    const FileRecord* top = inv.find_file("top.txt");
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(dir / "root/top.txt", inv.path_of(*top));
    // The content is the text "top.txt", seven bytes.
    EXPECT_EQ(7, top->size);
}

TEST_F(InventoryTest, SelectionAndIgnoreRules) {
    struct Case {
        std::vector<std::string> selection, ignored, files, folders;
    };
    // A selected folder brings its parents into the folder list but not their files: A\B lists A
    // without A/a.txt. Ignore rules match whole names and respect case, so "E" leaves Empty alone
    // and "a" does not touch A. The order of the result does not follow the selection. A missing
    // selection gives an empty inventory and no error, and a link stays out even when selected by
    // name.
    const std::vector<Case> cases = {
        {{"A\\B"}, {}, {"A/B/C/c.txt", "A/B/b.txt"}, {"A", "A/B", "A/B/C"}},
        {{"A/B/"}, {}, {"A/B/C/c.txt", "A/B/b.txt"}, {"A", "A/B", "A/B/C"}},
        {{"."}, {"A", "E"}, {"D/d.txt", "top.txt"}, {"D", "Empty"}},
        {{},
         {"A/x.txt", "top.txt"},
         {"A/B/C/c.txt", "A/B/b.txt", "A/a.txt", "D/d.txt", "E/e.txt"},
         {"A", "A/B", "A/B/C", "D", "E", "Empty"}},
        {{},
         {"a", "TOP.TXT", "../x", ""},
         {"A/B/C/c.txt", "A/B/b.txt", "A/a.txt", "A/x.txt", "D/d.txt", "E/e.txt", "top.txt"},
         {"A", "A/B", "A/B/C", "D", "E", "Empty"}},
        {{"top.txt", "D"}, {}, {"D/d.txt", "top.txt"}, {"D"}},
        {{"missing/thing"}, {}, {}, {}},
        {{"linked"}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.selection) + " ignoring " + ::testing::PrintToString(c.ignored));
        Inventory inv = inventory(c.selection, c.ignored);
        EXPECT_EQ(c.files, relatives(inv));
        EXPECT_EQ(c.folders, folders(inv));
    }
}

TEST_F(InventoryTest, ReportsAndStopsAtTheNextFolder) {
    std::vector<std::string> texts;
    int folders_seen = 0;
    Inventory inv = _inventory(
        dir / "root", {},
        [&](int percent, const std::string& text) {
            // Each report during reading carries 0 percent; only the text changes.
            EXPECT_EQ(0, percent);
            texts.push_back(text);
        },
        "Ziel", [&] { return ++folders_seen > 2; });
    // The callback answers false twice and true on the third call. A count of exactly 3 shows that
    // it is not asked again after that.
    EXPECT_TRUE(inv.stopped);
    EXPECT_EQ(3, folders_seen);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ("Ziel wird eingelesen: " + dir / "root", texts.front());
}

// A root that does not exist throws, while a missing selection inside an existing root only yields
// nothing.
TEST_F(InventoryTest, MissingRootIsUnreadable) {
    try {
        _inventory(dir / "nothing", {});
        FAIL();
    } catch (const UnavailablePathError& error) {
        EXPECT_EQ("Ordner kann nicht gelesen werden: " + dir / "nothing", std::string(error.what()));
    }
}

TEST(InventoryRules, IsRelativePathIgnored) {
    const auto ignored = _ignore_set({"A", "b/c.txt", "../bad", " ", "x/"});
    struct Case {
        const char* path;
        bool expected;
    };
    // A rule covers the path itself and what lies below it, with the match ending at a '/': "A"
    // covers A/deep/file but not AB. The rule b/c.txt does not reach up to b, and the trailing
    // slash in "x/" makes no difference to x/y.
    for (const auto& c : std::vector<Case>{{"A", true},
                                           {"A/deep/file", true},
                                           {"AB", false},
                                           {"a", false},
                                           {"b/c.txt", true},
                                           {"b", false},
                                           {"b/c.txt/inner", true},
                                           {"x/y", true},
                                           {"", false},
                                           {"../A", false}}) {
        EXPECT_EQ(c.expected, is_relative_path_ignored(c.path, ignored)) << c.path;
    }
    EXPECT_FALSE(is_relative_path_ignored("A", _ignore_set({})));
}

// A selected path that contains the item names the stage, so A/B/c.txt under the selection A\B
// gives A/B. Otherwise the first part of the path does, as for A/other.txt. A file directly in the
// root has no such folder and gives Hauptordner, unless it is selected itself like report.pdf. The
// selection "." names no stage.
TEST(InventoryRules, OperationStage) {
    struct Case {
        const char* relative;
        std::vector<std::string> selection;
        bool folder;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{
             {"file.txt", {}, false, "Hauptordner"},
             {"Fotos", {}, true, "Fotos"},
             {"Fotos/2024/a.jpg", {}, false, "Fotos"},
             {"", {}, true, "Hauptordner"},
             {"A/B/c.txt", {"A\\B"}, false, "A/B"},
             {"A/B", {"X", "A/B"}, true, "A/B"},
             {"A/other.txt", {"A/B"}, false, "A"},
             {"report.pdf", {"report.pdf"}, false, "report.pdf"},
             {"A/x", {"."}, false, "A"},
         }) {
        EXPECT_EQ(c.expected, _operation_stage(c.relative, c.selection, c.folder)) << c.relative;
    }
}

// The signature is the size, a colon and the time, so a negative time puts its minus sign right
// after the colon.
TEST(InventoryRules, SignatureKeepsTheSignOfOldTimes) {
    Inventory inventory;
    // Ends with a slash because path_of() yields the prefix followed directly by the relative
    // path: "/r/" and "a" give "/r/a".
    inventory.root_prefix = "/r/";
    inventory.add_file("a", 12, -1500000000);
    const FileRecord& record = inventory.files.front();
    EXPECT_EQ("12:-1500000000", record.signature());
    EXPECT_EQ("a", record.relative());
    EXPECT_EQ("/r/a", inventory.path_of(record));
}

}  // namespace
}  // namespace kestrune
