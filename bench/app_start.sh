#!/usr/bin/env bash
# Benchmarks the start of the program kestrune on a virtual display (Xvfb) with a notification-area
# host (trayer) and, by default, a window manager (openbox):
#   start   from just before the program is started to its main window ("Kestrune") being mapped,
#           REPS times, each with fresh data and runtime folders; the median
#   memory  resident memory (VmRSS, VmHWM) after the window is mapped and the program has been idle
#           for IDLE_SECONDS, with no configuration and with one of 50 manual tasks over real folders
#   scale   kestrune-cli over two empty folders, REPS times, and the ratio of the two medians
# then a table with the targets: mapped under 0.5 s, idle resident memory under 60 MiB.
#
# Builds kestrune and kestrune-cli in build-release-app/ (Release with the application, without the
# tests; configured once, built with nice). Environment: KESTRUNE_BENCH_REPS (start runs, default
# 10), KESTRUNE_BENCH_WM (1: openbox manages the window, 0: no window manager; default 1). Benchmarks
# are no tests: nothing here is registered with ctest.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
REPS=${KESTRUNE_BENCH_REPS:-10}
WM=${KESTRUNE_BENCH_WM:-1}
BUILD=$ROOT/build-release-app
APP=$BUILD/src/kestrune/app/kestrune
CLI=$BUILD/src/kestrune/kestrune-cli
PROBE=$ROOT/bench/app_start_probe.py
TITLE=Kestrune
SCREEN=1400x900x24
TASKS=50
MEMORY_REPS=3
IDLE_SECONDS=2
TARGET_MAP_SECONDS=0.5
TARGET_IDLE_MIB=60

log() { printf '%s\n' "$*"; }
die() {
    printf 'app start bench: %s\n' "$*" >&2
    exit 1
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mib() { # KIB
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

[[ $REPS =~ ^[1-9][0-9]*$ ]] || die "KESTRUNE_BENCH_REPS must be a positive number, not '$REPS'"
[[ $WM == 0 || $WM == 1 ]] || die "KESTRUNE_BENCH_WM must be 0 or 1, not '$WM'"

# ---- preparation ----

prepare_tools() {
    bash "$ROOT/scripts/deps.sh" build bench
    # A directory of its own: build-release is the other bench's, configured without the application.
    local output
    if [[ ! -f $BUILD/CMakeCache.txt ]]; then
        output=$(nice -n 10 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DKESTRUNE_BUILD_APP=ON -DKESTRUNE_BUILD_TESTS=OFF 2>&1) || die "configuring failed:"$'\n'"$output"
    fi
    output=$(nice -n 10 cmake --build "$BUILD" --target kestrune kestrune-cli 2>&1) ||
        die "building failed:"$'\n'"$output"
    [[ -x $APP && -x $CLI ]] || die "kestrune or kestrune-cli was not built in $BUILD"
}

WORK=
PIDS=()
cleanup() {
    local i pid
    # Only what this script started, newest first: the tray host and window manager before the display.
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        pid=${PIDS[i]}
        if kill "$pid" 2> /dev/null; then
            wait "$pid" 2> /dev/null || true
        fi
    done
    [[ -z $WORK ]] || rm -rf "$WORK"
}
trap cleanup EXIT

# Xvfb picks a free display itself (-displayfd) and names it once it accepts clients: other
# virtual displays may run on this machine.
start_desktop() {
    Xvfb -displayfd 3 -screen 0 "$SCREEN" -nolisten tcp 3> "$WORK/display" > "$WORK/xvfb.log" 2>&1 &
    PIDS+=($!)
    local tries
    for ((tries = 0; tries < 100; tries++)); do
        [[ -s $WORK/display ]] && break
        sleep 0.1
    done
    [[ -s $WORK/display ]] || die "Xvfb did not start: $(cat "$WORK/xvfb.log")"
    DISPLAY=":$(tr -dc '0-9' < "$WORK/display")"
    export DISPLAY
    if ((WM)); then
        openbox > "$WORK/openbox.log" 2>&1 &
        PIDS+=($!)
    fi
    trayer --edge bottom --align right --widthtype request --height 32 > "$WORK/trayer.log" 2>&1 &
    PIDS+=($!)
    # The program waits for the notification area itself, in steps of 250 ms: it must be there first.
    WM=$WM python3 "$PROBE" wait-desktop 10 || die "the desktop did not come up"
}

# fresh_environment NAME: new, empty data and runtime folders, as on a first start. The instance
# lock lives in the runtime folder, which Qt accepts only with mode 700.
fresh_environment() {
    RUN=$WORK/runs/$1
    mkdir -p "$RUN/data" "$RUN/runtime"
    chmod 700 "$RUN/runtime"
}

# in_environment CMD...: runs CMD with the current run's folders. The data folder is
# $LOCALAPPDATA/Kestrune on every system; xcb, whatever the caller set (tests use offscreen).
in_environment() {
    env LOCALAPPDATA="$RUN/data" XDG_RUNTIME_DIR="$RUN/runtime" QT_QPA_PLATFORM=xcb "$@"
}

# write_config: a configuration of TASKS manual one-way tasks, each over two folders of its own.
# No update check at start: the idle figure is the program's, not that of a request in flight.
write_config() {
    mkdir -p "$RUN/data/Kestrune"
    python3 - "$RUN" "$TASKS" <<'PY'
import json, os, sys
run, count = sys.argv[1], int(sys.argv[2])
tasks = []
for n in range(1, count + 1):
    source = os.path.join(run, "folders", f"{n:02d}", "quelle")
    target = os.path.join(run, "folders", f"{n:02d}", "ziel")
    os.makedirs(source)
    os.makedirs(target)
    with open(os.path.join(source, "notiz.txt"), "w") as note:
        note.write(f"Aufgabe {n}\n")
    tasks.append({"name": f"Aufgabe {n:02d}", "source": source, "target": target,
                  "id": f"00000000-0000-4000-8000-{n:012d}", "direction": "one_way", "trigger": "manual",
                  "delete_mode": "keep", "conflict_mode": "newer_wins", "interval_minutes": 30,
                  "selected_paths": [], "ignored_paths": [], "enabled": True, "last_run": None,
                  "item_type": "folder"})
config = {"schema_version": 1, "tasks": tasks, "settings": {"check_updates_on_start": False}}
with open(os.path.join(run, "data", "Kestrune", "config.json"), "w") as out:
    json.dump(config, out, indent=2)
PY
}

# The configuration must have been read as written: a damaged or unusable file is kept aside
# beside it under another name.
check_config_kept() {
    local others
    others=$(find "$RUN/data/Kestrune" -maxdepth 1 -name 'config.*' ! -name config.json)
    [[ -z $others ]] || die "the configuration was not accepted: $others"
}

# ---- measurements ----

# window_run NAME IDLE: one start in a fresh environment; leaves SECONDS_TO_MAP, RSS_KIB, HWM_KIB.
window_run() {
    local output
    output=$(in_environment python3 "$PROBE" window "$TITLE" "$2" -- "$APP") || die "run $1 failed"
    read -r SECONDS_TO_MAP RSS_KIB HWM_KIB <<< "$output"
}

measure_start() {
    log ""
    log "start: $REPS runs, each in a fresh environment, from just before the start to the window mapped"
    fresh_environment start-warm-up
    window_run start-warm-up 0
    log "  warm-up: ${SECONDS_TO_MAP} s (untimed)"
    START_TIMES=()
    local rep
    for ((rep = 1; rep <= REPS; rep++)); do
        fresh_environment "start-$rep"
        window_run "start-$rep" 0
        START_TIMES+=("$SECONDS_TO_MAP")
        log "  run $rep: ${SECONDS_TO_MAP} s, resident $(mib "$RSS_KIB") MiB when mapped"
    done
    START_MEDIAN=$(median "${START_TIMES[@]}")
}

# measure_idle LABEL WITH_TASKS: MEMORY_REPS runs, idle IDLE_SECONDS after mapping; medians of VmRSS
# and VmHWM in IDLE_RSS_KIB and IDLE_HWM_KIB.
measure_idle() {
    local label=$1 with_tasks=$2 rep rss=() hwm=()
    log ""
    log "idle memory, $label: $MEMORY_REPS runs, read ${IDLE_SECONDS} s after the window was mapped"
    for ((rep = 1; rep <= MEMORY_REPS; rep++)); do
        fresh_environment "idle-$with_tasks-$rep"
        if ((with_tasks)); then
            write_config
        fi
        window_run "idle-$with_tasks-$rep" "$IDLE_SECONDS"
        if ((with_tasks)); then
            check_config_kept
        fi
        rss+=("$RSS_KIB")
        hwm+=("$HWM_KIB")
        log "  run $rep: mapped after ${SECONDS_TO_MAP} s; VmRSS $(mib "$RSS_KIB") MiB, VmHWM $(mib "$HWM_KIB") MiB"
    done
    IDLE_RSS_KIB=$(median "${rss[@]}")
    IDLE_HWM_KIB=$(median "${hwm[@]}")
}

# kestrune-cli's whole run of a one-way task over two empty folders: start, task, engine, exit.
measure_cli() {
    log ""
    log "kestrune-cli: $REPS runs of a one-way task over two empty folders, start to exit"
    local rep output
    CLI_TIMES=()
    for ((rep = 0; rep <= REPS; rep++)); do
        fresh_environment "cli-$rep"
        mkdir -p "$RUN/quelle" "$RUN/ziel"
        python3 -c 'import json, sys; json.dump({"name": "Leer", "source": sys.argv[1], "target": sys.argv[2],
            "direction": "one_way", "trigger": "manual"}, open(sys.argv[3], "w"))' \
            "$RUN/quelle" "$RUN/ziel" "$RUN/task.json"
        output=$(in_environment python3 "$PROBE" exit -- "$CLI" run "$RUN/task.json" --state "$RUN/state.json") ||
            die "kestrune-cli run $rep failed"
        if ((rep == 0)); then
            log "  warm-up: ${output} s (untimed)"
            continue
        fi
        CLI_TIMES+=("$output")
        log "  run $rep: ${output} s"
    done
    CLI_MEDIAN=$(median "${CLI_TIMES[@]}")
}

# ---- main ----

main() {
    local started=$SECONDS
    prepare_tools
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-app-start.XXXXXX")
    start_desktop
    local wm_text="openbox"
    ((WM)) || wm_text="no window manager"
    log "Kestrune $(head -n 1 "$ROOT/version.txt") ($(git -C "$ROOT" rev-parse --short HEAD 2> /dev/null || echo '?')), $(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg)"
    log "display $DISPLAY (Xvfb $SCREEN), trayer, $wm_text; built after $((SECONDS - started)) s"

    measure_start
    measure_idle "no configuration" 0
    local bare_rss=$IDLE_RSS_KIB bare_hwm=$IDLE_HWM_KIB
    measure_idle "$TASKS manual tasks" 1
    local tasks_rss=$IDLE_RSS_KIB tasks_hwm=$IDLE_HWM_KIB
    measure_cli

    local ratio start_met memory_met tasks_mib
    ratio=$(awk -v a="$START_MEDIAN" -v c="$CLI_MEDIAN" 'BEGIN { printf "%.1f", a / c }')
    tasks_mib=$(mib "$tasks_rss")
    start_met=$(awk -v s="$START_MEDIAN" -v t="$TARGET_MAP_SECONDS" 'BEGIN { print (s < t) ? "yes" : "NO" }')
    memory_met=$(awk -v m="$tasks_mib" -v t="$TARGET_IDLE_MIB" 'BEGIN { print (m < t) ? "yes" : "NO" }')

    log ""
    log "Results (medians; MiB = 1024 KiB)"
    printf '%-44s %12s %12s %4s\n' "" measured target met
    printf '%-44s %12s %12s %4s\n' "window mapped after (median of $REPS)" "$START_MEDIAN s" "< $TARGET_MAP_SECONDS s" \
        "$start_met"
    printf '%-44s %12s %12s %4s\n' "idle VmRSS, $TASKS tasks" "$tasks_mib MiB" "< $TARGET_IDLE_MIB MiB" "$memory_met"
    printf '%-44s %12s\n' "idle VmHWM, $TASKS tasks" "$(mib "$tasks_hwm") MiB"
    printf '%-44s %12s\n' "idle VmRSS / VmHWM, no configuration" "$(mib "$bare_rss") / $(mib "$bare_hwm") MiB"
    printf '%-44s %12s\n' "kestrune-cli on empty folders (median of $REPS)" "$CLI_MEDIAN s"
    printf '%-44s %12s\n' "ratio kestrune window / kestrune-cli run" "$ratio"
    log "load at the end $(cut -d ' ' -f 1-3 /proc/loadavg); done after $((SECONDS - started)) s"
}

main "$@"
