#!/usr/bin/env bash
# Prints what a test of the last ctest run in a build folder wrote, as ctest kept it:
#   bash scripts/test_output.sh BUILD_DIR TEST_NAME
set -u
awk -v test="$2" '$0 ~ / Testing: / { here = substr($0, index($0, "Testing: ") + 9) == test; next }
    here && /^<end of output>$/ { here = 0 } here' "$1/Testing/Temporary/LastTest.log"
