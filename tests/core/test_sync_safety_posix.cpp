// What a run must never do to the user's files, in the cases that need POSIX calls: links where the
// temporary file goes, names that are no UTF-8, entries "nobody" cannot read, and watching with
// inotify how a conflict copy comes into being.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "platform/fs.h"
#include "support/tasks.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

class PosixSafety : public ::testing::Test {
protected:
    SyncTask task(SyncDirection direction, ConflictMode conflict_mode = ConflictMode::NEWER_WINS) const {
        SyncTask t = test::folder_task(dir, DeleteMode::MIRROR);
        t.id = "task-1";
        t.direction = direction;
        t.conflict_mode = conflict_mode;
        return t;
    }

    TempDir dir;
    std::shared_ptr<StateStore> store = std::make_shared<StateStore>(dir / "sync-state.json");
    SyncEngine engine{store};
};

// ---- a link where the temporary file goes ----

class TemporaryNameTaken : public PosixSafety, public ::testing::WithParamInterface<bool> {};

TEST_P(TemporaryNameTaken, FileOutsideTheRootIsNeverWritten) {
    const bool hard_link = GetParam();
    dir.write("outside.txt", "outside");
    dir.set_mtime("outside.txt", 5s);
    dir.write("src/a.txt", "new content");
    fs::create_directories(dir / "dst");
    if (hard_link) {
        fs::create_hard_link(dir / "outside.txt", dir / "dst/.a.txt.kestrune.tmp");
    } else {
        fs::create_symlink(dir / "outside.txt", dir / "dst/.a.txt.kestrune.tmp");
    }
    const std::int64_t mtime = platform::file_metadata(dir / "outside.txt").mtime_ns;
    SyncResult result = engine.synchronize(task(SyncDirection::ONE_WAY));
    EXPECT_EQ("outside", dir.read("outside.txt"));
    EXPECT_EQ(mtime, platform::file_metadata(dir / "outside.txt").mtime_ns);
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_EQ("new content", dir.read("dst/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(PosixSafety, TemporaryNameTaken, ::testing::Values(true, false), [](const auto& test_case) {
    return std::string(test_case.param ? "HardLink" : "SymbolicLink");
});

// ---- the conflict copy ----

// The names in one folder under which file content was written, as inotify reports them. Only
// writes count: an implementation may close a file after it gave it its name.
class WriteWatch {
public:
    explicit WriteWatch(const std::string& folder) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (_fd >= 0) {
            _ok = ::inotify_add_watch(_fd, folder.c_str(), IN_MODIFY) >= 0;
        }
    }
    ~WriteWatch() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    bool ok() const { return _ok; }

    std::set<std::string> written() const {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[1 << 16];
        for (ssize_t n; (n = ::read(_fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) {
                    names.insert(event->name);
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int _fd;
    bool _ok = false;
};

TEST_F(PosixSafety, ConflictCopyIsWrittenUnderAnotherNameAndRenamed) {
    dir.write("src/doc.txt", std::string(4 << 20, 's'));
    dir.set_mtime("src/doc.txt", 10s);
    dir.write("dst/doc.txt", "target, later");
    dir.set_mtime("dst/doc.txt", 20s);
    WriteWatch watch(dir / "src");
    ASSERT_TRUE(watch.ok());
    SyncResult result = engine.synchronize(task(SyncDirection::BIDIRECTIONAL, ConflictMode::CONFLICT_COPY));
    ASSERT_EQ(1, result.conflicts) << ::testing::PrintToString(result.errors);
    const std::set<std::string> written = watch.written();
    // A name that holds a finished file must never have been written to: a reader, or a crash,
    // could meet a part of it there.
    const auto files = dir.files("src");
    ASSERT_EQ(2u, files.size());
    for (const auto& [name, content] : files) {
        EXPECT_FALSE(written.contains(name)) << name << " was written in place";
    }
}

// ---- names that are no UTF-8 ----

void write_raw(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists_raw(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST_F(PosixSafety, NamesThatAreNoUtf8KeepTheirOwnStateEntry) {
    const std::string invalid = "\xff\xfe.txt";
    const std::string replaced = "\xef\xbf\xbd\xef\xbf\xbd.txt";  // what a lossy reading would make of it
    fs::create_directories(dir / "src");
    write_raw(dir / "src" + "/" + invalid, "bytes");
    write_raw(dir / "src" + "/" + replaced, "replacement characters");
    const SyncTask t = task(SyncDirection::BIDIRECTIONAL);
    SyncResult result = engine.synchronize(t);
    ASSERT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    ASSERT_EQ("bytes", read_raw(dir / "dst" + "/" + invalid));

    EXPECT_NE(std::string::npos, dir.read("sync-state.json").find("\"\\udcff\\udcfe.txt\""))
        << dir.read("sync-state.json");
    const TaskState state = StateStore(dir / "sync-state.json").get("task-1");
    ASSERT_EQ(2u, state.size());
    for (const auto& name : {invalid, replaced}) {
        const StateEntry* entry = find_state_entry(state, name);
        ASSERT_NE(nullptr, entry) << name;
        const auto metadata = platform::file_metadata(dir / "src" + "/" + name);
        EXPECT_EQ((StoredSignature{true, true, metadata.size, metadata.mtime_ns}), entry->source) << name;
        EXPECT_EQ(entry->source, entry->target) << name;
    }

    // Its deletion on the target is carried over; the other file stays.
    std::filesystem::remove(dir / "dst" + "/" + invalid);
    result = engine.synchronize(t);
    EXPECT_TRUE(result.successful()) << ::testing::PrintToString(result.errors);
    EXPECT_FALSE(exists_raw(dir / "src" + "/" + invalid));
    EXPECT_EQ("replacement characters", read_raw(dir / "src" + "/" + replaced));
    EXPECT_EQ("replacement characters", read_raw(dir / "dst" + "/" + replaced));
}

// ---- entries that cannot be read ----

// Runs as "nobody", since root reads everything: the folder "closed" can be listed but not
// entered, so the metadata of its file cannot be read. Exit code 0 when every check holds.
void unreadable_metadata(const std::string& top) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::_Exit(2);
    }
    const std::string expected = "Nicht lesbar, nicht synchronisiert: " + top + "/src/closed/b.txt";
    int failures = 0;
    SyncEngine engine(std::make_shared<StateStore>(top + "/state/sync-state.json"));
    for (auto direction : {SyncDirection::ONE_WAY, SyncDirection::BIDIRECTIONAL}) {
        SyncTask t;
        t.id = "task-1";
        t.name = "Sicher";
        t.source = top + "/src";
        t.target = top + (direction == SyncDirection::ONE_WAY ? "/dst1" : "/dst2");
        t.direction = direction;
        const SyncResult result = engine.synchronize(t);
        if (std::find(result.errors.begin(), result.errors.end(), expected) == result.errors.end()) {
            std::fprintf(stderr, "%s: missing \"%s\" in", std::string(to_text(direction)).c_str(), expected.c_str());
            for (const auto& error : result.errors) {
                std::fprintf(stderr, " \"%s\"", error.c_str());
            }
            std::fprintf(stderr, "\n");
            ++failures;
        }
        if (result.failed_relatives.contains("closed/b.txt")) {
            std::fprintf(stderr, "%s: closed/b.txt counted as failed\n", std::string(to_text(direction)).c_str());
            ++failures;
        }
        if (!platform::exists(t.target + "/open/a.txt")) {
            std::fprintf(stderr, "%s: open/a.txt not copied\n", std::string(to_text(direction)).c_str());
            ++failures;
        }
    }
    std::_Exit(failures == 0 ? 0 : 10 + failures);
}

TEST_F(PosixSafety, UnreadableMetadataIsReported) {
    dir.write("src/open/a.txt", "a");
    dir.write("src/closed/b.txt", "b");
    for (const char* folder : {"dst1", "dst2", "state"}) {
        fs::create_directories(dir / folder);
        ::chmod((dir / folder).c_str(), 0777);
    }
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "src").c_str(), 0755);
    ::chmod((dir / "src/open").c_str(), 0755);
    ::chmod((dir / "src/closed").c_str(), 0644);
    EXPECT_EXIT(unreadable_metadata(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune
