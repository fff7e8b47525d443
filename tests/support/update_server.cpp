#include "support/update_server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrune::test {
namespace fs = std::filesystem;

bool isolate_network() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

namespace {

std::string percent_encode(const std::string& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

UpdateTestServer::UpdateTestServer() {
    std::random_device device;
    for (int attempt = 0; attempt < 100 && _folder.empty(); ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("kestrune-update-server-" + std::to_string(device()));
        if (fs::create_directory(candidate)) {
            _folder = candidate.string();
        }
    }
    if (_folder.empty()) {
        throw std::runtime_error("no folder for the update server");
    }
}

UpdateTestServer::~UpdateTestServer() {
    stop();
    std::error_code error;
    fs::remove_all(_folder, error);
}

std::string UpdateTestServer::ca_file() const {
    return (fs::path(_folder) / "ca.pem").string();
}

std::string UpdateTestServer::start() {
    if (running()) {
        return {};
    }
    if (::geteuid() != 0) {
        return "the loopback release server needs root for port 443";
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return "no pipe for the update server";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = KESTRUNE_UPDATE_SERVER_SCRIPT;
    std::vector<char*> argv{const_cast<char*>("python3"), script.data(), _folder.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::string("python3 cannot be started: ") + std::strerror(rc);
    }
    _pid = pid;
    _stdin = in[1];

    std::string line;
    pollfd wait{out[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&wait, 1, 1000) <= 0) {
            continue;
        }
        char buffer[256];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    line = line.substr(0, line.find('\n'));
    if (line == "READY") {
        return {};
    }
    stop();
    if (line.starts_with("BIND-FAILED")) {
        return "127.0.0.1:443 cannot be bound: " + line.substr(12);
    }
    return "the update server did not start (" + (line.empty() ? std::string("no answer") : line) + ")";
}

void UpdateTestServer::stop() {
    if (_stdin >= 0) {
        ::close(_stdin);  // the server ends when its input closes
        _stdin = -1;
    }
    if (_pid <= 0) {
        return;
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _pid = -1;
}

void UpdateTestServer::route(const std::string& path, const nlohmann::ordered_json& answer) const {
    fs::path routes = fs::path(_folder) / "routes";
    fs::create_directories(routes);
    fs::path file = routes / (percent_encode(path) + ".json");
    fs::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        stream << answer.dump();
    }
    fs::rename(temporary, file);
}

std::vector<nlohmann::ordered_json> UpdateTestServer::requests() const {
    std::vector<nlohmann::ordered_json> entries;
    std::ifstream log(fs::path(_folder) / "requests.log");
    for (std::string line; std::getline(log, line);) {
        if (!line.empty()) {
            entries.push_back(nlohmann::ordered_json::parse(line));
        }
    }
    return entries;
}

void UpdateTestServer::clear() const {
    std::error_code error;
    fs::remove_all(fs::path(_folder) / "routes", error);
    fs::remove(fs::path(_folder) / "requests.log", error);
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        hex += DIGITS[digest[i] >> 4];
        hex += DIGITS[digest[i] & 15];
    }
    return hex;
}

UpdateTestServer& update_server() {
    static UpdateTestServer server;
    return server;
}

}  // namespace kestrune::test
