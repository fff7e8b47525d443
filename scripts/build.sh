#!/usr/bin/env bash
# Configures (once) and builds the main tree in build/: the program, kestrune-cli and the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build/build.ninja ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON > /dev/null
fi
cmake --build build
