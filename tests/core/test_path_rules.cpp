// The path rules for both platform styles, checked as pure text on any system.

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/models.h"

namespace kestrune {
namespace {

// Runs tables of paths through the path functions with the platform style as an argument, so
// Windows rules are checked on POSIX systems and the other way round. Nothing here touches the
// disk; the paths need not exist. Two parameterised suites cover cleaning up a sub-path and asking
// whether one path lies below another, and the plain tests cover comparison keys, parents, names
// and joins.
struct NormalizeCase {
    PathStyle style;
    const char* input;
    const char* expected;  // nullptr: must fail
};

class NormalizeRelativePath : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeRelativePath, NormalisesOrRejects) {
    const auto& c = GetParam();
    if (c.expected == nullptr) {
        // A plain try block is used because the message matters too: it must quote the input as it
        // was given, not a half-cleaned form.
        try {
            _normalize_relative_path(c.input, c.style);
            FAIL() << "accepted " << c.input;
        } catch (const ValidationError& error) {
            EXPECT_EQ(std::string("Ungültige Unterauswahl: ") + c.input, error.what());
        }
    } else {
        EXPECT_EQ(c.expected, _normalize_relative_path(c.input, c.style));
    }
}

constexpr auto P = PathStyle::POSIX;
constexpr auto W = PathStyle::WINDOWS;

// Both separators split in both styles, and empty or "." components vanish; if nothing is left the
// result is ".". Any ".." component is refused, even in "a/../b", which would stay inside, but
// "a..b" is an ordinary name. On Windows a drive letter is refused, also in "C:x", whereas a
// leading "\\nas" only loses its backslashes.
INSTANTIATE_TEST_SUITE_P(Table, NormalizeRelativePath,
                         ::testing::Values(NormalizeCase{P, "a/b", "a/b"}, NormalizeCase{P, "a\\b", "a/b"},
                                           NormalizeCase{P, "/a//b/", "a/b"}, NormalizeCase{P, "./a/./b", "a/b"},
                                           NormalizeCase{P, "///", "."}, NormalizeCase{P, "", "."},
                                           NormalizeCase{P, "a/../b", nullptr}, NormalizeCase{P, "..", nullptr},
                                           NormalizeCase{P, "a..b/c", "a..b/c"}, NormalizeCase{P, "Ä/ö", "Ä/ö"},
                                           NormalizeCase{W, "a/b", "a\\b"}, NormalizeCase{W, "\\a\\\\b\\", "a\\b"},
                                           NormalizeCase{W, "a/./b", "a\\b"}, NormalizeCase{W, "\\\\", "."},
                                           NormalizeCase{W, "C:\\x", nullptr}, NormalizeCase{W, "c:/x", nullptr},
                                           NormalizeCase{W, "C:x", nullptr}, NormalizeCase{W, "x\\..\\y", nullptr},
                                           NormalizeCase{W, "\\\\nas\\share\\x", "nas\\share\\x"}));

struct RelativeToCase {
    PathStyle style;
    const char* path;
    const char* base;
    bool expected;
};

class IsRelativeTo : public ::testing::TestWithParam<RelativeToCase> {};

TEST_P(IsRelativeTo, ComparesComponents) {
    const auto& c = GetParam();
    EXPECT_EQ(c.expected, _is_relative_to(c.path, c.base, c.style)) << c.path << " below " << c.base;
}

// A path counts as below itself. Whole components are compared, so "/ab" is not below "/a" despite
// the common prefix. Windows rows ignore case, umlauts included, and treat server and share
// together as the root, so two shares of one server are unrelated.
INSTANTIATE_TEST_SUITE_P(Table, IsRelativeTo,
                         ::testing::Values(RelativeToCase{P, "/a/b", "/a", true}, RelativeToCase{P, "/a", "/a", true},
                                           RelativeToCase{P, "/ab", "/a", false},
                                           RelativeToCase{P, "/A/b", "/a", false},
                                           RelativeToCase{P, "/a", "/a/b", false},
                                           RelativeToCase{P, "/a/b/", "/a/b", true},
                                           RelativeToCase{W, "C:\\Data\\x", "c:\\data", true},
                                           RelativeToCase{W, "C:/Data", "C:\\DATA\\", true},
                                           RelativeToCase{W, "D:\\Data", "C:\\Data", false},
                                           RelativeToCase{W, "C:\\Datax", "C:\\Data", false},
                                           RelativeToCase{W, "\\\\NAS\\Share\\dir", "\\\\nas\\share", true},
                                           RelativeToCase{W, "\\\\nas\\other\\dir", "\\\\nas\\share", false},
                                           RelativeToCase{W, "C:\\nas\\share", "\\\\nas\\share", false},
                                           RelativeToCase{W, "C:\\Ärger\\x", "C:\\ärger", true}));

// The key serves comparison only: on Windows it loses the original case, so it cannot stand in for
// the path shown to a user.
TEST(PathRules, IdentityKeyFoldsCaseAndSeparatorsOnWindowsOnly) {
    EXPECT_EQ("c:\\users\\änne\\data", _identity_key("C:/Users/Änne\\Data", W));
    EXPECT_EQ("\\\\nas\\share", _identity_key("\\\\NAS/Share", W));
    EXPECT_EQ("/Home/Änne", _identity_key("/Home/Änne", P));
}

TEST(PathRules, ParentNameAndJoin) {
    EXPECT_EQ("/a", path_parent("/a/b.txt", P));
    EXPECT_EQ("/", path_parent("/b.txt", P));
    EXPECT_EQ("C:\\", path_parent("C:\\b.txt", W));
    // Like "C:\", a share's root keeps its trailing backslash when it is the parent.
    EXPECT_EQ("\\\\nas\\share\\", path_parent("\\\\nas\\share\\f.txt", W));
    EXPECT_EQ("C:\\a", path_parent("C:\\a\\b", W));
    EXPECT_EQ("b.txt", path_name("/a/b.txt", P));
    EXPECT_EQ("f.txt", path_name("\\\\nas\\share\\f.txt", W));
    EXPECT_EQ("/a/b", join_path("/a", "b", P));
    EXPECT_EQ("/b", join_path("/", "b", P));
    EXPECT_EQ("C:\\x\\y", join_path("C:\\x", "y", W));
    // "." is what an empty sub-path normalises to, so joining it must give back the folder
    // unchanged.
    EXPECT_EQ("/a", join_path("/a", ".", P));
}

}  // namespace
}  // namespace kestrune
