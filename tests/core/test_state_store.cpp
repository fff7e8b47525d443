// The reconciliation state file: layout, damaged content, one store shared between threads,
// several stores and processes writing one file.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/state_store.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/native.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

StoredSignature sig(std::int64_t size, std::int64_t mtime) {
    return StoredSignature{true, true, size, mtime};
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StateStore, WritesTheLayoutAndReadsItBack) {
    TempDir dir;
    StateStore store(dir / "data/sync-state.json");
    EXPECT_TRUE(store.get("t1").empty());
    EXPECT_FALSE(dir.exists("data/sync-state.json"));

    store.set("t2", {{"a/ü.txt", sig(3, -5), StoredSignature()}, {"b", StoredSignature(), sig(0, 17)}});
    store.set("t1", {});
    store.set("t2", {{"a/ü.txt", sig(4, 9), sig(4, 9)}});
    EXPECT_EQ(test::with_line_ends("{\n"
                                   "  \"t2\": {\n"
                                   "    \"a/ü.txt\": {\n"
                                   "      \"source\": \"4:9\",\n"
                                   "      \"target\": \"4:9\"\n"
                                   "    }\n"
                                   "  },\n"
                                   "  \"t1\": {}\n"
                                   "}"),
              dir.read("data/sync-state.json"));
    // No temporary file is left; the lock file stays.
    EXPECT_EQ((std::vector<std::string>{"sync-state.json", "sync-state.json.lock"}), names_in(dir / "data"));

    StateStore reloaded(dir / "data/sync-state.json");
    EXPECT_EQ(store.get("t2"), reloaded.get("t2"));
    TaskState copy = reloaded.get("t2");
    copy.clear();
    EXPECT_EQ(1u, reloaded.get("t2").size());  // get hands out a copy
}

TEST(StateStore, KeepsRootsAndNamesThatAreNoUtf8) {
    TempDir dir;
    const std::string path = dir / "sync-state.json";
    const std::string bytes = "a\xff\xfe\xc3.txt\x01\"";  // invalid bytes, a control character, a quote
    {
        StateStore store(path);
        store.set("t", {{bytes, sig(1, 2), StoredSignature()}, {"b", sig(3, 4), sig(3, 4)}},
                  StateRoots{"/r/qu\xe9lle", "/r/ziel", {}, {}});
        store.set("old", {{"c", sig(5, 6), sig(5, 6)}});
        store.set("ids", {}, StateRoots{"/a", "/b", "ext4 7f3a/42 ü", "smb://nas/b 9"});
        store.set("half", {}, StateRoots{"/a", "/b", {}, "smb://nas/b 9"});
    }
    EXPECT_EQ(test::with_line_ends("{\n"
                                   "  \"t\": {\n"
                                   "    \"\": {\n"
                                   "      \"source\": \"/r/qu\\udce9lle\",\n"
                                   "      \"target\": \"/r/ziel\"\n"
                                   "    },\n"
                                   "    \"a\\udcff\\udcfe\\udcc3.txt\\u0001\\\"\": {\n"
                                   "      \"source\": \"1:2\",\n"
                                   "      \"target\": null\n"
                                   "    },\n"
                                   "    \"b\": {\n"
                                   "      \"source\": \"3:4\",\n"
                                   "      \"target\": \"3:4\"\n"
                                   "    }\n"
                                   "  },\n"
                                   "  \"old\": {\n"
                                   "    \"c\": {\n"
                                   "      \"source\": \"5:6\",\n"
                                   "      \"target\": \"5:6\"\n"
                                   "    }\n"
                                   "  },\n"
                                   "  \"ids\": {\n"
                                   "    \"\": {\n"
                                   "      \"source\": \"/a\",\n"
                                   "      \"target\": \"/b\",\n"
                                   "      \"source_identity\": \"ext4 7f3a/42 ü\",\n"
                                   "      \"target_identity\": \"smb://nas/b 9\"\n"
                                   "    }\n"
                                   "  },\n"
                                   "  \"half\": {\n"
                                   "    \"\": {\n"
                                   "      \"source\": \"/a\",\n"
                                   "      \"target\": \"/b\",\n"
                                   "      \"target_identity\": \"smb://nas/b 9\"\n"
                                   "    }\n"
                                   "  }\n"
                                   "}"),
              dir.read("sync-state.json"));
    StateStore reloaded(path);
    ASSERT_EQ(2u, reloaded.get("t").size());
    EXPECT_EQ(bytes, reloaded.get("t")[0].relative);
    EXPECT_EQ((StateRoots{"/r/qu\xe9lle", "/r/ziel", {}, {}}), reloaded.roots("t"));
    EXPECT_EQ(std::nullopt, reloaded.roots("old"));  // written without roots: belongs to any
    EXPECT_EQ((StateRoots{"/a", "/b", "ext4 7f3a/42 ü", "smb://nas/b 9"}), reloaded.roots("ids"));
    EXPECT_EQ((StateRoots{"/a", "/b", {}, "smb://nas/b 9"}), reloaded.roots("half"));
    EXPECT_TRUE(reloaded.contains("old"));
    EXPECT_FALSE(reloaded.contains("none"));

    // The same content in a layout only the tolerant reader takes: roots and entries still read.
    dir.write("sync-state.json",
              R"({"t": {"b": {"target": "3:4", "source": "3:4"}, "": {"source": "/s", "target": "/z"}},
              "u": {"": {"target_identity": "zi", "source": "/s", "target": "/z", "source_identity": "si"}}})");
    StateStore tolerant(path);
    EXPECT_EQ((TaskState{{"b", sig(3, 4), sig(3, 4)}}), tolerant.get("t"));
    EXPECT_EQ((StateRoots{"/s", "/z", {}, {}}), tolerant.roots("t"));
    EXPECT_EQ((StateRoots{"/s", "/z", "si", "zi"}), tolerant.roots("u"));
}

TEST(StateStore, DamagedOrStrangeContentReadsAsEmptyOrAbsent) {
    struct Case {
        std::string content;
        TaskState expected_t;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"[1, 2]", {}},
        {"{\"t\": {\"x\": {\"source\": \"1:2\"", {}},
        {std::string(100000, '['), {}},
        {R"({"t": [1, 2]})", {}},
        {R"({"t": "text"})", {}},
        {R"({"t": {"x": 5, "y": [], "z": {"source": "1:2", "target": 7}}})", {{"z", sig(1, 2), StoredSignature()}}},
        {R"({"t": {"z": {"source": {"deep": [1]}, "target": null, "other": "1:1"}}})",
         {{"z", StoredSignature(), StoredSignature()}}},
        {R"({"t": {"z": {"source": "01:2", "target": "x"}}})",
         {{"z", StoredSignature{true, false, 1, 2}, StoredSignature{true, false, 0, 0}}}},
        {R"({"t": {"b": {}, "a": {"source": "1:1"}, "b": {"target": "2:2"}}})",
         {{"a", sig(1, 1), StoredSignature()}, {"b", StoredSignature(), sig(2, 2)}}},
        // 64 levels are read; one more makes the file unreadable, as any JSON the program reads.
        {R"({"t": {"z": {"source": "1:2"}}, "u": )" + std::string(63, '[') + std::string(63, ']') + "}",
         {{"z", sig(1, 2), StoredSignature()}}},
        {R"({"t": {"z": {"source": "1:2"}}, "u": )" + std::string(64, '[') + std::string(64, ']') + "}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 60));
        TempDir dir;
        dir.write("sync-state.json", c.content);
        StateStore store(dir / "sync-state.json");
        TaskState state = store.get("t");
        ASSERT_EQ(c.expected_t.size(), state.size());
        for (std::size_t i = 0; i < state.size(); ++i) {
            EXPECT_EQ(c.expected_t[i].relative, state[i].relative);
            EXPECT_EQ(c.expected_t[i].source.present, state[i].source.present);
            EXPECT_EQ(c.expected_t[i].source.comparable, state[i].source.comparable);
            EXPECT_EQ(c.expected_t[i].target.present, state[i].target.present);
            EXPECT_EQ(c.expected_t[i].target.comparable, state[i].target.comparable);
        }
        // The next write replaces the damaged file with a valid one.
        store.set("u", {});
        EXPECT_NO_THROW(StateStore(dir / "sync-state.json").get("u"));
    }
}

TEST(StateStore, ManyTasksLoadInTimeLinearInTheFile) {
    // 50,000 task ids, in the layout the store writes and in one its fast reader leaves to the
    // general one; each id looked up in the list of those before took minutes.
    std::string regular = "{";
    std::string irregular = "{\"odd\": [], ";
    for (int i = 0; i < 50000; ++i) {
        const std::string entry = "\"t" + std::to_string(i) + "\": {\"x\": {\"source\": \"1:2\", \"target\": null}}, ";
        regular += entry;
        irregular += entry;
    }
    const std::string last = R"("t7": {"y": {"source": null, "target": "3:4"}}})";
    for (const std::string& content : {regular + last, irregular + last}) {
        TempDir dir;
        dir.write("sync-state.json", content);
        const auto start = std::chrono::steady_clock::now();
        StateStore store(dir / "sync-state.json");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(sig(1, 2), store.get("t49999").at(0).source);
        // The later of two states of one task counts.
        ASSERT_EQ(1u, store.get("t7").size());
        EXPECT_EQ("y", store.get("t7")[0].relative);
    }
}

TEST(StateStore, ReadsEscapesAndRejectsMalformedText) {
    struct Case {
        std::string content;
        TaskState expected_t;
    };
    const std::vector<Case> cases = {
        {"{\"t\":{\"a\\u00fc\\/b\\\\c\":{\"source\":\"1:-2\",\"target\":null}}}",
         {{"aü/b\\c", sig(1, -2), StoredSignature()}}},
        {"\t{\r\n \"t\" :\n{ \"\\ud83d\\ude00\\n\" : { \"source\" : null , \"target\" : \"0:0\" } } }\r\n",
         {{"😀\n", StoredSignature(), sig(0, 0)}}},
        {"{\"t\": {\"Ä\": {\"source\": \"5:9\", \"target\": \"5:9\"}, \"B\": {\"source\": \"1:1\", \"target\": null}}}",
         {{"B", sig(1, 1), StoredSignature()}, {"Ä", sig(5, 9), sig(5, 9)}}},
        {"{\"t\": {}, \"t\": {\"x\": {\"source\": \"1:1\", \"target\": \"1:1\"}}}", {{"x", sig(1, 1), sig(1, 1)}}},
        // Not JSON, so the whole file reads as empty.
        {"{\"t\": {\"\\ud83d\": {\"source\": null, \"target\": null}}}", {}},       // a lone surrogate
        {"{\"t\": {\"\xC3\x28\": {\"source\": null, \"target\": null}}}", {}},      // a broken sequence
        {"{\"t\": {\"\xC0\xAF\": {\"source\": null, \"target\": null}}}", {}},      // an overlong form
        {"{\"t\": {\"\xED\xA0\x80\": {\"source\": null, \"target\": null}}}", {}},  // an encoded surrogate
        {"{\"t\": {\"a\tb\": {\"source\": null, \"target\": null}}}", {}},          // a raw control character
        {"{\"t\": {\"x\": {\"source\": \"1:1\", \"target\": \"1:1\"}}} x", {}},
        {"{\"t\": {\"x\": {\"source\": \"1:1\", \"target\": \"1:1\"},}}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        dir.write("sync-state.json", c.content);
        EXPECT_EQ(c.expected_t, StateStore(dir / "sync-state.json").get("t"));
    }
}

TEST(StateStore, SettingWhatTheFileHoldsLeavesItAloneUnlessItChanged) {
    TempDir dir;
    const std::string file = dir / "sync-state.json";
    // Large enough to be read back in several pieces.
    TaskState state;
    for (int i = 1000; i < 6000; ++i) {
        state.push_back({"folder/file-" + std::to_string(i), sig(i, 2), sig(i, 2)});
    }
    TaskState other = state;
    other[2500].target = sig(2500, 3);  // as long as `state` when written
    StateStore store(file);
    store.set("t", state);
    const std::string written = dir.read("sync-state.json");
    // A write now would give the file a later time, even on a coarse clock.
    fs::file_time_type before;
    auto witness = [&] {
        before = fs::last_write_time(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    auto rewritten = [&] { return fs::last_write_time(file) != before; };

    witness();
    store.set("t", state);
    EXPECT_FALSE(rewritten());

    // Another writer within the same tick of a coarse clock: same size, same time, new content.
    const auto time = fs::last_write_time(file);
    StateStore(file).set("t", other);
    fs::last_write_time(file, time);
    store.set("t", state);
    EXPECT_EQ(written, dir.read("sync-state.json"));

    fs::remove(file);
    store.set("t", state);
    EXPECT_EQ(written, dir.read("sync-state.json"));

    // A store that read a file of the written layout leaves it alone as well; one that read a
    // file of another shape writes the layout.
    witness();
    StateStore(file).set("t", state);
    EXPECT_FALSE(rewritten());
    dir.write("sync-state.json", R"({"t": {"a": {"target": "1:2", "source": "1:2"}}})");
    StateStore(file).set("t", state);
    EXPECT_EQ(written, dir.read("sync-state.json"));
}

TEST(StateStore, RemoveRewritesAndStaysRemovedAcrossThreads) {
    TempDir dir;
    StateStore store(dir / "sync-state.json");
    store.remove("nobody");
    EXPECT_EQ("{}", dir.read("sync-state.json"));

    store.set("keep", {{"k", sig(1, 1), sig(1, 1)}});
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            store.set("run", {{"f" + std::to_string(i), sig(i, i), sig(i, i)}});
        }
    });
    for (int i = 0; i < 200; ++i) {
        store.remove("deleted" + std::to_string(i));
    }
    worker.join();
    store.remove("run");
    StateStore reloaded(dir / "sync-state.json");
    EXPECT_TRUE(reloaded.get("run").empty());
    EXPECT_EQ(1u, reloaded.get("keep").size());
}

// What a file's tasks are, in the file's order, and what each holds, read back by a store of its own.
std::vector<std::pair<std::string, TaskState>> file_tasks(const std::string& file) {
    std::vector<std::pair<std::string, TaskState>> tasks;
    const StateStore store(file);
    const auto content = nlohmann::ordered_json::parse(platform::read_file(file));
    for (auto it = content.begin(); it != content.end(); ++it) {
        tasks.emplace_back(it.key(), store.get(it.key()));
    }
    return tasks;
}

TaskState state_of(int round) {
    return {{"f", sig(round, round), sig(round, round)}};
}

TEST(StateStore, StoresOfOneFileWriteOnlyTheirOwnTaskOverTheOthers) {
    TempDir dir;
    const std::string file = dir / "sync-state.json";
    using Tasks = std::vector<std::pair<std::string, TaskState>>;
    StateStore(file).set("t0", state_of(0));
    StateStore a(file);
    StateStore b(file);  // both read t0 only

    a.set("t1", state_of(1));
    b.set("t2", state_of(2));  // B never read A's t1: it is not B's to drop
    EXPECT_EQ((Tasks{{"t0", state_of(0)}, {"t1", state_of(1)}, {"t2", state_of(2)}}), file_tasks(file));
    EXPECT_EQ(state_of(1), b.get("t1"));  // B's copy now holds what it wrote

    b.remove("t1");
    a.set("t2", state_of(3));  // A still holds t1 from its own write: removed is removed
    EXPECT_EQ((Tasks{{"t0", state_of(0)}, {"t2", state_of(3)}}), file_tasks(file));
    EXPECT_FALSE(a.contains("t1"));

    b.set("t0", state_of(4));
    a.set("t1", state_of(5));  // new to the file: last, after what B set since
    b.set("t2", state_of(6));  // B's own t2 is older than A's, but t2 is what B sets
    EXPECT_EQ((Tasks{{"t0", state_of(4)}, {"t2", state_of(6)}, {"t1", state_of(5)}}), file_tasks(file));

    // Damaged in between: the store's own copy of the others is all there is to keep.
    dir.write("sync-state.json", "{\"t0\": ");
    a.set("t3", state_of(7));
    EXPECT_EQ((Tasks{{"t0", state_of(4)}, {"t2", state_of(3)}, {"t1", state_of(5)}, {"t3", state_of(7)}}),
              file_tasks(file));
    // Removed: nobody's state is known any more, so none is written back.
    fs::remove(file);
    b.set("t2", state_of(8));
    EXPECT_EQ((Tasks{{"t2", state_of(8)}}), file_tasks(file));
    EXPECT_FALSE(b.contains("t0"));
}

TEST(StateStore, ReadersTakeUpWhatAnotherWriterWroteSince) {
    TempDir dir;
    const std::string file = dir / "sync-state.json";
    dir.write("sync-state.json", R"({"t1": {"f": {"source": "1:1", "target": "1:1"}}, "t2": {}})");
    StateStore window(file);  // lives long, as the window's
    EXPECT_EQ(state_of(1), window.get("t1"));
    EXPECT_FALSE(dir.exists("sync-state.json.lock"));  // reading makes no file

    // A run of the same task elsewhere, after the window read the file: the window's next run
    // judges by that run's state, not the one it read at start.
    StateStore(file).set("t1", state_of(2), StateRoots{"/s", "/z", "s-id", {}});
    EXPECT_EQ(state_of(2), *window.snapshot("t1"));
    EXPECT_EQ((StateRoots{"/s", "/z", "s-id", {}}), window.roots("t1"));
    StateStore(file).remove("t2");
    EXPECT_FALSE(window.contains("t2"));
    fs::remove(file);
    EXPECT_TRUE(window.get("t1").empty());
}

// The helper's path as the system starts it: under Wine the host's root is drive Z:.
std::string writer_program() {
    std::string program = KESTRUNE_STATE_WRITER;
    if (test::running_under_wine() && program.starts_with("/")) {
        program = "Z:" + program;
        std::replace(program.begin(), program.end(), '/', '\\');
    }
    return program;
}

TEST(StateStore, WritersInSeveralProcessesAtOnceKeepEachOthersLastState) {
    TempDir dir;
    const std::string file = dir / "data/sync-state.json";
    constexpr int WRITERS = 4;
    const int rounds = test::running_under_wine() ? 40 : 150;
    std::vector<int> exit_codes(WRITERS, -1);
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            try {
                const std::string task = "task" + std::to_string(w);
                exit_codes[w] = platform::run_hidden(writer_program(),
                                                     {file, task, std::to_string(rounds), dir / (task + ".errors")});
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(std::vector<int>(WRITERS, 0), exit_codes);  // no write failed
    for (int w = 0; w < WRITERS; ++w) {
        const std::string errors = "task" + std::to_string(w) + ".errors";
        EXPECT_FALSE(dir.exists(errors)) << dir.read(errors);
    }

    const nlohmann::json content = nlohmann::json::parse(platform::read_file(file));
    EXPECT_EQ(static_cast<std::size_t>(WRITERS), content.size());
    StateStore reloaded(file);
    for (int w = 0; w < WRITERS; ++w) {
        const TaskState state = reloaded.get("task" + std::to_string(w));
        ASSERT_EQ(200u, state.size()) << w;
        EXPECT_EQ(sig(rounds - 1, 199), state.back().source) << w;
    }
    EXPECT_EQ((std::vector<std::string>{"sync-state.json", "sync-state.json.lock"}), names_in(dir / "data"));
}

TEST(StateStore, AWriterTidiesTheTemporariesOfWritersThatDied) {
    TempDir dir;
    const std::string leftover = dir.write("sync-state.json.k3x9qa.tmp", "{\"half\": ");
    dir.write("sync-state.json.notes", "someone else's");
    StateStore store(dir / "sync-state.json");
    store.set("t", {{"a", sig(1, 2), sig(1, 2)}});
    EXPECT_FALSE(dir.exists("sync-state.json.k3x9qa.tmp")) << leftover;
    EXPECT_TRUE(dir.exists("sync-state.json.notes"));
    EXPECT_EQ(1u, StateStore(dir / "sync-state.json").get("t").size());
}

}  // namespace
}  // namespace kestrune
