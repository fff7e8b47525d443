#!/usr/bin/env bash
# Configures (once) and builds the main tree in build/: the program, kestrune-cli and the tests, or
# only the targets named. This is the tree the tests run in, so it is built for testing
# (KESTRUNE_TESTING_HOOKS: KESTRUNE_UPDATE_URL may name a test server); a release build leaves that off.
set -euo pipefail
# Builds and tests run under a UTF-8 locale whatever the caller's environment: Wine maps non-ASCII
# file names only under one. C.UTF-8 is built into Debian 12's C library.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
if [[ ! -f build/build.ninja ]] || ! grep -q '^KESTRUNE_TESTING_HOOKS:BOOL=ON$' build/CMakeCache.txt; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON -DKESTRUNE_TESTING_HOOKS=ON \
        > /dev/null
fi
if (($#)); then
    cmake --build build --target "$@"
else
    cmake --build build
fi
