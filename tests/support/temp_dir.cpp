#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/system.h"

namespace kestrune::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("kestrune-test-" + std::to_string(device()));
        if (fs::create_directory(candidate)) {
            _path = candidate.string();
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
    std::error_code error;
    fs::remove_all(_path, error);
}

std::string TempDir::operator/(std::string_view relative) const {
    return (fs::path(_path) / relative).string();
}

std::string TempDir::write(std::string_view relative, std::string_view content) const {
    fs::path file = fs::path(_path) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file.string();
}

std::string TempDir::read(std::string_view relative) const {
    std::ifstream in(fs::path(_path) / relative, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TempDir::exists(std::string_view relative) const {
    std::error_code error;
    return fs::exists(fs::symlink_status(fs::path(_path) / relative, error));
}

void TempDir::set_mtime(std::string_view relative, std::chrono::nanoseconds offset) const {
    static const auto base = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
                             std::chrono::hours(24);
    fs::last_write_time(fs::path(_path) / relative,
                        base + std::chrono::duration_cast<fs::file_time_type::duration>(offset));
}

std::map<std::string, std::string> TempDir::files(std::string_view relative) const {
    std::map<std::string, std::string> result;
    const fs::path top = fs::path(_path) / relative;
    if (!fs::exists(top)) {
        return result;
    }
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        std::error_code error;
        if (!entry.is_symlink(error) && entry.is_regular_file(error)) {
            const std::string name = entry.path().generic_string().substr(top.generic_string().size() + 1);
            result[name] = read((fs::path(relative) / name).string());
        }
    }
    return result;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : _name(name) {
    auto old = platform::get_env(name);
    _had_value = old.has_value();
    _old_value = old.value_or("");
    platform::set_env(name, value);
}

ScopedEnv::~ScopedEnv() {
    platform::set_env(_name.c_str(), _had_value ? std::optional<std::string>(_old_value) : std::nullopt);
}

}  // namespace kestrune::test
