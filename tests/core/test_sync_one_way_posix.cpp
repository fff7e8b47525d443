// One-way copies keep POSIX permissions (Windows keeps attributes instead, tested there).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/sync_engine_internal.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

// The two modes differ from each other, so a copy that gave every file one default mode would fail
// at least one of the two checks.
TEST(PosixOneWay, CopiesKeepPermissions) {
    test::TempDir dir;
    dir.write("src/top.txt", "Grüße");
    dir.write("src/run.sh", "#!/bin/sh");
    ::chmod((dir / "src/top.txt").c_str(), 0640);
    ::chmod((dir / "src/run.sh").c_str(), 0750);
    SyncTask task;
    task.name = "Aufgabe";
    task.source = dir / "src";
    task.target = dir / "dst";
    SyncEngine engine;
    EXPECT_TRUE(engine.synchronize(task).successful());
    for (const auto& [relative, mode] : {std::pair{"dst/top.txt", 0640u}, std::pair{"dst/run.sh", 0750u}}) {
        struct stat st {};
        // ASSERT ends the test when the copy does not exist, so st is never compared with nothing
        // in it.
        ASSERT_EQ(0, ::stat((dir / relative).c_str(), &st));
        // st_mode also carries the file type; 07777 keeps the permission bits with setuid, setgid
        // and sticky, so an added special bit fails too.
        EXPECT_EQ(mode, st.st_mode & 07777) << relative;
    }
}

}  // namespace
}  // namespace kestrune
