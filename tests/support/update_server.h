#pragma once

// The loopback release server of the update tests (update_server.py): HTTPS on 127.0.0.1:443 with
// a certificate authority made for this run, answers scripted per request path.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::test {

// Moves this process into a network namespace of its own that has nothing but a loopback
// interface: port 443 is then private to it, and no request can leave the machine. Call first in
// main, before any thread exists (threads keep the namespace they started in). False where the
// system does not allow it; the shared loopback is used then. Also removes proxy settings.
bool isolate_network();

class UpdateTestServer {
public:
    UpdateTestServer();
    ~UpdateTestServer();
    UpdateTestServer(const UpdateTestServer&) = delete;
    UpdateTestServer& operator=(const UpdateTestServer&) = delete;

    // Starts the server unless it runs. Empty on success, else why it cannot run (a reason to skip).
    std::string start();
    void stop();
    bool running() const { return _pid > 0; }

    std::string base_url() const { return "https://localhost"; }
    // The test certificate authority, the only one the tests trust.
    std::string ca_file() const;
    // A folder for body files.
    const std::string& folder() const { return _folder; }

    // The answer for one request path (query included); see update_server.py for the keys.
    void route(const std::string& path, const nlohmann::ordered_json& answer) const;
    // Every request since the last clear: {"path", "host", "headers"}.
    std::vector<nlohmann::ordered_json> requests() const;
    void clear() const;

private:
    std::string _folder;
    int _pid = -1;
    int _stdin = -1;
};

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits, as checksum files give it.
std::string sha256_hex(std::string_view data);

// The one server of this test process, started on first use.
UpdateTestServer& update_server();

}  // namespace kestrune::test
