// The reconciliation state file: layout, damaged content, one store shared between threads.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/state_store.h"
#include "support/native.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

StoredSignature sig(std::int64_t size, std::int64_t mtime) {
    return StoredSignature{true, true, size, mtime};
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
    EXPECT_FALSE(dir.exists("data/sync-state.json.tmp"));

    StateStore reloaded(dir / "data/sync-state.json");
    EXPECT_EQ(store.get("t2"), reloaded.get("t2"));
    TaskState copy = reloaded.get("t2");
    copy.clear();
    EXPECT_EQ(1u, reloaded.get("t2").size());  // get hands out a copy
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

}  // namespace
}  // namespace kestrune
