#include "support/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kestrune::test {

void set_mtime_ns(const std::string& path, std::int64_t nanoseconds_since_1970) {
    std::int64_t seconds = nanoseconds_since_1970 / 1000000000;
    std::int64_t rest = nanoseconds_since_1970 % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(rest)}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
    }
}

void make_directory_link(const std::string& target, const std::string& link, LinkKind) {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        throw std::runtime_error("symlink " + link + ": " + std::strerror(errno));
    }
}

bool make_file_link(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        throw std::runtime_error("symlink " + link + ": " + std::strerror(errno));
    }
    return true;
}

bool running_under_wine() {
    return false;
}

HeldForMoving::HeldForMoving(const std::string&) {}

HeldForMoving::~HeldForMoving() = default;

void remove_tree(const std::string& path) noexcept {
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(path), error);
}

}  // namespace kestrune::test
