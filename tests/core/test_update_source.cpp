// Where the update service looks for releases, as this build was configured: the server fixed at
// build time, and KESTRUNE_UPDATE_URL and KESTRUNE_UPDATE_CA_FILE only in a build for testing.
// core_update_source_release_tests builds the same source and test as a release build does.

#include <gtest/gtest.h>

#include "core/updater/updater.h"
#include "support/temp_dir.h"

#ifndef KESTRUNE_EXPECT_UPDATE_URL_OVERRIDE
#error "KESTRUNE_EXPECT_UPDATE_URL_OVERRIDE must be set by the build (0 or 1)"
#endif

namespace kestrune {
namespace {

constexpr bool EXPECT_OVERRIDE = KESTRUNE_EXPECT_UPDATE_URL_OVERRIDE != 0;

TEST(UpdateSource, TheEnvironmentNamesTheServerOnlyInABuildForTesting) {
    EXPECT_EQ(EXPECT_OVERRIDE, UPDATE_URL_OVERRIDE);
    {
        test::ScopedEnv url("KESTRUNE_UPDATE_URL", "https://git.self-hosted.example/");
        EXPECT_EQ(EXPECT_OVERRIDE ? "https://git.self-hosted.example/" : std::string(GITEA_BASE_URL),
                  default_update_base_url());
    }
    test::ScopedEnv empty("KESTRUNE_UPDATE_URL", "");
    EXPECT_EQ(std::string(GITEA_BASE_URL), default_update_base_url());
}

TEST(UpdateSource, TheEnvironmentNamesATrustedAuthorityOnlyInABuildForTesting) {
    EXPECT_EQ(default_trusted_ca_file(), "");
    test::ScopedEnv ca("KESTRUNE_UPDATE_CA_FILE", "/tmp/test-ca.pem");
    EXPECT_EQ(default_trusted_ca_file(), EXPECT_OVERRIDE ? "/tmp/test-ca.pem" : "");
}

}  // namespace
}  // namespace kestrune
