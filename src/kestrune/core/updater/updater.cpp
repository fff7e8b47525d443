/*
 * Asks a Gitea server for its latest release and turns the answer into an UpdateInfo when that
 * release is newer than the running version. check() fetches the JSON through _read_json,
 * _read_small and _request, compares the versions, and leaves the choice of files to
 * _parse_release. The constructor takes trusted_host from the base URL; request addresses,
 * redirect targets and the two file addresses of a release are all measured against it by
 * _validate_update_url. Before a request goes out, libcurl's own reading of the address must agree
 * as well. Failures of the server or its data end as UpdateNetworkError or UpdateFormatError,
 * while a bad base URL or current version throws ValidationError at construction.
 */
#include "core/updater/updater.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/config_store.h"
#include "core/errors.h"
#include "core/models.h"
#include "core/updater/updater_http.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrune {
namespace {

constexpr const char* INVALID_URL = "Gitea lieferte eine ungültige Downloadadresse.";
constexpr const char* UNTRUSTED_URL = "Gitea lieferte eine nicht vertrauenswürdige Downloadadresse.";
constexpr const char* BAD_BASE_URL = "Die Updatequelle muss eine gültige HTTPS-Adresse sein.";
constexpr const char* BAD_RELEASE_DATA = "Gitea hat ungültige Release-Daten geliefert.";
// As many hops as a browser-like client allows; a longer chain ends with the redirect's status.
constexpr int MAX_REDIRECTS = 10;
// This becomes the request's `timeout` option; the limit on the whole answer is the separate
// deadline that _read_small sets.
constexpr int JSON_TIMEOUT_SECONDS = 12;
// Leading zeros count towards this limit, so a component of ten digits is refused even if its
// value is 1.
constexpr std::size_t MAX_VERSION_DIGITS = 9;

// Plain range tests depend on no locale and accept negative char values, which the <cctype>
// functions do not.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences in a host survive unchanged.
std::string ascii_lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

// An address split the way common URL libraries split it: scheme, authority ("netloc"), path,
// query, fragment; the authority further into user information, host and port.
struct UrlParts {
    std::string scheme;  // lower case
    bool has_authority = false;
    std::string authority;
    std::string path;
    // A bare "?" gives an empty string here, no "?" at all gives nothing; `fragment` works the
    // same way with "#".
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool has_user_info = false;
    std::string host;                 // lower case, without brackets
    std::optional<std::string> port;  // nothing for no port or an empty one
    bool malformed = false;           // unbalanced brackets in the authority
};

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    if (std::size_t colon = url.find(':'); colon != std::string_view::npos && colon > 0 && is_ascii_alpha(url[0])) {
        std::string_view scheme = url.substr(0, colon);
        // Text before the colon that cannot be a scheme stays in the address: "a/b:c" has a slash
        // there, so all of it becomes the path and the scheme stays empty.
        bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
        });
        if (valid) {
            parts.scheme = ascii_lower(scheme);
            url.remove_prefix(colon + 1);
        }
    }
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        std::size_t end = url.find_first_of("/?#");
        parts.has_authority = true;
        parts.authority = std::string(url.substr(0, end));
        url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    }
    // The fragment must be cut off before the query is looked for, since a "?" behind "#" belongs
    // to the fragment: "/a#b?c" has the fragment "b?c" and no query.
    if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(url.substr(hash + 1));
        url = url.substr(0, hash);
    }
    if (std::size_t question = url.find('?'); question != std::string_view::npos) {
        parts.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    parts.path = std::string(url);

    std::string_view authority = parts.authority;
    bool open_bracket = authority.find('[') != std::string_view::npos;
    bool close_bracket = authority.find(']') != std::string_view::npos;
    parts.malformed = open_bracket != close_bracket;
    // The last "@" ends the user information, so in "a@b@host" the host is "host" and not
    // "b@host".
    std::size_t at = authority.rfind('@');
    parts.has_user_info = at != std::string_view::npos;
    std::string_view host_info = parts.has_user_info ? authority.substr(at + 1) : authority;
    std::string_view host;
    std::string_view port;
    // Colons inside brackets belong to an IPv6 address, so a port is looked for only after the
    // closing bracket: "[::1]:443" gives host "::1" and port "443".
    if (std::size_t bracket = host_info.find('['); bracket != std::string_view::npos) {
        std::string_view bracketed = host_info.substr(bracket + 1);
        std::size_t close = bracketed.find(']');
        host = bracketed.substr(0, close);
        std::string_view rest = close == std::string_view::npos ? std::string_view() : bracketed.substr(close + 1);
        if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
        }
    } else {
        std::size_t colon = host_info.find(':');
        host = host_info.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = host_info.substr(colon + 1);
        }
    }
    parts.host = ascii_lower(host);
    if (!port.empty()) {
        parts.port = std::string(port);
    }
    return parts;
}

// The port as a number, or -1 when it is not a whole number from 0 to 65535.
long port_number(std::string_view port) {
    // The test for empty text is needed because all_of is true for an empty range, which would
    // otherwise read as port 0.
    if (port.empty() || !std::all_of(port.begin(), port.end(), is_ascii_digit)) {
        return -1;
    }
    long value = 0;
    for (char c : port) {
        value = value * 10 + (c - '0');
        // Testing inside the loop stops the value at 655359 at the latest, so a digit run of any
        // length cannot overflow.
        if (value > 65535) {
            return -1;
        }
    }
    return value;
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Only picks the address and strips its slashes, so that check() can append "/api/..." without
// doubling one. The validity test follows in base_url_host. A given but empty address does not
// fall back to the default; it fails there.
std::string checked_base_url(std::optional<std::string> base_url) {
    return strip_trailing_slashes(base_url ? std::move(*base_url) : default_update_base_url());
}

// Supplies trusted_host, in lower case as the later comparisons expect. A port or user information
// in the base URL does not fail here; _validate_update_url judges them at the first request.
std::string base_url_host(const std::string& base_url) {
    UrlParts parts = split_url(base_url);
    if (parts.scheme != "https" || parts.host.empty() || parts.malformed) {
        throw ValidationError(BAD_BASE_URL);
    }
    return parts.host;
}

// A text field of the release, or `fallback` when it is missing, null or empty.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    std::string text = json_to_text(*it, key);
    return text.empty() ? fallback : text;
}

// Brings any JSON number into the range 0 to the int64 maximum: missing, null and negative sizes
// give 0, larger ones the maximum, and 12.9 becomes 12.
std::int64_t installer_size(const Json& asset) {
    auto it = asset.find("size");
    if (it == asset.end() || it->is_null()) {
        return 0;
    }
    // Unsigned values are handled first because is_number_integer() holds for them too, and
    // reading one above the int64 maximum as signed would not keep its value.
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) {
        return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
    }
    if (it->is_number_float()) {
        double value = std::trunc(it->get<double>());
        if (value <= 0) {
            return 0;
        }
        // Converting a double outside the int64 range is undefined behaviour. 9.2e18 lies a little
        // below the limit of about 9.223e18, so whatever reaches the cast fits.
        return value >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
    }
    // A size that is not a number makes the release unusable, not the program.
    throw UpdateFormatError(BAD_RELEASE_DATA);
}

// UTF-16 or UTF-32 bytes as UTF-8; nothing when they are not valid in that form.
std::optional<std::string> wide_to_utf8(std::string_view bytes, int unit, bool big_endian) {
    // A trailing partial unit makes the whole text invalid; this also keeps read_unit from reading
    // past the end.
    if (bytes.size() % static_cast<std::size_t>(unit) != 0) {
        return std::nullopt;
    }
    // Builds the value from the most significant byte down, walking backwards through the unit for
    // little-endian: 3D D8 becomes 0xD83D.
    auto read_unit = [&](std::size_t offset) {
        char32_t value = 0;
        for (int i = 0; i < unit; ++i) {
            auto byte =
                static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(big_endian ? i : unit - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    };
    std::string out;
    for (std::size_t offset = 0; offset < bytes.size(); offset += static_cast<std::size_t>(unit)) {
        char32_t cp = read_unit(offset);
        // In UTF-16 a high surrogate must be followed by a low one; together they form one code
        // point. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of
        // `offset` here consumes the second unit. Lone surrogates, and in UTF-32 any surrogate,
        // are refused.
        if (unit == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
            offset += 2;
            if (offset >= bytes.size()) {
                return std::nullopt;
            }
            char32_t low = read_unit(offset);
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::nullopt;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return std::nullopt;
        }
        append_utf8(cp, out);
    }
    return out;
}

// The JSON text as UTF-8, recognising UTF-16 and UTF-32 by their first bytes the way JSON
// readers commonly do.
std::optional<std::string> json_text_as_utf8(std::string_view bytes) {
    auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes in these marks; as a plain C string this one would be
    // empty and match every input.
    if (starts("\x00\x00\xFE\xFF"sv)) {
        return wide_to_utf8(bytes.substr(4), 4, true);
    }
    // Must be tested before the UTF-16 mark FF FE below, with which this mark begins; the other
    // way round, little-endian UTF-32 would be taken for UTF-16.
    if (starts("\xFF\xFE\x00\x00"sv)) {
        return wide_to_utf8(bytes.substr(4), 4, false);
    }
    if (starts("\xFE\xFF"sv)) {
        return wide_to_utf8(bytes.substr(2), 2, true);
    }
    if (starts("\xFF\xFE"sv)) {
        return wide_to_utf8(bytes.substr(2), 2, false);
    }
    if (starts("\xEF\xBB\xBF"sv)) {
        return std::string(bytes.substr(3));
    }
    auto zero = [&](std::size_t i) { return bytes[i] == '\0'; };
    // Without a mark, the position of zero bytes decides, since JSON text starts with an ASCII
    // character. For "{" the patterns are 00 00 00 7B and 00 7B in big-endian UTF-32 and UTF-16,
    // 7B 00 00 00 and 7B 00 in little-endian. A nonzero third or fourth byte after "7B 00" is
    // already the next UTF-16 character.
    if (bytes.size() >= 4) {
        if (zero(0)) {
            return zero(1) ? wide_to_utf8(bytes, 4, true) : wide_to_utf8(bytes, 2, true);
        }
        if (zero(1)) {
            return (!zero(2) || !zero(3)) ? wide_to_utf8(bytes, 2, false) : wide_to_utf8(bytes, 4, false);
        }
    } else if (bytes.size() == 2) {
        // Two bytes can hold just one UTF-16 character, such as 31 00 for the number 1. Texts of
        // zero, one or three bytes go on unchanged as UTF-8.
        if (zero(0)) {
            return wide_to_utf8(bytes, 2, true);
        }
        if (zero(1)) {
            return wide_to_utf8(bytes, 2, false);
        }
    }
    return std::string(bytes);
}

}  // namespace

std::string Version::text() const {
    return major + "." + minor + "." + patch;
}

// Compares digit strings without converting them. A longer string is the larger number ("10" over
// "9"), and strings of equal length sort alphabetically as they do numerically. Both hold only
// without leading zeros, which parse_version removes; a Version filled in another way must keep to
// that.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
    auto compare = [](const std::string& x, const std::string& y) {
        if (auto order = x.size() <=> y.size(); order != 0) {
            return order;
        }
        return x.compare(y) <=> 0;
    };
    if (auto order = compare(a.major, b.major); order != 0) {
        return order;
    }
    if (auto order = compare(a.minor, b.minor); order != 0) {
        return order;
    }
    return compare(a.patch, b.patch);
}

// " v1.02.3 " gives 1, 2 and 3. "1.2" fails at the missing second dot, and "1.2.3-rc1" fails
// because text is left over, which is how pre-release tags are refused. The error quotes the value
// as given, before trimming.
Version parse_version(std::string_view value) {
    const std::string text = trim(value);
    auto fail = [&]() -> Version { throw ValidationError("Ungültige stabile Versionsnummer: " + std::string(value)); };
    std::string_view rest = text;
    if (rest.starts_with('v')) {
        rest.remove_prefix(1);
    }
    std::string components[3];
    for (int i = 0; i < 3; ++i) {
        std::size_t length = 0;
        while (length < rest.size() && is_ascii_digit(rest[length])) {
            ++length;
        }
        // Nine digits are more than any release needs; a longer run is a name no file can carry.
        if (length == 0 || length > MAX_VERSION_DIGITS) {
            return fail();
        }
        std::string_view digits = rest.substr(0, length);
        // Drops leading zeros as the comparison requires; a component of zeros alone has no other
        // digit and becomes "0".
        std::size_t first = digits.find_first_not_of('0');
        components[i] = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
        rest.remove_prefix(length);
        if (i < 2) {
            if (!rest.starts_with('.')) {
                return fail();
            }
            rest.remove_prefix(1);
        }
    }
    if (!rest.empty()) {
        return fail();
    }
    return Version{components[0], components[1], components[2]};
}

std::string _validate_update_url(std::string_view url, std::string_view trusted_host) {
    // Blanks and control characters are read differently by different URL parsers; an address
    // that holds any is not one the service can vouch for.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
        throw UpdateFormatError(INVALID_URL);
    }
    UrlParts parts = split_url(url);
    // An impossible port such as 99999 counts as an invalid address; a possible one other than
    // 443, such as 8443, gets the other message below.
    if (parts.malformed || (parts.port && port_number(*parts.port) < 0)) {
        throw UpdateFormatError(INVALID_URL);
    }
    const bool trusted = parts.scheme == "https" && parts.has_authority && !parts.host.empty() &&
                         parts.host == trusted_host && (!parts.port || port_number(*parts.port) == 443) &&
                         !parts.has_user_info;
    if (!trusted) {
        throw UpdateFormatError(UNTRUSTED_URL);
    }
    std::string result = parts.scheme + "://" + parts.authority;
    if (!parts.path.empty() && parts.path.front() != '/') {
        result += '/';
    }
    result += parts.path;
    if (parts.query && !parts.query->empty()) {
        result += "?" + *parts.query;
    }
    if (parts.fragment && !parts.fragment->empty()) {
        result += "#" + *parts.fragment;
    }
    return result;
}

std::optional<Json> _parse_json_bytes(std::string_view bytes) {
    std::optional<std::string> text = json_text_as_utf8(bytes);
    if (!text) {
        return std::nullopt;
    }
    return _parse_json_text(*text);
}

std::optional<Json> _parse_json_text(std::string_view text) {
    using namespace std::string_view_literals;
    // _parse_json_bytes has already removed one UTF-8 mark, so a mark found here on its way is a
    // second one.
    if (text.starts_with("\xEF\xBB\xBF"sv)) {
        return std::nullopt;
    }
    try {
        return read_json(text);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
}

// Members are initialised in the order the class declares them, and trusted_host is computed from
// the finished base_url; base_url must therefore stay declared before it. An empty
// `trusted_ca_file` counts as not given.
GiteaUpdateService::GiteaUpdateService(std::string current_version_, std::optional<std::string> base_url_,
                                       std::string owner_, std::string repository_,
                                       std::optional<std::string> update_directory_, std::string trusted_ca_file,
                                       UpdateTimeLimits time_limits_)
    : current_version(std::move(current_version_)),
      base_url(checked_base_url(std::move(base_url_))),
      owner(std::move(owner_)),
      repository(std::move(repository_)),
      update_directory(update_directory_ ? std::move(*update_directory_)
                                         : join_path(default_data_directory(), "updates")),
      trusted_host(base_url_host(base_url)),
      time_limits(time_limits_),
      _trusted_ca_file(trusted_ca_file.empty() ? default_trusted_ca_file() : std::move(trusted_ca_file)) {
    // The result is dropped on purpose: the call only throws for a bad version, so check() can
    // later parse the same constant text without handling that error.
    parse_version(current_version);
}

std::optional<UpdateInfo> GiteaUpdateService::check() const {
    const std::string endpoint = base_url + "/api/v1/repos/" + owner + "/" + repository + "/releases/latest";
    Json release;
    try {
        release = _read_json(endpoint);
    } catch (const UpdateNetworkError& error) {
        if (error.http_status() == 404) {
            return std::nullopt;  // no release at all: nothing to update to
        }
        throw;
    }
    auto flag = [&](const char* key) {
        auto it = release.find(key);
        return it != release.end() && json_truth(*it);
    };
    // The object test comes first, so `flag` looks up keys only in an object.
    if (!release.is_object() || flag("draft") || flag("prerelease")) {
        throw UpdateFormatError("Gitea lieferte keinen stabilen Release.");
    }
    auto tag = release.find("tag_name");
    Version latest;
    try {
        // A missing tag is parsed as empty text and so fails like a malformed one. The
        // ValidationError is turned into an UpdateFormatError because callers of check() are
        // promised an UpdateError.
        latest = parse_version(tag == release.end() ? std::string() : json_to_text(*tag, "tag_name"));
    } catch (const ValidationError&) {
        throw UpdateFormatError("Der neueste Gitea-Release besitzt keine gültige Version.");
    }
    // An equal or older release is no update: with 1.10.0 running, a latest release 1.9.9 gives
    // nothing.
    if (latest <= parse_version(current_version)) {
        return std::nullopt;
    }
    // Passes the normalised text, not the tag: for the tag "v1.04.0" the attachments are looked up
    // under "1.4.0".
    return _parse_release(release, latest.text());
}

UpdateInfo GiteaUpdateService::_parse_release(const Json& release, const std::string& version) const {
    auto assets = release.is_object() ? release.find("assets") : release.end();
    if (!release.is_object() || assets == release.end() || !assets->is_array()) {
        throw UpdateFormatError("Release " + version + " enthält keine Dateianhänge.");
    }
    // The pointers refer into `release` and are used only within this call. If two attachments
    // share a name, the later one wins; entries that are not objects are skipped.
    std::map<std::string, const Json*> by_name;
    for (const auto& asset : *assets) {
        if (asset.is_object()) {
            auto name = asset.find("name");
            by_name[name == asset.end() ? std::string() : json_to_text(*name, "name")] = &asset;
        }
    }
    UpdateInfo info;
    info.version = version;
    info.installer_name = installer_file_name(version);
    const std::string checksum_name = info.installer_name + ".sha256";
    auto installer = by_name.find(info.installer_name);
    auto checksum = by_name.find(checksum_name);
    if (installer == by_name.end() || checksum == by_name.end()) {
        throw UpdateFormatError("Release " + version + " benötigt " + info.installer_name + " und " + checksum_name +
                                ".");
    }
    auto address = [&](const Json& asset) {
        auto url = asset.find("browser_download_url");
        // A missing address is passed on as empty text, which has no scheme and is therefore
        // refused with UpdateFormatError.
        return _validate_update_url(url == asset.end() ? std::string() : json_to_text(*url, "browser_download_url"),
                                    trusted_host);
    };
    info.download_url = address(*installer->second);
    info.checksum_url = address(*checksum->second);
    info.title = text_or(release, "name", "Kestrune " + version);
    info.notes = text_or(release, "body", "Keine Versionshinweise vorhanden.");
    info.release_url = text_or(release, "html_url", base_url);
    info.size = installer_size(*installer->second);
    return info;
}

namespace {

// libcurl must read the address as the service did: same scheme, host and port, no user.
void check_curl_reading(const std::string& url, const std::string& trusted_host) {
    // The address was split by split_url, but libcurl makes the connection. If the two read a host
    // or port differently, the earlier check would have covered another server than the one
    // contacted, so both readings must match.
    std::optional<CurlUrlParts> parts = curl_url_parts(url);
    if (!parts) {
        throw UpdateFormatError(INVALID_URL);
    }
    const bool trusted = ascii_lower(parts->scheme) == "https" && ascii_lower(parts->host) == trusted_host &&
                         !parts->has_user && (!parts->port || port_number(*parts->port) == 443);
    if (!trusted) {
        throw UpdateFormatError(UNTRUSTED_URL);
    }
}

// Other 3xx codes, such as 304, are not followed and end in _request as an HTTP error.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::unique_ptr<HttpResponse> GiteaUpdateService::_request(const std::string& url, int timeout_seconds,
                                                           const HttpLimits& limits) const {
    // From here on `current` holds only addresses that _validate_update_url has returned, for the
    // first request and for each redirect.
    std::string current = _validate_update_url(url, trusted_host);
    HttpRequestOptions options;
    options.timeout = std::chrono::seconds(timeout_seconds);
    options.limits = limits;
    options.headers = {"Accept: application/json"};
    options.user_agent = USER_AGENT;
    options.ca_file = _trusted_ca_file;
    for (int redirects = 0;; ++redirects) {
        check_curl_reading(current, trusted_host);
        std::unique_ptr<HttpResponse> response;
        try {
            response = HttpResponse::open(current, options);
        } catch (const TransferError& error) {
            throw UpdateNetworkError(std::string("Der Gitea-Server ist nicht erreichbar: ") + error.what());
        }
        const int status = response->status();
        // Redirects are followed while the counter is 0 to 9, so at most eleven requests go out. A
        // further redirect, or one without a Location header, falls through to the status test and
        // is reported with its own code, for example 302.
        if (is_redirect(status) && redirects < MAX_REDIRECTS) {
            if (std::optional<std::string> location = response->header("Location")) {
                response->close();
                // An absolute target is judged as written; a relative one after resolving it.
                if (!split_url(*location).scheme.empty()) {
                    current = _validate_update_url(*location, trusted_host);
                } else if (auto resolved = curl_resolve_url(current, *location)) {
                    current = _validate_update_url(*resolved, trusted_host);
                } else {
                    throw UpdateFormatError(INVALID_URL);
                }
                continue;
            }
        }
        try {
            // Checks the address the response itself reports before its status or body is used; on
            // failure the response is closed and the same error goes on.
            _validate_update_url(response->url(), trusted_host);
            check_curl_reading(response->url(), trusted_host);
        } catch (...) {
            response->close();
            throw;
        }
        if (status < 200 || status > 299) {
            response->close();
            // The status travels with the error, which is how check() recognises 404 as "no
            // release"; the transfer failure above leaves it at 0.
            throw UpdateNetworkError("Gitea antwortete mit HTTP " + std::to_string(status) + ".", status);
        }
        return response;
    }
}

std::string GiteaUpdateService::_read_small(const std::string& url, int timeout_seconds, std::int64_t limit,
                                            const char* too_large) const {
    // One deadline for the whole answer, redirects included: a peer that sends a byte now and then
    // would otherwise keep every single step, and so the check, alive for days.
    HttpLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + time_limits.whole_answer;
    std::unique_ptr<HttpResponse> response = _request(url, timeout_seconds, limits);
    std::string body;
    try {
        // One byte more than allowed is requested so that a body of exactly `limit` bytes can be
        // told from a longer one: for 2097152, up to 2097153 bytes are read, and only that last
        // byte triggers the error.
        body = response->read_up_to(static_cast<std::size_t>(limit) + 1);
    } catch (const TransferError& error) {
        throw UpdateNetworkError(std::string("Der Gitea-Server ist nicht erreichbar: ") + error.what());
    }
    response->close();
    if (body.size() > static_cast<std::size_t>(limit)) {
        throw UpdateFormatError(too_large);
    }
    return body;
}

Json GiteaUpdateService::_read_json(const std::string& url) const {
    const std::string body =
        _read_small(url, JSON_TIMEOUT_SECONDS, MAX_RELEASE_BYTES, "Die Release-Antwort ist unerwartet groß.");
    // A failed conversion to UTF-8 and a JSON error both come back as nothing and share one
    // message. Whether the value is an object is left to check().
    std::optional<Json> value = _parse_json_bytes(body);
    if (!value) {
        throw UpdateFormatError(BAD_RELEASE_DATA);
    }
    return std::move(*value);
}

}  // namespace kestrune
