#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/sync_sides.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/os.h"

namespace kestrune::test {
namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 texts; std::filesystem takes narrow texts in the system's code page on Windows.
fs::path to_fs(std::string_view path) {
    return fs::path(std::u8string(path.begin(), path.end()));
}

std::string from_fs(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The path below the folder, with the platform's separators ("a/b.txt" becomes "a\b.txt" on Windows).
fs::path below(const std::string& folder, std::string_view relative) {
    return (to_fs(folder) / to_fs(relative)).make_preferred();
}

}  // namespace

TempDir::TempDir() {
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("kestrune-test-" + std::to_string(device()));
        if (fs::create_directory(candidate)) {
            _path = from_fs(candidate);
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
    remove_tree(_path);
}

std::string TempDir::operator/(std::string_view relative) const {
    return from_fs(below(_path, relative));
}

std::string TempDir::write(std::string_view relative, std::string_view content) const {
    fs::path file = below(_path, relative);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return from_fs(file);
}

void TempDir::write_empty_files(std::string_view relative, int count) const {
    const fs::path folder = below(_path, relative);
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const fs::path file = folder / ("f" + std::to_string(i));
        if (!std::ofstream(file, std::ios::binary | std::ios::trunc)) {
            throw std::runtime_error("cannot create " + from_fs(file));
        }
    }
}

std::string TempDir::read(std::string_view relative) const {
    std::ifstream in(below(_path, relative), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TempDir::exists(std::string_view relative) const {
    std::error_code error;
    return fs::exists(fs::symlink_status(below(_path, relative), error));
}

void TempDir::set_mtime(std::string_view relative, std::chrono::nanoseconds offset) const {
    // Set through the system: std::filesystem keeps whole seconds only on some systems.
    static const auto base =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(24);
    const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>(base.time_since_epoch()) + offset;
    set_mtime_ns(from_fs(below(_path, relative)), when.count());
}

std::map<std::string, std::string> TempDir::files(std::string_view relative) const {
    std::map<std::string, std::string> result;
    const fs::path top = below(_path, relative);
    if (!fs::exists(top)) {
        return result;
    }
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        std::error_code error;
        const std::u8string file_name = entry.path().filename().u8string();
        if (is_marker_name(std::string(file_name.begin(), file_name.end()))) {
            continue;
        }
        if (!entry.is_symlink(error) && entry.is_regular_file(error)) {
            const std::u8string generic = entry.path().generic_u8string().substr(top.generic_u8string().size() + 1);
            const std::string name(generic.begin(), generic.end());
            result[name] = read(from_fs(to_fs(relative) / to_fs(name)));
        }
    }
    return result;
}

std::map<std::string, std::string> TempDir::entries(std::string_view relative) const {
    std::map<std::string, std::string> result;
    const fs::path top = below(_path, relative);
    auto describe = [](const fs::path& path) {
        const platform::FileMetadata metadata = platform::file_metadata(from_fs(path));
        const std::string time = std::to_string(metadata.mtime_ns);
        if (metadata.kind != platform::FileKind::FILE) {
            return std::to_string(static_cast<int>(metadata.kind)) + " " + time;
        }
        return "file " + std::to_string(metadata.size) + " " + time + " " + platform::read_file(from_fs(path));
    };
    std::error_code error;
    if (!fs::exists(fs::symlink_status(top, error))) {
        return result;
    }
    result[""] = describe(top);
    if (fs::is_directory(fs::symlink_status(top, error))) {
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            const std::u8string generic = entry.path().generic_u8string().substr(top.generic_u8string().size() + 1);
            result[std::string(generic.begin(), generic.end())] = describe(entry.path());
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
