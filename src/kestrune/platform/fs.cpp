// The file operations that are the same on every system, built on the per-system ones, and the
// names of the temporary files a copy is written through.

#include "platform/fs.h"

#include <random>

#include "platform/os_error.h"

namespace kestrune::platform {

void write_file_safely(const std::string& path, const std::string& temporary, std::string_view data) {
    try {
        write_file_synced(temporary, data);
        replace_file(temporary, path);
    } catch (const OsError&) {
        try {
            remove_file(temporary);
        } catch (const OsError&) {
            // the write has failed already; a leftover temporary file is replaced by the next one
        }
        throw;
    }
}

namespace {

constexpr std::string_view TEMPORARY_SUFFIX = ".kestrune.tmp";

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool is_temporary_name(std::string_view name) noexcept {
    return name.size() > TEMPORARY_SUFFIX.size() + 1 && name.front() == '.' && name.ends_with(TEMPORARY_SUFFIX);
}

std::string temporary_name(std::string_view name, std::string_view random) {
    std::string tail;
    if (!random.empty()) {
        tail.append(".").append(random);
    }
    tail.append(TEMPORARY_SUFFIX);
    return fit_name(".", name, tail);
}

std::string random_name_part() {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::string part(6, ' ');
    for (char& c : part) {
        c = ALPHABET[pick(generator)];
    }
    return part;
}

std::string fit_name(std::string_view head, std::string_view stem, std::string_view tail) {
    const std::size_t fixed = name_units(head) + name_units(tail);
    while (!stem.empty() && fixed + name_units(stem) > NAME_LIMIT) {
        std::size_t cut = stem.size() - 1;
        while (cut > 0 && is_continuation(stem[cut])) {
            --cut;  // a whole character, never part of one
        }
        stem = stem.substr(0, cut);
    }
    std::string name(head);
    name.append(stem).append(tail);
    return name;
}

}  // namespace kestrune::platform
