// Where the update service looks for releases. Built on its own, with the server and the testing
// switch as its only inputs, so the tests can also build it the way a release build does.

#include "core/updater/updater.h"
#include "platform/system.h"

#ifndef KESTRUNE_GITEA_BASE_URL
#error "KESTRUNE_GITEA_BASE_URL must be set by the build"
#endif
#ifndef KESTRUNE_UPDATE_URL_OVERRIDE
#error "KESTRUNE_UPDATE_URL_OVERRIDE must be set by the build (0 or 1)"
#endif

namespace kestrune {

const char* const GITEA_BASE_URL = KESTRUNE_GITEA_BASE_URL;
const bool UPDATE_URL_OVERRIDE = KESTRUNE_UPDATE_URL_OVERRIDE != 0;

std::string default_update_base_url() {
    // Only a build made for testing lets the environment choose the host the program trusts with
    // its installer; an installed program answers to the server it was built for alone.
    if (UPDATE_URL_OVERRIDE) {
        if (auto value = platform::get_env("KESTRUNE_UPDATE_URL"); value && !value->empty()) {
            return *value;
        }
    }
    return GITEA_BASE_URL;
}

std::string default_trusted_ca_file() {
    // A test server's own certificate authority is trusted only by a build made for testing.
    if (UPDATE_URL_OVERRIDE) {
        if (auto value = platform::get_env("KESTRUNE_UPDATE_CA_FILE"); value) {
            return *value;
        }
    }
    return {};
}

}  // namespace kestrune
