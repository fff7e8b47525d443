// The file layer's behaviour, the same for every implementation (POSIX and Win32): real folders,
// real files, real links. What differs between the systems (error codes, what a link is made of)
// is named once, in the helpers at the top.

#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/system.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

using test::make_file_link;
using test::TempDir;

bool windows() {
    return native_path_style() == PathStyle::WINDOWS;
}

// "a/b" in the platform's own form.
std::string native(std::string relative) {
    if (windows()) {
        std::replace(relative.begin(), relative.end(), '/', '\\');
    }
    return relative;
}

// The error of a way that leads through a link: ELOOP on POSIX, the system's "name cannot be
// resolved" (ERROR_CANT_RESOLVE_FILENAME) on Windows.
bool is_link_error(const OsError& error) {
    return windows() ? error.winerror() == 1921 : error.errno_value() == ELOOP;
}

template <typename Action>
OsError error_of(Action action) {
    try {
        action();
    } catch (const OsError& error) {
        return error;
    }
    ADD_FAILURE() << "no OsError";
    return OsError(0, 0);
}

constexpr std::int64_t SECOND = 1000000000;
// 2021-05-06 07:08:09 UTC and a part of a second that both systems store exactly (100 ns steps).
constexpr std::int64_t SOME_TIME = 1620284889 * SECOND + 123456700;

struct Entry {
    std::string name;
    FileKind kind;
};

std::vector<Entry> listing(const std::string& folder) {
    std::vector<Entry> entries;
    DirectoryReader reader(folder);
    std::string_view name;
    FileKind kind = FileKind::NONE;
    while (reader.next(name, kind)) {
        FileMetadata metadata;
        if (kind == FileKind::UNKNOWN && reader.metadata(metadata)) {
            kind = metadata.kind;
        }
        entries.push_back({std::string(name), kind});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

class FileLayer : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(FileLayer, ListsNamesKindsAndMetadataOfEveryEntry) {
    // Names beyond ASCII, also beyond the 16-bit range (an emoji: a surrogate pair in UTF-16).
    const std::string umlauts =
        "\xC3\x9C"
        "bersicht \xE2\x80\x93 \xC3\xA4\xC3\xB6\xC3\x9F.txt";
    const std::string emoji = "Notiz \xF0\x9F\x98\x80.md";
    create_directories(dir / "root/Ordner");
    write_file_synced(dir / ("root/" + umlauts), "1234567");
    write_file_synced(dir / ("root/" + emoji), "");
    write_file_synced(dir / "root/plain.txt", "x");
    test::make_directory_link(dir / "root/Ordner", dir / "root/folder_link");
    test::make_directory_link(dir / "root/Ordner", dir / "root/junction", test::LinkKind::JUNCTION);
    test::set_mtime_ns(dir / ("root/" + umlauts), SOME_TIME);

    std::vector<Entry> entries = listing(dir / "root");
    ASSERT_EQ(6u, entries.size());
    const std::vector<std::pair<std::string, FileKind>> expected = {
        {"Notiz \xF0\x9F\x98\x80.md", FileKind::FILE},
        {"Ordner", FileKind::DIRECTORY},
        {"folder_link", FileKind::LINK},
        {"junction", FileKind::LINK},
        {"plain.txt", FileKind::FILE},
        {umlauts, FileKind::FILE},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, entries[i].name);
        EXPECT_EQ(expected[i].second, entries[i].kind) << entries[i].name;
    }

    DirectoryReader reader(dir / "root");
    std::string_view name;
    FileKind kind = FileKind::NONE;
    bool seen = false;
    while (reader.next(name, kind)) {
        FileMetadata metadata;
        ASSERT_TRUE(reader.metadata(metadata)) << name;
        if (name == umlauts) {
            seen = true;
            EXPECT_EQ(FileKind::FILE, metadata.kind);
            EXPECT_EQ(7, metadata.size);
            EXPECT_EQ(SOME_TIME, metadata.mtime_ns);
        }
    }
    EXPECT_TRUE(seen);
    const FileMetadata direct = file_metadata(dir / ("root/" + umlauts));
    EXPECT_EQ(7, direct.size);
    EXPECT_EQ(SOME_TIME, direct.mtime_ns);
}

TEST_F(FileLayer, MetadataOfEachKindWithoutFollowingLinks) {
    create_directories(dir / "folder");
    write_file_synced(dir / "file.txt", "abc");
    test::make_directory_link(dir / "folder", dir / "link");
    struct Case {
        const char* relative;
        FileKind kind;
    };
    for (const Case& c : {Case{"folder", FileKind::DIRECTORY}, Case{"file.txt", FileKind::FILE},
                          Case{"link", FileKind::LINK}, Case{"missing", FileKind::NONE}}) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(c.kind, file_kind(dir / c.relative));
        if (c.kind == FileKind::NONE) {
            EXPECT_TRUE(error_of([&] { file_metadata(dir / c.relative); }).is_not_found());
        } else {
            EXPECT_EQ(c.kind, file_metadata(dir / c.relative).kind);
        }
    }
    EXPECT_TRUE(exists(dir / "link"));
    EXPECT_TRUE(is_directory(dir / "link"));  // these two follow the link
    EXPECT_FALSE(is_directory(dir / "file.txt"));
}

TEST_F(FileLayer, TimesBeforeAndAfter1970AreExact) {
    write_file_synced(dir / "old.txt", "o");
    write_file_synced(dir / "new.txt", "n");
    const std::int64_t before = -(300 * 24 * 3600 * SECOND) + 500000000;  // 1969, and half a second
    test::set_mtime_ns(dir / "old.txt", before);
    test::set_mtime_ns(dir / "new.txt", SOME_TIME);
    EXPECT_EQ(before, file_metadata(dir / "old.txt").mtime_ns);
    EXPECT_EQ(SOME_TIME, file_metadata(dir / "new.txt").mtime_ns);
}

TEST_F(FileLayer, ListingAFolderThatIsNotThereFailsWithItsName) {
    const OsError error = error_of([&] { DirectoryReader reader(dir / "missing"); });
    EXPECT_TRUE(error.is_not_found());
    EXPECT_EQ(dir / "missing", error.path1());
}

TEST_F(FileLayer, ExistenceChecks) {
    create_directories(dir / "folder");
    write_file_synced(dir / "file.txt", "");
    struct Case {
        std::string path;
        bool exists, directory;
    };
    for (const Case& c :
         {Case{dir / "folder", true, true}, Case{dir / "file.txt", true, false}, Case{dir / "missing", false, false},
          Case{dir / "missing/deeper", false, false}, Case{dir / "file.txt/inside", false, false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.exists, exists(c.path));
        EXPECT_EQ(c.directory, is_directory(c.path));
        EXPECT_EQ(c.exists, exists_checked(c.path));
        EXPECT_EQ(c.directory, is_directory_checked(c.path));
    }
}

TEST_F(FileLayer, WholeFilesAreWrittenReadReplacedAndRemoved) {
    const std::string content("line 1\r\nline 2\n\0binary\xFF", 22);
    write_file_synced(dir / "a.txt", content);
    EXPECT_EQ(content, read_file(dir / "a.txt"));
    write_file_synced(dir / "a.txt", "shorter");
    EXPECT_EQ("shorter", read_file(dir / "a.txt"));

    write_file_synced(dir / "b.txt", "b");
    replace_file(dir / "b.txt", dir / "a.txt");
    EXPECT_EQ("b", read_file(dir / "a.txt"));
    EXPECT_FALSE(dir.exists("b.txt"));

    write_file_synced(dir / "c.txt", "c");
    EXPECT_FALSE(move_no_replace(dir / "c.txt", dir / "a.txt"));
    EXPECT_EQ("b", read_file(dir / "a.txt"));
    EXPECT_TRUE(move_no_replace(dir / "c.txt", dir / "d.txt"));
    EXPECT_EQ("c", read_file(dir / "d.txt"));

    remove_file(dir / "d.txt");
    EXPECT_FALSE(dir.exists("d.txt"));
    remove_file(dir / "d.txt");  // already gone: fine
    remove_file(dir / "missing/d.txt");

    const OsError error = error_of([&] { read_file(dir / "d.txt"); });
    EXPECT_TRUE(error.is_not_found());
    EXPECT_EQ(dir / "d.txt", error.path1());
    const OsError replace = error_of([&] { replace_file(dir / "d.txt", dir / "a.txt"); });
    EXPECT_EQ(dir / "d.txt", replace.path1());
    EXPECT_EQ(dir / "a.txt", replace.path2());
}

TEST_F(FileLayer, ReadingStopsAtTheBytesAskedFor) {
    dir.write("a.txt", "0123456789");
    EXPECT_EQ("0123", read_file(dir / "a.txt", 4));
    EXPECT_EQ("0123456789", read_file(dir / "a.txt", 10));
    EXPECT_EQ("0123456789", read_file(dir / "a.txt", 11));
    EXPECT_EQ("", read_file(dir / "a.txt", 0));
}

TEST_F(FileLayer, NewFileIsCreatedExclusivelyAndReplacesInOneStep) {
    write_new_file_safely(dir / "a.txt", dir / ".a.txt.tmp", "erst");
    write_new_file_safely(dir / "a.txt", dir / ".a.txt.tmp", "neu");
    EXPECT_EQ("neu", read_file(dir / "a.txt"));
    EXPECT_FALSE(dir.exists(".a.txt.tmp"));

    // Whatever is at the temporary name already is neither written through nor removed.
    dir.write("fremd.txt", "fremd");
    dir.write(".a.txt.tmp", "liegt schon da");
    const bool linked = make_file_link(dir / "fremd.txt", dir / ".b.txt.tmp");
    for (const std::string taken : {".a.txt.tmp", ".b.txt.tmp"}) {
        if (taken == ".b.txt.tmp" && !linked) {
            continue;
        }
        const OsError error = error_of([&] { write_new_file_safely(dir / "a.txt", dir / taken, "x"); });
        EXPECT_EQ(EEXIST, error.errno_value()) << taken;
        EXPECT_EQ(dir / taken, error.path1());
    }
    EXPECT_EQ("liegt schon da", read_file(dir / ".a.txt.tmp"));
    EXPECT_EQ("fremd", read_file(dir / "fremd.txt"));
    EXPECT_EQ("neu", read_file(dir / "a.txt"));

    // A failed replace leaves the file as it was and no temporary file.
    std::filesystem::create_directories(dir / "Ordner/inhalt");
    EXPECT_THROW(write_new_file_safely(dir / "Ordner", dir / ".Ordner.tmp", "x"), OsError);
    EXPECT_FALSE(dir.exists(".Ordner.tmp"));
}

TEST(InstalledProgram, IsOneWithTheInstallersUninstallerBesideIt) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        bool installed_on_windows;
    };
    const std::vector<Case> cases = {
        {{}, {}, false},
        {{"unins000.exe"}, {}, false},
        {{"unins000.dat"}, {}, false},
        {{"unins000.exe", "unins000.dat"}, {}, true},
        {{"unins000.dat"}, {"unins000.exe"}, false},
    };
    for (const Case& c : cases) {
        TempDir folder;
        for (const std::string& name : c.files) {
            folder.write(name, "x");
        }
        for (const std::string& name : c.folders) {
            create_directories(folder / name);
        }
        EXPECT_EQ(windows() && c.installed_on_windows, is_installed_program_folder(folder.path()))
            << c.files.size() << " files, " << c.folders.size() << " folders";
    }
    // A test program in the build tree, like any copy outside the installation, is not one.
    EXPECT_FALSE(is_installed_program_folder(executable_directory()));
}

TEST_F(FileLayer, CopyFileNewKeepsTimeAndNeverOverwrites) {
    write_file_synced(dir / "config.json", "{}");
    test::set_mtime_ns(dir / "config.json", SOME_TIME);
    EXPECT_TRUE(copy_file_new(dir / "config.json", dir / "backup.json"));
    EXPECT_EQ("{}", read_file(dir / "backup.json"));
    EXPECT_EQ(SOME_TIME, file_metadata(dir / "backup.json").mtime_ns);

    write_file_synced(dir / "config.json", "{\"changed\": 1}");
    EXPECT_FALSE(copy_file_new(dir / "config.json", dir / "backup.json"));
    EXPECT_EQ("{}", read_file(dir / "backup.json"));
    EXPECT_ANY_THROW(copy_file_new(dir / "missing.json", dir / "other.json"));
    EXPECT_FALSE(dir.exists("other.json"));
}

TEST_F(FileLayer, CreateDirectoriesMakesEveryMissingParent) {
    create_directories(dir / "a/b/c");
    EXPECT_TRUE(is_directory(dir / "a/b/c"));
    create_directories(dir / "a/b/c");  // there already: fine
    create_directories(dir / "a/b/c/");
    write_file_synced(dir / "file", "");
    const OsError error = error_of([&] { create_directories(dir / "file/sub"); });
    EXPECT_FALSE(error.path1().empty());
    EXPECT_FALSE(dir.exists("file/sub"));
}

// ---- ConfinedTree ----

class Confined : public FileLayer {
protected:
    void SetUp() override {
        create_directories(dir / "root");
        create_directories(dir / "outside");
        write_file_synced(dir / "outside/keep.txt", "outside");
        write_file_synced(dir / "source.txt", "new content");
        test::set_mtime_ns(dir / "source.txt", SOME_TIME);
    }
    std::string root() const { return dir / "root"; }
};

TEST_F(Confined, AtomicCopyKeepsContentAndTimeAndLeavesNoTemporaryFile) {
    ConfinedTree tree(root());
    tree.atomic_copy(dir / "source.txt", native("deep/er/a.txt"));
    EXPECT_EQ("new content", dir.read("root/deep/er/a.txt"));
    EXPECT_EQ(SOME_TIME, file_metadata(dir / "root/deep/er/a.txt").mtime_ns);
    EXPECT_FALSE(dir.exists("root/deep/er/.a.txt.kestrune.tmp"));

    write_file_synced(dir / "source.txt", "newer");
    tree.atomic_copy(dir / "source.txt", native("deep/er/a.txt"));  // over the existing file
    EXPECT_EQ("newer", dir.read("root/deep/er/a.txt"));
    EXPECT_EQ((std::map<std::string, std::string>{{"deep/er/a.txt", "newer"}}), dir.files("root"));
}

TEST_F(Confined, ListsFoldersAndCopiesFromAnotherTreeTellingWhatWasWritten) {
    test::set_mtime_ns(dir / "outside/keep.txt", SOME_TIME);
    ConfinedTree from(dir / "outside");
    ConfinedTree tree(root());
    FileMetadata written;
    tree.atomic_copy(from, "keep.txt", native("a/b/c/copy.txt"), true, &written);
    EXPECT_EQ(FileKind::FILE, written.kind);
    EXPECT_EQ(7, written.size);
    EXPECT_EQ(SOME_TIME, written.mtime_ns);
    tree.create_folders(native("a/d"));

    auto listing = [&](const std::string& relative) {
        std::map<std::string, std::pair<FileKind, std::int64_t>> entries;
        tree.list(relative, [&](ListedEntry& entry) {
            FileMetadata metadata;
            EXPECT_TRUE(entry.metadata(metadata)) << entry.name;
            entries[std::string(entry.name)] = {metadata.kind, metadata.mtime_ns};
        });
        return entries;
    };
    using Listing = std::map<std::string, std::pair<FileKind, std::int64_t>>;
    const Listing deepest{{"copy.txt", {FileKind::FILE, SOME_TIME}}};
    // Each folder listed whole, also one listed before and one beside the folders held.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(deepest, listing(native("a/b/c")));
        EXPECT_EQ(1u, listing("").size());
        EXPECT_EQ((std::vector<std::string>{"b", "d"}), [&] {
            std::vector<std::string> names;
            for (const auto& [name, entry] : listing("a")) {
                names.push_back(name);
            }
            return names;
        }());
        EXPECT_EQ(deepest, listing(native("a/b/c")));
    }
    const OsError missing = error_of([&] { tree.list(native("a/missing"), [](ListedEntry&) {}); });
    EXPECT_TRUE(missing.is_not_found());
    EXPECT_EQ(dir / native("root/a/missing"), missing.path1());

    const std::int64_t step = tree.time_step();
    EXPECT_TRUE(step == UNKNOWN_TIME_STEP || (step >= 1 && step <= COARSEST_TIME_STEP)) << step;
}

TEST_F(Confined, FailedCopyNamesNoFileAndFailedReplaceNamesBoth) {
    ConfinedTree tree(root());
    write_file_synced(dir / "root/a.txt", "old");
    const OsError copy = error_of([&] { tree.atomic_copy(dir / "missing.txt", "a.txt"); });
    EXPECT_TRUE(copy.is_not_found());
    EXPECT_EQ("", copy.path1());
    EXPECT_EQ("", copy.path2());

    // A folder where the file should go: the content is copied, the replace fails.
    dir.write("root/taken/inside.txt", "i");
    const OsError replace = error_of([&] { tree.atomic_copy(dir / "source.txt", "taken"); });
    EXPECT_EQ(dir / "root/.taken.kestrune.tmp", replace.path1());
    EXPECT_EQ(dir / "root/taken", replace.path2());
    EXPECT_EQ((std::map<std::string, std::string>{{"a.txt", "old"}, {"taken/inside.txt", "i"}}), dir.files("root"));
}

TEST_F(Confined, TakenTemporaryNameIsLeftAloneAndNoReplaceKeepsTheDestination) {
    write_file_synced(dir / "root/.a.txt.kestrune.tmp", "not ours to write");
    ConfinedTree tree(root());
    tree.atomic_copy(dir / "source.txt", "a.txt");
    EXPECT_EQ(
        (std::map<std::string, std::string>{{".a.txt.kestrune.tmp", "not ours to write"}, {"a.txt", "new content"}}),
        dir.files("root"));

    // Without replacing, an existing destination stays and nothing else is left behind.
    write_file_synced(dir / "root/b.txt", "appeared meanwhile");
    const OsError taken = error_of([&] { tree.atomic_copy(dir / "source.txt", "b.txt", false); });
    EXPECT_EQ(EEXIST, taken.errno_value());
    EXPECT_EQ(dir / "root/b.txt", taken.path1());
    tree.atomic_copy(dir / "source.txt", "c.txt", false);
    EXPECT_EQ((std::map<std::string, std::string>{{".a.txt.kestrune.tmp", "not ours to write"},
                                                  {"a.txt", "new content"},
                                                  {"b.txt", "appeared meanwhile"},
                                                  {"c.txt", "new content"}}),
              dir.files("root"));
}

TEST(TemporaryNames, PatternAndNameLimit) {
    EXPECT_TRUE(is_temporary_name(".a.txt.kestrune.tmp"));
    EXPECT_TRUE(is_temporary_name(temporary_name("a.txt", random_name_part())));
    EXPECT_FALSE(is_temporary_name(".kestrune.tmp"));
    EXPECT_FALSE(is_temporary_name("a.txt.kestrune.tmp"));
    EXPECT_FALSE(is_temporary_name(".a.txt.kestrune.tmp.bak"));
    // Cut by whole characters: 120 two-byte characters do not fit beside the fixed parts.
    std::string long_name;
    for (int i = 0; i < 120; ++i) {
        long_name += "\xC3\xA4";
    }
    const std::string fitted = temporary_name(long_name);
    EXPECT_LE(name_units(fitted), NAME_LIMIT);
    EXPECT_TRUE(fitted.ends_with(".kestrune.tmp"));
    EXPECT_EQ(0u, (fitted.size() - 14) % 2) << "a character was cut in half";
    EXPECT_EQ("a_b.txt", fit_name("a", "_b", ".txt"));
}

TEST_F(Confined, CopyNewKeepsMetadataAndRefusesAnExistingFile) {
    ConfinedTree tree(root());
    tree.atomic_copy(dir / "source.txt", "a.txt");
    tree.copy_new("a.txt", native("sub/a_conflict.txt"));
    EXPECT_EQ("new content", dir.read("root/sub/a_conflict.txt"));
    EXPECT_EQ(SOME_TIME, file_metadata(dir / "root/sub/a_conflict.txt").mtime_ns);
    const OsError exists_error = error_of([&] { tree.copy_new("a.txt", native("sub/a_conflict.txt")); });
    EXPECT_EQ(EEXIST, exists_error.errno_value());
    EXPECT_EQ(dir / "root/sub/a_conflict.txt", exists_error.path1());
    const OsError missing = error_of([&] { tree.copy_new("missing.txt", "copy.txt"); });
    EXPECT_TRUE(missing.is_not_found());
    EXPECT_FALSE(dir.exists("root/copy.txt"));
}

TEST_F(Confined, FoldersFilesAndKinds) {
    ConfinedTree tree(root());
    tree.create_folders(native("a/b/c"));
    tree.create_folders(native("a/b/c"));
    tree.create_folders("");
    EXPECT_EQ(FileKind::DIRECTORY, tree.kind(native("a/b/c")));
    tree.atomic_copy(dir / "source.txt", native("a/b/file.txt"));
    EXPECT_EQ(FileKind::FILE, tree.kind(native("a/b/file.txt")));
    EXPECT_EQ(FileKind::NONE, tree.kind(native("a/missing")));
    EXPECT_EQ(FileKind::NONE, tree.kind(native("missing/deeper/x")));

    EXPECT_FALSE(tree.remove_empty_folder(native("a/b")));  // not empty
    tree.remove_file(native("a/b/file.txt"));
    tree.remove_file(native("a/b/file.txt"));       // gone already
    tree.remove_file(native("gone/folder/x.txt"));  // its folder too
    EXPECT_TRUE(tree.remove_empty_folder(native("a/b/c")));
    EXPECT_TRUE(tree.remove_empty_folder(native("a/b")));
    EXPECT_FALSE(tree.remove_empty_folder(native("a/b")));
    EXPECT_EQ(FileKind::DIRECTORY, tree.kind("a"));
    EXPECT_EQ(FileKind::NONE, tree.kind(native("a/b")));

    write_file_synced(dir / "root/file", "");
    const OsError error = error_of([&] { tree.create_folders(native("file/sub")); });
    EXPECT_EQ(dir / "root/file", error.path1());
}

TEST_F(Confined, NeverPassesThroughALinkBelowTheRoot) {
    for (auto kind : {test::LinkKind::SYMBOLIC, test::LinkKind::JUNCTION}) {
        SCOPED_TRACE(kind == test::LinkKind::JUNCTION ? "junction" : "symbolic link");
        test::remove_tree(dir / "root");
        create_directories(dir / "root");
        test::make_directory_link(dir / "outside", dir / "root/link", kind);
        ConfinedTree tree(root());

        const std::vector<std::pair<const char*, std::function<void()>>> operations = {
            {"create_folders", [&] { tree.create_folders(native("link/sub")); }},
            {"atomic_copy", [&] { tree.atomic_copy(dir / "source.txt", native("link/keep.txt")); }},
            {"remove_file", [&] { tree.remove_file(native("link/keep.txt")); }},
            {"copy_new", [&] { tree.copy_new(native("link/keep.txt"), "copy.txt"); }},
            {"atomic_copy onto the link", [&] { tree.atomic_copy(dir / "source.txt", "link"); }},
        };
        for (const auto& [what, operation] : operations) {
            SCOPED_TRACE(what);
            const OsError error = error_of(operation);
            EXPECT_TRUE(is_link_error(error)) << error.what();
            EXPECT_EQ(dir / "root/link", error.path1());
        }
        EXPECT_EQ(FileKind::NONE, tree.kind(native("link/keep.txt")));
        EXPECT_FALSE(tree.remove_empty_folder("link"));
        EXPECT_EQ(FileKind::LINK, tree.kind("link"));
        EXPECT_EQ((std::map<std::string, std::string>{{"keep.txt", "outside"}}), dir.files("outside"));
        EXPECT_EQ(FileKind::LINK, file_kind(dir / "root/link"));
    }
}

TEST_F(Confined, RootMayBeALinkItself) {
    test::make_directory_link(dir / "outside", dir / "linked_root");
    ConfinedTree tree(dir / "linked_root");
    tree.atomic_copy(dir / "source.txt", "new.txt");
    EXPECT_EQ("new content", dir.read("outside/new.txt"));
}

TEST_F(Confined, SharedTreeKeepsTheRootAndNothingIsDoneWhereItsPathLeadsNow) {
    write_file_synced(dir / "root/keep.txt", "keep");
    auto held = std::make_unique<test::HeldForMoving>(root());
    ConfinedTree tree(root());
    EXPECT_TRUE(tree.root_in_place());
    const std::unique_ptr<ConfinedTree> shared = tree.share();
    EXPECT_EQ(root(), shared->root());
    held.reset();  // the trees hold the root so that it can be moved still
    std::filesystem::rename(std::filesystem::u8path(root()), std::filesystem::u8path(dir / "moved"));
    test::make_directory_link(dir / "outside", root());

    for (ConfinedTree* each : {&tree, shared.get()}) {
        EXPECT_FALSE(each->root_in_place());
        const std::vector<std::pair<const char*, std::function<void()>>> operations = {
            {"create_folders", [&] { each->create_folders("new"); }},
            {"atomic_copy", [&] { each->atomic_copy(dir / "source.txt", "keep.txt"); }},
            {"remove_file", [&] { each->remove_file("keep.txt"); }},
            {"copy_new", [&] { each->copy_new("keep.txt", "copy.txt"); }},
        };
        for (const auto& [what, operation] : operations) {
            SCOPED_TRACE(what);
            const OsError error = error_of(operation);
            EXPECT_TRUE(is_folder_moved(error)) << error.what();
            EXPECT_EQ(root(), error.path1());
        }
        EXPECT_EQ(FileKind::NONE, each->kind("keep.txt"));
        EXPECT_FALSE(each->remove_empty_folder(""));
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"keep.txt", "outside"}}), dir.files("outside"));
    EXPECT_EQ((std::map<std::string, std::string>{{"keep.txt", "keep"}}), dir.files("moved"));
}

TEST_F(Confined, FolderMovedBelowTheFoldersHeldIsFoundToo) {
    if (windows()) {
        GTEST_SKIP() << "Windows holds every folder of the way, so none of them can be moved";
    }
    std::string relative = "l0";
    for (int level = 1; level < 100; ++level) {  // deeper than a tree holds folders open
        relative += "/l" + std::to_string(level);
    }
    ConfinedTree tree(root());
    tree.atomic_copy(dir / "source.txt", relative + "/a.txt");
    const std::string moved = relative.substr(0, relative.rfind('/'));
    std::filesystem::rename(root() + "/" + moved, dir / "away");
    const OsError error = error_of([&] { tree.atomic_copy(dir / "source.txt", relative + "/b.txt"); });
    EXPECT_TRUE(is_folder_moved(error)) << error.what();
    EXPECT_EQ((std::map<std::string, std::string>{{"l99/a.txt", "new content"}}), dir.files("away"));
}

TEST_F(Confined, FolderDeletedMeanwhileIsMadeAgainInItsPlace) {
    if (windows()) {
        // Under Wine only the host can, and Wine's handle does not tell that its folder is gone.
        GTEST_SKIP() << "Windows deletes no folder that a tree holds open";
    }
    ConfinedTree tree(root());
    tree.atomic_copy(dir / "source.txt", native("a/b/f.txt"));
    test::remove_tree(dir / "root/a");
    tree.atomic_copy(dir / "source.txt", native("a/b/f.txt"));
    EXPECT_EQ((std::map<std::string, std::string>{{"a/b/f.txt", "new content"}}), dir.files("root"));
}

TEST_F(Confined, PathsLongerThanTheClassicLimit) {
    // 8 levels of 40 characters: beyond Windows' 260 characters for plain paths.
    std::string relative;
    for (int level = 0; level < 8; ++level) {
        relative += (relative.empty() ? "" : native("/")) + std::string(39, static_cast<char>('a' + level)) +
                    std::to_string(level);
    }
    ConfinedTree tree(root());
    tree.create_folders(relative);
    const std::string file = relative + native("/f.txt");
    tree.atomic_copy(dir / "source.txt", file);
    const std::string full = root() + native("/") + file;
    ASSERT_GT(full.size(), 300u);
    EXPECT_EQ("new content", read_file(full));
    EXPECT_EQ(SOME_TIME, file_metadata(full).mtime_ns);
    EXPECT_EQ(1u, listing(root() + native("/") + relative).size());
    tree.copy_new(file, relative + native("/g.txt"));
    tree.remove_file(file);
    EXPECT_FALSE(exists(full));
    EXPECT_TRUE(exists(root() + native("/") + relative + native("/g.txt")));
}

}  // namespace
}  // namespace kestrune::platform
