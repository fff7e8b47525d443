// The file operations that are the same on every system, built on the per-system ones.

#include "platform/fs.h"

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

}  // namespace kestrune::platform
