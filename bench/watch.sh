#!/usr/bin/env bash
# Benchmarks the realtime watch on Linux (bench/watch_bench.cpp): setting up a recursive watch on a
# tree of 100,000 files in 10,000 folders (time and memory of the watcher), ending it, and the delay
# from a file written in the watched tree to the realtime callback.
#
# Builds kestrune_core in build-watch-bench/ (Release, configured once, built with nice), compiles
# the benchmark against it, and runs it. Environment: KESTRUNE_BENCH_DIR (work folder on local disk,
# default /var/tmp/kestrune-watch-bench; the tree is kept there for later runs), KESTRUNE_BENCH_REPS
# (setup repetitions, default 5). No test: nothing here is registered with ctest.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${KESTRUNE_BENCH_DIR:-/var/tmp/kestrune-watch-bench}
REPS=${KESTRUNE_BENCH_REPS:-5}
BUILD=$ROOT/build-watch-bench
WATCHES_NEEDED=20000 # 10,101 folders, and room for whoever else watches

die() {
    printf 'watch bench: %s\n' "$*" >&2
    exit 1
}

bash "$ROOT/scripts/deps.sh" build
if [[ ! -f $BUILD/build.ninja ]]; then
    nice -n 10 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_APP=OFF \
        -DKESTRUNE_BUILD_TESTS=OFF > /dev/null || die "configuring failed"
fi
nice -n 10 cmake --build "$BUILD" --target kestrune_core > /dev/null || die "building kestrune_core failed"
nice -n 10 g++ -std=c++20 -O2 -Wall -Wextra -I "$ROOT/src/kestrune" "$ROOT/bench/watch_bench.cpp" \
    "$BUILD/src/kestrune/libkestrune_core.a" -pthread -o "$BUILD/watch_bench" || die "building the benchmark failed"

# inotify needs a watch per folder; the per-user limit must leave room for the tree.
limit=$(cat /proc/sys/fs/inotify/max_user_watches)
if ((limit < WATCHES_NEEDED)); then
    [[ $(id -u) -eq 0 ]] || die "fs.inotify.max_user_watches is $limit; $WATCHES_NEEDED are needed (run as root)"
    echo "raising fs.inotify.max_user_watches from $limit to $WATCHES_NEEDED for this run"
    echo "$WATCHES_NEEDED" > /proc/sys/fs/inotify/max_user_watches
    trap 'echo "$limit" > /proc/sys/fs/inotify/max_user_watches' EXIT
fi

mkdir -p "$WORK"
case $(df --output=fstype "$WORK" | tail -n 1 | tr -d ' ') in
tmpfs | ramfs) die "$WORK is on a tmpfs; set KESTRUNE_BENCH_DIR to a folder on local disk" ;;
esac
echo "Kestrune $(head -n 1 "$ROOT/version.txt") ($(git -C "$ROOT" rev-parse --short HEAD 2> /dev/null || echo '?')), $(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg), max_user_watches $(cat /proc/sys/fs/inotify/max_user_watches)"
"$BUILD/watch_bench" "$WORK" "$REPS"
echo "load at the end $(cut -d ' ' -f 1-3 /proc/loadavg)"
