#!/usr/bin/env bash
# The Windows lane: cross-builds the Qt-free core, kestrune-cli and the core's tests for Windows with
# mingw-w64 in build-win/, and runs the tests under Wine in a prefix of their own (build-win/wine).
# scripts/test.sh runs it after the Linux suite; it can also run alone.
set -uo pipefail
# Builds and tests run under a UTF-8 locale whatever the caller's environment: Wine maps non-ASCII
# file names only under one. C.UTF-8 is built into Debian 12's C library.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
bash scripts/deps.sh windows || exit 1

# -O1: compiles a third faster than -O3, and under Wine the tests' time goes to the system calls.
if [[ ! -f build-win/build.ninja ]] || ! grep -q '^KESTRUNE_TESTING_HOOKS:BOOL=ON$' build-win/CMakeCache.txt; then
    cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
        -DKESTRUNE_BUILD_APP=OFF -DKESTRUNE_WERROR=ON -DKESTRUNE_TESTING_HOOKS=ON > /dev/null || exit 1
fi
nice cmake --build build-win --parallel 2 || exit 1

export WINEPREFIX="$PWD/build-win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver64 || command -v wineserver)
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    # Once: a prefix's first start prints lines that test discovery would take for test names.
    "$wine" wineboot -i > /dev/null 2>&1
    "$wineserver" -w
fi
# One Wine server for the whole run, kept for 10 s after the last program: each test program then
# starts in a fraction of a second instead of seconds. The first program of a server starts Wine's
# own services, which keep its output open as long as they live: let a program of ours be that one,
# not a test, whose output ctest would wait for until the end.
"$wineserver" -p10 > /dev/null 2>&1
"$wine" cmd /c exit > /dev/null 2>&1

# Under Wine every file operation costs many times what it costs natively: the bidirectional model
# check walks one seed of random edits instead of three, and fewer steps of it.
export KESTRUNE_MODEL_SEEDS="${KESTRUNE_MODEL_SEEDS:-11}"
export KESTRUNE_MODEL_STEPS="${KESTRUNE_MODEL_STEPS:-300}"
failed_list=build-win/Testing/Temporary/LastTestsFailed.log
rm -f "$failed_list"
ctest --test-dir build-win --output-on-failure -j2 -L windows && exit 0
[[ -s "$failed_list" ]] || exit 1

# Now and then, under Wine, the thread Google Test starts to wait for the main thread's end has its
# wait refused, and Google Test aborts the test program mid-test. Tests that ended only that way run
# once more; any other failure stands.
watcher_failure='gtest-port.cc:[0-9]*:: Condition ::WaitForSingleObject(tah->second, INFINITE) == WAIT_OBJECT_0 failed'
while IFS=: read -r _ test; do
    bash scripts/test_output.sh build-win "$test" | grep -q "$watcher_failure" || exit 1
done < "$failed_list"
echo "Once more, the tests that Google Test's thread watcher ended under Wine:"
ctest --test-dir build-win --output-on-failure -j2 -L windows --rerun-failed
