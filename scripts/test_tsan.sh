#!/usr/bin/env bash
# The ThreadSanitizer lane: the engine, the watcher and the coordinator (QtCore only), whose
# threads meet at the engine's stop flag, the watcher's thread and the worker's signals, built with
# -fsanitize=thread in build-tsan/ and run through ctest. Not part of scripts/test.sh, which would
# take too long on a small machine with it; run it after changes to threaded code.
set -uo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
bash scripts/deps.sh build || exit 1

if [[ ! -f build-tsan/build.ninja ]]; then
    # Without the updater: none of its tests are for this lane.
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_APP=OFF \
        -DKESTRUNE_BUILD_COORDINATOR=ON -DKESTRUNE_SANITIZE=thread -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON > /dev/null ||
        exit 1
fi
nice cmake --build build-tsan --parallel 2 --target core_engine_tests platform_watcher_tests app_coordinator_tests || exit 1
# The other test programs are not built here; ctest lists each of them as one "..._NOT_BUILT" test.
# Under ThreadSanitizer every run costs many times what it costs natively: the model checks walk one
# seed of random edits instead of three.
export KESTRUNE_MODEL_SEEDS="${KESTRUNE_MODEL_SEEDS:-11}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j2 -E '_NOT_BUILT$'
