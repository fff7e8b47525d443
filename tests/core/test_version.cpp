/*
 * Reads a version from a list of candidate files, where the first one with text besides white
 * space decides, and pins the version string the application reports.
 */
#include <gtest/gtest.h>

#include "core/version.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

TEST(Version, FirstNonEmptyTrimmedCandidateWins) {
    test::TempDir dir;
    const std::string blank = dir.write("blank/version.txt", " \n\t\n");
    const std::string padded = dir.write("padded/version.txt", "\n  2.3.4  \n\n");
    EXPECT_EQ("2.3.4", read_version({dir / "missing/version.txt", blank, padded}));
    // Blank, missing or a folder: none counts as a version, so the list ends in a VersionError.
    EXPECT_THROW(read_version({blank, dir / "missing/version.txt", dir.path()}), VersionError);
    try {
        read_version({});
    } catch (const VersionError& error) {
        EXPECT_STREQ("version.txt fehlt oder ist leer.", error.what());
    }
}

TEST(Version, DevelopmentTreeVersion) {
    EXPECT_EQ("1.0.17", application_version());
}

}  // namespace
}  // namespace kestrune
