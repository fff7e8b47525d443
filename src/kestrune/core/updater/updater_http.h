#pragma once

// One HTTPS GET through libcurl, for the update service: certificate and host verification on,
// redirects never followed here (the service checks every target before it asks for it), the
// body read in pieces by the caller. The time-out applies to each blocking step: connecting, and
// every wait for more of the answer; a deadline and a lowest rate bound a peer that keeps every
// step just alive. Through a proxy (the usual proxy variables), only the server's answer counts.
// One thread per response.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// A failed or stalled transfer; what() is libcurl's description of it.
class TransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The address as libcurl reads it, for comparison with the service's own reading.
struct CurlUrlParts {
    std::string scheme;
    std::string host;  // without brackets
    std::optional<std::string> port;
    bool has_user = false;
};

// libcurl's reading of an absolute address; nothing when libcurl refuses it.
std::optional<CurlUrlParts> curl_url_parts(const std::string& url);

// `reference` (absolute, or relative to `base`) as an absolute address; nothing when libcurl
// cannot resolve it.
std::optional<std::string> curl_resolve_url(const std::string& base, const std::string& reference);

// Bounds of a whole request beyond its per-step time-out.
struct HttpLimits {
    // The request ends by then, its body included.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fewer than `min_rate` bytes a second over `rate_window` end it (0: no lowest rate).
    long min_rate = 0;
    std::chrono::seconds rate_window{0};
};

struct HttpRequestOptions {
    std::chrono::milliseconds timeout{12000};
    HttpLimits limits;
    std::vector<std::string> headers;  // "Name: value"
    std::string user_agent;
    std::string ca_file;  // empty: the system's certificate authorities
};

class HttpResponse {
public:
    // Sends the request and waits for the status line and headers of the final answer. Throws
    // TransferError when no answer arrives.
    static std::unique_ptr<HttpResponse> open(const std::string& url, const HttpRequestOptions& options);

    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    int status() const noexcept { return _status; }
    // The address this answer came from, as libcurl reports it.
    std::string url() const;
    // The last value of a header, name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;

    // Up to `max_bytes` of the body, at least one byte unless the body has ended (then empty).
    // Throws TransferError for a broken or stalled transfer.
    std::string read(std::size_t max_bytes);
    // Reads until `max_bytes` are there or the body has ended.
    std::string read_up_to(std::size_t max_bytes);

    // Ends the transfer; whatever the server still sends is never read.
    void close() noexcept;

private:
    struct State;
    explicit HttpResponse(std::unique_ptr<State> state);
    void _pump();
    [[noreturn]] void _fail();

    std::unique_ptr<State> _state;
    int _status = 0;
};

}  // namespace kestrune
