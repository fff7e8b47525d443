#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest: the main build, then the
# core and the coordinator once more under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# core cross-built for Windows under Wine.
set -uo pipefail
# Builds and tests run under a UTF-8 locale whatever the caller's environment: Wine maps non-ASCII
# file names only under one. C.UTF-8 is built into Debian 12's C library.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
bash scripts/deps.sh build test || exit 1
bash scripts/build.sh || exit 1

status=0
failed=()
# ctest leaves a lane's list of failed tests in place when the lane passes again.
rm -f build*/Testing/Temporary/LastTestsFailed.log
# Includes point one way, core -> platform.
bash scripts/check_layers.sh || { status=1; failed+=("scripts/check_layers.sh"); }
# The sources as clang-format writes them.
bash scripts/check_format.sh || { status=1; failed+=("scripts/check_format.sh"); }
ctest --test-dir build --output-on-failure -j2 || { status=1; failed+=("build"); }

# The sanitizer build: the Qt-free core and the coordinator (QtCore only) with their tests.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_APP=OFF \
    -DKESTRUNE_BUILD_COORDINATOR=ON -DKESTRUNE_SANITIZE=address,undefined -DKESTRUNE_TESTING_HOOKS=ON \
    > /dev/null || exit 1
cmake --build build-asan || exit 1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 -L 'core|coordinator' || { status=1; failed+=("build-asan"); }

# The Windows lane: the core and its tests cross-built with mingw-w64, run under Wine.
bash scripts/test_windows.sh || { status=1; failed+=("build-win"); }

# What failed, at the end where a reader of the log looks first: each lane's output is long. Each
# failed test with the end of its output, as ctest kept it.
for lane in "${failed[@]}"; do
    echo "FAILED: $lane"
    list="$lane/Testing/Temporary/LastTestsFailed.log"
    [[ -f "$list" ]] || continue
    while IFS=: read -r _ test; do
        echo "    $test"
        bash scripts/test_output.sh "$lane" "$test" | tail -n 40 | sed 's/^/        /'
    done < "$list"
done
exit $status
