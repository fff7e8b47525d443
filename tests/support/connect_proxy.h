#pragma once

// A small HTTP proxy on loopback for the update tests, as a client meets one through https_proxy:
// it answers each CONNECT with "200 Connection established" and a header line of its own, then
// relays the tunnel to 127.0.0.1 at the port asked for. One thread accepts, one serves each
// tunnel; all end with the object. POSIX only.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

class ConnectProxy {
public:
    ConnectProxy();  // listens on 127.0.0.1 at a free port; throws std::runtime_error when it cannot
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:{port}", the value for https_proxy.
    std::string url() const;
    // The request line of every CONNECT so far ("CONNECT localhost:443 HTTP/1.1").
    std::vector<std::string> requests() const;

private:
    void _accept();
    void _serve(int client);

    int _listener = -1;
    int _port = 0;
    int _stop[2] = {-1, -1};  // written to when the proxy ends: every loop watches it
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    std::vector<std::thread> _tunnels;
    std::thread _acceptor;
};

}  // namespace kestrune::test
