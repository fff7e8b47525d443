#!/usr/bin/env bash
# Benchmarks an initial copy of 100,000 files run through the main window (real window, coordinator
# and engine on a virtual display with a notification-area host) next to the same copy by
# kestrune-cli: after one untimed warm-up each, REPS timed runs per side, alternating, the target
# emptied and `sync` run before every run. Prints the medians, the ratio window / kestrune-cli and
# the GUI thread's longest stall during the window's runs (largest gap of a 10 ms timer beyond its
# 10 ms), then the targets: at most 1.1 times kestrune-cli's time, no stall over 50 ms.
#
# Builds kestrune-window-bench and kestrune-cli in build-release-app/ (Release, without the tests;
# the start bench's directory). Environment: KESTRUNE_BENCH_DIR (work folder on local disk, default
# /var/tmp/kestrune-window-bench; the source tree is kept there for later runs), KESTRUNE_BENCH_REPS
# (default 5). Benchmarks are no tests: nothing here is registered with ctest.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${KESTRUNE_BENCH_DIR:-/var/tmp/kestrune-window-bench}
REPS=${KESTRUNE_BENCH_REPS:-5}
BUILD=$ROOT/build-release-app
BENCH=$BUILD/kestrune-window-bench
CLI=$BUILD/src/kestrune/kestrune-cli
FILES=100000
FOLDERS=1000
FILE_SIZE=4096
TARGET_RATIO=1.1
TARGET_STALL_MS=50

log() { printf '%s\n' "$*"; }
die() {
    printf 'window run bench: %s\n' "$*" >&2
    exit 1
}
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

[[ $REPS =~ ^[1-9][0-9]*$ ]] || die "KESTRUNE_BENCH_REPS must be a positive number, not '$REPS'"

prepare_tools() {
    bash "$ROOT/scripts/deps.sh" build bench
    local output
    output=$(nice -n 10 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DKESTRUNE_BUILD_APP=ON -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=ON 2>&1) ||
        die "configuring failed:"$'\n'"$output"
    output=$(nice -n 10 cmake --build "$BUILD" --target kestrune-window-bench kestrune-cli 2>&1) ||
        die "building failed:"$'\n'"$output"
    [[ -x $BENCH && -x $CLI ]] || die "kestrune-window-bench or kestrune-cli was not built in $BUILD"
}

# The source tree, made once and kept: FILES files of FILE_SIZE bytes in FOLDERS folders.
prepare_source() {
    mkdir -p "$WORK"
    if [[ -f $WORK/source.done ]]; then
        return
    fi
    log "making $FILES files of $FILE_SIZE B in $FOLDERS folders in $WORK/source"
    rm -rf "$WORK/source"
    python3 - "$WORK/source" "$FILES" "$FOLDERS" "$FILE_SIZE" << 'PY'
import os, sys
root, files, folders, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for i in range(files):
    folder = os.path.join(root, f"ordner-{i % folders:04d}")
    if i < folders:
        os.makedirs(folder)
    with open(os.path.join(folder, f"datei-{i:06d}.bin"), "wb") as out:
        out.write((f"{i:08d}" * (size // 8 + 1))[:size].encode())
PY
    touch "$WORK/source.done"
}

PIDS=()
cleanup() {
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[i]}" 2> /dev/null && wait "${PIDS[i]}" 2> /dev/null
    done
    rm -rf "$WORK/runs"
}
trap cleanup EXIT

start_desktop() {
    rm -f "$WORK/display"
    Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3> "$WORK/display" > "$WORK/xvfb.log" 2>&1 &
    PIDS+=($!)
    local tries
    for ((tries = 0; tries < 100; tries++)); do
        [[ -s $WORK/display ]] && break
        sleep 0.1
    done
    [[ -s $WORK/display ]] || die "Xvfb did not start: $(cat "$WORK/xvfb.log")"
    export DISPLAY=":$(tr -dc '0-9' < "$WORK/display")" QT_QPA_PLATFORM=xcb
    openbox > "$WORK/openbox.log" 2>&1 &
    PIDS+=($!)
    trayer --edge bottom --align right --widthtype request --height 32 > "$WORK/trayer.log" 2>&1 &
    PIDS+=($!)
    for ((tries = 0; tries < 100; tries++)); do
        xdotool search --class '^trayer$' > /dev/null 2>&1 && return
        sleep 0.1
    done
    die "trayer did not start"
}

# fresh_run NAME: an empty target and new data and runtime folders, written back to disk.
fresh_run() {
    rm -rf "$WORK/runs"
    RUN=$WORK/runs/$1
    mkdir -p "$RUN/target" "$RUN/data" "$RUN/runtime"
    chmod 700 "$RUN/runtime"
    sync
}

# window_run NAME: leaves SECONDS_TAKEN and STALL_MS.
window_run() {
    fresh_run "$1"
    local output
    output=$(env LOCALAPPDATA="$RUN/data" XDG_RUNTIME_DIR="$RUN/runtime" "$BENCH" "$WORK/source" "$RUN/target" \
        2> "$WORK/window.err") || die "the window's run $1 failed: $output $(tail -5 "$WORK/window.err")"
    local ticks reports entries outcome
    read -r SECONDS_TAKEN STALL_MS ticks reports entries outcome <<< "$output"
    [[ $outcome == *"Erfolg: $FILES kopiert"* ]] || die "the window's run $1 did not copy $FILES files: $outcome"
    log "  window $1: ${SECONDS_TAKEN} s, longest stall ${STALL_MS} ms ($ticks ticks, $reports progress reports)"
}

# cli_run NAME: leaves SECONDS_TAKEN.
cli_run() {
    fresh_run "$1"
    printf '{"name":"Bench","source":"%s","target":"%s"}\n' "$WORK/source" "$RUN/target" > "$RUN/task.json"
    local start end
    start=$EPOCHREALTIME
    env LOCALAPPDATA="$RUN/data" "$CLI" run "$RUN/task.json" --state "$RUN/state.json" > "$RUN/cli.out" 2> "$RUN/cli.err" ||
        die "kestrune-cli run $1 failed: $(tail -5 "$RUN/cli.err")"
    end=$EPOCHREALTIME
    SECONDS_TAKEN=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    local copied
    copied=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["copied"])' "$RUN/cli.out")
    ((copied == FILES)) || die "kestrune-cli run $1 copied $copied files, not $FILES"
    log "  kestrune-cli $1: ${SECONDS_TAKEN} s"
}

main() {
    prepare_tools
    prepare_source
    start_desktop
    log "load at the start $(cut -d' ' -f1-3 /proc/loadavg)"
    log "initial copy of $FILES files: one warm-up each, then $REPS runs each, alternating"
    window_run warm-up
    cli_run warm-up
    local rep window_times=() cli_times=() stalls=()
    for ((rep = 1; rep <= REPS; rep++)); do
        if ((rep % 2)); then
            window_run "$rep"
            window_times+=("$SECONDS_TAKEN")
            stalls+=("$STALL_MS")
            cli_run "$rep"
            cli_times+=("$SECONDS_TAKEN")
        else
            cli_run "$rep"
            cli_times+=("$SECONDS_TAKEN")
            window_run "$rep"
            window_times+=("$SECONDS_TAKEN")
            stalls+=("$STALL_MS")
        fi
    done
    local window cli ratio stall
    window=$(median "${window_times[@]}")
    cli=$(median "${cli_times[@]}")
    ratio=$(awk -v w="$window" -v c="$cli" 'BEGIN { printf "%.2f", w / c }')
    stall=$(printf '%s\n' "${stalls[@]}" | sort -g | tail -1)
    log ""
    log "Results (medians of $REPS runs)"
    printf '%-44s %10s %10s %5s\n' "" measured target met
    printf '%-44s %10s\n' "kestrune-cli" "$cli s"
    printf '%-44s %10s\n' "through the window" "$window s"
    printf '%-44s %10s %10s %5s\n' "ratio window / kestrune-cli" "$ratio" "<= $TARGET_RATIO" \
        "$(awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { print (r <= t) ? "yes" : "no" }')"
    printf '%-44s %10s %10s %5s\n' "longest GUI stall in any window run" "$stall ms" "<= $TARGET_STALL_MS ms" \
        "$( ((stall <= TARGET_STALL_MS)) && echo yes || echo no)"
    log "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
}

main
