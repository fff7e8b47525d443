#pragma once

// The application version, read from "version.txt": beside the executable when installed, else at
// the top of the development tree. Read once on first use, constant afterwards.

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune {

class VersionError : public std::runtime_error {
public:
    VersionError() : std::runtime_error("version.txt fehlt oder ist leer.") {}
};

// The first candidate file whose trimmed content is not empty; throws VersionError when none is.
std::string read_version(const std::vector<std::string>& candidates);

// The candidate files in the order they are tried.
std::vector<std::string> version_candidates();

// The running program's version; throws VersionError. Thread-safe.
const std::string& application_version();

}  // namespace kestrune
