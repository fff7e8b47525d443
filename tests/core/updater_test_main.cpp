// The update tests run in a network namespace of their own when the system allows it: their
// release server's port 443 is then private to this process, and nothing can leave the machine.

#include <gtest/gtest.h>

#include "support/update_server.h"

int main(int argc, char** argv) {
    kestrune::test::isolate_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
