#!/usr/bin/env bash
# Configures (once) and builds the main tree in build/: the program, kestrune-cli and the tests, or
# only the targets named.
set -euo pipefail
# Builds and tests run under a UTF-8 locale whatever the caller's environment: Wine maps non-ASCII
# file names only under one. C.UTF-8 is built into Debian 12's C library.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
if [[ ! -f build/build.ninja ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON > /dev/null
fi
if (($#)); then
    cmake --build build --target "$@"
else
    cmake --build build
fi
