/*
 * Runs one HTTPS GET on a libcurl multi handle that the caller drives step by step.
 * HttpResponse::open() sets the options and pumps until the final headers are in; read() then
 * pumps only while its buffer is empty. Each pump lets libcurl call on_header() and on_body(),
 * which fill the State that the public methods read, so a transfer advances only inside open() and
 * read(). An end, an error or a stall sets `done`, which stops the pumping, and _fail() turns an
 * error into a TransferError. The two address helpers use libcurl's URL parser and share only the
 * one-time initialisation with a response.
 */
#include "core/updater/updater_http.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>

namespace kestrune {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so a prefix does not match. The casts matter
    // because std::tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The result is a view into the caller's text and lives no longer than that. Line ends are cut at
// the back only, where libcurl leaves them on a header line.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    // A part the address lacks makes curl_url_get fail and gives nullopt. With flags 0 no default
    // is filled in, so the port is present only when the address spells it out.
    std::optional<std::string> get(CURLUPart part) const {
        char* value = nullptr;
        if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) {
            return std::nullopt;
        }
        // libcurl allocated the text, so it is copied before curl_free.
        std::string text(value);
        curl_free(value);
        return text;
    }
};

}  // namespace

std::optional<CurlUrlParts> curl_url_parts(const std::string& url) {
    global_init();
    UrlHandle parsed;
    // Flags 0 add no default scheme, so an address without one is refused.
    if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlUrlParts parts;
    parts.scheme = parsed.get(CURLUPART_SCHEME).value_or("");
    parts.host = parsed.get(CURLUPART_HOST).value_or("");
    // libcurl keeps the brackets of an IPv6 host: "[::1]" has 5 characters, and substr(1, 3)
    // leaves "::1".
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    parts.port = parsed.get(CURLUPART_PORT);
    parts.has_user = parsed.get(CURLUPART_USER).has_value() || parsed.get(CURLUPART_PASSWORD).has_value() ||
                     parsed.get(CURLUPART_OPTIONS).has_value();
    return parts;
}

std::optional<std::string> curl_resolve_url(const std::string& base, const std::string& reference) {
    global_init();
    UrlHandle parsed;
    // Setting a whole URL on a handle that already holds one resolves it against the first, so the
    // base must go in before the reference: base path /a/b with reference "c" gives /a/c.
    if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(parsed.handle, CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return parsed.get(CURLUPART_URL);
}

// Owns the libcurl handles and all that the callbacks write. libcurl keeps raw pointers to this
// object and to `error`, so it stays at one heap address and cannot be copied.
struct HttpResponse::State {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    bool attached = false;
    char error[CURL_ERROR_SIZE] = {};

    std::chrono::milliseconds timeout{};
    // Start of the idle clock, moved on by each header line and each piece of body.
    std::chrono::steady_clock::time_point last_activity;
    bool connected = false;

    int status = 0;
    bool headers_done = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string effective_url;

    std::string body;
    // Bytes of `body` before this position were already handed to the caller.
    std::size_t body_pos = 0;

    bool done = false;
    CURLcode result = CURLE_OK;
    std::string failure;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { release(); }

    // The order matters: the easy handle leaves the multi handle before either is freed, and the
    // header list goes last because libcurl uses it without copying. Cleared pointers make a
    // second call harmless.
    void release() noexcept {
        if (multi != nullptr && easy != nullptr && attached) {
            curl_multi_remove_handle(multi, easy);
        }
        attached = false;
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        if (header_list != nullptr) {
            curl_slist_free_all(header_list);
            header_list = nullptr;
        }
    }

    // Goes from the most to the least specific text: our own, then libcurl's message for this
    // transfer, then the general text of the result code.
    std::string describe_failure() const {
        if (!failure.empty()) {
            return failure;
        }
        if (error[0] != '\0') {
            return error;
        }
        return curl_easy_strerror(result);
    }

    // libcurl calls this once per header line. Returning anything but the full size would abort
    // the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* state = static_cast<State*>(user);
        std::string_view line(data, size * count);
        state->last_activity = std::chrono::steady_clock::now();
        if (line.starts_with("HTTP/")) {
            // A new answer begins (an interim 1xx answer may come before the final one).
            state->headers.clear();
            state->headers_done = false;
            state->status = 0;
            std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                std::string_view code = line.substr(space + 1, 3);
                int value = 0;
                for (char c : code) {
                    // A character that is no digit makes the value negative and later digits keep
                    // it so: "200" gives 2, 20, 200, while "2x0" gives 2, -1000, -10000 and ends
                    // as status 0.
                    value = std::isdigit(static_cast<unsigned char>(c)) ? value * 10 + (c - '0') : -1000;
                }
                state->status = std::max(value, 0);
            }
        } else if (trim_blanks(line).empty()) {
            // A blank line ends one header block. After an interim 1xx or an unreadable status (0)
            // the wait goes on.
            if (state->status >= 200 || (state->status > 0 && state->status < 100)) {
                state->headers_done = true;
            }
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            state->headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                        std::string(trim_blanks(line.substr(colon + 1))));
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* state = static_cast<State*>(user);
        state->last_activity = std::chrono::steady_clock::now();
        state->body.append(data, size * count);
        return size * count;
    }
};

// `_status` reads through `_state`, which the class declares first; the parameter is already moved
// from by then.
HttpResponse::HttpResponse(std::unique_ptr<State> state) : _state(std::move(state)), _status(_state->status) {}

// Defined here because State is incomplete in the header.
HttpResponse::~HttpResponse() = default;

std::unique_ptr<HttpResponse> HttpResponse::open(const std::string& url, const HttpRequestOptions& options) {
    global_init();
    // Any throw below destroys this object, whose destructor frees whatever was created so far.
    auto state = std::make_unique<State>();
    state->timeout = options.timeout;
    state->multi = curl_multi_init();
    state->easy = curl_easy_init();
    if (state->multi == nullptr || state->easy == nullptr) {
        throw TransferError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    for (const auto& header : options.headers) {
        curl_slist* list = curl_slist_append(state->header_list, header.c_str());
        // A failed append leaves the old list intact, still held by `header_list` for release().
        if (list == nullptr) {
            throw TransferError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        state->header_list = list;
    }

    CURL* easy = state->easy;
    // curl_easy_setopt is variadic and does not convert its argument, so number options need a
    // true long: hence 1L and the casts.
    auto set = [&](CURLoption option, auto value) {
        if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
            throw TransferError(curl_easy_strerror(code));
        }
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // With a CA file given, the default CA directory is cleared so that it adds no further
    // authorities.
    if (!options.ca_file.empty()) {
        set(CURLOPT_CAINFO, options.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else {
        // Where libcurl uses OpenSSL on Windows, the system's certificate store is the one to trust.
        set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // A proxy's own answer to CONNECT ("200 Connection established") is not the server's: without
    // this it would stand for the status of whatever the server answers.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.limits.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.limits.deadline -
                                                                                std::chrono::steady_clock::now());
        // Less than a millisecond truncates to 0, which libcurl would take as no time limit at
        // all, so it must throw here.
        if (left.count() <= 0) {
            throw TransferError("Operation timed out: no time left for the request");
        }
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (options.limits.min_rate > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, options.limits.min_rate);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.limits.rate_window.count()));
    }
    set(CURLOPT_ERRORBUFFER, state->error);
    set(CURLOPT_HTTPHEADER, state->header_list);
    if (!options.user_agent.empty()) {
        set(CURLOPT_USERAGENT, options.user_agent.c_str());
    }
    set(CURLOPT_HEADERFUNCTION, &State::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(state.get()));
    set(CURLOPT_WRITEFUNCTION, &State::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(state.get()));

    if (curl_multi_add_handle(state->multi, easy) != CURLM_OK) {
        throw TransferError(curl_easy_strerror(CURLE_FAILED_INIT));
    }
    state->attached = true;
    state->last_activity = std::chrono::steady_clock::now();

    std::unique_ptr<HttpResponse> response(new HttpResponse(std::move(state)));
    // Body bytes that arrive along with the headers are kept in `body` for read(). A transfer that
    // breaks after its headers still opens; read() reports the error.
    while (!response->_state->headers_done && !response->_state->done) {
        response->_pump();
    }
    if (!response->_state->headers_done) {
        // A transfer can end without error yet bring no usable final answer; it gets an error code
        // here so that the exception has a meaningful text.
        if (response->_state->result == CURLE_OK && response->_state->failure.empty()) {
            response->_state->result = CURLE_GOT_NOTHING;
        }
        response->_fail();
    }
    response->_status = response->_state->status;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        // The string belongs to the easy handle, so it is copied to outlast close().
        response->_state->effective_url = effective;
    }
    return response;
}

// One round: let libcurl work, collect the result, check the idle clock, then sleep until there is
// activity. Callers must check `done` first, because close() sets it and frees the handles used
// here.
void HttpResponse::_pump() {
    State& state = *_state;
    int running = 0;
    if (CURLMcode code = curl_multi_perform(state.multi, &running); code != CURLM_OK) {
        state.done = true;
        state.result = CURLE_FAILED_INIT;
        state.failure = curl_multi_strerror(code);
        return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(state.multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == state.easy) {
            state.done = true;
            state.result = message->data.result;
        }
    }
    // Checked before the idle clock, so a finished transfer is not reported as timed out.
    if (state.done) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!state.connected) {
        // Connecting (name, TCP and TLS) is bounded by libcurl's connect time-out; the idle clock
        // starts once the connection stands.
        curl_off_t connected_after = 0;
        // This time stays 0 until the TLS handshake is complete.
        if (curl_easy_getinfo(state.easy, CURLINFO_APPCONNECT_TIME_T, &connected_after) == CURLE_OK &&
            connected_after > 0) {
            state.connected = true;
            state.last_activity = std::max(state.last_activity, now);
        }
    }
    // libcurl ran first, so data already waiting in the socket has moved `last_activity` on before
    // it is judged.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.last_activity);
    if (state.connected && waited >= state.timeout) {
        state.done = true;
        state.result = CURLE_OPERATION_TIMEDOUT;
        state.failure = "Operation timed out after " + std::to_string(waited.count()) +
                        " milliseconds without data from the server";
        return;
    }
    auto wait = state.connected ? state.timeout - waited : std::chrono::milliseconds(1000);
    // With a time-out of 12000 ms, 11700 ms of silence leaves a wait of 300; after 500 ms the
    // remaining 11500 is cut to 1000. The lower bound of 1 avoids a busy loop.
    int wait_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, 1000));
    curl_multi_poll(state.multi, nullptr, 0, wait_ms, nullptr);
}

void HttpResponse::_fail() {
    // Taken before close(), which writes its own failure text into a transfer that is not done.
    std::string detail = _state->describe_failure();
    close();
    throw TransferError(detail);
}

std::string HttpResponse::url() const {
    return _state->effective_url;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // Searched from the back, so a trailer that arrives after the body wins over an earlier header
    // of the same name.
    for (auto it = _state->headers.rbegin(); it != _state->headers.rend(); ++it) {
        if (equal_ignoring_case(it->first, name)) {
            return it->second;
        }
    }
    return std::nullopt;
}

std::string HttpResponse::read(std::size_t max_bytes) {
    State& state = *_state;
    if (max_bytes == 0) {
        return {};
    }
    // Pumps only when all buffered bytes are handed out, so a slow caller does not pile up data.
    while (state.body_pos == state.body.size() && !state.done) {
        _pump();
    }
    if (state.body_pos < state.body.size()) {
        // With 10 bytes buffered, read(4) returns 4, 4 and then 2 bytes; the last call empties the
        // buffer.
        std::size_t count = std::min(max_bytes, state.body.size() - state.body_pos);
        std::string piece = state.body.substr(state.body_pos, count);
        state.body_pos += count;
        if (state.body_pos == state.body.size()) {
            state.body.clear();
            state.body_pos = 0;
        }
        return piece;
    }
    // Reached only when the buffer is empty, so bytes received before an error are delivered
    // first. The error stays set, and later reads throw again.
    if (state.result != CURLE_OK || !state.failure.empty()) {
        _fail();
    }
    return {};
}

std::string HttpResponse::read_up_to(std::size_t max_bytes) {
    std::string data;
    // Each read() returns at least one byte or ends the loop, so a result shorter than `max_bytes`
    // means the body ended. If read() throws, the bytes collected here are lost.
    while (data.size() < max_bytes) {
        std::string piece = read(max_bytes - data.size());
        if (piece.empty()) {
            break;
        }
        data += piece;
    }
    return data;
}

void HttpResponse::close() noexcept {
    _state->release();
    // A transfer that already ended keeps its result. One cut short is marked failed, so read()
    // still returns buffered bytes, then throws instead of signalling a normal end.
    if (!_state->done) {
        _state->done = true;
        _state->failure = "The connection was closed";
        _state->result = CURLE_ABORTED_BY_CALLBACK;
    }
}

}  // namespace kestrune
