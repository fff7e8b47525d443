// The update service's rules that need no server: versions, trusted addresses, construction, JSON
// reading, the clean-up of installers, the hand-off script and the result file.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/updater/updater.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using test::ScopedEnv;
using test::TempDir;

// ---------------------------------------------------------------------------------------------
// Version rule

struct VersionCase {
    // Input exactly as handed to parse_version(), including surrounding blanks and the optional
    // "v".
    const char* text;
    // Chooses the branch in the test: compare the parsed value, or demand a ValidationError.
    bool valid;
    // Three digit strings without leading zeros. Refused inputs leave it as {}, and the test does
    // not read it for them.
    Version expected;
};

// Empty fixture that carries the table parameter. The instantiated suite is registered as
// Table/VersionRule, so the plain TEST below that reuses the name VersionRule forms a suite of its
// own.
class VersionRule : public ::testing::TestWithParam<VersionCase> {};

// Runs once per table row. A wrong exception type is not caught here; it leaves the body and
// googletest reports the row as failed.
TEST_P(VersionRule, ParsesOnlyStableTriples) {
    const VersionCase& c = GetParam();
    if (c.valid) {
        EXPECT_EQ(parse_version(c.text), c.expected);
    } else {
        try {
            parse_version(c.text);
            // FAIL() records the failure and returns from the test body. It throws nothing by
            // default, so the handler below cannot mistake it for the expected error.
            FAIL() << "accepted: " << c.text;
        } catch (const ValidationError& error) {
            // The message must end with the refused input unchanged, so a user sees what was
            // rejected.
            EXPECT_EQ(std::string(error.what()), std::string("Ungültige stabile Versionsnummer: ") + c.text);
        }
    }
}

// Blanks around the text and one lower-case "v" are dropped, and leading zeros vanish: "v1.04.0"
// gives 1, 4, 0. The length limit counts digits as written, not the value: "v000000001.2.3" has
// nine and passes, while "1.0000000002.3" has ten and fails although the component is worth 2.
// Pre-release and build suffixes, two or four components and an empty component are refused. The
// last row starts with a non-ASCII digit (U+0661), so a digit test that accepts Unicode digits
// would wrongly let it through.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionRule,
    ::testing::Values(VersionCase{"1.2.3", true, {"1", "2", "3"}}, VersionCase{"v1.2.3", true, {"1", "2", "3"}},
                      VersionCase{"  v1.2.3 \t", true, {"1", "2", "3"}}, VersionCase{"v01.2.3", true, {"1", "2", "3"}},
                      VersionCase{"v1.04.0", true, {"1", "4", "0"}}, VersionCase{"0.0.0", true, {"0", "0", "0"}},
                      // At most 9 digits a component, as written: longer ones are no version.
                      VersionCase{"999999999.0.1", true, {"999999999", "0", "1"}},
                      VersionCase{"v000000001.2.3", true, {"1", "2", "3"}}, VersionCase{"1234567890.0.1", false, {}},
                      VersionCase{"1.0000000002.3", false, {}},
                      VersionCase{"1.2.123456789012345678901234567890", false, {}}, VersionCase{"V1.2.3", false, {}},
                      VersionCase{"1.2", false, {}}, VersionCase{"1.2.3.4", false, {}},
                      VersionCase{"1.2.3-beta", false, {}}, VersionCase{"1.2.3+7", false, {}},
                      VersionCase{"", false, {}}, VersionCase{"vv1.2.3", false, {}}, VersionCase{"1..2.3", false, {}},
                      VersionCase{"1.2.x", false, {}}, VersionCase{"\xd9\xa1.2.3", false, {}}));

// A component far beyond any built-in integer must end in the ordinary ValidationError, not in an
// overflow or a conversion error of another type.
TEST(VersionRule, RefusesAComponentOfHundredsOfDigits) {
    const std::string huge = "1." + std::string(300, '7') + ".0";
    EXPECT_THROW(parse_version(huge), ValidationError);
}

// Components are held as text, so a plain string comparison would go wrong: "10" sorts before "9",
// yet 1.10.0 must be newer than 1.9.9.
TEST(VersionOrder, ComparesNumericallyComponentByComponent) {
    EXPECT_GT(parse_version("1.10.0"), parse_version("1.9.9"));
    EXPECT_GT(parse_version("2.0.0"), parse_version("1.99.99"));
    EXPECT_EQ(parse_version("v1.04.0"), parse_version("1.4.0"));
    EXPECT_LT(parse_version("1.2.3"), parse_version("1.2.10"));
    // Nine digits against eight in the first component. The large second and third components on
    // the right must not carry over into the first, as they could if the triple were packed into
    // one number with too little room.
    EXPECT_GT(parse_version("999999999.0.0"), parse_version("99999999.999999999.999999999"));
    // text() gives back the normalised form, not the input: the "v" and the leading zeros are
    // gone.
    EXPECT_EQ(parse_version("v001.002.003").text(), "1.2.3");
}

// ---------------------------------------------------------------------------------------------
// URL rule

constexpr const char* UNTRUSTED = "Gitea lieferte eine nicht vertrauenswürdige Downloadadresse.";
// Used for addresses that are malformed, such as port "abc" or an embedded blank. UNTRUSTED covers
// those that can be read but do not lead by HTTPS to the expected host on port 443.
constexpr const char* INVALID = "Gitea lieferte eine ungültige Downloadadresse.";

// One address and what _validate_update_url() makes of it for the host gitea.example.org.
struct UrlCase {
    const char* url;
    const char* result;  // the returned address, or one of the two messages
};

class UrlRule : public ::testing::TestWithParam<UrlCase> {};

// The result column doubles as the selector: if it holds one of the two messages, the call must
// throw with that text, otherwise it must return the column's address.
TEST_P(UrlRule, AcceptsOnlyHttpsOnTheTrustedHost) {
    const UrlCase& c = GetParam();
    const std::string expected = c.result;
    // Comparing a std::string with the constants compares the characters. Two const char* pointers
    // would be compared by address, which says nothing reliable about equal text.
    if (expected == UNTRUSTED || expected == INVALID) {
        try {
            _validate_update_url(c.url, "gitea.example.org");
            FAIL() << "accepted: " << c.url;
        } catch (const UpdateFormatError& error) {
            EXPECT_EQ(std::string(error.what()), expected) << c.url;
        }
    } else {
        // An unexpected UpdateFormatError is not caught on this path, so a wrongly refused address
        // still fails the test.
        EXPECT_EQ(_validate_update_url(c.url, "gitea.example.org"), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlRule,
    ::testing::Values(
        UrlCase{"https://gitea.example.org/a/b.exe", "https://gitea.example.org/a/b.exe"},
        UrlCase{"HTTPS://GITEA.Example.ORG/x?y=1#z", "https://GITEA.Example.ORG/x?y=1#z"},
        UrlCase{"https://gitea.example.org:443/x", "https://gitea.example.org:443/x"},
        UrlCase{"https://gitea.example.org:/x", "https://gitea.example.org:/x"},
        UrlCase{"https://gitea.example.org", "https://gitea.example.org"},
        UrlCase{"https://gitea.example.org/x?", "https://gitea.example.org/x"},
        UrlCase{"http://gitea.example.org/x", UNTRUSTED}, UrlCase{"https://gitea.example.org:8443/x", UNTRUSTED},
        UrlCase{"https://gitea.example.org:0/x", UNTRUSTED}, UrlCase{"https://user@gitea.example.org/x", UNTRUSTED},
        UrlCase{"https://@gitea.example.org/x", UNTRUSTED}, UrlCase{"https://:@gitea.example.org/x", UNTRUSTED},
        UrlCase{"https://gitea.example.org@evil.example/x", UNTRUSTED}, UrlCase{"https://evil.example/x", UNTRUSTED},
        UrlCase{"https://sub.gitea.example.org/x", UNTRUSTED}, UrlCase{"https://gitea.example.org./x", UNTRUSTED},
        UrlCase{"https://gitea.example.org.evil/x", UNTRUSTED},
        UrlCase{"https://evil.example#@gitea.example.org/", UNTRUSTED}, UrlCase{"//gitea.example.org/x", UNTRUSTED},
        UrlCase{"/relative/path", UNTRUSTED}, UrlCase{"https:gitea.example.org/x", UNTRUSTED}, UrlCase{"", UNTRUSTED},
        UrlCase{"ftp://gitea.example.org/x", UNTRUSTED}, UrlCase{"https://gitea.example.org:abc/x", INVALID},
        UrlCase{"https://gitea.example.org:70000/x", INVALID}, UrlCase{"https://gitea.example.org:-1/x", INVALID},
        UrlCase{"https://gitea.example.org:443:443/x", INVALID}, UrlCase{"https://[::1/x", INVALID},
        UrlCase{"https://gitea.example.org/a b", INVALID}, UrlCase{"https://gitea.example.org\t/x", INVALID},
        UrlCase{" https://gitea.example.org/x", INVALID}));

// The expected host is passed as "::1" without brackets, while the returned address keeps them.
// The port rule holds for IPv6 literals too: 443 passes, 8443 does not.
TEST(UrlRule, ComparesBracketedHostsWithoutBrackets) {
    EXPECT_EQ(_validate_update_url("https://[::1]:443/x", "::1"), "https://[::1]:443/x");
    EXPECT_THROW(_validate_update_url("https://[::1]:8443/x", "::1"), UpdateFormatError);
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(UpdateServiceConstruction, KeepsItsSettingsAndDerivesTheTrustedHost) {
    // The address is given with capitals, a path and three trailing slashes, so that the checks
    // below tell apart what is kept and what is normalised.
    GiteaUpdateService service("1.0.17", "https://Gitea.Example.org/prefix///", "owner", "repo", "/tmp/updates");
    EXPECT_EQ(service.current_version, "1.0.17");
    // All trailing slashes go, but case and path stay. Paths can then be appended with a single
    // slash.
    EXPECT_EQ(service.base_url, "https://Gitea.Example.org/prefix");
    EXPECT_EQ(service.owner, "owner");
    EXPECT_EQ(service.repository, "repo");
    EXPECT_EQ(service.update_directory, "/tmp/updates");
    // Lower-cased and reduced to the host, without the path, so that it can be compared with the
    // host of later addresses regardless of case.
    EXPECT_EQ(service.trusted_host, "gitea.example.org");
}

// Built from the version alone, so the remaining settings must come from the defaults. Both
// environment variables are set for the test, so that the machine's own values do not decide the
// result.
TEST(UpdateServiceConstruction, DefaultsToTheDataFolderAndTheBuiltInServer) {
    TempDir dir;
    ScopedEnv data("LOCALAPPDATA", dir.path());
    ScopedEnv url("KESTRUNE_UPDATE_URL", "");
    GiteaUpdateService service("1.0.0");
    EXPECT_EQ(service.update_directory, dir / "Kestrune/updates");
    EXPECT_EQ(service.base_url, GITEA_BASE_URL);
    // Checks the scheme rather than a fixed address, so the test survives a change of the built-in
    // server but not a switch away from HTTPS.
    EXPECT_EQ(std::string(GITEA_BASE_URL).substr(0, 8), "https://");
    EXPECT_EQ(service.owner, "Ostrivel");
    EXPECT_EQ(service.repository, "Kestrune");
    EXPECT_FALSE(dir.exists("Kestrune"));  // created by the first download, not here
}

TEST(UpdateServiceConstruction, TakesTheServerFromTheEnvironmentUnderTheSameRules) {
    // The constant is fixed when the program is built. Without the override, the expectations
    // below cannot hold, so the test is skipped, not failed.
    if (!UPDATE_URL_OVERRIDE) {
        GTEST_SKIP() << "only a build for testing takes the server from the environment";
    }
    {
        // The trailing slash shows that an address from the environment goes through the same
        // normalisation as one passed as an argument.
        ScopedEnv url("KESTRUNE_UPDATE_URL", "https://git.self-hosted.example/");
        GiteaUpdateService service("1.0.0");
        EXPECT_EQ(service.base_url, "https://git.self-hosted.example");
        EXPECT_EQ(service.trusted_host, "git.self-hosted.example");
    }
    {
        // A second block, so that the first override has ended before this one begins. Plain HTTP
        // must be refused here as well, otherwise the environment would be a way around the HTTPS
        // rule.
        ScopedEnv url("KESTRUNE_UPDATE_URL", "http://git.self-hosted.example");
        EXPECT_THROW(GiteaUpdateService("1.0.0"), ValidationError);
    }
}

// The parameter is the base address itself; the expected message is the same for all rows.
class BadBaseUrl : public ::testing::TestWithParam<const char*> {};

// A bad source must fail in the constructor, before a service object exists that could send a
// request to it.
TEST_P(BadBaseUrl, IsRefusedAtConstruction) {
    try {
        GiteaUpdateService service("1.0.0", std::string(GetParam()));
        FAIL() << "accepted: " << GetParam();
    } catch (const ValidationError& error) {
        EXPECT_STREQ(error.what(), "Die Updatequelle muss eine gültige HTTPS-Adresse sein.");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadBaseUrl,
                         ::testing::Values("http://gitea.example.org", "https://", "https:///x", "ftp://host",
                                           "gitea.example.org", "", "https://user@", "https://[::1"));

// The running version falls under the same rule as a release version. "1.2" has two components,
// and the constructor passes on the message of parse_version().
TEST(UpdateServiceConstruction, RefusesARunningVersionOutsideTheRule) {
    try {
        GiteaUpdateService service("1.2", std::string("https://gitea.example.org"));
        FAIL();
    } catch (const ValidationError& error) {
        EXPECT_STREQ(error.what(), "Ungültige stabile Versionsnummer: 1.2");
    }
}

// trusted_host holds no port, and construction accepts 8443. The address rule allows port 443
// alone, so check() stops with the UNTRUSTED message even though the host matches.
TEST(UpdateServiceConstruction, AcceptsAnotherPortButEveryAddressThenFails) {
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org:8443"));
    EXPECT_EQ(service.trusted_host, "gitea.example.org");
    try {
        service.check();
        FAIL();
    } catch (const UpdateFormatError& error) {
        EXPECT_STREQ(error.what(), UNTRUSTED);
    }
}

// Callers may catch UpdateError to handle all four kinds, or std::runtime_error above it. Changing
// a base class would silently let errors slip past such handlers.
TEST(UpdateErrors, AreOneFamily) {
    // The extra parentheses keep the comma between the template arguments from being read as a
    // separator of macro arguments.
    EXPECT_TRUE((std::is_base_of_v<UpdateError, UpdateNetworkError>));
    EXPECT_TRUE((std::is_base_of_v<UpdateError, UpdateFormatError>));
    EXPECT_TRUE((std::is_base_of_v<UpdateError, UpdateIntegrityError>));
    EXPECT_TRUE((std::is_base_of_v<UpdateError, UpdateInstallError>));
    EXPECT_TRUE((std::is_base_of_v<std::runtime_error, UpdateError>));
    EXPECT_EQ(UpdateNetworkError("x", 404).http_status(), 404);
    // Zero means that no HTTP status was given, so code that looks at the status must not treat 0
    // as a server reply.
    EXPECT_EQ(UpdateNetworkError("x").http_status(), 0);
}

// ---------------------------------------------------------------------------------------------
// JSON as the server sends it

std::string utf16(std::string_view ascii, bool big_endian, bool bom) {
    // Turns each input byte into one 16-bit unit. This is correct for ASCII alone; a multi-byte
    // UTF-8 character would be split into several wrong units.
    std::string out;
    if (bom) {
        // The byte order mark U+FEFF written in the chosen byte order; a reader tells the order
        // from which of the two bytes comes first.
        out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
    }
    for (char c : ascii) {
        // The braces build the string from a list of characters, so the zero byte is kept. Built
        // from a C string, it would end at the zero. For "{" this gives 7B 00 in little-endian and
        // 00 7B in big-endian order.
        out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

// The same idea with 32-bit units, little-endian and without a byte order mark. The input must be
// ASCII here too.
std::string utf32le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += std::string{c, '\0', '\0', '\0'};
    }
    return out;
}

// The same document in seven encodings must give the same value. Without a mark, the position of
// the zero bytes has to decide. UTF-32 little-endian starts with 7B 00 00 00 and so looks like
// UTF-16 little-endian in its first two bytes; the next two must be looked at before settling on
// UTF-16.
TEST(JsonReading, RecognisesTheEncodingFromTheFirstBytes) {
    const std::string text = R"({"tag_name": "v1.2.3"})";
    for (const std::string& bytes : {text, "\xEF\xBB\xBF" + text, utf16(text, false, false), utf16(text, true, false),
                                     utf16(text, false, true), utf16(text, true, true), utf32le(text)}) {
        std::optional<Json> value = _parse_json_bytes(bytes);
        // ASSERT leaves the test here, because the next line dereferences the optional and must
        // not do so when it is empty.
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ((*value)["tag_name"], "v1.2.3");
    }
    // One leading mark is skipped, not several: the second stays in front of "{}" and makes the
    // text invalid.
    EXPECT_FALSE(_parse_json_bytes("\xEF\xBB\xBF\xEF\xBB\xBF{}").has_value());
    // C3 announces a two-byte character, but a quotation mark follows. Broken UTF-8 inside a
    // string must fail the whole document instead of being repaired.
    EXPECT_FALSE(_parse_json_bytes("{\"a\": \"\xC3\"}").has_value());
    EXPECT_FALSE(_parse_json_bytes("").has_value());
    // A comma after the last member is not JSON, so no lenient extension may be switched on in the
    // parser.
    EXPECT_FALSE(_parse_json_bytes("{\"a\": 1,}").has_value());
}

// The limit is inclusive: MAX_JSON_DEPTH nested arrays are read, one more is refused. Refusal
// means an empty optional, as for any other unreadable text.
TEST(JsonReading, LimitsTheNestingDepth) {
    // Builds balanced arrays, for example "[[]]" for depth 2, so that depth is the one reason for
    // a refusal.
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_TRUE(_parse_json_bytes(nested(MAX_JSON_DEPTH)).has_value());
    EXPECT_FALSE(_parse_json_bytes(nested(MAX_JSON_DEPTH + 1)).has_value());
    // Deep enough to exhaust the stack of a parser that recurses without a limit. The reader has
    // to give up at the limit, and not after having descended.
    EXPECT_FALSE(_parse_json_bytes(nested(200000)).has_value());
    // Objects count towards the depth just like arrays. Two rounds of the loop plus the closing
    // part would give {"a":{"a":1}}.
    std::string objects;
    for (int i = 0; i < 100000; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_FALSE(_parse_json_bytes(objects + "1" + std::string(100000, '}')).has_value());
}

// ---------------------------------------------------------------------------------------------
// Release description (the parts that need no server)

Json release_with_assets(Json assets) {
    // Takes a value of any JSON type for "assets", so the same helper builds both usable and
    // malformed releases.
    return Json{{"tag_name", "v1.2.4"}, {"assets", std::move(assets)}};
}

// A missing key, a string, an object and null must all give the same message. Its version comes
// from the second argument, not from the tag, which carries a "v".
TEST(ReleaseDescription, NeedsAnAssetArray) {
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"));
    for (const Json& release : {Json{{"tag_name", "v1.2.4"}}, release_with_assets("x"),
                                release_with_assets(Json::object()), release_with_assets(nullptr)}) {
        try {
            service._parse_release(release, "1.2.4");
            // Prints the release as JSON, because the loop gives no other hint as to which of the
            // four was accepted.
            FAIL() << release.dump();
        } catch (const UpdateFormatError& error) {
            EXPECT_STREQ(error.what(), "Release 1.2.4 enthält keine Dateianhänge.");
        }
    }
}

// The first asset has the right name but a foreign address, and the call must still succeed. The
// later asset of that name replaces it, so the address check must apply to the chosen asset and
// not to each one in the list. The plain string between them must be skipped without an error.
TEST(ReleaseDescription, FillsDefaultsAndTakesTheLaterOfTwoSameNames) {
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org/"));
    Json release = release_with_assets(Json::array({
        Json{{"name", "KestruneSetup-1.2.4.exe"}, {"browser_download_url", "https://evil.example/a.exe"}},
        "not an object",
        Json{{"name", "KestruneSetup-1.2.4.exe"},
             {"browser_download_url", "https://gitea.example.org/b.exe"},
             {"size", -5}},
        Json{{"name", "KestruneSetup-1.2.4.exe.sha256"},
             {"browser_download_url", "https://gitea.example.org/b.sha256"}},
    }));
    release["name"] = "";
    // A null text counts as missing and gives the fallback notes below, not an error.
    release["body"] = nullptr;
    UpdateInfo info = service._parse_release(release, "1.2.4");
    EXPECT_EQ(info.version, "1.2.4");
    EXPECT_EQ(info.title, "Kestrune 1.2.4");
    EXPECT_EQ(info.notes, "Keine Versionshinweise vorhanden.");
    // The release names no page of its own, so the base address stands in, already without the
    // trailing slash given to the constructor.
    EXPECT_EQ(info.release_url, "https://gitea.example.org");
    EXPECT_EQ(info.installer_name, "KestruneSetup-1.2.4.exe");
    EXPECT_EQ(info.download_url, "https://gitea.example.org/b.exe");
    EXPECT_EQ(info.checksum_url, "https://gitea.example.org/b.sha256");
    // The chosen asset states -5; a negative size becomes 0 and does not spoil the release.
    EXPECT_EQ(info.size, 0);
}

// A value for the installer's "size" and what the parsed release must hold.
struct SizeCase {
    // A discarded value is no JSON content. It serves as a mark for leaving the key out
    // altogether.
    Json size;
    std::int64_t expected;  // -1: the release is refused
};

class InstallerSize : public ::testing::TestWithParam<SizeCase> {};

// Both assets are present with valid addresses, so "size" is the only thing that can make the
// release fail.
TEST_P(InstallerSize, IsANonNegativeNumberOrRefused) {
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"));
    Json installer{{"name", "KestruneSetup-1.2.4.exe"}, {"browser_download_url", "https://gitea.example.org/i"}};
    // Storing the mark would put a discarded value into the object. Skipping the assignment tests
    // a key that is really absent, as distinct from one that is null.
    if (!GetParam().size.is_discarded()) {
        installer["size"] = GetParam().size;
    }
    Json release =
        release_with_assets(Json::array({installer, Json{{"name", "KestruneSetup-1.2.4.exe.sha256"},
                                                         {"browser_download_url", "https://gitea.example.org/s"}}}));
    // The negative value works as a mark, since a parsed size is not below zero: even -7 in the
    // input comes out as 0.
    if (GetParam().expected < 0) {
        try {
            service._parse_release(release, "1.2.4");
            FAIL();
        } catch (const UpdateFormatError& error) {
            EXPECT_STREQ(error.what(), "Gitea hat ungültige Release-Daten geliefert.");
        }
    } else {
        EXPECT_EQ(service._parse_release(release, "1.2.4").size, GetParam().expected);
    }
}

// Missing, null and negative sizes become 0, and a fraction is cut off: 12.9 gives 12. Other types
// are refused even where a conversion suggests itself: the string "1234" is not read as a number
// and true is not taken as 1.
INSTANTIATE_TEST_SUITE_P(Table, InstallerSize,
                         ::testing::Values(SizeCase{Json(Json::value_t::discarded), 0}, SizeCase{nullptr, 0},
                                           SizeCase{0, 0}, SizeCase{-7, 0}, SizeCase{1234, 1234},
                                           SizeCase{1073741825, 1073741825}, SizeCase{12.9, 12}, SizeCase{"1234", -1},
                                           SizeCase{true, -1}, SizeCase{Json::array(), -1}));

// ---------------------------------------------------------------------------------------------
// Clean-up of installers

TEST(InstallerCleanup, RemovesOnlyManagedInstallerNames) {
    // Of the ten files, three are to go: two with the ending .exe and one with .EXE.part in
    // another letter case. The others differ from the pattern in one point each, such as two
    // components, a suffix after the version or a further ending.
    TempDir dir;
    for (const char* name :
         {"KestruneSetup-1.2.3.exe", "kestrunesetup-1.2.3.EXE.part", "KestruneSetup-10.20.30.exe",
          "KestruneSetup-1.2.3.log", "KestruneUpdater-1.2.3-bootstrap.log", "update-result.json",
          "KestruneSetup-1.2.exe", "KestruneSetup-1.2.3-beta.exe", "KestruneSetup-1.2.3.exe.bak", "other.exe"}) {
        dir.write(std::string("updates/") + name, "x");
    }
    ::mkdir((dir / "updates/KestruneSetup-9.9.9.exe").c_str(), 0755);
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"), "o", "r", dir / "updates");
    // Three removed, none pending. The folder KestruneSetup-9.9.9.exe has a matching name, but it
    // is not a file, so it is neither deleted nor counted as pending.
    EXPECT_EQ(service.cleanup_installers(), (InstallerCleanup{3, 0}));
    for (const char* kept : {"KestruneSetup-1.2.3.log", "KestruneUpdater-1.2.3-bootstrap.log", "update-result.json",
                             "KestruneSetup-1.2.exe", "KestruneSetup-1.2.3-beta.exe", "KestruneSetup-1.2.3.exe.bak",
                             "other.exe", "KestruneSetup-9.9.9.exe"}) {
        EXPECT_TRUE(dir.exists(std::string("updates/") + kept)) << kept;
    }
    EXPECT_FALSE(dir.exists("updates/KestruneSetup-1.2.3.exe"));
    EXPECT_FALSE(dir.exists("updates/kestrunesetup-1.2.3.EXE.part"));
}

// A folder that does not exist is the normal state before the first download and leaves nothing to
// do. A path that exists but cannot be listed is another matter: there may be leftovers, so it
// counts as one pending item.
TEST(InstallerCleanup, ReportsAMissingFolderAsNothingAndAnUnreadableOneAsPending) {
    TempDir dir;
    GiteaUpdateService missing("1.0.0", std::string("https://gitea.example.org"), "o", "r", dir / "nowhere");
    EXPECT_EQ(missing.cleanup_installers(), (InstallerCleanup{0, 0}));
    dir.write("file", "x");
    // A plain file takes the place of the folder, which makes listing fail without relying on
    // permissions that root would bypass.
    GiteaUpdateService not_a_folder("1.0.0", std::string("https://gitea.example.org"), "o", "r", dir / "file");
    EXPECT_EQ(not_a_folder.cleanup_installers(), (InstallerCleanup{0, 1}));
}

TEST(InstallerCleanup, CountsAnInstallerThatCannotBeDeletedAsPending) {
    TempDir dir;
    dir.write("updates/KestruneSetup-1.2.3.exe", "x");
    dir.write("updates/KestruneSetup-1.2.4.exe", "y");
    // An immutable file cannot be deleted, not even by root: it stands for an installer in use.
    const std::string locked = dir / "updates/KestruneSetup-1.2.3.exe";
    // A non-zero result covers a missing chattr command, missing rights and a file system without
    // the flag. In these cases the locked state cannot be produced and the test has nothing to
    // check.
    if (std::system(("chattr +i '" + locked + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "this file system cannot mark a file immutable";
    }
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"), "o", "r", dir / "updates");
    InstallerCleanup result = service.cleanup_installers();
    // The flag is lifted straight after the call and before the result is judged, so that no
    // undeletable file stays behind.
    EXPECT_EQ(std::system(("chattr -i '" + locked + "'").c_str()), 0);
    // The locked file counts as pending and must not stop the loop: the other installer is still
    // removed.
    EXPECT_EQ(result, (InstallerCleanup{1, 1}));
}

// This step has other rules than cleanup_installers(): it does not require a proper version in the
// name, so KestruneSetup-anything.exe goes too, and it leaves .part files alone. The installer to
// keep is passed as a full path.
TEST(OldDownloads, AreRemovedExceptTheKeptOnePartialFilesAndLogs) {
    TempDir dir;
    for (const char* name : {"KestruneSetup-1.2.3.exe", "kestrunesetup-0.1.0.EXE", "KestruneSetup-anything.exe",
                             "KestruneSetup-1.2.4.exe", "KestruneSetup-1.2.3.exe.part", "KestruneSetup-1.2.3.log",
                             "KestruneUpdater-1.2.3-bootstrap.log", "update-result.json"}) {
        dir.write(std::string("updates/") + name, "x");
    }
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"), "o", "r", dir / "updates");
    service._remove_old_downloads(dir / "updates/KestruneSetup-1.2.4.exe");
    std::vector<std::string> left;
    for (const auto& [name, content] : dir.files("updates")) {
        left.push_back(name);
    }
    // Comparing vectors also compares the order, so the expected names are listed in sorted order.
    // An extra file is noticed as well as a missing one.
    EXPECT_EQ(left, (std::vector<std::string>{"KestruneSetup-1.2.3.exe.part", "KestruneSetup-1.2.3.log",
                                              "KestruneSetup-1.2.4.exe", "KestruneUpdater-1.2.3-bootstrap.log",
                                              "update-result.json"}));
}

// ---------------------------------------------------------------------------------------------
// Hand-off: refusal, quoting, script, encoding

TEST(InstallerHandoffStart, RefusesOutsideTheInstalledWindowsProgram) {
    // The installer exists inside the update folder, so a missing file cannot be the cause of the
    // refusal; the platform check must be.
    TempDir dir;
    const std::string installer = dir.write("updates/KestruneSetup-1.2.4.exe", "MZ");
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"), "o", "r", dir / "updates");
    EXPECT_FALSE(GiteaUpdateService::install_supported());
    try {
        service.launch_installer(installer, "1.2.4");
        FAIL();
    } catch (const UpdateInstallError& error) {
        EXPECT_STREQ(error.what(), "Updates können nur aus der installierten Windows-Version gestartet werden.");
    }
    EXPECT_EQ(dir.files("updates").size(), 1u);  // nothing written, nothing started
}

// The hand-off is empty on purpose: PowerShell must be looked for before any of its values matter.
// The message names the full path, because that is what a user can check.
TEST(InstallerHandoffStart, ReportsAMissingPowerShellWithItsPath) {
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"));
    try {
        service._start_installer_after_exit(InstallerHandoff{});
        FAIL();
    } catch (const UpdateInstallError& error) {
        EXPECT_STREQ(
            error.what(),
            "Windows PowerShell wurde nicht gefunden: C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    }
}

// The program named here normally exists, so the error shows that detached starting is not
// supported, not that the program was not found.
TEST(InstallerHandoffStart, StartsNothingDetachedOnThisSystem) {
    try {
        _start_detached("/bin/true", {});
        FAIL();
    } catch (const OsError& error) {
        // ENOSYS marks the function as not available, which a caller can tell apart from a failed
        // start.
        EXPECT_EQ(error.errno_value(), ENOSYS);
    }
}

// A raw value and the complete PowerShell literal for it, including the enclosing quotes.
struct LiteralCase {
    const char* value;
    const char* literal;
};

class PowerShellLiteral : public ::testing::TestWithParam<LiteralCase> {};

// PowerShell lets the typographic single quotes end a single-quoted string as well. Doubling the
// straight apostrophe alone would let a folder name such as D’Angelo close the string and turn the
// rest into script code.
TEST_P(PowerShellLiteral, DoublesEveryCharacterThatEndsTheString) {
    EXPECT_EQ(_powershell_literal(GetParam().value), GetParam().literal);
}

// A quote is doubled by itself, not replaced by the straight one, so the value keeps its
// characters. Two apostrophes become four, plus the enclosing pair makes six. Dollar signs,
// backticks, backslashes and double quotes, straight or typographic, stay as they are, because a
// single-quoted string gives them no meaning.
INSTANTIATE_TEST_SUITE_P(Table, PowerShellLiteral,
                         ::testing::Values(LiteralCase{"O'Neil", "'O''Neil'"},
                                           LiteralCase{"D\u2019Angelo", "'D\u2019\u2019Angelo'"},
                                           LiteralCase{"\u2018a\u201Ab\u201Bc\u2019",
                                                       "'\u2018\u2018a\u201A\u201Ab\u201B\u201Bc\u2019\u2019'"},
                                           LiteralCase{"", "''"},
                                           LiteralCase{"C:\\Program Files\\Kestrune", "'C:\\Program Files\\Kestrune'"},
                                           LiteralCase{"$env:x \"y\" `z", "'$env:x \"y\" `z'"},
                                           LiteralCase{"''", "''''''"}, LiteralCase{"\u201C\u201D", "'\u201C\u201D'"}));

// Reads a PowerShell single-quoted literal at `text[pos]` the way PowerShell does: any of the five
// quote characters ends it unless it is doubled. Returns the value and moves `pos` behind it.
std::u32string read_literal(const std::u32string& text, std::size_t& pos) {
    // The straight apostrophe and U+2018 to U+201B. The text is held as code points so that each
    // of them is a single element here.
    auto is_quote = [](char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); };
    EXPECT_TRUE(is_quote(text.at(pos)));
    std::u32string value;
    for (++pos; pos < text.size(); ++pos) {
        if (is_quote(text[pos])) {
            // Two quotes in a row need not be the same character to count as a doubled one; the
            // second is kept. Hence an escape that misses one kind of quote shows up as a lost
            // character: in 'O''Neil' the pair gives a single apostrophe.
            if (pos + 1 < text.size() && is_quote(text[pos + 1])) {
                value += text[++pos];
                continue;
            }
            // Steps over the closing quote, so the caller can check what follows the literal.
            ++pos;
            return value;
        }
        value += text[pos];
    }
    // Reached when the text ends inside the literal. It records a failure and still returns, so
    // the caller goes on with the partial value.
    ADD_FAILURE() << "unterminated literal";
    return value;
}

std::u32string to_u32(std::string_view utf8) {
    // Decodes UTF-8 without checking it, so the input must be well formed. It is written
    // independently of the updater's own conversion, so an error there is not hidden by the same
    // error here.
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length of the sequence: below 80 one byte, below E0 two, below
        // F0 three, otherwise four.
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // The shift leaves the payload bits of the lead byte: mask 1F for two bytes, 0F for three,
        // 07 for four. For E2 80 99 this gives 2, and the loop below adds six bits per byte: 2,
        // then 80, then 2019, all hexadecimal.
        char32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
        }
        out += cp;
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// Goes the other way round than the table: the literal is read as PowerShell would read it. The
// values include runs of different quotes, where a quote left single would pair up with its
// neighbour and disappear.
TEST(PowerShellLiteral, ReadsBackAsTheSameValueAndEndsWhereItShould) {
    for (const char* value : {"O'Neil", "D\u2019Angelo", "x\u2018'\u2019\u201A\u201B'y", "'", "\u201B", "a''b",
                              "C:\\Users\\O'Neil\\AppData\\Local\\Kestrune\\updates"}) {
        // The tail stands for the script after the value. If the literal ended too early or too
        // late, the remainder would not be exactly this text.
        std::u32string text = to_u32(_powershell_literal(value) + "; rest");
        std::size_t pos = 0;
        EXPECT_EQ(read_literal(text, pos), to_u32(value)) << value;
        EXPECT_EQ(text.substr(pos), U"; rest") << value;
    }
}

// A version text and the form that may go into a file name.
struct SanitizeCase {
    const char* version;
    const char* safe;
};

class SanitizedVersion : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizedVersion, KeepsOnlyFileNameCharacters) {
    EXPECT_EQ(_sanitize_version(GetParam().version), GetParam().safe);
}

// A run of unsuitable characters becomes one underscore: four of them in "a/\:*b" give "a_b". Dots
// and underscores at the ends are removed, which turns "../x" into "x" and so keeps path steps out
// of the name; dashes at the ends stay. If nothing usable remains, as with "%%%" or umlauts alone,
// the name is "unknown".
INSTANTIATE_TEST_SUITE_P(Table, SanitizedVersion,
                         ::testing::Values(SanitizeCase{"1.2.3", "1.2.3"}, SanitizeCase{"1.2.3 beta", "1.2.3_beta"},
                                           SanitizeCase{"../x", "x"}, SanitizeCase{"%%%", "unknown"},
                                           SanitizeCase{"\u00e4\u00f6\u00fc", "unknown"}, SanitizeCase{"", "unknown"},
                                           SanitizeCase{"._1.0_.", "1.0"}, SanitizeCase{"a/\\:*b", "a_b"},
                                           SanitizeCase{"-v1-", "-v1-"}));

// The values of the hand-off for a user folder with a straight and a typographic apostrophe.
InstallerHandoff windows_handoff() {
    // Contains both kinds of apostrophe and a blank, so a single value tests the quoting of
    // literals and of command-line arguments together.
    const std::string updates = "C:\\Users\\O'Neil D\u2019Angelo\\AppData\\Local\\Kestrune\\updates";
    InstallerHandoff handoff;
    handoff.installer_path = updates + "\\KestruneSetup-1.2.4.exe";
    // The last two arguments contain blanks and must each reach the installer in one piece; the
    // four switches need no quoting.
    handoff.installer_arguments = {"/VERYSILENT",
                                   "/SUPPRESSMSGBOXES",
                                   "/NORESTART",
                                   "/CLOSEAPPLICATIONS",
                                   "/DIR=C:\\Program Files\\Kestrune",
                                   "/LOG=" + updates + "\\KestruneSetup-unknown.log"};
    // Deliberately unsorted, with a duplicate and two numbers that are no usable process ids. The
    // script should wait for 77 and 4242.
    handoff.process_ids = {4242, 0, 77, 4242, -3};
    handoff.bootstrap_log = updates + "\\KestruneUpdater-unknown-bootstrap.log";
    handoff.result_path = updates + "\\update-result.json";
    handoff.application_path = "C:\\Program Files\\Kestrune\\Kestrune.exe";
    // Sixty-four hexadecimal digits, the length of a SHA-256 value in text form.
    handoff.installer_sha256 = std::string(64, 'a');
    return handoff;
}

// The value assigned to `$name` in the script, read as PowerShell reads it.
std::string assigned(const std::string& script, const std::string& name) {
    std::u32string text = to_u32(script);
    // The search text includes the dollar sign and " = ", so that the assignment is found and not
    // another use of the variable.
    std::u32string prefix = to_u32("$" + name + " = ");
    std::size_t pos = text.find(prefix);
    EXPECT_NE(pos, std::u32string::npos) << name;
    pos += prefix.size();
    std::u32string value = read_literal(text, pos);
    // The line must end right after the literal. Anything left over would mean that part of the
    // value had run out of the string and into the script.
    EXPECT_EQ(text.at(pos), U'\n') << name;
    std::string out;
    // Converts back to UTF-8 with at most three bytes, enough up to U+FFFF; the hand-off values
    // used here stay below that. U+2019 becomes E2 80 99.
    for (char32_t cp : value) {
        std::string utf8;
        if (cp < 0x80) {
            utf8 += static_cast<char>(cp);
        } else if (cp < 0x800) {
            utf8 += static_cast<char>(0xC0 | (cp >> 6));
            utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            utf8 += static_cast<char>(0xE0 | (cp >> 12));
            utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        }
        out += utf8;
    }
    return out;
}

// Builds the script and reads the assignments back, so the check depends on the resulting values
// and not on how the script spells them.
TEST(HandoffScript, CarriesEveryValueAsALiteralThatReadsBackUnchanged) {
    InstallerHandoff handoff = windows_handoff();
    const std::string script = _installer_handoff_script(handoff);
    EXPECT_EQ(assigned(script, "log"), handoff.bootstrap_log);
    EXPECT_EQ(assigned(script, "app"), handoff.application_path);
    EXPECT_EQ(assigned(script, "result"), handoff.result_path);
    EXPECT_EQ(assigned(script, "installer"), handoff.installer_path);
    EXPECT_EQ(assigned(script, "expectedHash"), handoff.installer_sha256);
    // The installation folder with its blank reaches the installer as one argument.
    EXPECT_EQ(assigned(script, "arguments"),
              "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS \"/DIR=C:\\Program Files\\Kestrune\" "
              "\"/LOG=C:\\Users\\O'Neil D\u2019Angelo\\AppData\\Local\\Kestrune\\updates\\KestruneSetup-unknown.log\"");
    // The ids 4242, 0, 77, 4242 and -3 come out in ascending order, without the duplicate and
    // without those not above zero.
    EXPECT_NE(script.find("$waitFor = @(77, 4242)\n"), std::string::npos);
}

// Checks the sequence, not just the presence, of the steps: wait until the program has ended,
// check the installer's hash, start it, and record the outcome last.
TEST(HandoffScript, FollowsTheStepsInOrder) {
    const std::string script = _installer_handoff_script(windows_handoff());
    // Fragments in the order in which they must appear. The installer is opened with read sharing
    // and hashed from that stream, so others cannot open it for writing while the stream is held.
    // The check for a still running program comes before the sleep, and success is written after
    // the exit code has been judged. The catch part writes a failure result, so an error does not
    // leave the program without an outcome.
    const std::vector<std::string> steps = {
        "$ErrorActionPreference = 'Stop'",
        "WriteAllText($log, (Get-Stamp) + ' Warte auf Kestrune-Prozesse: ' + ($waitFor -join ', ')",
        // The processes to wait for are opened once, before the wait, and their handles kept.
        "foreach ($id in $waitFor) {",
        "$process = [System.Diagnostics.Process]::GetProcessById($id)",
        "$null = $process.Handle",
        "$waited += $process",
        "$deadline = [DateTime]::UtcNow.AddMinutes(2)",
        "while ($true) {",
        "foreach ($process in $waited) {",
        "if (-not $process.HasExited) { $alive[[int]$process.Id] = $true }",
        "Where-Object { $_.ProcessName -eq $appName }",
        "[string]::IsNullOrEmpty($path) -or [string]::Equals($path, $app, [StringComparison]::OrdinalIgnoreCase)",
        "if ($alive.Count -eq 0) { break }",
        "Add-Line ('Noch aktiv: ' + $ids)",
        "throw ('Kestrune ist noch aktiv (Prozesse: ' + $ids + '). Bitte alle Instanzen im Infobereich ueber Beenden "
        "schliessen und das Update erneut starten.')",
        "Start-Sleep -Milliseconds 200",
        "Add-Line ((Get-Stamp) + ' Starte verifizierten Installer.')",
        "[System.IO.FileShare]::Read",
        "Get-FileHash -InputStream $stream -Algorithm SHA256",
        "throw 'Der Installer wurde nach der Prüfung verändert und wird nicht gestartet.'",
        "$start.WindowStyle = [System.Diagnostics.ProcessWindowStyle]::Hidden",
        "[System.Diagnostics.Process]::Start($start)",
        "$setup.WaitForExit()",
        "Add-Line ((Get-Stamp) + ' Installer-Exitcode: ' + $exitCode)",
        "throw ('Installation abgebrochen (Exitcode: ' + $exitCode + '). Details stehen im Inno-Setup-Protokoll im "
        "Update-Verzeichnis.')",
        "Write-Result $true ''",
        "exit 0",
        "} catch {",
        "Add-Line ((Get-Stamp) + ' Bootstrap-Fehler: ' + $message)",
        "Write-Result $false $message",
        "exit 1",
    };
    std::size_t at = 0;
    for (const std::string& step : steps) {
        // Searches from the end of the previous match, so a fragment that occurs earlier in the
        // script does not count.
        std::size_t found = script.find(step, at);
        // ASSERT rather than EXPECT: without a match there is no position from which the next
        // search could sensibly start.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
        at = found + step.size();
    }
    // Never looked up by id again while waiting: the id may belong to another process by then.
    EXPECT_EQ(script.find("Get-Process -Id"), std::string::npos);
    // The call is allowed before the loop, where the processes are opened, so the search begins at
    // the loop. The list above has already made sure that the loop exists.
    EXPECT_EQ(script.find("GetProcessById", script.find("while ($true) {")), std::string::npos);
    // "success" and "message" are the keys that the result files in the InstallOutcome table use;
    // renaming one here would break the way back to take_install_error().
    EXPECT_NE(script.find("[ordered]@{ success = $success; message = $message; exit_code = $exitCode }"),
              std::string::npos);
    EXPECT_NE(script.find("function Get-Stamp { (Get-Date).ToString('o') }"), std::string::npos);
    EXPECT_NE(script.find("AppendAllText($log, $text + \"`r`n\", $utf8)"), std::string::npos);
    // The $false switches off the byte order mark. This matters for the result:
    // take_install_error() reports nothing for a file that begins with one, as the byte_order_mark
    // case shows.
    EXPECT_NE(script.find("New-Object System.Text.UTF8Encoding $false"), std::string::npos);
}

// If the script were filled by replacing placeholders one after another, a folder named like a
// placeholder would be replaced in a later round. Inserted values must not be scanned again.
TEST(HandoffScript, KeepsPlaceholderLikeFolderNamesAsText) {
    InstallerHandoff handoff = windows_handoff();
    handoff.bootstrap_log = "C:\\Users\\@ARGUMENTS@\\@IDS@\\x.log";
    const std::string script = _installer_handoff_script(handoff);
    EXPECT_EQ(assigned(script, "log"), handoff.bootstrap_log);
}

TEST(HandoffScript, HasNoProcessesToWaitForWhenNoneAreGiven) {
    InstallerHandoff handoff = windows_handoff();
    // Neither number is usable, so the list ends up empty. It must still be written as an array,
    // since the script loops over it.
    handoff.process_ids = {0, -1};
    EXPECT_NE(_installer_handoff_script(handoff).find("$waitFor = @()\n"), std::string::npos);
}

std::string decode_base64(const std::string& text) {
    // The position of a character in this string is its 6-bit value. The input must contain no
    // other characters apart from the padding.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        // Collects six bits per character and gives out a byte as soon as eight are there. For
        // "YQA=", the values 24 and 16 make 12 bits, whose upper eight are 61 hexadecimal, the
        // letter "a"; four bits remain, and the next character completes the zero byte. Old bits
        // stay in the buffer but are masked off on output.
        buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// The three lengths cover each form of padding: "ab" gives four bytes and two "=", "a" gives two
// bytes and one "=", "abc" gives six bytes and none.
TEST(EncodedCommand, IsBase64OfUtf16LittleEndian) {
    EXPECT_EQ(_encode_powershell_command(""), "");
    EXPECT_EQ(_encode_powershell_command("ab"), "YQBiAA==");
    EXPECT_EQ(_encode_powershell_command("a"), "YQA=");
    EXPECT_EQ(_encode_powershell_command("abc"), "YQBiAGMA");
    // The characters take one unit, one unit and, for the emoji above U+FFFF, a surrogate pair:
    // D83D DE00, stored low byte first as 3D D8 00 DE. The explicit length 8 is needed because the
    // expected bytes include zeros, at which a C string would end.
    EXPECT_EQ(decode_base64(_encode_powershell_command("ä’😀")), std::string("\xE4\x00\x19\x20\x3D\xD8\x00\xDE", 8));
}

// Decodes the command and compares it with the script, with both kinds of apostrophe in the paths.
TEST(EncodedCommand, CarriesTheWholeScriptWithinTheCommandLineLimit) {
    const std::string script = _installer_handoff_script(windows_handoff());
    const std::string encoded = _encode_powershell_command(script);
    const std::string utf16 = decode_base64(encoded);
    // Must hold before the loop, which reads two bytes at a time.
    ASSERT_EQ(utf16.size() % 2, 0u);
    std::u32string decoded;
    for (std::size_t i = 0; i < utf16.size(); i += 2) {
        // Joins the low and the high byte into one unit and takes it as a code point. That is
        // correct as long as the script has no characters above U+FFFF, which would arrive as two
        // surrogates.
        decoded += static_cast<char32_t>(static_cast<unsigned char>(utf16[i]) |
                                         (static_cast<unsigned char>(utf16[i + 1]) << 8));
    }
    EXPECT_EQ(decoded, to_u32(script));
    // The 100 characters leave room for the program path and the options in front of the encoded
    // script. Each ASCII character of the script costs two bytes and thus about 2.7 characters
    // here, so a longer script uses up the limit quickly.
    EXPECT_LT(encoded.size() + 100, 32767u);  // the limit of a Windows command line
}

// ---------------------------------------------------------------------------------------------
// Outcome of the last hand-off

struct OutcomeCase {
    // Becomes part of the test's name, so it must be unique in the table and free of blanks and
    // punctuation.
    const char* name;
    const char* content;  // nullptr: no file
    // Empty when there is nothing to report, which covers success as well as a file that cannot be
    // used.
    std::optional<std::string> message;
    // Whether the result file must be gone after the first call.
    bool consumed;
};

class InstallOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// Calls twice on purpose. A usable outcome is deleted with the first call, so the second finds
// nothing; an unusable file stays where it is, and both calls give the same answer.
TEST_P(InstallOutcome, IsReportedOnceWhenItCanBeConsumed) {
    const OutcomeCase& c = GetParam();
    TempDir dir;
    if (c.content != nullptr) {
        dir.write("updates/update-result.json", c.content);
    }
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"), "o", "r", dir / "updates");
    EXPECT_EQ(service.take_install_error(), c.message);
    // The file is expected afterwards only if it was there and was not consumed; without this
    // check, a row with no file would demand one.
    EXPECT_EQ(dir.exists("updates/update-result.json"), c.content != nullptr && !c.consumed);
    EXPECT_EQ(service.take_install_error(), c.consumed ? std::nullopt : c.message);
}

// A success is consumed silently, and a failure without a usable message gets the standard text.
// "success" must be a real boolean: the text "false" does not count, and the file is left in
// place. So are half-written files, non-objects and invalid UTF-8. A leading byte order mark is
// refused here, although _parse_json_bytes() accepts one for server replies.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallOutcome,
    ::testing::Values(
        OutcomeCase{"none", nullptr, std::nullopt, false},
        OutcomeCase{"success", R"({"success": true, "message": "", "exit_code": 0})", std::nullopt, true},
        OutcomeCase{
            "exit_code_2",
            R"({"success":false,"message":"Installation abgebrochen (Exitcode: 2). Details stehen im Inno-Setup-Protokoll im Update-Verzeichnis.","exit_code":2})",
            "Installation abgebrochen (Exitcode: 2). Details stehen im Inno-Setup-Protokoll im Update-Verzeichnis.",
            true},
        OutcomeCase{"no_message", R"({"success": false, "exit_code": null})",
                    "Die Installation wurde nicht abgeschlossen.", true},
        OutcomeCase{"null_message", R"({"success": false, "message": null})",
                    "Die Installation wurde nicht abgeschlossen.", true},
        OutcomeCase{"empty_message", R"({"success": false, "message": ""})",
                    "Die Installation wurde nicht abgeschlossen.", true},
        OutcomeCase{"umlauts", "{\"success\": false, \"message\": \"Zugriff verweigert: Prüfung\"}",
                    "Zugriff verweigert: Prüfung", true},
        OutcomeCase{"success_as_text", R"({"success": "false", "message": "x"})", std::nullopt, false},
        OutcomeCase{"success_missing", R"({"message": "x"})", std::nullopt, false},
        OutcomeCase{"not_an_object", R"([false])", std::nullopt, false},
        OutcomeCase{"half_written", R"({"success": false, "mess)", std::nullopt, false},
        OutcomeCase{"byte_order_mark", "\xEF\xBB\xBF{\"success\": false}", std::nullopt, false},
        OutcomeCase{"not_utf8", "{\"success\": false, \"message\": \"\xFF\"}", std::nullopt, false}),
    [](const ::testing::TestParamInfo<OutcomeCase>& param) { return std::string(param.param.name); });

// An error is reported only if its file could be deleted. Otherwise the same message would come
// back with every call while the file remains.
TEST(InstallOutcome, LeavesAnOutcomeThatCannotBeDeletedForLater) {
    TempDir dir;
    dir.write("updates/update-result.json", R"({"success": false, "message": "x"})");
    // Makes the deletion fail while reading still works, which is exactly the case to be tested.
    if (std::system(("chattr +i '" + (dir / "updates/update-result.json") + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "this file system cannot mark a file immutable";
    }
    GiteaUpdateService service("1.0.0", std::string("https://gitea.example.org"), "o", "r", dir / "updates");
    std::optional<std::string> message = service.take_install_error();
    EXPECT_EQ(std::system(("chattr -i '" + (dir / "updates/update-result.json") + "'").c_str()), 0);
    EXPECT_EQ(message, std::nullopt);
    // With the flag lifted, the same file is read, deleted and reported, so the message was
    // postponed and not lost.
    EXPECT_EQ(service.take_install_error(), "x");
}

}  // namespace
}  // namespace kestrune
