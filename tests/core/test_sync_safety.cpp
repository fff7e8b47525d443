// What a run must never do to the user's files, whatever state, roots or timing it meets: delete a
// side because the other looks empty or belongs to other roots, overwrite what changed during the
// run, take its own temporary files for the user's, or fail on long names and files that meet
// folders. The cases that need POSIX calls are in test_sync_safety_posix.cpp.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "support/native.h"
#include "support/os.h"
#include "support/tasks.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using Files = std::map<std::string, std::string>;

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// count is a number of repetitions, not of bytes: a two-byte letter repeated 120 times gives 240
// bytes.
std::string repeat(std::string_view part, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += part;
    }
    return text;
}

class Safety : public ::testing::Test {
protected:
    // The id is fixed, so a test can change the target of a task and still run it as the same task
    // with the same recorded state.
    SyncTask task(SyncDirection direction, DeleteMode delete_mode = DeleteMode::MIRROR,
                  ConflictMode conflict_mode = ConflictMode::NEWER_WINS) const {
        SyncTask t = test::folder_task(dir, delete_mode);
        t.id = "task-1";
        t.direction = direction;
        t.conflict_mode = conflict_mode;
        return t;
    }

    // Removes everything below a root and keeps the root, as an unmounted share looks.
    // What `rm -r folder/*` leaves: the hidden markers of the program stay (a side without its
    // marker is a new side, which the side cases below take on).
    void empty_folder(std::string_view relative) const {
        for (const auto& entry : fs::directory_iterator(dir / relative)) {
            if (!is_marker_name(entry.path().filename().string())) {
                fs::remove_all(entry.path());
            }
        }
    }

    // The order of these three matters: the store takes its path from dir and the engine takes the
    // store, and members are initialised from top to bottom.
    TempDir dir;
    std::shared_ptr<StateStore> store = std::make_shared<StateStore>(dir / "sync-state.json");
    SyncEngine engine{store};
};

// ---- the state belongs to the roots it was recorded for ----

struct OtherRootsCase {
    const char* name;
    bool through_link;    // the target root is a link, led to another folder
    bool copy_of_a_file;  // the other folder holds one of the synchronised files, same version
};

void PrintTo(const OtherRootsCase& c, std::ostream* out) {
    *out << c.name;
}

// Safety already derives from testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class OtherRoots : public Safety, public ::testing::WithParamInterface<OtherRootsCase> {};

TEST_P(OtherRoots, StateOfOtherRootsDeletesNothing) {
    const OtherRootsCase& c = GetParam();
    const Files files{{"a.txt", "a"}, {"b.txt", "b"}, {"sub/c.txt", "c"}};
    for (const auto& [relative, content] : files) {
        dir.write("src/" + relative, content);
        // A fixed time lets a file elsewhere be given exactly the version that the first run
        // recorded.
        dir.set_mtime("src/" + relative, 5s);
    }
    SyncTask t = task(SyncDirection::BIDIRECTIONAL);
    if (c.through_link && platform::native_path_style() == PathStyle::WINDOWS) {
        GTEST_SKIP() << "Wine cannot remove a junction to point it elsewhere";
    }
    // With a link the task keeps the path dst while the folder behind it changes, so comparing the
    // target's path alone would not notice the switch. Otherwise the path in the task changes.
    if (c.through_link) {
        fs::create_directories(dir / "first");
        test::make_directory_link(dir / "first", dir / "dst", test::LinkKind::JUNCTION);
    } else {
        t.target = dir / "first";
    }
    ASSERT_TRUE(engine.synchronize(t).successful());
    ASSERT_EQ(files, dir.files("first"));

    // The same task, now with a target that never took part in a run.
    dir.write("second/unrelated.txt", "u");
    // The hardest case: a.txt matches the recorded version, so the state seems to fit this folder,
    // and b.txt and sub/c.txt look as if they had been deleted from it.
    if (c.copy_of_a_file) {
        dir.write("second/a.txt", "a");
        dir.set_mtime("second/a.txt", 5s);
    }
    if (c.through_link) {
        // fs::remove takes away the link itself and not the folder it leads to; the last check of
        // the test relies on first still holding its files.
        fs::remove(dir / "dst");
        test::make_directory_link(dir / "second", dir / "dst", test::LinkKind::JUNCTION);
    } else {
        t.target = dir / "second";
    }
    SyncResult result = engine.synchronize(t);
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(0, result.deleted);
    // The result is the union of both sides: three files from the source plus unrelated.txt. It is
    // the same when second already holds a.txt, since that copy is equal.
    Files expected = files;
    expected["unrelated.txt"] = "u";
    EXPECT_EQ(expected, dir.files("src"));
    EXPECT_EQ(expected, dir.files("second"));
    EXPECT_EQ(files, dir.files("first"));
}

INSTANTIATE_TEST_SUITE_P(Safety, OtherRoots,
                         ::testing::Values(OtherRootsCase{"OtherFolderWithOneUnrelatedFile", false, false},
                                           OtherRootsCase{"OtherFolderWithSomeOfTheFiles", false, true},
                                           OtherRootsCase{"TargetLinkLedElsewhere", true, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- an empty side ----

struct EmptySideCase {
    const char* name;
    SyncDirection direction;
    const char* emptied;  // "src" or "dst"
    bool one_entry_left;  // an empty folder stays: the side is not empty
};

void PrintTo(const EmptySideCase& c, std::ostream* out) {
    *out << c.name;
}

class EmptySide : public Safety, public ::testing::WithParamInterface<EmptySideCase> {};

TEST_P(EmptySide, DeletesNothingOnTheOtherSide) {
    const EmptySideCase& c = GetParam();
    const bool bidirectional = c.direction == SyncDirection::BIDIRECTIONAL;
    // The side that was not emptied, whose files are at stake.
    const std::string other = std::string(c.emptied) == "src" ? "dst" : "src";
    const SyncTask t = task(c.direction);
    dir.write("src/a.txt", "a");
    dir.write("src/sub/c.txt", "c");
    // An empty folder does not show in a map of files, so it is checked on its own further down.
    fs::create_directories(dir / "src/folder");
    ASSERT_TRUE(engine.synchronize(t).successful());
    empty_folder(c.emptied);
    if (c.one_entry_left) {
        // A single empty folder is enough for the side to count as not empty, although it holds no
        // file.
        fs::create_directories(dir / (std::string(c.emptied) + "/keep"));
    }
    const Files before = dir.files(other);
    // Only the bidirectional cases read and compare the state file; for one-way cases the string
    // stays unused.
    const std::string state_before = bidirectional ? dir.read("sync-state.json") : "";

    SyncResult result = engine.synchronize(t);
    // Here the user is taken to have deleted the files: the other side is expected to lose a.txt
    // and sub/c.txt.
    if (c.one_entry_left) {  // as without the rule: the deletions are carried over
        EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
        EXPECT_EQ(Files{}, dir.files(other));
        return;
    }
    const std::string root = std::string(c.emptied) == "src" ? t.source : t.target;
    const std::string message = std::string(c.emptied) == "src" ? "Quelle ist leer" : "Ziel ist leer";
    EXPECT_EQ(std::vector<std::string>{message + " – Löschungen wurden nicht ausgeführt: " + root}, result.errors);
    // The refusal concerns a whole root, so it appears in errors but names no single file as
    // failed.
    EXPECT_TRUE(result.failed_relatives.empty()) << ::testing::PrintToString(result.failed_relatives);
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ(before, dir.files(other));
    EXPECT_TRUE(fs::is_directory(dir / (other + "/folder")));
    if (bidirectional) {
        // The state must stay the same to the byte. Recording the empty side would lose the
        // knowledge of what both sides held.
        EXPECT_EQ(state_before, dir.read("sync-state.json"));
    }
    // Nothing is written into the emptied side either: a side that holds something again would
    // let the next run, judged against the same state, delete everything on the other side.
    EXPECT_EQ(Files{}, dir.files(c.emptied));
    EXPECT_FALSE(fs::exists(dir / (std::string(c.emptied) + "/sub")));
    // A second run meets the same empty side and must refuse again, so the protection does not
    // wear off after one run.
    result = engine.synchronize(t);
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ(before, dir.files(other));
}

INSTANTIATE_TEST_SUITE_P(
    Safety, EmptySide,
    ::testing::Values(EmptySideCase{"BidirectionalEmptiedTarget", SyncDirection::BIDIRECTIONAL, "dst", false},
                      EmptySideCase{"BidirectionalEmptiedSource", SyncDirection::BIDIRECTIONAL, "src", false},
                      EmptySideCase{"OneWayEmptiedSource", SyncDirection::ONE_WAY, "src", false},
                      EmptySideCase{"BidirectionalTargetWithOneEntry", SyncDirection::BIDIRECTIONAL, "dst", true},
                      EmptySideCase{"OneWaySourceWithOneEntry", SyncDirection::ONE_WAY, "src", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- a target root that had to be created ----

class RecreatedTarget : public Safety, public ::testing::WithParamInterface<bool> {};

TEST_P(RecreatedTarget, UnfinishedRunLeavesNoStateThatDeletes) {
    const bool pause = GetParam();
    Files files;
    // The index modulo 10 spreads the files over d0 to d9, 30 in each: i = 37 gives d7/f37.txt.
    // The run can therefore stop with some folders filled and others still lacking.
    for (int i = 0; i < 300; ++i) {
        const std::string relative = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt";
        files[relative] = "content " + std::to_string(i);
        dir.write("src/" + relative, files[relative]);
    }
    const SyncTask t = task(SyncDirection::BIDIRECTIONAL);
    ASSERT_TRUE(engine.synchronize(t).successful());
    // The root itself goes too, unlike in empty_folder, so the next run has to create it and does
    // not meet an empty side.
    fs::remove_all(dir / "dst");

    // Part of the target comes back, then the run stops: paused, or one copy fails.
    int copies = 0;
    engine.set_fault_injector([&](const Operation& operation) {
        // The counter is raised before pause is looked at, so it advances in both cases; the stop
        // callback below depends on that. The comparison with 5 is true once, so exactly one copy
        // fails and the others go on.
        if (operation.kind == KIND_COPY && ++copies == 5 && !pause) {
            throw OsError(EIO, 0, operation.target());
        }
    });
    SyncResult result = engine.synchronize(t, {}, [&] { return pause && copies >= 5; });
    // Both ways of stopping must leave an unsuccessful result, or the second half would start from
    // a finished run and prove nothing.
    ASSERT_FALSE(result.successful());

    // The program starts again (after a crash, say): only what reached the state file counts.
    SyncEngine restarted(std::make_shared<StateStore>(dir / "sync-state.json"));
    result = restarted.synchronize(t);
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    // If the stopped run had left the old state in the file, the files not yet copied back would
    // look deleted on the target and would be removed from the source.
    EXPECT_EQ(0, result.deleted);
    EXPECT_EQ(files, dir.files("src"));
    EXPECT_EQ(files, dir.files("dst"));
}

INSTANTIATE_TEST_SUITE_P(Safety, RecreatedTarget, ::testing::Values(true, false), [](const auto& test_case) {
    return std::string(test_case.param ? "Paused" : "OneCopyFailed");
});

// ---- edits during a run ----

struct EditCase {
    const char* name;
    SyncDirection direction;
    ConflictMode conflict_mode;
    // Prepares both trees, with earlier runs where the case needs a state.
    std::function<void(const TempDir&, SyncEngine&, const SyncTask&)> prepare;
    // Matched together with the path, so other operations of the same run pass the hook untouched.
    std::string_view kind;  // the operation before which the user edits its destination
    // The destination of the operation, not necessarily on the task's target side: in
    // MirroredDeletion and BidirectionalNewCopy it lies in src.
    const char* edited;
    const char* message;
};

void PrintTo(const EditCase& c, std::ostream* out) {
    *out << c.name;
}

// The full native path of the edited file follows each text; the test compares the whole message.
const char* const NOT_DELETED = "Während der Synchronisation geändert, nicht gelöscht: ";
const char* const NOT_OVERWRITTEN = "Während der Synchronisation geändert, nicht überschrieben: ";

const std::vector<EditCase> EDIT_CASES = {
    {"OneWayDeletion", SyncDirection::ONE_WAY, ConflictMode::NEWER_WINS,
     [](const TempDir& dir, SyncEngine&, const SyncTask&) {
         // Without this file the source would be empty, and the rule for empty sides would refuse
         // the deletion before the hook could see it.
         dir.write("src/keep.txt", "k");
         dir.write("dst/f.txt", "only on the target");
     },
     KIND_DELETE, "dst/f.txt", NOT_DELETED},
    {"MirroredDeletion", SyncDirection::BIDIRECTIONAL, ConflictMode::NEWER_WINS,
     [](const TempDir& dir, SyncEngine& engine, const SyncTask& t) {
         dir.write("src/f.txt", "synchronised");
         // other.txt keeps the target from being empty once f.txt is removed there. With an empty
         // target the run would refuse to mirror the deletion at all.
         dir.write("src/other.txt", "o");
         ASSERT_TRUE(engine.synchronize(t).successful());
         fs::remove(dir / "dst/f.txt");
     },
     KIND_MIRROR_DELETION, "src/f.txt", NOT_DELETED},
    {"OneWayCopyOverAChangedTarget", SyncDirection::ONE_WAY, ConflictMode::NEWER_WINS,
     [](const TempDir& dir, SyncEngine&, const SyncTask&) {
         dir.write("src/f.txt", "new");
         dir.set_mtime("src/f.txt", 20s);
         dir.write("dst/f.txt", "old");
         dir.set_mtime("dst/f.txt", 10s);
     },
     KIND_COPY, "dst/f.txt", NOT_OVERWRITTEN},
    {"BidirectionalUpdate", SyncDirection::BIDIRECTIONAL, ConflictMode::NEWER_WINS,
     [](const TempDir& dir, SyncEngine&, const SyncTask&) {
         dir.write("src/f.txt", "newer");
         dir.set_mtime("src/f.txt", 20s);
         dir.write("dst/f.txt", "older");
         dir.set_mtime("dst/f.txt", 10s);
     },
     KIND_UPDATE, "dst/f.txt", NOT_OVERWRITTEN},
    {"ConflictResolution", SyncDirection::BIDIRECTIONAL, ConflictMode::CONFLICT_COPY,
     [](const TempDir& dir, SyncEngine&, const SyncTask&) {
         dir.write("src/f.txt", "newer");
         dir.set_mtime("src/f.txt", 20s);
         dir.write("dst/f.txt", "older");
         dir.set_mtime("dst/f.txt", 10s);
     },
     KIND_RESOLVE_CONFLICT, "dst/f.txt", NOT_OVERWRITTEN},
    {"OneWayNewCopy", SyncDirection::ONE_WAY, ConflictMode::NEWER_WINS,
     [](const TempDir& dir, SyncEngine&, const SyncTask&) { dir.write("src/f.txt", "new"); }, KIND_COPY, "dst/f.txt",
     NOT_OVERWRITTEN},
    {"BidirectionalNewCopy", SyncDirection::BIDIRECTIONAL, ConflictMode::NEWER_WINS,
     [](const TempDir& dir, SyncEngine&, const SyncTask&) {
         dir.write("src/other.txt", "o");
         // The file exists only on the target, so the copy goes towards src. Its destination is
         // absent when the run plans it and appears through the user's edit.
         dir.write("dst/f.txt", "new on the target");
     },
     KIND_COPY, "src/f.txt", NOT_OVERWRITTEN},
};

class EditDuringRun : public Safety, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditDuringRun, EditedDestinationIsLeftAlone) {
    const EditCase& c = GetParam();
    const SyncTask t = task(c.direction, DeleteMode::MIRROR, c.conflict_mode);
    c.prepare(dir, engine, t);
    // ASSERT inside prepare returns only from the lambda, so the test has to stop here by itself.
    if (HasFatalFailure()) {
        return;
    }
    const std::string edited = dir / c.edited;
    bool done = false;
    engine.set_fault_injector([&](const Operation& operation) {
        // done limits the edit to one call. The hook runs before the operation touches its
        // destination, which places the edit between the planning and the write or deletion.
        if (!done && operation.kind == c.kind && operation.target() == edited) {
            done = true;  // the user saves the file just now
            dir.write(c.edited, "the user's edit");
            // 777s differs from the 10s and 20s given to the prepared files, so the edit shows in
            // the time as well as in the content.
            dir.set_mtime(c.edited, 777s);
        }
    });
    SyncResult result = engine.synchronize(t);
    // Without this check a case whose operation never occurs would say nothing about edits during
    // a run.
    ASSERT_TRUE(done) << "no operation " << c.kind << " on " << edited;
    EXPECT_EQ("the user's edit", dir.read(c.edited));
    // The whole list is compared, so the refused file must be the only error and must be reported
    // once.
    EXPECT_EQ(std::vector<std::string>{c.message + edited}, result.errors);
    // An edited destination counts as skipped and not as failed, which is why failed_relatives
    // stays empty.
    EXPECT_EQ(1, result.skipped);
    EXPECT_TRUE(result.failed_relatives.empty()) << ::testing::PrintToString(result.failed_relatives);
}

INSTANTIATE_TEST_SUITE_P(Safety, EditDuringRun, ::testing::ValuesIn(EDIT_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- the engine's own temporary files ----

TEST(OwnTemporaryNames, AreNotInventoried) {
    TempDir dir;
    // The first three have the form of the engine's temporary names, one of them in a subfolder;
    // the other four miss it at the front, at the end or in length.
    for (const char* name : {".a.kestrune.tmp", ".big.bin.kestrune.tmp", "sub/.x.kestrune.tmp", "..kestrune.tmp",
                             ".kestrune.tmp", "a.kestrune.tmp", ".a.kestrune.tmp.bak"}) {
        dir.write(std::string("root/") + name, "t");
    }
    std::vector<std::string> listed;
    // The loop binds to a member of the returned temporary, which keeps the whole result alive
    // until the loop ends.
    for (const auto& file : _inventory(dir / "root", {}).files) {
        listed.push_back(std::string(file.relative()));
    }
    // Too short to be "." + a name + ".kestrune.tmp", or of another form: the user's files.
    EXPECT_EQ((std::vector<std::string>{"..kestrune.tmp", ".a.kestrune.tmp.bak", ".kestrune.tmp", "a.kestrune.tmp"}),
              listed);
}

TEST_F(Safety, StaleTemporaryFilesAreNeitherCopiedNorKept) {
    dir.write("src/d/big.bin", "big");
    dir.set_mtime("src/d/big.bin", 0s);
    // One leftover belongs to a file that exists, the other to old.txt, which is on neither side.
    // Both must be recognised by their names alone.
    for (const char* stale : {"src/d/.big.bin.kestrune.tmp", "src/d/.old.txt.kestrune.tmp"}) {
        dir.write(stale, "left by a crash");
        dir.set_mtime(stale, -3600s);
    }
    const SyncTask t = task(SyncDirection::BIDIRECTIONAL, DeleteMode::KEEP);
    SyncResult result = engine.synchronize(t);
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ((Files{{"d/big.bin", "big"}}), dir.files("dst"));

    // A run that writes into the folder clears what is left there.
    dir.write("dst/d/big.bin", "bigger");
    // The target is now later, 100s against 0s, so the copy goes back into src/d, the folder with
    // the leftovers. Afterwards the source must list big.bin alone, with neither leftover beside
    // it.
    dir.set_mtime("dst/d/big.bin", 100s);
    result = engine.synchronize(t);
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ((Files{{"d/big.bin", "bigger"}}), dir.files("src"));
}

// ---- long names ----

TEST_F(Safety, LongNamesAreCopied) {
    // 242 to 255 bytes: the temporary name beside them would be too long unless shortened.
    std::vector<std::string> names = {repeat("a", 242), repeat("b", 251) + ".txt"};
    if (platform::native_path_style() == PathStyle::POSIX) {
        // Windows counts UTF-16 units, where these are short (and Wine's host would count bytes).
        names.insert(names.end(), {repeat("\xc3\xa4", 120) + ".txt", "x" + repeat("\xc3\xa4", 127)});
    }
    // The suffix .kestrune.tmp has 13 bytes and the leading dot one more, so a name of 242 bytes
    // gives 256, one above the limit of 255. A name of 241 would still fit.
    for (const auto& name : names) {
        // Guards the test data: the names themselves must be allowed, so that only the temporary
        // name can be too long.
        ASSERT_LE(name.size(), 255u);
        // The first eight bytes may end inside a two-byte letter. That is harmless because they
        // are used as content, not as a name.
        dir.write("src/" + name, name.substr(0, 8));
    }
    SyncResult result = engine.synchronize(task(SyncDirection::ONE_WAY));
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
}

TEST_F(Safety, ConflictCopiesOfLongNamesAreShortenedByWholeCharacters) {
    struct Name {
        std::string stem, suffix;
    };
    // The odd byte before the two-byte letters puts a byte-wise cut inside a letter.
    std::vector<Name> names = {{repeat("b", 246), ".txt"}, {repeat("c", 250), ""}};
    if (platform::native_path_style() == PathStyle::POSIX) {  // as above: long in bytes only
        names.push_back({"x" + repeat("\xc3\xa4", 120), ".txt"});
    }
    for (const auto& [stem, suffix] : names) {
        dir.write("src/" + stem + suffix, "source");
        // The source is earlier, 10s against 20s, so the target's text wins the name and the
        // source's text moves into the conflict copy.
        dir.set_mtime("src/" + stem + suffix, 10s);
        dir.write("dst/" + stem + suffix, "target, later");
        dir.set_mtime("dst/" + stem + suffix, 20s);
    }
    SyncResult result =
        engine.synchronize(task(SyncDirection::BIDIRECTIONAL, DeleteMode::MIRROR, ConflictMode::CONFLICT_COPY));
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(static_cast<int>(names.size()), result.conflicts);
    const Files src = dir.files("src");
    for (const auto& [stem, suffix] : names) {
        SCOPED_TRACE(stem.substr(0, 3) + "… " + std::to_string(stem.size()));
        EXPECT_EQ("target, later", src.count(stem + suffix) ? src.at(stem + suffix) : "(missing)");
        int copies = 0;
        for (const auto& [name, content] : src) {
            const std::size_t mark = name.find("_conflict_");
            // A copy belongs to a name if the part before the mark is a prefix of its stem. The
            // stems start with b, c and x, so no copy is counted for two names.
            if (mark == std::string::npos || !stem.starts_with(name.substr(0, mark))) {
                continue;
            }
            ++copies;
            EXPECT_EQ("source", content);
            // For the stem of 246 bytes with .txt, 10 + 15 + 4 bytes are taken, which leaves at
            // most 226 for the stem.
            EXPECT_LE(name.size(), 255u);
            // For x and the two-byte letters a cut at 226 bytes would leave x, 112 letters and
            // half of the next. A cut between letters gives 225, and the name still decodes.
            EXPECT_TRUE(decode_utf8(name).has_value()) << name;
            // An empty prefix would match every stem, so a copy that had lost its whole stem would
            // otherwise be taken for a match.
            EXPECT_GT(mark, 0u);
            // "_conflict_" + "YYYYmmdd-HHMMSS" + suffix, kept whole.
            EXPECT_EQ(mark + 10 + 15 + suffix.size(), name.size()) << name;
            EXPECT_TRUE(name.ends_with(suffix)) << name;
        }
        // A count of zero would mean that the source's version was lost, since none of the checks
        // inside the loop would have run.
        EXPECT_EQ(1, copies);
    }
}

// ---- a file where the other side has a folder ----

struct FileMeetsFolderCase {
    const char* name;
    const char* file_side;
    // Decides the expected outcome: an empty folder gives way to the file, while a folder with
    // files makes the run report a conflict.
    bool folder_has_files;
};

void PrintTo(const FileMeetsFolderCase& c, std::ostream* out) {
    *out << c.name;
}

class FileMeetsFolder : public Safety, public ::testing::WithParamInterface<FileMeetsFolderCase> {};

TEST_P(FileMeetsFolder, Bidirectional) {
    const FileMeetsFolderCase& c = GetParam();
    const std::string file_side = c.file_side;
    // The test is written in terms of the two roles, so each case also runs mirrored and neither
    // side may be favoured.
    const std::string folder_side = file_side == "src" ? "dst" : "src";
    dir.write(file_side + "/x", "file");
    fs::create_directories(dir / (folder_side + "/x"));
    if (c.folder_has_files) {
        dir.write(folder_side + "/x/a.txt", "a");
        dir.write(folder_side + "/x/b/c.txt", "c");
    }
    SyncResult result = engine.synchronize(task(SyncDirection::BIDIRECTIONAL));
    if (!c.folder_has_files) {  // nothing to lose: the file takes the empty folder's place
        EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
        EXPECT_EQ((Files{{"x", "file"}}), dir.files(folder_side));
        EXPECT_EQ((Files{{"x", "file"}}), dir.files(file_side));
        return;
    }
    EXPECT_TRUE(
        contains(result.errors, "Konflikt zwischen Datei und Ordner, nichts geändert: " + dir / (folder_side + "/x")))
        << ::testing::PrintToString(result.errors);
    // Both sides keep exactly what they had: neither the file nor the nested a.txt and b/c.txt may
    // be copied, moved or removed.
    EXPECT_EQ((Files{{"x", "file"}}), dir.files(file_side));
    EXPECT_EQ((Files{{"x/a.txt", "a"}, {"x/b/c.txt", "c"}}), dir.files(folder_side));
}

INSTANTIATE_TEST_SUITE_P(Safety, FileMeetsFolder,
                         ::testing::Values(FileMeetsFolderCase{"EmptyFolderOnTheTarget", "src", false},
                                           FileMeetsFolderCase{"EmptyFolderOnTheSource", "dst", false},
                                           FileMeetsFolderCase{"FullFolderOnTheTarget", "src", true},
                                           FileMeetsFolderCase{"FullFolderOnTheSource", "dst", true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Unlike the bidirectional case, a one-way mirror has a side that decides. The full folder dst/x
// must be cleared, with its subfolder, before the file can take its name, and the file dst/y must
// go before y/f.txt can be copied.
TEST_F(Safety, OneWayMirrorTurnsFoldersIntoFilesAndBackInOneRun) {
    dir.write("src/x", "file");
    dir.write("src/y/f.txt", "f");
    dir.write("dst/x/a.txt", "a");
    dir.write("dst/x/sub/b.txt", "b");
    dir.write("dst/y", "old file");
    SyncResult result = engine.synchronize(task(SyncDirection::ONE_WAY));
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
    // Checks the types on disk in addition to the file lists, so x must be a regular file and y a
    // real folder.
    EXPECT_TRUE(fs::is_regular_file(dir / "dst/x"));
    EXPECT_TRUE(fs::is_directory(dir / "dst/y"));
}

// ---- most of a side deleted at once ----

struct MassDeletionCase {
    const char* name;
    SyncDirection direction;
    const char* deleted_on;  // the side the user deleted files on
    int files;               // that side held, all synchronised
    int deleted;             // of them
    bool held;
};

void PrintTo(const MassDeletionCase& c, std::ostream* out) {
    *out << c.name;
}

class MassDeletion : public Safety, public ::testing::WithParamInterface<MassDeletionCase> {};

TEST_P(MassDeletion, IsHeldBackUnlessAllowed) {
    const MassDeletionCase& c = GetParam();
    const SyncTask t = task(c.direction);
    for (int i = 0; i < c.files; ++i) {
        dir.write("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "content");
    }
    ASSERT_TRUE(engine.synchronize(t).successful());
    const std::string other = std::string(c.deleted_on) == "src" ? "dst" : "src";
    int left = c.deleted;
    for (const auto& [relative, content] : dir.files(c.deleted_on)) {
        if (left-- > 0) {
            fs::remove(dir / (std::string(c.deleted_on) + "/" + relative));
        }
    }
    dir.write(std::string(c.deleted_on) + "/new.txt", "new");  // the rest still goes ahead
    const Files kept = dir.files(other);
    const std::string state_before = c.direction == SyncDirection::BIDIRECTIONAL ? dir.read("sync-state.json") : "";

    SyncResult result = engine.synchronize(t);
    EXPECT_EQ("new", dir.read(other + "/new.txt"));
    if (!c.held) {
        EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
        EXPECT_EQ(c.deleted, result.deleted);
        return;
    }
    const std::string root = other == "src" ? t.source : t.target;
    EXPECT_EQ(std::vector<std::string>{"Viele Löschungen zurückgehalten – " + std::to_string(c.deleted) + " von " +
                                       std::to_string(c.files) + " Dateien: " + root},
              result.errors);
    EXPECT_EQ((std::vector<HeldDeletions>{{root, c.deleted, c.files}}), result.held_deletions);
    EXPECT_EQ(0, result.deleted);
    Files expected = kept;
    expected["new.txt"] = "new";
    EXPECT_EQ(expected, dir.files(other));
    if (c.direction == SyncDirection::BIDIRECTIONAL) {
        EXPECT_EQ(state_before, dir.read("sync-state.json"));  // the next run judges the same again
    }
    // The user said yes: that one run deletes.
    result = engine.synchronize(t, {}, {}, RunOptions{true, {}});
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(c.deleted, result.deleted);
    EXPECT_EQ(dir.files("src"), dir.files("dst"));
}

TEST_F(Safety, AYesToHeldDeletionsCoversWhatWasAskedOnly) {
    const SyncTask t = task(SyncDirection::ONE_WAY);
    for (int i = 0; i < 40; ++i) {
        dir.write("src/f" + std::to_string(i), "content");
    }
    ASSERT_TRUE(engine.synchronize(t).successful());
    auto remove_sources = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            fs::remove(dir / ("src/f" + std::to_string(i)));
        }
    };
    remove_sources(0, 30);
    const std::vector<HeldDeletions> asked = engine.synchronize(t).held_deletions;
    ASSERT_EQ((std::vector<HeldDeletions>{{t.target, 30, 40}}), asked);

    // More went meanwhile, or the yes was for another folder: asked again, nothing deleted.
    remove_sources(30, 35);
    for (const auto& agreed : {asked, std::vector<HeldDeletions>{{t.source, 35, 40}}}) {
        const SyncResult result = engine.synchronize(t, {}, {}, RunOptions{false, agreed});
        EXPECT_EQ((std::vector<HeldDeletions>{{t.target, 35, 40}}), result.held_deletions);
        EXPECT_EQ(0, result.deleted);
    }
    const SyncResult result = engine.synchronize(t, {}, {}, RunOptions{false, {{t.target, 35, 40}}});
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(35, result.deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Safety, MassDeletion,
    ::testing::Values(
        MassDeletionCase{"OneWayMostOfTheSource", SyncDirection::ONE_WAY, "src", 100, 99, true},
        MassDeletionCase{"BidirectionalMostOfTheSource", SyncDirection::BIDIRECTIONAL, "src", 40, 21, true},
        MassDeletionCase{"BidirectionalMostOfTheTarget", SyncDirection::BIDIRECTIONAL, "dst", 40, 39, true},
        MassDeletionCase{"ExactlyHalf", SyncDirection::BIDIRECTIONAL, "dst", 40, 20, false},
        MassDeletionCase{"SmallSide", SyncDirection::ONE_WAY, "src", 10, 9, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- a folder moved away while the run deletes in it ----

struct MovedFolderCase {
    const char* name;
    const char* files;       // the folder below the target whose files the run deletes
    const char* moved;       // what is moved away while it does, below the target ("": the target)
    bool link_in_its_place;  // and a link to where it went is put in its place
    bool on_windows;         // Windows renames no folder while one below it is open
    const char* message;     // the error, before the moved folder's full path
};

void PrintTo(const MovedFolderCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr const char* MOVED = "Ordner wurde während der Synchronisation verschoben, nichts mehr darin geändert: ";

const MovedFolderCase MOVED_FOLDER_CASES[] = {
    {"OwnFolder", "x", "x", false, true, MOVED},
    {"SwappedForALink", "x", "x", true, true, MOVED},
    {"FolderAbove", "a/b", "a", false, false, MOVED},
    {"TargetRoot", "x", "", false, false, "Zielordner nicht erreichbar: "},
};

class MovedFolder : public Safety, public ::testing::WithParamInterface<MovedFolderCase> {};

TEST_P(MovedFolder, IsLeftAsItIsAtItsNewPlace) {
    const MovedFolderCase& c = GetParam();
    if (platform::native_path_style() == PathStyle::WINDOWS && !c.on_windows) {
        GTEST_SKIP() << "Windows renames no folder while a folder below it is open";
    }
    constexpr int FILES = 40;
    constexpr int DELETED_BEFORE = 9;
    dir.write("src/keep.txt", "keep");
    dir.write("dst/keep.txt", "keep");
    dir.write_empty_files(std::string("dst/") + c.files, FILES);
    const std::string moved = *c.moved != 0 ? dir / (std::string("dst/") + c.moved) : dir / "dst";
    std::unique_ptr<test::HeldForMoving> held;
    int deletions = 0;
    engine.set_fault_injector([&](const Operation& operation) {
        if (operation.kind != KIND_DELETE) {
            return;
        }
        if (++deletions == 1) {
            held = std::make_unique<test::HeldForMoving>(moved);  // after the walk, before the run holds it
        } else if (deletions == DELETED_BEFORE + 1) {
            held.reset();  // the run holds it so that it can be moved still
            fs::rename(fs::u8path(moved), fs::u8path(dir / "away"));
            if (c.link_in_its_place) {
                test::make_directory_link(dir / "away", moved);
            }
        }
    });
    // All of them go: more than half, which only a run told so carries out.
    SyncResult result = engine.synchronize(task(SyncDirection::ONE_WAY), {}, {}, RunOptions{true, {}});
    EXPECT_FALSE(result.successful());
    EXPECT_EQ(1, std::count(result.errors.begin(), result.errors.end(), c.message + moved))
        << ::testing::PrintToString(result.errors);
    EXPECT_EQ(DELETED_BEFORE, result.deleted);
    EXPECT_EQ(static_cast<std::size_t>(FILES - DELETED_BEFORE + (*c.moved == 0 ? 1 : 0)), dir.files("away").size());
    EXPECT_TRUE(result.failed_relatives.empty());  // nothing to ignore later: the next run plans afresh
    if (c.link_in_its_place) {
        EXPECT_EQ(platform::FileKind::LINK, platform::file_kind(moved));
    }
}

TEST_F(Safety, SourceFolderMovedAwayIsReportedAndNotReadAtItsNewPlace) {
    for (int i = 0; i < 40; ++i) {
        const std::string name = "x/f" + std::to_string(i);
        dir.write("src/" + name, "new");
        dir.set_mtime("src/" + name, 2s);
        dir.write("dst/" + name, "old");
        dir.set_mtime("dst/" + name, 1s);
    }
    const std::string moved = dir / "src/x";
    std::unique_ptr<test::HeldForMoving> held;
    int updates = 0;
    engine.set_fault_injector([&](const Operation& operation) {
        if (operation.kind == KIND_COPY && ++updates == 1) {
            held = std::make_unique<test::HeldForMoving>(moved);
        } else if (operation.kind == KIND_COPY && updates == 10) {
            held.reset();
            fs::rename(fs::u8path(moved), fs::u8path(dir / "away"));
        }
    });
    SyncResult result = engine.synchronize(task(SyncDirection::ONE_WAY));
    EXPECT_EQ(std::vector<std::string>{MOVED + moved}, result.errors);
    EXPECT_EQ(9, result.copied);
    Files updated;
    for (const auto& [relative, content] : dir.files("dst")) {
        if (content == "new") {
            updated.emplace(relative, content);
        }
    }
    EXPECT_EQ(9u, updated.size());
    EXPECT_EQ(40u, dir.files("away").size());
}

INSTANTIATE_TEST_SUITE_P(Safety, MovedFolder, ::testing::ValuesIn(MOVED_FOLDER_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace kestrune
