#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrune::test {
namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

}  // namespace

ConnectProxy::ConnectProxy() {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listener, 16) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(_stop, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        if (_listener >= 0) {
            ::close(_listener);
        }
        throw std::runtime_error("the test proxy cannot listen: " + reason);
    }
    _port = ntohs(address.sin_port);
    _acceptor = std::thread([this] { _accept(); });
}

ConnectProxy::~ConnectProxy() {
    static_cast<void>(::write(_stop[1], "x", 1));
    _acceptor.join();
    for (std::thread& tunnel : _tunnels) {
        tunnel.join();
    }
    ::close(_listener);
    ::close(_stop[0]);
    ::close(_stop[1]);
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(_port);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

void ConnectProxy::_accept() {
    for (;;) {
        pollfd watched[2] = {{_listener, POLLIN, 0}, {_stop[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if (watched[0].revents & POLLIN) {
            const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                std::lock_guard lock(_mutex);
                _tunnels.emplace_back([this, client] { _serve(client); });
            }
        }
    }
}

void ConnectProxy::_serve(int client) {
    // The request head, up to its empty line; what follows it belongs to the tunnel.
    std::string head;
    char buffer[16384];
    std::size_t end = std::string::npos;
    while (end == std::string::npos && head.size() < 8192) {
        pollfd watched[2] = {{client, POLLIN, 0}, {_stop[0], POLLIN, 0}};
        ::poll(watched, 2, -1);
        const ssize_t n = watched[1].revents != 0 ? 0 : ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n");
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1": only loopback is there to reach.
    const std::size_t colon = line.rfind(':', line.rfind(' '));
    const int port =
        line.starts_with("CONNECT ") && colon != std::string::npos ? std::atoi(line.c_str() + colon + 1) : 0;
    const int upstream = port > 0 ? connect_loopback(port) : -1;
    if (upstream < 0 || end == std::string::npos) {
        const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        write_all(client, refusal.data(), refusal.size());
        ::close(client);
        if (upstream >= 0) {
            ::close(upstream);
        }
        return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\nProxy-Agent: kestrune-test-proxy\r\n\r\n";
    const std::string early = head.substr(end + 4);
    bool open =
        write_all(client, established.data(), established.size()) && write_all(upstream, early.data(), early.size());
    while (open) {
        pollfd watched[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {_stop[0], POLLIN, 0}};
        if (::poll(watched, 3, -1) < 0 && errno != EINTR) {
            break;
        }
        if (watched[2].revents != 0) {
            break;
        }
        for (int side = 0; side < 2 && open; ++side) {
            if (watched[side].revents == 0) {
                continue;
            }
            const ssize_t n = ::recv(watched[side].fd, buffer, sizeof buffer, 0);
            open = n > 0 && write_all(watched[1 - side].fd, buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(client);
    ::close(upstream);
}

}  // namespace kestrune::test
