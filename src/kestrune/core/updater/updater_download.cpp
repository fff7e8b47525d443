// Installer download and verification: the checksum file, the streamed and hashed download, and
// the removal of installers that are no longer needed.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <openssl/evp.h>

#include "core/errors.h"
#include "core/models.h"
#include "core/updater/updater.h"
#include "core/updater/updater_http.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/updater.h"

namespace kestrune {
namespace {

// This limit goes to _read_small with the checksum request, the next one to _request with the
// installer. The installer also gets a minimum transfer rate in _receive_installer, because its
// total duration is open.
constexpr int CHECKSUM_TIMEOUT_SECONDS = 12;
constexpr int INSTALLER_TIMEOUT_SECONDS = 30;
// The most that one pass of the receive loop asks for, 1 MiB. It bounds the memory held per block
// and sets how often the size check and the progress callback run.
constexpr std::size_t READ_BLOCK_BYTES = 1048576;

// Besides LF and CR this takes vertical tab, form feed, the separators 0x1C to 0x1E, NEL and the
// Unicode line and paragraph separators. The pair CR LF is joined in split_lines, not here.
bool is_line_break(char32_t cp) {
    return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool is_hex_digit(char32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'f') || (cp >= 'A' && cp <= 'F');
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t cp : text) {
        append_utf8(cp, out);
    }
    return out;
}

// Case folding for comparing file names: besides lower case, the characters whose full folding
// gives plain letters (the Kelvin sign, the long s, sharp s and the Latin ligatures), so that a
// name matches however a checksum tool spelled its case.
std::string case_fold(std::u32string_view text) {
    std::string out;
    for (char32_t cp : text) {
        // Within the switch, continue goes on to the next character of the loop, while the break
        // in the default case leads to the general folding below. A character handled here
        // therefore never reaches fold_case.
        switch (cp) {
            case 0x212A:
                out += "k";
                continue;
            case 0x017F:
                out += "s";
                continue;
            case 0x00DF:
            case 0x1E9E:
                out += "ss";
                continue;
            case 0x0130:
                // A small i followed by the combining dot above (U+0307), whose UTF-8 bytes are CC
                // 87.
                out += "i\xCC\x87";
                continue;
            case 0xFB00:
                out += "ff";
                continue;
            case 0xFB01:
                out += "fi";
                continue;
            case 0xFB02:
                out += "fl";
                continue;
            case 0xFB03:
                out += "ffi";
                continue;
            case 0xFB04:
                out += "ffl";
                continue;
            case 0xFB05:
            case 0xFB06:
                out += "st";
                continue;
            default:
                break;
        }
        // The view covers just the loop variable, which outlives the call, so each character is
        // folded on its own.
        out += fold_case(to_utf8(std::u32string_view(&cp, 1)));
    }
    return out;
}

// Returns a view into the caller's text, so that text must outlive the result. Text of nothing but
// white space gives an empty view.
std::u32string_view strip_white_space(std::u32string_view text) {
    while (!text.empty() && is_white_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_white_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The lines are views into the given text and last only as long as it does. Empty lines in the
// middle are kept as empty views, but a break at the very end adds no further line: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_line_break(text[i])) {
            lines.push_back(text.substr(start, i - start));
            // CR LF counts as one break. Without the extra step the LF would end a second, empty
            // line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// A run of white space acts as one separator, so no field is ever empty. The fields are views into
// the line.
std::vector<std::u32string_view> split_fields(std::u32string_view line) {
    std::vector<std::u32string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_white_space(line[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && !is_white_space(line[i])) {
            ++i;
        }
        // White space at the end of the line leaves i equal to start, which must not produce a
        // field.
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

// Owns one OpenSSL digest context for one message: any number of update calls in order, then hex
// once, since finalising ends the computation. Copying is deleted because two objects would free
// the same context.
class Sha256 {
public:
    Sha256() : _context(EVP_MD_CTX_new()) {
        if (_context == nullptr || EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) != 1) {
            // The destructor does not run for an object whose constructor throws, so the context
            // is released here. Freeing a null context does nothing, which covers a failed
            // allocation too.
            EVP_MD_CTX_free(_context);
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(_context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data) {
        if (EVP_DigestUpdate(_context, data.data(), data.size()) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
    }

    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(_context, digest, &length) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // The high half of the byte comes first, so 0xAF becomes "af". The digits are lower
            // case, as _accept_installer needs for its plain string comparison.
            text += DIGITS[digest[i] >> 4];
            text += DIGITS[digest[i] & 0x0F];
        }
        return text;
    }

private:
    EVP_MD_CTX* _context;
};

// Builds the exception without throwing it, so that callers write the throw themselves and the
// compiler sees that control ends there.
UpdateNetworkError download_failed(const std::string& detail) {
    return UpdateNetworkError("Der Installer konnte nicht heruntergeladen werden: " + detail);
}

// Content-Length as a whole number; nothing when it is not one. Huge values saturate.
std::optional<std::int64_t> content_length(std::string_view text) {
    std::string trimmed = trim(text);
    std::string_view digits = trimmed;
    bool negative = false;
    // One leading sign is allowed; after it there must be at least one digit and nothing else.
    // "+12" gives 12, while "-", "1 2" and "12a" give nothing.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : digits) {
        // The bound leaves room for one more digit of up to 9: 922337203685477579 still passes and
        // grows to at most 9223372036854775799, which fits. From 922337203685477580 on the value
        // saturates, whatever digit follows.
        if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
            value = std::numeric_limits<std::int64_t>::max();
            break;
        }
        value = value * 10 + (c - '0');
    }
    // The value is at most the largest int64, so negating it cannot overflow.
    return negative ? -value : value;
}

// The size the server announces (Content-Length), else the size the release offered. Throws
// UpdateError for an unreadable or too large size.
std::int64_t announced_size(const HttpResponse& response, std::int64_t offered) {
    std::int64_t announced = offered;
    // A header that is present replaces the offered size even when it is smaller; the offered size
    // counts only when the header is absent.
    if (std::optional<std::string> header = response.header("Content-Length")) {
        std::optional<std::int64_t> length = content_length(*header);
        if (!length) {
            throw download_failed("invalid Content-Length: '" + *header + "'");
        }
        announced = *length;
    }
    // Refuses the download before any of the body is read. Zero and negative sizes pass this test;
    // they only turn off the progress reports in _receive_installer.
    if (announced > MAX_INSTALLER_BYTES) {
        throw UpdateFormatError("Der angebotene Installer ist unerwartet groß.");
    }
    return announced;
}

// Only the text is lowered, so the prefix has to be given in lower case.
bool ascii_iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<char>(a - 'A' + 'a');
        }
        if (a != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// "KestruneSetup-*.exe", letters in any case.
bool is_any_installer_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    // 18 is the 14 characters of the prefix plus the 4 of ".exe", so the part between them may be
    // empty. A name ending in ".part" does not match.
    return lower.size() >= 18 && lower.starts_with("kestrunesetup-") && lower.ends_with(".exe");
}

// "KestruneSetup-{digits}.{digits}.{digits}.exe", optionally with ".part"; letters in any case.
bool is_managed_installer_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    std::string_view rest = lower;
    if (!ascii_iequals_prefix(rest, "kestrunesetup-")) {
        return false;
    }
    // Drops the 14 characters of the prefix. For "1.12.3.exe" the loop then takes 1, 12 and 3 with
    // the dots between them and leaves ".exe". For "1.2.exe" the third pass starts at "exe", finds
    // no digit and rejects the name.
    rest.remove_prefix(14);
    for (int i = 0; i < 3; ++i) {
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            ++digits;
        }
        if (digits == 0) {
            return false;
        }
        rest.remove_prefix(digits);
        if (i < 2) {
            if (!rest.starts_with('.')) {
                return false;
            }
            rest.remove_prefix(1);
        }
    }
    return rest == ".exe" || rest == ".exe.part";
}

struct Entry {
    std::string name;
    platform::FileKind kind;
};

// Reads the whole listing before returning, so the callers delete files only after the reader is
// done with the folder.
std::vector<Entry> list_directory(const std::string& folder) {
    std::vector<Entry> entries;
    platform::DirectoryReader reader(folder);
    std::string_view name;
    platform::FileKind kind;
    while (reader.next(name, kind)) {
        entries.push_back({std::string(name), kind});
    }
    return entries;
}

}  // namespace

// Picks the digest for one installer from a checksum list. The first line that names the file
// wins; a line holding nothing but a digest is used only when no line names it. A list with
// neither is an error, so a download never goes on without an expected digest.
std::string GiteaUpdateService::_read_checksum(const std::string& url, const std::string& filename) const {
    const std::string bytes =
        _read_small(url, CHECKSUM_TIMEOUT_SECONDS, MAX_CHECKSUM_BYTES, "Die Prüfsummendatei ist unerwartet groß.");
    std::optional<std::u32string> text = decode_utf8(bytes);
    if (!text) {
        throw UpdateFormatError("Die Update-Prüfsumme ist ungültig.");
    }
    // Folded once here; the name on each line is folded the same way before the two are compared.
    const std::string wanted = case_fold(decode_utf8(filename).value_or(U""));
    std::optional<std::string> fallback;
    for (std::u32string_view line : split_lines(*text)) {
        std::vector<std::u32string_view> fields = split_fields(strip_white_space(line));
        // A SHA-256 digest is 32 bytes, so 64 hex digits. Lines that start with anything else,
        // such as headings, blank lines or shorter hashes, are passed over and not treated as
        // errors.
        if (fields.empty() || fields[0].size() != 64 ||
            !std::all_of(fields[0].begin(), fields[0].end(), is_hex_digit)) {
            continue;
        }
        // Sha256::hex writes lower case and _accept_installer compares the strings exactly, so a
        // digest listed in capitals must be lowered here.
        const std::string digest = ascii_lower(to_utf8(fields[0]));
        if (fields.size() == 1) {
            // A later bare digest replaces an earlier one, and the search goes on because a line
            // with the name takes precedence.
            fallback = digest;
            continue;
        }
        // Joins the remaining fields again, so that a name with spaces is not cut at its first
        // word. A run of white space inside the name comes back as a single space.
        std::u32string name;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            if (i > 1) {
                name += U' ';
            }
            name += fields[i];
        }
        std::u32string_view named = name;
        // Checksum tools such as sha256sum put an asterisk before the name of a file read in
        // binary mode; it is not part of the name.
        while (!named.empty() && named.front() == U'*') {
            named.remove_prefix(1);
        }
        if (case_fold(strip_white_space(named)) == wanted) {
            return digest;
        }
    }
    if (fallback) {
        return *fallback;
    }
    throw UpdateFormatError("Keine SHA-256-Prüfsumme für " + filename + " gefunden.");
}

// Fetches the checksum before the installer, so a missing or unusable one costs no large transfer.
// The installer is received under a ".part" name and takes its final name only after the digest
// matched. The digest is then remembered, which is what later lets _prepare_handoff accept the
// file.
std::string GiteaUpdateService::download(const UpdateInfo& info, const ProgressCallback& progress) {
    try {
        platform::create_directories(update_directory);
    } catch (const OsError& error) {
        throw download_failed(error.what());
    }
    const std::string expected = _read_checksum(info.checksum_url, info.installer_name);
    const std::string destination = join_path(update_directory, info.installer_name);
    const std::string partial = destination + ".part";

    std::string digest;
    // Whatever fails in receiving or accepting, including an exception from the progress callback,
    // the partial file is removed before the error goes on.
    try {
        digest = _receive_installer(info, partial, progress);
        _accept_installer(partial, destination, digest, expected);
    } catch (...) {
        try {
            platform::remove_file(partial);
        } catch (const OsError&) {
            // Still in use or protected: the clean-up at the next start takes it.
        }
        // Rethrows the original error: an exception from the removal has been fully handled by now
        // and does not take its place.
        throw;
    }
    {
        // The block ends the lock before the callback and the file removal run. The key is built
        // from the resolved path, exactly as _prepare_handoff builds it for its lookup under the
        // same mutex.
        std::lock_guard lock(_verified_mutex);
        _verified_installers[_identity_key(_safe_resolve(destination))] = digest;
    }
    if (progress) {
        progress(100, "Installer geprüft und bereit");
    }
    // Comes last, so older installers stay in place until the new one is verified and stored.
    _remove_old_downloads(destination);
    return destination;
}

std::string GiteaUpdateService::_receive_installer(const UpdateInfo& info, const std::string& partial,
                                                   const ProgressCallback& progress) const {
    // A large installer may take long; one that arrives slower than the lowest rate never ends.
    HttpLimits limits;
    limits.min_rate = time_limits.installer_min_rate;
    limits.rate_window = time_limits.installer_rate_window;
    // Sent before the output file is opened, so a request that fails leaves no partial file
    // behind.
    std::unique_ptr<HttpResponse> response = _request(info.download_url, INSTALLER_TIMEOUT_SECONDS, limits);
    try {
        platform::OutputFile file(partial);
        // The announced size serves for an early refusal and for the percentage only. The loop
        // counts the bytes that really arrive.
        const std::int64_t announced = announced_size(*response, info.size);
        Sha256 hash;
        std::int64_t received = 0;
        for (;;) {
            std::string block;
            try {
                block = response->read_up_to(READ_BLOCK_BYTES);
            } catch (const TransferError& error) {
                throw download_failed(error.what());
            }
            if (block.empty()) {
                break;
            }
            received += static_cast<std::int64_t>(block.size());
            // Tested before the write, so the partial file never grows beyond the limit even if
            // the server announced less than it sends.
            if (received > MAX_INSTALLER_BYTES) {
                throw UpdateFormatError("Der geladene Installer ist unerwartet groß.");
            }
            file.write(block);
            // The hash takes the same blocks that are written, in the same order, so the file need
            // not be read again for its digest.
            hash.update(block);
            if (progress && announced > 0) {
                // Rounded half to even (the default rounding mode); 100 only once verified.
                double percent = std::nearbyint(static_cast<double>(received) / static_cast<double>(announced) * 100.0);
                progress(static_cast<int>(std::min(99.0, percent)), "Installer wird heruntergeladen …");
            }
        }
        response->close();
        // Closed inside the try, so that an OsError at this point becomes a download error like
        // one from a write.
        file.close();
        // An empty body ends the loop at once and would still yield a well-formed digest, so it
        // gets an error of its own.
        if (received == 0) {
            throw UpdateFormatError("Der heruntergeladene Installer ist leer.");
        }
        return hash.hex();
    } catch (const OsError& error) {
        throw download_failed(error.what());
    }
}

// Compares two lower-case hex strings and moves the file to its final name only when they are
// equal. On a mismatch the partial file is left to the handler in download, which removes it.
void GiteaUpdateService::_accept_installer(const std::string& partial, const std::string& destination,
                                           const std::string& digest, const std::string& expected) const {
    if (digest != expected) {
        throw UpdateIntegrityError(
            "Die SHA-256-Prüfung des Installers ist fehlgeschlagen; die Datei wird nicht ausgeführt.");
    }
    try {
        platform::replace_file(partial, destination);
    } catch (const OsError& error) {
        throw download_failed(error.what());
    }
}

// Runs after a successful download, whose result must not depend on it; noexcept would end the
// program if anything escaped, so the outer handler takes every standard exception. The name test
// is wider than in cleanup_installers: any text may stand where the version goes.
void GiteaUpdateService::_remove_old_downloads(const std::string& keep) const noexcept {
    try {
        const std::string kept = _identity_key(keep);
        for (const Entry& entry : list_directory(update_directory)) {
            if (!is_any_installer_name(entry.name)) {
                continue;
            }
            const std::string path = join_path(update_directory, entry.name);
            if (_identity_key(path) == kept) {
                continue;
            }
            // Each file has its own try, so one that cannot be removed does not keep the others.
            try {
                platform::remove_file(path);
            } catch (const OsError&) {
                // In use or protected: left for the clean-up at the next start.
            }
        }
    } catch (const std::exception&) {
        // An unreadable folder only means nothing old is removed now.
    }
}

// Counts what was removed and what has to be tried again. A folder that does not exist gives zero
// for both; one that cannot be listed counts as one pending item, since its contents are unknown.
InstallerCleanup GiteaUpdateService::cleanup_installers() const {
    InstallerCleanup result;
    const std::string folder = _safe_resolve(update_directory);
    std::vector<Entry> entries;
    try {
        entries = list_directory(folder);
    } catch (const OsError& error) {
        if (!error.is_not_found()) {
            result.pending = 1;
        }
        return result;
    } catch (const std::exception&) {
        result.pending = 1;
        return result;
    }
    for (const Entry& entry : entries) {
        // Only names with a three-number version are touched, but here the ".part" files of
        // interrupted downloads are included.
        if (!is_managed_installer_name(entry.name)) {
            continue;
        }
        const std::string path = join_path(folder, entry.name);
        platform::FileKind kind = entry.kind;
        // The listing does not settle what a link or an unknown entry is, so the path itself is
        // asked. Whatever is not a directory is then treated as a file.
        if (kind == platform::FileKind::UNKNOWN || kind == platform::FileKind::LINK) {
            kind = platform::is_directory(path) ? platform::FileKind::DIRECTORY : platform::FileKind::FILE;
        }
        if (kind == platform::FileKind::DIRECTORY) {
            continue;
        }
        try {
            platform::remove_file(path);
            ++result.removed;
        } catch (const std::exception&) {
            ++result.pending;
        }
    }
    return result;
}

}  // namespace kestrune
