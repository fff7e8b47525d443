/*
 * Finds the program's version text: version_candidates() lists the files, read_version() takes the
 * first with content, and application_version() keeps the result for the life of the process.
 */
#include "core/version.h"

#include "core/errors.h"
#include "core/models.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrune {

std::string read_version(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        try {
            std::string text = trim(platform::read_file(candidate));
            if (!text.empty()) {
                return text;
            }
        } catch (const OsError&) {
            // not there or unreadable: the next candidate may have it
        }
    }
    throw VersionError();
}

std::vector<std::string> version_candidates() {
    std::vector<std::string> candidates;
    // Without a known executable folder, only the source tree's file is tried.
    if (std::string folder = platform::executable_directory(); !folder.empty()) {
        candidates.push_back(join_path(folder, "version.txt"));
    }
    candidates.emplace_back(KESTRUNE_SOURCE_DIR "/version.txt");
    return candidates;
}

const std::string& application_version() {
    // If the initialiser throws, the static stays unset and the next call tries the files again.
    static const std::string version = read_version(version_candidates());
    return version;
}

}  // namespace kestrune
