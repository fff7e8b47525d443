#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest: the main build, then the
# core once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build test || exit 1
bash scripts/build.sh || exit 1

status=0
ctest --test-dir build --output-on-failure -j2 || status=1

if [[ ! -f build-asan/build.ninja ]]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_APP=OFF \
        -DKESTRUNE_SANITIZE=address,undefined > /dev/null || exit 1
fi
cmake --build build-asan || exit 1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 -L core || status=1

exit $status
