// The update service against a real HTTPS release server on loopback (update_server.py): release
// check, redirects, certificate checks, download with verification, and the hand-off's checks.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/updater/updater.h"
#include "core/updater/updater_http.h"
#include "support/connect_proxy.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace kestrune {
namespace {

using test::ScopedEnv;
using test::sha256_hex;
using test::TempDir;
using test::update_server;

// The server records requests by path, so this literal pins the address that the service puts
// together from base URL, owner and repository. The tests both serve it and compare it with what
// was asked for.
constexpr const char* RELEASE_PATH = "/api/v1/repos/Ostrivel/Kestrune/releases/latest";
// Refused for scheme, host, port or user part, as against INVALID below, which is the answer to a
// port that cannot be read, such as "abc" or 70000. Both texts are compared in full, so a change
// of wording in the service has to be made here too.
constexpr const char* UNTRUSTED = "Gitea lieferte eine nicht vertrauenswürdige Downloadadresse.";
constexpr const char* INVALID = "Gitea lieferte eine ungültige Downloadadresse.";
// Only the start of a message: the cause from the transfer follows it. Tests therefore use
// starts_with, and the blank at the end belongs to the text.
constexpr const char* UNREACHABLE = "Der Gitea-Server ist nicht erreichbar: ";
constexpr const char* INSTALLER = "KestruneSetup-1.2.4.exe";

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform. Each
// byte takes the low eight bits of one generator step.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// Lets a test serve bytes that a JSON string cannot carry, such as UTF-16 or broken UTF-8, through
// the "body_base64" field of an answer.
std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // The step through unsigned char matters where char is signed: 0xFF would otherwise widen to
    // all ones and overwrite the neighbouring bytes when the three are joined with OR.
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read back as four groups of six from the top. "Man" is
        // 0x4D616E, which gives 19, 22, 5 and 46, so "TWFu".
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int shift : {18, 12, 6, 0}) {
            out += ALPHABET[(v >> shift) & 63];
        }
    }
    // One or two bytes can be left over; the missing ones count as zero and "=" fills the group up
    // to four characters. A single "a" (0x61) gives 24 and 16, so "YQ==", while two bytes give
    // three characters and one "=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The message of the error of kind E that `action` throws; a description of anything else.
template <typename E, typename F>
std::string error_of(F&& action) {
    // The handler for E has to come first, since E is itself a std::exception here. An error of
    // another kind comes back with a prefix, so a comparison with the expected text fails and
    // still shows what was thrown. An E derived from further also matches, which lets a test ask
    // for UpdateError when the exact kind varies.
    try {
        action();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("another error: ") + error.what();
    }
    return "no error";
}

// Base of the loopback tests. A test puts answers on the shared server with serve(), makes a
// service that points at it, and then compares both the outcome and the requests the server
// recorded. The server is shared between tests, whereas the folder that receives updates belongs
// to one test.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty text means the server is running; anything else is the reason why it cannot,
        // and the test is skipped rather than failed. GTEST_SKIP returns from this function at
        // once, so clear() is not reached in that case.
        if (std::string reason = update_server().start(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        // Requests recorded for an earlier test would otherwise be counted in this one, and many
        // tests compare the complete list.
        update_server().clear();
    }

    static std::string url(const std::string& path) { return update_server().base_url() + path; }

    // Every call makes a new service. A service remembers which installer it has verified, so a
    // test that downloads and then hands off has to keep one instance instead of calling this
    // twice. The CA file makes the server's test certificate acceptable.
    std::unique_ptr<GiteaUpdateService> service(const std::string& version = "1.0.0",
                                                std::optional<std::string> base = std::nullopt,
                                                UpdateTimeLimits limits = {}) const {
        return std::make_unique<GiteaUpdateService>(version, base.value_or(update_server().base_url()), GITEA_OWNER,
                                                    GITEA_REPOSITORY, dir / "updates", update_server().ca_file(),
                                                    limits);
    }

    // The bounds of a slow peer, shortened from a minute to a second.
    static UpdateTimeLimits one_second() {
        // A test with these limits needs an answer whose single pauses stay well below a second
        // but which takes several seconds in all. Then it is the overall deadline or the lowest
        // rate that ends it, not the limit for one step.
        return UpdateTimeLimits{std::chrono::milliseconds(1000), 1024, std::chrono::seconds(1)};
    }

    // Serving a path again replaces its answer, which the loops below rely on when they try one
    // bad answer after another at the same address.
    static void serve(const std::string& path, Json answer) { update_server().route(path, answer); }

    static void serve_json(const std::string& path, const Json& value) {
        serve(path, {{"headers", {{"Content-Type", "application/json"}}}, {"body", value.dump()}});
    }

    // Without a size the field is left out altogether instead of being null or zero. "id" and
    // "download_count" have no counterpart in UpdateInfo and show that additional fields do no
    // harm.
    static Json asset(const std::string& name, const std::string& address, std::optional<std::int64_t> size = {}) {
        Json value{{"id", 7}, {"name", name}, {"browser_download_url", address}, {"download_count", 3}};
        if (size) {
            value["size"] = *size;
        }
        return value;
    }

    // A release as Gitea describes it, with the installer and checksum file of `version`.
    static Json release(const std::string& tag, const std::string& version = "1.2.4") {
        // Tag and version are separate so that a test can make them disagree, such as tag
        // "v1.04.0" with files named after 1.4.0. The installer is asset 0 and its checksum file
        // asset 1; tests change or remove them by these positions.
        const std::string installer = "KestruneSetup-" + version + ".exe";
        return Json{
            {"id", 12},
            {"tag_name", tag},
            {"target_commitish", "main"},
            {"name", "Kestrune " + version + " – Sommer"},
            {"body", "Neu: schnellere Synchronisation.\n<b>kein HTML</b>"},
            {"html_url", url("/Ostrivel/Kestrune/releases/tag/" + tag)},
            {"draft", false},
            {"prerelease", false},
            {"author", {{"id", 1}, {"login", "ostrivel"}}},
            {"assets", Json::array({asset(installer, url("/attachments/" + installer), 123456),
                                    asset(installer + ".sha256", url("/attachments/" + installer + ".sha256"))})}};
    }

    // Paths in the order of arrival, with their query, so one comparison covers which requests
    // were made, how often and in what order.
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        for (const Json& request : update_server().requests()) {
            paths.push_back(request["path"]);
        }
        return paths;
    }

    TempDir dir;
};

// ---------------------------------------------------------------------------------------------
// Release check

class LoopbackCheck : public Loopback {};

TEST_F(LoopbackCheck, FindsANewerReleaseAndDescribesIt) {
    serve_json(RELEASE_PATH, release("v1.2.4"));
    std::optional<UpdateInfo> info = service("1.2.3")->check();
    ASSERT_TRUE(info.has_value());
    // Compares all the fields at once: the version has lost its "v", the notes keep their line
    // break and markup unchanged, and 123456 is the size given for the installer asset.
    EXPECT_EQ(*info,
              (UpdateInfo{"1.2.4", "Kestrune 1.2.4 – Sommer", "Neu: schnellere Synchronisation.\n<b>kein HTML</b>",
                          url("/Ostrivel/Kestrune/releases/tag/v1.2.4"), INSTALLER,
                          url("/attachments/" + std::string(INSTALLER)),
                          url("/attachments/" + std::string(INSTALLER) + ".sha256"), 123456}));
    std::vector<Json> requests = update_server().requests();
    // One request in all: a check reads the release description and leaves both attachments alone
    // until a download.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], RELEASE_PATH);
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "Kestrune-AutoUpdater");
    EXPECT_EQ(requests[0]["host"], "localhost");
}

TEST_F(LoopbackCheck, ComparesVersionsNumerically) {
    // Compared as text, "1.10.0" would sort before "1.9.9", because "1" is less than "9" at the
    // third character. The parts have to be compared as numbers for this update to be found.
    serve_json(RELEASE_PATH, release("v1.10.0", "1.10.0"));
    EXPECT_TRUE(service("1.9.9")->check().has_value());
    EXPECT_FALSE(service("1.10.0")->check().has_value());  // no re-install of the same version
    EXPECT_FALSE(service("1.10.1")->check().has_value());  // and no downgrade
    EXPECT_FALSE(service("2.0.0")->check().has_value());
}

TEST_F(LoopbackCheck, TreatsAMissingReleaseAsNoUpdate) {
    serve(RELEASE_PATH, {{"status", 404}, {"body", R"({"message": "not found"})"}});
    EXPECT_EQ(service()->check(), std::nullopt);
}

TEST_F(LoopbackCheck, ReportsOtherHttpStatusesAsNetworkErrors) {
    // 304 lies in the redirect range but is reported like any other status, and 404 is absent
    // because it means "no release". The status is also available through http_status(), apart
    // from the text.
    for (int status : {403, 500, 502, 401, 304, 100}) {
        serve(RELEASE_PATH, {{"status", status}, {"body", "{}"}});
        try {
            service()->check();
            ADD_FAILURE() << status;
        } catch (const UpdateNetworkError& error) {
            if (status == 100) {
                // An interim answer without a final one: the server broke the exchange.
                EXPECT_TRUE(std::string(error.what()).starts_with(UNREACHABLE)) << error.what();
                continue;
            }
            EXPECT_EQ(std::string(error.what()), "Gitea antwortete mit HTTP " + std::to_string(status) + ".");
            EXPECT_EQ(error.http_status(), status);
        }
    }
}

TEST_F(LoopbackCheck, RefusesAnythingButAStableRelease) {
    Json draft = release("v1.2.4");
    draft["draft"] = true;
    Json prerelease = release("v1.2.4");
    prerelease["prerelease"] = true;
    // A text where a boolean belongs counts as not stable, even though null or a missing field
    // counts as false, as the end of this test shows.
    Json prerelease_text = release("v1.2.4");
    prerelease_text["prerelease"] = "yes";
    for (const Json& answer :
         {draft, prerelease, prerelease_text, Json::array({release("v1.2.4")}), Json("v1.2.4"), Json(nullptr)}) {
        serve_json(RELEASE_PATH, answer);
        EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), "Gitea lieferte keinen stabilen Release.")
            << answer.dump().substr(0, 60);
    }
    Json stable = release("v1.2.4");
    stable["draft"] = nullptr;
    stable.erase("prerelease");
    serve_json(RELEASE_PATH, stable);
    EXPECT_TRUE(service()->check().has_value());
}

TEST_F(LoopbackCheck, RefusesTagsOutsideTheVersionRule) {
    // The discarded value marks "leave the field out", since Json(nullptr) is already taken for a
    // field that is present but null. "V1.2.4" is in the list because only a small "v" is accepted
    // in front of the number.
    for (const Json& tag : {Json("1.2"), Json("V1.2.4"), Json("v1.2.4-beta"), Json("v1.2.4+7"), Json(""), Json(5),
                            Json(nullptr), Json(Json::value_t::discarded)}) {
        Json answer = release("x");
        if (tag.is_discarded()) {
            answer.erase("tag_name");
        } else {
            answer["tag_name"] = tag;
        }
        serve_json(RELEASE_PATH, answer);
        EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }),
                  "Der neueste Gitea-Release besitzt keine gültige Version.")
            << tag.dump();
    }
}

TEST_F(LoopbackCheck, NamesTheAttachmentsAfterTheNormalisedVersion) {
    // The leading zero goes when the tag is read, so 1.04.0 becomes 1.4.0, and the attachments are
    // looked up by that form. Files named after the tag as written are therefore not found, as the
    // next step shows.
    serve_json(RELEASE_PATH, release("v1.04.0", "1.4.0"));
    std::optional<UpdateInfo> info = service()->check();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "1.4.0");
    EXPECT_EQ(info->installer_name, "KestruneSetup-1.4.0.exe");

    const std::string missing = "Release 1.4.0 benötigt KestruneSetup-1.4.0.exe und KestruneSetup-1.4.0.exe.sha256.";
    serve_json(RELEASE_PATH, release("v1.04.0", "1.04.0"));
    EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), missing);

    // Attachment names have to match in case as well. The lookup inside a checksum file is more
    // lenient and ignores case.
    Json other_case = release("v1.4.0", "1.4.0");
    other_case["assets"][0]["name"] = "kestrunesetup-1.4.0.exe";
    serve_json(RELEASE_PATH, other_case);
    EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), missing);

    Json no_checksum = release("v1.4.0", "1.4.0");
    // Takes out the checksum file by its position. An installer without a checksum is not offered
    // at all, so the failure comes at the check and not at the download.
    no_checksum["assets"].erase(1);
    serve_json(RELEASE_PATH, no_checksum);
    EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), missing);

    Json no_assets = release("v1.4.0", "1.4.0");
    no_assets.erase("assets");
    serve_json(RELEASE_PATH, no_assets);
    EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), "Release 1.4.0 enthält keine Dateianhänge.");
}

TEST_F(LoopbackCheck, RefusesAttachmentAddressesOffTheTrustedHost) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(Json::value_t::discarded), UNTRUSTED},
        {Json(nullptr), UNTRUSTED},
        {Json("https://127.0.0.1/attachments/x.exe"), UNTRUSTED},
        {Json("http://localhost/attachments/x.exe"), UNTRUSTED},
        {Json("https://localhost:8443/attachments/x.exe"), UNTRUSTED},
        {Json("https://user@localhost/attachments/x.exe"), UNTRUSTED},
        {Json("https://@localhost/attachments/x.exe"), UNTRUSTED},
        {Json("https://localhost.evil.example/x.exe"), UNTRUSTED},
        {Json("https://localhost:abc/x.exe"), INVALID},
        {Json("https://localhost:70000/x.exe"), INVALID},
    };
    for (const auto& [address, message] : cases) {
        // Both attachments get each bad address in turn, as a rule applied to the installer alone
        // would leave the checksum file free to come from elsewhere.
        for (int index : {0, 1}) {
            Json answer = release("v1.2.4");
            if (address.is_discarded()) {
                answer["assets"][index].erase("browser_download_url");
            } else {
                answer["assets"][index]["browser_download_url"] = address;
            }
            serve_json(RELEASE_PATH, answer);
            EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), message) << address.dump();
        }
    }
    Json accepted = release("v1.2.4");
    // Case in the host name and a spelled-out default port make no difference to the comparison.
    // The address is then kept as the release wrote it, not rewritten.
    accepted["assets"][0]["browser_download_url"] = "https://LOCALHOST:443/attachments/x.exe";
    serve_json(RELEASE_PATH, accepted);
    EXPECT_EQ(service()->check()->download_url, "https://LOCALHOST:443/attachments/x.exe");
}

TEST_F(LoopbackCheck, ReadsAnAnswerOfExactlyTheLimitAndNoMore) {
    std::string body = release("v1.0.0").dump();
    // The field goes in before the closing brace. The text then ends in two quotes and a brace, so
    // size() - 2 is the place between those quotes, where the next step adds one "x" for each byte
    // still missing up to the limit.
    body.insert(body.size() - 1, ",\"padding\":\"\"");
    body.insert(body.size() - 2, std::string(static_cast<std::size_t>(MAX_RELEASE_BYTES) - body.size(), 'x'));
    ASSERT_EQ(body.size(), static_cast<std::size_t>(MAX_RELEASE_BYTES));
    serve(RELEASE_PATH, {{"body", body}});
    // The attachments here are named after 1.2.4 while the tag says 1.0.0. That does not matter,
    // because a version that is not newer ends the check before the attachments are looked up.
    EXPECT_EQ(service("1.0.0")->check(), std::nullopt);  // read and parsed: same version

    // One more byte inside the padding keeps the JSON valid, so the size alone can be the cause of
    // the refusal.
    body.insert(body.size() - 2, "x");
    serve(RELEASE_PATH, {{"body", body}});
    EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), "Die Release-Antwort ist unerwartet groß.");
    // An endless answer costs no more than the limit.
    serve(RELEASE_PATH, {{"body_repeat", {{"text", "x"}, {"count", 64 * 1024 * 1024}}}});
    EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), "Die Release-Antwort ist unerwartet groß.");
}

TEST_F(LoopbackCheck, RefusesAnswersThatAreNotJsonText) {
    // The 500 nested brackets are well-formed JSON and are refused for their depth. NaN is no JSON
    // value, though some parsers let it through.
    for (const std::string& body : {std::string("{"), std::string("<html>Gitea</html>"), std::string(""),
                                    std::string(500, '[') + std::string(500, ']'), std::string("{\"a\": NaN}")}) {
        serve(RELEASE_PATH, {{"body", body}});
        EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }),
                  "Gitea hat ungültige Release-Daten geliefert.")
            << body.substr(0, 20);
    }
}

TEST_F(LoopbackCheck, ReadsAnAnswerInUtf16) {
    std::string text = release("v1.2.4").dump(-1, ' ', true);
    std::string utf16 = "\xFF\xFE";
    for (char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    serve(RELEASE_PATH, {{"body_base64", base64(utf16)}});
    ASSERT_TRUE(service()->check().has_value());
}

TEST_F(LoopbackCheck, ReportsABodyCutShortAsUnreachable) {
    std::string body = release("v1.2.4").dump();
    serve(RELEASE_PATH, {{"body", body}, {"cut_after", 100}});
    std::string message = error_of<UpdateNetworkError>([&] { service()->check(); });
    EXPECT_TRUE(message.starts_with(UNREACHABLE)) << message;
    // A message longer than the prefix shows that the cause of the failed transfer was added to
    // it.
    EXPECT_GT(message.size(), std::string(UNREACHABLE).size());
}

TEST_F(LoopbackCheck, KeepsThePathPrefixOfTheBaseUrl) {
    serve_json(std::string("/gitea") + RELEASE_PATH, release("v1.2.4"));
    // Both slashes at the end are dropped before the API path is added, while "/gitea" stays, so
    // the request has no doubled slash.
    EXPECT_TRUE(service("1.0.0", url("/gitea//"))->check().has_value());
    EXPECT_EQ(requested_paths(), std::vector<std::string>{std::string("/gitea") + RELEASE_PATH});
}

// ---------------------------------------------------------------------------------------------
// Requests: redirects, certificates, reachability

class LoopbackRequest : public Loopback {};

TEST_F(LoopbackRequest, FollowsRedirectsOnTheTrustedHostWithTheSameHeaders) {
    // Five redirect statuses, each with another way to write the target: absolute path, full
    // address, relative path, another spelling of the same host, and a path with a query.
    // "../hop/4" is resolved against /hop/3, which gives /hop/4.
    const std::vector<std::pair<int, std::string>> hops = {{301, "/hop/2"},
                                                           {302, url("/hop/3")},
                                                           {303, "../hop/4"},
                                                           {307, "https://LOCALHOST:443/hop/5"},
                                                           {308, "/final?x=1"}};
    std::string from = RELEASE_PATH;
    for (const auto& [status, location] : hops) {
        serve(from, {{"status", status}, {"headers", {{"Location", location}}}, {"body", "moved"}});
        from = location.starts_with("https") ? location.substr(location.find('/', 8)) : location;
        if (from == "../hop/4") {
            from = "/hop/4";
        }
    }
    serve_json("/final?x=1", release("v1.2.4"));
    ASSERT_TRUE(service()->check().has_value());
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{RELEASE_PATH, "/hop/2", "/hop/3", "/hop/4", "/hop/5", "/final?x=1"}));
    for (const Json& request : update_server().requests()) {
        EXPECT_EQ(request["headers"]["accept"], "application/json");
        EXPECT_EQ(request["headers"]["user-agent"], "Kestrune-AutoUpdater");
    }
}

TEST_F(LoopbackRequest, RefusesARedirectOffTheTrustedHostBeforeFollowingIt) {
    // The second target has no scheme and takes over https, but it still names another host.
    // "localhost." with a final dot is refused too, since the names differ as text.
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"https://127.0.0.1/evil", UNTRUSTED},      {"//127.0.0.1/evil", UNTRUSTED},
        {"http://localhost/evil", UNTRUSTED},       {"https://localhost:8443/evil", UNTRUSTED},
        {"https://user@localhost/evil", UNTRUSTED}, {"https://localhost:x/evil", INVALID},
        {"https://localhost./evil", UNTRUSTED},
    };
    for (const auto& [target, message] : targets) {
        update_server().clear();
        serve(RELEASE_PATH, {{"status", 302}, {"headers", {{"Location", target}}}});
        // The target exists on this server, so a redirect that was followed to it would be
        // recorded. The list of requests, not just the error, proves that the address was checked
        // before anything was sent there.
        serve_json("/evil", release("v1.2.4"));
        EXPECT_EQ(error_of<UpdateFormatError>([&] { service()->check(); }), message) << target;
        EXPECT_EQ(requested_paths(), std::vector<std::string>{RELEASE_PATH}) << target;
    }
}

TEST_F(LoopbackRequest, EndsAnEndlessRedirectWithItsStatus) {
    serve(RELEASE_PATH, {{"status", 302}, {"headers", {{"Location", "/loop"}}}});
    serve("/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}});
    EXPECT_EQ(error_of<UpdateNetworkError>([&] { service()->check(); }), "Gitea antwortete mit HTTP 302.");
    // The first request and ten redirects followed make eleven; the next 302 is then treated as
    // the final answer and reported by its status.
    EXPECT_EQ(requested_paths().size(), 11u);
}

TEST_F(LoopbackRequest, TreatsARedirectWithoutTargetAsAnHttpError) {
    serve(RELEASE_PATH, {{"status", 307}});
    EXPECT_EQ(error_of<UpdateNetworkError>([&] { service()->check(); }), "Gitea antwortete mit HTTP 307.");
}

TEST_F(LoopbackRequest, TrustsOnlyCertificatesOfAKnownAuthority) {
    serve_json(RELEASE_PATH, release("v1.2.4"));
    // Without the test authority the system's authorities decide, and none of them signed this.
    GiteaUpdateService system_trust("1.0.0", update_server().base_url(), GITEA_OWNER, GITEA_REPOSITORY,
                                    dir / "updates");
    std::string message = error_of<UpdateNetworkError>([&] { system_trust.check(); });
    EXPECT_TRUE(message.starts_with(UNREACHABLE)) << message;
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
    // The connection fails while certificates are checked, before any HTTP request goes out, so
    // the server has nothing to record.
    EXPECT_TRUE(update_server().requests().empty());
}

TEST_F(LoopbackRequest, ChecksThatTheCertificateNamesTheHost) {
    serve_json(RELEASE_PATH, release("v1.2.4"));
    // The certificate is for "localhost" only; the same server reached by its address is refused.
    std::string message = error_of<UpdateNetworkError>([&] { service("1.0.0", "https://127.0.0.1")->check(); });
    EXPECT_TRUE(message.starts_with(UNREACHABLE)) << message;
    EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
    EXPECT_TRUE(update_server().requests().empty());
}

TEST_F(LoopbackRequest, ReportsAServerThatIsNotThereAsUnreachable) {
    update_server().stop();
    std::string message = error_of<UpdateNetworkError>([&] { service()->check(); });
    // Restarted before the message is checked, so that the shared server is back for the following
    // tests even if one of those checks fails.
    ASSERT_EQ(update_server().start(), "");
    EXPECT_TRUE(message.starts_with(UNREACHABLE)) << message;
    EXPECT_NE(message.find("443"), std::string::npos) << message;
}

TEST_F(LoopbackRequest, TakesOnlyTheServersAnswerThroughAProxy) {
    test::ConnectProxy proxy;
    // libcurl takes the proxy from the environment. Both spellings of no_proxy are emptied,
    // because a setting on the machine that exempts localhost would bypass the proxy and leave it
    // nothing to record.
    ScopedEnv https("https_proxy", proxy.url());
    ScopedEnv no_proxy("no_proxy", "");
    ScopedEnv no_proxy_upper("NO_PROXY", "");
    // The proxy's "200 Connection established" is no answer of the server: its 404 means no release.
    serve(RELEASE_PATH, {{"status", 404}, {"body", R"({"message": "not found"})"}});
    EXPECT_EQ(service()->check(), std::nullopt);
    // A redirect is followed.
    serve(RELEASE_PATH, {{"status", 302}, {"headers", {{"Location", "/umgezogen"}}}});
    serve_json("/umgezogen", release("v1.2.4"));
    std::optional<UpdateInfo> info = service("1.2.3")->check();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "1.2.4");
    // An installer that is not there is the server's 404, not a checksum failure.
    serve(info->checksum_url.substr(update_server().base_url().size()), {{"body", std::string(64, 'a')}});
    auto updater = service();
    EXPECT_EQ(error_of<UpdateNetworkError>([&] { updater->download(*info); }), "Gitea antwortete mit HTTP 404.");
    // Every request went through the proxy.
    const std::vector<std::string> tunnels = proxy.requests();
    // One tunnel for the first check, two for the redirected one, and two for the download with
    // its checksum file. A redirect thus opens a tunnel of its own, even to the same host.
    ASSERT_EQ(tunnels.size(), 5u);
    for (const std::string& tunnel : tunnels) {
        EXPECT_EQ(tunnel, "CONNECT localhost:443 HTTP/1.1");
    }
}

TEST_F(LoopbackRequest, EndsAnAnswerThatTricklesInAtItsDeadline) {
    // One byte every 50 ms keeps each step alive; the whole answer would take 4 s.
    const std::string body = std::string(78, ' ') + "{}";
    serve(RELEASE_PATH, {{"body", body}, {"trickle_every", 0.05}});
    auto started = std::chrono::steady_clock::now();
    std::string message = error_of<UpdateNetworkError>([&] { service("1.0.0", std::nullopt, one_second())->check(); });
    EXPECT_TRUE(message.starts_with(UNREACHABLE)) << message;
    // The bound lies between the limit of one second and the four seconds of the full answer,
    // which leaves room for a slow machine without letting a complete transfer pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));

    // The same for the checksum file, before the installer is asked for.
    UpdateInfo info{"1.2.4",
                    "",
                    "",
                    "",
                    INSTALLER,
                    url(std::string("/attachments/") + INSTALLER),
                    url(std::string("/attachments/") + INSTALLER + ".sha256"),
                    0};
    update_server().clear();
    serve(std::string("/attachments/") + INSTALLER + ".sha256", {{"body", body}, {"trickle_every", 0.05}});
    started = std::chrono::steady_clock::now();
    auto updater = service("1.0.0", std::nullopt, one_second());
    message = error_of<UpdateNetworkError>([&] { updater->download(info); });
    EXPECT_TRUE(message.starts_with(UNREACHABLE)) << message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(requested_paths(), std::vector<std::string>{std::string("/attachments/") + INSTALLER + ".sha256"});
}

TEST_F(LoopbackRequest, GivesUpOnAnAnswerThatStalls) {
    serve("/stall", {{"body", std::string(1000, 'x')}, {"stall_after", 10}, {"stall_seconds", 5}});
    HttpRequestOptions options;
    // Far shorter than the server's pause of five seconds, so the timeout ends the second read.
    // open() returns as soon as the headers are there, which is why the status, a header and the
    // first ten bytes can still be read.
    options.timeout = std::chrono::milliseconds(300);
    options.ca_file = update_server().ca_file();
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<HttpResponse> response = HttpResponse::open(url("/stall"), options);
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("content-length"), "1000");
    EXPECT_EQ(response->read_up_to(10), std::string(10, 'x'));
    EXPECT_THROW(response->read_up_to(10), TransferError);
    // Less than the length of the pause: a read that had simply waited for the server to go on
    // would take longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// ---------------------------------------------------------------------------------------------
// Download and verification

class LoopbackDownload : public Loopback {
protected:
    void SetUp() override {
        Loopback::SetUp();
        // A skip in the base class returns only from its own SetUp, so it has to be asked for
        // here. Otherwise the lines below would set up answers on a server that is not running.
        if (IsSkipped()) {
            return;
        }
        // Exactly three blocks of 1 MiB, which makes the progress reports predictable. A test that
        // puts other bytes here has to serve both the installer and its checksum again.
        installer = random_bytes(3 * 1048576, 42);
        serve_installer(installer);
        serve_checksum(sha256_hex(installer) + "  " + INSTALLER + "\n");
    }

    void serve_installer(const std::string& bytes, Json extra = Json::object()) {
        const std::string file = update_server().folder() + "/installer.bin";
        // The bytes go through a file because they are not valid text for a JSON answer. The
        // unnamed stream is closed at the end of this statement, so the file is complete before
        // the answer refers to it. The name is fixed, so a new call replaces the installer served
        // before.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        Json answer{{"body_file", file}, {"headers", {{"Content-Type", "application/octet-stream"}}}};
        // Replaces whole top-level fields: an `extra` with "headers" drops the Content-Type set
        // above instead of adding to it. A "content_length" of null makes the server send none.
        answer.update(extra);
        serve(std::string("/attachments/") + INSTALLER, answer);
    }

    static void serve_checksum(const std::string& text) {
        serve(std::string("/attachments/") + INSTALLER + ".sha256", {{"body", text}});
    }

    // A size of 0 means that the release gave none. Progress and the size limit then depend on the
    // Content-Length alone.
    UpdateInfo info(std::int64_t size = 0) const {
        return UpdateInfo{"1.2.4",
                          "Kestrune 1.2.4",
                          "notes",
                          url("/r"),
                          INSTALLER,
                          url(std::string("/attachments/") + INSTALLER),
                          url(std::string("/attachments/") + INSTALLER + ".sha256"),
                          size};
    }

    // Downloads and records the progress reports.
    std::string download(GiteaUpdateService& service, const UpdateInfo& what) {
        // The reports add up over the calls in one test, so a test that compares the whole list
        // should download once or clear it in between.
        return service.download(what,
                                [this](int percent, const std::string& text) { progress.emplace_back(percent, text); });
    }

    // Tests compare the full list, so a partial file left behind is noticed just as a missing
    // installer is.
    std::vector<std::string> update_files() const {
        std::vector<std::string> names;
        for (const auto& [name, content] : dir.files("updates")) {
            names.push_back(name);
        }
        return names;
    }

    std::string installer;
    std::vector<std::pair<int, std::string>> progress;
};

const std::string LOADING = "Installer wird heruntergeladen …";
const std::string READY = "Installer geprüft und bereit";

TEST_F(LoopbackDownload, KeepsTheVerifiedInstallerUnderItsNameAndDropsOlderOnes) {
    dir.write("updates/KestruneSetup-1.2.3.exe", "old");
    dir.write("updates/KestruneSetup-1.2.3.exe.part", "old part");
    dir.write("updates/KestruneSetup-1.2.3.log", "log");
    dir.write("updates/KestruneUpdater-1.2.3-bootstrap.log", "log");
    auto updater = service();
    const std::string path = download(*updater, info());
    EXPECT_EQ(path, dir / "updates/KestruneSetup-1.2.4.exe");
    // Compared through EXPECT_TRUE so that a failure does not print two binary texts of 3 MiB.
    EXPECT_TRUE(dir.read("updates/KestruneSetup-1.2.4.exe") == installer) << "the kept installer differs";
    // Clearing up concerns finished installers of other versions. The logs stay, and so does the
    // partial file of 1.2.3.
    EXPECT_EQ(update_files(),
              (std::vector<std::string>{"KestruneSetup-1.2.3.exe.part", "KestruneSetup-1.2.3.log",
                                        "KestruneSetup-1.2.4.exe", "KestruneUpdater-1.2.3-bootstrap.log"}));
    // Blocks of 1 MiB against the announced 3 MiB; 100 only after the digest matched.
    EXPECT_EQ(progress,
              (std::vector<std::pair<int, std::string>>{{33, LOADING}, {67, LOADING}, {99, LOADING}, {100, READY}}));
    // The checksum is fetched first, both with the service's headers.
    std::vector<Json> requests = update_server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], std::string("/attachments/") + INSTALLER + ".sha256");
    EXPECT_EQ(requests[1]["path"], std::string("/attachments/") + INSTALLER);
    for (const Json& request : requests) {
        EXPECT_EQ(request["headers"]["accept"], "application/json");
        EXPECT_EQ(request["headers"]["user-agent"], "Kestrune-AutoUpdater");
    }
}

TEST_F(LoopbackDownload, CreatesTheUpdateFolderWithItsParents) {
    GiteaUpdateService deep("1.0.0", update_server().base_url(), GITEA_OWNER, GITEA_REPOSITORY, dir / "a/b/updates",
                            update_server().ca_file());
    EXPECT_EQ(deep.download(info()), dir / "a/b/updates/KestruneSetup-1.2.4.exe");
}

TEST_F(LoopbackDownload, RefusesAWrongDigestAndLeavesNothingBehind) {
    // A failed download must not cost the user this file. The new bytes are collected under the
    // ".part" name and take the final name only after the digest matches; older installers are
    // likewise removed only after success.
    dir.write("updates/KestruneSetup-1.2.4.exe", "an earlier verified copy");
    dir.write("updates/KestruneSetup-1.2.3.exe", "old");
    serve_checksum(sha256_hex("something else") + "  " + INSTALLER + "\n");
    auto updater = service();
    EXPECT_EQ(error_of<UpdateIntegrityError>([&] { download(*updater, info()); }),
              "Die SHA-256-Prüfung des Installers ist fehlgeschlagen; die Datei wird nicht ausgeführt.");
    EXPECT_EQ(dir.read("updates/KestruneSetup-1.2.4.exe"), "an earlier verified copy");
    EXPECT_EQ(update_files(), (std::vector<std::string>{"KestruneSetup-1.2.3.exe", "KestruneSetup-1.2.4.exe"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_NE(progress.back().first, 100);
}

TEST_F(LoopbackDownload, FailsOnTheChecksumFileBeforeAskingForTheInstaller) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"body", sha256_hex(installer) + "  other.exe\n"}},
         "Keine SHA-256-Prüfsumme für KestruneSetup-1.2.4.exe gefunden."},
        {{{"status", 404}}, "Gitea antwortete mit HTTP 404."},
        {{{"body", "x"}, {"content_length", 100}, {"cut_after", 1}}, "Der Gitea-Server ist nicht erreichbar: "},
        {{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1/sum"}}}}, UNTRUSTED},
    };
    for (const auto& [answer, message] : cases) {
        update_server().clear();
        serve_installer(installer);
        serve(std::string("/attachments/") + INSTALLER + ".sha256", answer);
        auto updater = service();
        // The cases throw different kinds of error, so the common base class is asked for. The
        // comparison covers the beginning only, because the broken transfer adds its cause.
        std::string actual = error_of<UpdateError>([&] { download(*updater, info()); });
        EXPECT_TRUE(actual.starts_with(message)) << actual;
        EXPECT_EQ(requested_paths(), std::vector<std::string>{std::string("/attachments/") + INSTALLER + ".sha256"});
        EXPECT_TRUE(update_files().empty());
    }
}

TEST_F(LoopbackDownload, RefusesAnAnnouncedSizeAboveTheLimitBeforeWritingAnything) {
    // Only the announced length is too large; the file served is still 3 MiB. The refusal rests on
    // the header, before a partial file or a progress report exists.
    serve_installer(installer, {{"content_length", MAX_INSTALLER_BYTES + 1}});
    auto updater = service();
    EXPECT_EQ(error_of<UpdateFormatError>([&] { download(*updater, info()); }),
              "Der angebotene Installer ist unerwartet groß.");
    EXPECT_TRUE(update_files().empty());
    EXPECT_TRUE(progress.empty());

    // Without a Content-Length the size from the release counts.
    serve_installer(installer, {{"content_length", nullptr}});
    EXPECT_EQ(error_of<UpdateFormatError>([&] { download(*updater, info(MAX_INSTALLER_BYTES + 1)); }),
              "Der angebotene Installer ist unerwartet groß.");
    EXPECT_TRUE(update_files().empty());
}

TEST_F(LoopbackDownload, AcceptsAnAnnouncedSizeOfExactlyTheLimit) {
    serve_installer(installer, {{"content_length", nullptr}});
    auto updater = service();
    // The size in the release serves for the limit and the percentage, not as a promise: far fewer
    // bytes arrive and the download still succeeds, because the digest decides. Against so large a
    // total, 3 MiB rounds to 0 percent.
    EXPECT_EQ(download(*updater, info(MAX_INSTALLER_BYTES)), dir / "updates/KestruneSetup-1.2.4.exe");
    EXPECT_EQ(progress,
              (std::vector<std::pair<int, std::string>>{{0, LOADING}, {0, LOADING}, {0, LOADING}, {100, READY}}));
}

TEST_F(LoopbackDownload, StaysAt99WhenMoreArrivesThanAnnounced) {
    serve_installer(installer, {{"content_length", nullptr}});
    auto updater = service();
    // The three blocks come to 100, 200 and 300 percent of the announced 1 MiB; each is cut to 99,
    // since 100 is kept for the verified file.
    download(*updater, info(1048576));
    EXPECT_EQ(progress,
              (std::vector<std::pair<int, std::string>>{{99, LOADING}, {99, LOADING}, {99, LOADING}, {100, READY}}));
}

TEST_F(LoopbackDownload, RoundsHalvesToEven) {
    installer = random_bytes(2 * 1048576, 7);
    serve_installer(installer, {{"content_length", nullptr}});
    serve_checksum(sha256_hex(installer));
    auto updater = service();
    // Two blocks of 1 MiB against 8 MiB. 12.5 goes to the even neighbour 12, where ordinary
    // rounding would report 13.
    download(*updater, info(8 * 1048576));  // 12.5 % and 25 %
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{12, LOADING}, {25, LOADING}, {100, READY}}));
}

TEST_F(LoopbackDownload, ReportsOnlyTheEndWhenNoSizeIsKnown) {
    serve_installer(installer, {{"content_length", nullptr}});
    auto updater = service();
    download(*updater, info(0));
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{100, READY}}));
    EXPECT_EQ(updater->download(info(0)), dir / "updates/KestruneSetup-1.2.4.exe");  // also without a callback
}

TEST_F(LoopbackDownload, RefusesAnEmptyInstaller) {
    serve_installer("");
    // The checksum matches the empty file, so verification alone would accept it; the refusal
    // comes from a separate check for emptiness.
    serve_checksum(sha256_hex(""));
    auto updater = service();
    EXPECT_EQ(error_of<UpdateFormatError>([&] { download(*updater, info()); }),
              "Der heruntergeladene Installer ist leer.");
    EXPECT_TRUE(update_files().empty());
}

TEST_F(LoopbackDownload, ReportsABrokenTransferAndRemovesThePartialFile) {
    // The connection ends after 1.5 MiB. The first block is complete and reported as 33 percent,
    // the second never fills up and is not reported. Errors while the body is read have their own
    // wording, different from that of a server that cannot be reached.
    serve_installer(installer, {{"cut_after", 1536 * 1024}});
    auto updater = service();
    std::string message = error_of<UpdateNetworkError>([&] { download(*updater, info()); });
    EXPECT_TRUE(message.starts_with("Der Installer konnte nicht heruntergeladen werden: ")) << message;
    EXPECT_TRUE(update_files().empty());
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{33, LOADING}}));
}

TEST_F(LoopbackDownload, PassesOnTheErrorsOfTheInstallerRequest) {
    serve(std::string("/attachments/") + INSTALLER, {{"status", 404}});
    auto updater = service();
    EXPECT_EQ(error_of<UpdateNetworkError>([&] { download(*updater, info()); }), "Gitea antwortete mit HTTP 404.");
    serve(std::string("/attachments/") + INSTALLER,
          {{"status", 302}, {"headers", {{"Location", "https://127.0.0.1/x.exe"}}}});
    EXPECT_EQ(error_of<UpdateFormatError>([&] { download(*updater, info()); }), UNTRUSTED);
    EXPECT_TRUE(update_files().empty());
}

TEST_F(LoopbackDownload, EndsAnInstallerThatArrivesBelowTheLowestRate) {
    // 10 bytes a second, each step alive: 4 s in all, far below 1 KiB a second.
    installer = random_bytes(40, 7);
    serve_installer(installer, {{"trickle_every", 0.1}});
    serve_checksum(sha256_hex(installer));
    auto updater = service("1.0.0", std::nullopt, one_second());
    const auto started = std::chrono::steady_clock::now();
    std::string message = error_of<UpdateNetworkError>([&] { download(*updater, info()); });
    EXPECT_TRUE(message.starts_with("Der Installer konnte nicht heruntergeladen werden: ")) << message;
    // All 40 bytes would need about four seconds, so a shorter time shows that the transfer was
    // ended for its low rate.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
    EXPECT_TRUE(update_files().empty());
}

TEST_F(LoopbackDownload, NeverWritesThroughALinkAtThePartialFileName) {
    const std::string partial = dir / "updates/KestruneSetup-1.2.4.exe.part";
    // A hard link looks like an ordinary file, so a test for symbolic links would not notice it.
    // For both kinds the existing name has to give way to a new file, because opening it for
    // writing would change the file behind it.
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        dir.write("fremd.txt", "gehört jemand anderem");
        std::filesystem::create_directories(dir / "updates");
        if (hard) {
            std::filesystem::create_hard_link(dir / "fremd.txt", partial);
        } else {
            std::filesystem::create_symlink(dir / "fremd.txt", partial);
        }
        auto updater = service();
        EXPECT_EQ(download(*updater, info()), dir / "updates/KestruneSetup-1.2.4.exe");
        EXPECT_TRUE(dir.read("fremd.txt") == "gehört jemand anderem") << "written through the link";
        EXPECT_TRUE(dir.read("updates/KestruneSetup-1.2.4.exe") == installer);
        EXPECT_FALSE(std::filesystem::is_symlink(dir / "updates/KestruneSetup-1.2.4.exe"));
        EXPECT_EQ(update_files(), std::vector<std::string>{"KestruneSetup-1.2.4.exe"});
        // Clears the folder so that the next round can create its link under the same name. Links
        // are removed as such, and the file they point to stays.
        std::filesystem::remove_all(dir / "updates");
    }
}

TEST_F(LoopbackDownload, RefusesAContentLengthThatIsNotANumber) {
    // libcurl itself refuses a length without any digits in front, while the answer arrives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"12abc", "Der Installer konnte nicht heruntergeladen werden: invalid Content-Length: '12abc'"},
        {"abc", "Der Gitea-Server ist nicht erreichbar: Invalid Content-Length: value"},
    };
    for (const auto& [length, message] : cases) {
        // The "headers" given here replace the default ones, and the null keeps the server from
        // adding a length of its own, so the malformed value is the only one sent. "12abc" gets
        // past libcurl and is refused by the service while downloading.
        serve_installer(installer, {{"content_length", nullptr}, {"headers", {{"Content-Length", length}}}});
        auto updater = service();
        EXPECT_EQ(error_of<UpdateNetworkError>([&] { download(*updater, info()); }), message);
        EXPECT_TRUE(update_files().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The checksum file

struct ChecksumCase {
    // Becomes part of the test's name, so it has to be unique in the table and consist of letters,
    // digits and underscores.
    const char* name;
    std::string content;
    std::string result;  // the digest, or the message
};

// Three digests that differ, so that picking the wrong line of a checksum file shows in the
// result.
const std::string A = std::string(64, 'a');
const std::string B = std::string(64, 'b');
const std::string C = std::string(64, 'c');
// 64 digits in mixed case; the expected result is the same digest in small letters.
const std::string MIXED = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789ABCDEFabcd";
const std::string NO_DIGEST = "Keine SHA-256-Prüfsumme für KestruneSetup-1.2.4.exe gefunden.";
const std::string NOT_UTF8 = "Die Update-Prüfsumme ist ungültig.";

// Fills up with "#" to an exact number of bytes. As the texts passed in end with a line break, the
// filling forms a line of its own that holds no digest and is ignored.
std::string at_size(std::string text, std::size_t size) {
    text.resize(size, '#');
    return text;
}

class LoopbackChecksum : public Loopback, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P(LoopbackChecksum, FindsTheInstallersDigest) {
    const ChecksumCase& c = GetParam();
    // Sent as base64 so that carriage returns, zero bytes and broken UTF-8 reach the service
    // exactly as the table has them.
    serve("/sums", {{"body_base64", base64(c.content)}});
    auto updater = service();
    // Tells the two meanings of `result` apart by shape: 64 bytes without a blank are a digest,
    // anything else is an expected message. A new message in the table therefore needs a blank or
    // another length.
    if (c.result.size() == 64 && c.result.find(' ') == std::string::npos) {
        EXPECT_EQ(updater->_read_checksum(url("/sums"), INSTALLER), c.result);
    } else {
        EXPECT_EQ(error_of<UpdateFormatError>([&] { updater->_read_checksum(url("/sums"), INSTALLER); }), c.result);
    }
}

// A line that names the installer beats a bare digest wherever it stands. Among named lines the
// first counts, among bare ones the last. Names are compared by Unicode case folding, so the
// Kelvin sign equals "k" and the long s equals "s", and asterisks before the name are dropped. A
// carriage return or U+2028 also ends a line, and Unicode blanks separate like ordinary ones. A
// byte order mark is not skipped: it sticks to the first digest and spoils it. The limit of
// 1048576 bytes is itself allowed.
INSTANTIATE_TEST_SUITE_P(
    LoopbackTable, LoopbackChecksum,
    ::testing::Values(
        ChecksumCase{"bare_digest", A + "\n", A}, ChecksumCase{"bare_digest_without_line_end", "  " + A + "  ", A},
        ChecksumCase{"other_file_first", B + "  other.exe\n" + A + "  KestruneSetup-1.2.4.exe\n", A},
        ChecksumCase{"only_other_files", B + "  other.exe\n" + C + " *KestruneSetup-1.2.3.exe\n", NO_DIGEST},
        ChecksumCase{"named_after_bare", B + "\n" + A + "  KestruneSetup-1.2.4.exe\n", A},
        ChecksumCase{"named_before_bare", A + "  KestruneSetup-1.2.4.exe\n" + B + "\n", A},
        ChecksumCase{"later_bare_wins", B + "\n" + C + "\n", C},
        ChecksumCase{"first_named_wins", A + "  KestruneSetup-1.2.4.exe\n" + B + "  KestruneSetup-1.2.4.exe\n", A},
        ChecksumCase{"other_case", A + "  kestrunesetup-1.2.4.EXE\n", A},
        ChecksumCase{"binary_mark", A + " *KestruneSetup-1.2.4.exe\n", A},
        ChecksumCase{"several_marks", A + "\t**KestruneSetup-1.2.4.exe\r\n", A},
        ChecksumCase{"kelvin_sign", A + "  \u212AestruneSetup-1.2.4.exe\n", A},
        ChecksumCase{"long_s", A + "  Kestrune\u017Fetup-1.2.4.exe\n", A},
        ChecksumCase{"upper_case_digest", MIXED + "  KestruneSetup-1.2.4.exe\n",
                     "0123456789abcdefabcdef0123456789abcdefabcdef0123456789abcdefabcd"},
        ChecksumCase{"63_digits", std::string(63, 'a') + "  KestruneSetup-1.2.4.exe\n", NO_DIGEST},
        ChecksumCase{"65_digits", std::string(65, 'a') + "\n", NO_DIGEST},
        ChecksumCase{"not_hexadecimal", std::string(63, 'a') + "g\n", NO_DIGEST},
        ChecksumCase{"carriage_returns", B + "  other.exe\r" + A + "  KestruneSetup-1.2.4.exe\r", A},
        ChecksumCase{"unicode_line_separator", B + "  other.exe\u2028" + A + "  KestruneSetup-1.2.4.exe", A},
        ChecksumCase{"unicode_blanks", "\u3000" + A + "\u00A0KestruneSetup-1.2.4.exe\u2003\n", A},
        ChecksumCase{"trailing_word", A + "  KestruneSetup-1.2.4.exe  signed\n", NO_DIGEST},
        ChecksumCase{"byte_order_mark", "\xEF\xBB\xBF" + A + "  KestruneSetup-1.2.4.exe\n", NO_DIGEST},
        ChecksumCase{"utf16", std::string("\xFF\xFE", 2) + std::string("a\0", 2), NOT_UTF8},
        ChecksumCase{"invalid_utf8", A + "  Kestrune\xC0\xAF.exe\n", NOT_UTF8}, ChecksumCase{"empty", "", NO_DIGEST},
        ChecksumCase{"exactly_the_limit", at_size(A + "  KestruneSetup-1.2.4.exe\n", 1048576), A},
        ChecksumCase{"one_byte_more", at_size(A + "  KestruneSetup-1.2.4.exe\n", 1048577),
                     "Die Prüfsummendatei ist unerwartet groß."}),
    [](const ::testing::TestParamInfo<ChecksumCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Hand-off checks of the verified installer

class LoopbackHandoff : public LoopbackDownload {};

TEST_F(LoopbackHandoff, PreparesTheValuesForTheVerifiedInstaller) {
    auto updater = service();
    const std::string path = updater->download(info());
    InstallerHandoff handoff = updater->_prepare_handoff(path, "1.2.4", "/opt/Kestrune/kestrune", {4242, 77});
    // The hand-off uses resolved paths, so the expected ones have to be resolved as well; the
    // temporary folder may itself lie behind a link.
    const std::string updates = std::filesystem::canonical(dir / "updates").string();
    EXPECT_EQ(handoff.installer_path, updates + "/KestruneSetup-1.2.4.exe");
    // The target folder is the one that holds the running application, so "/opt/Kestrune/kestrune"
    // gives "/opt/Kestrune". The installer's log lies next to the installer and shares its name.
    EXPECT_EQ(handoff.installer_arguments,
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                                        "/DIR=/opt/Kestrune", "/LOG=" + updates + "/KestruneSetup-1.2.4.log"}));
    EXPECT_EQ(handoff.process_ids, (std::vector<std::int64_t>{4242, 77}));
    EXPECT_EQ(handoff.bootstrap_log, updates + "/KestruneUpdater-1.2.4-bootstrap.log");
    EXPECT_EQ(handoff.result_path, updates + "/update-result.json");
    EXPECT_EQ(handoff.application_path, "/opt/Kestrune/kestrune");
    EXPECT_EQ(handoff.installer_sha256, sha256_hex(installer));
    // A link to it is followed to the verified file.
    std::filesystem::create_symlink(path, dir / "link.exe");
    // The resolved file, not the link, is handed on, so a link that is changed afterwards no
    // longer affects what gets started.
    EXPECT_EQ(updater->_prepare_handoff(dir / "link.exe", "1.2.4", "/x/k", {}).installer_path, handoff.installer_path);
}

TEST_F(LoopbackHandoff, RefusesEveryInstallerItDidNotVerifyInPlace) {
    auto updater = service();
    const std::string path = updater->download(info());
    // Both copies have the verified content, so equal bytes are not enough: the place and name
    // must be those of the download.
    std::filesystem::copy_file(path, dir / "KestruneSetup-1.2.4.exe");
    std::filesystem::copy_file(path, dir / "updates/KestruneSetup-1.2.5.exe");
    auto fresh = service();  // the same file, verified by another service instance
    // In turn: a copy in another folder, a copy under a matching name and version that was never
    // downloaded, the verified file with another version, a file that does not exist, a folder,
    // and a service that verified nothing itself. The last shows that verification is remembered
    // by the instance and not read from the disk.
    const std::vector<std::pair<GiteaUpdateService*, std::pair<std::string, std::string>>> cases = {
        {updater.get(), {dir / "KestruneSetup-1.2.4.exe", "1.2.4"}},
        {updater.get(), {dir / "updates/KestruneSetup-1.2.5.exe", "1.2.5"}},
        {updater.get(), {path, "1.2.5"}},
        {updater.get(), {dir / "updates/KestruneSetup-1.2.6.exe", "1.2.6"}},
        {updater.get(), {dir / "updates", "1.2.4"}},
        {fresh.get(), {path, "1.2.4"}},
    };
    for (const auto& [which, request] : cases) {
        EXPECT_EQ(
            error_of<UpdateInstallError>([&] { which->_prepare_handoff(request.first, request.second, "/x/k", {}); }),
            "Der geprüfte Installer wurde nicht gefunden.")
            << request.first;
    }
}

}  // namespace
}  // namespace kestrune
