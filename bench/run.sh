#!/usr/bin/env bash
# Benchmarks kestrune-cli (one-way, deletions mirrored) against rsync -a --delete on generated trees:
#   a  initial copy of 20,000 files of 4 KiB in 200 folders into an empty destination,
#   b  a run without changes over 100,000 files in 1,000 folders,
#   c  a run after 1 % of those 100,000 files changed.
# Each case: one untimed warm-up run per tool, then REPS timed repetitions per tool, the order of the
# tools alternating. Prints the median wall time of each tool, the ratio kestrune-cli / rsync and the
# peak resident memory of kestrune-cli (GNU time -v), then a table of all cases.
#
# Environment: KESTRUNE_BENCH_DIR (work folder on local disk, default /var/tmp/kestrune-bench),
# KESTRUNE_BENCH_REPS (default 5). Benchmarks are no tests: nothing here is registered with ctest.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${KESTRUNE_BENCH_DIR:-/var/tmp/kestrune-bench}
REPS=${KESTRUNE_BENCH_REPS:-5}
BUILD=$ROOT/build-release
CLI=$BUILD/src/kestrune/kestrune-cli
MARKER=.kestrune-bench

# Sizes of the cases.
A_FILES=20000
A_FOLDERS=200
BC_FILES=100000
BC_FOLDERS=1000
FILE_SIZE=4096
CHANGE_EVERY=100 # case c rewrites every 100th file: 1 %, one file in each folder

# Rows of the final table, one per case and tool comparison.
TABLE=()

log() { printf '%s\n' "$*"; }
die() {
    printf 'bench: %s\n' "$*" >&2
    exit 1
}

# ---- preparation ----

prepare_tools() {
    bash "$ROOT/scripts/deps.sh" build bench
    # Configure once; later runs only build what changed. Built with nice: other work shares the
    # machine.
    local output
    if [[ ! -f $BUILD/CMakeCache.txt ]]; then
        output=$(nice -n 10 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DKESTRUNE_BUILD_APP=OFF -DKESTRUNE_BUILD_TESTS=OFF 2>&1) || die "configuring failed:"$'\n'"$output"
    fi
    output=$(nice -n 10 cmake --build "$BUILD" --target kestrune-cli 2>&1) || die "building failed:"$'\n'"$output"
    [[ -x $CLI ]] || die "kestrune-cli was not built: $CLI"
}

prepare_work_folder() {
    mkdir -p "$WORK"
    WORK=$(cd "$WORK" && pwd)
    [[ $WORK != / ]] || die "the work folder must not be /"
    # The generated trees must be on disk: a tmpfs would hide the file system's cost.
    local fstype avail_mb
    fstype=$(df --output=fstype "$WORK" | tail -n 1 | tr -d ' ')
    case $fstype in
    tmpfs | ramfs) die "$WORK is on $fstype; set KESTRUNE_BENCH_DIR to a folder on local disk" ;;
    esac
    # Three copies of the 100,000-file tree and three of the 20,000-file tree, with room to spare.
    avail_mb=$(df --output=avail -BM "$WORK" | tail -n 1 | tr -dc '0-9')
    ((avail_mb >= 3000)) || die "$WORK has ${avail_mb} MiB free; 3000 MiB are needed"
    # Only a folder this script made (or an empty one) is cleared.
    if [[ ! -e $WORK/$MARKER ]] && [[ -n $(ls -A "$WORK") ]]; then
        die "$WORK is not empty and was not made by this script"
    fi
    touch "$WORK/$MARKER"
    rm -rf "$WORK/a" "$WORK/bc" "$WORK/logs" "$WORK/tasks"
    mkdir -p "$WORK/logs" "$WORK/tasks"
    FSTYPE=$fstype
}

# ---- tree generation ----

# The generator: single-threaded, content from one seeded random block (each file distinct: its
# index and generation lead it), whole-second modification times, so that every copy of a tree
# carries exactly the same times.
GENERATOR=$(
    cat << 'PY'
import os, random, sys

BASE_MTIME = 1_700_000_000
mode, root = sys.argv[1], sys.argv[2]
files, folders, size = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
per_folder = files // folders
block = random.Random(20240601).randbytes((1 << 20) + size)

def path_of(i):
    return os.path.join(root, f"d{i // per_folder:04d}", f"f{i:06d}.bin")

def write(i, generation, mtime):
    header = i.to_bytes(8, "little") + generation.to_bytes(8, "little")
    offset = (i * 4099 + generation * 65537) % (1 << 20)
    fd = os.open(path_of(i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, header + block[offset:offset + size - len(header)])
        os.utime(fd, ns=(mtime * 10**9, mtime * 10**9))
    finally:
        os.close(fd)

if mode == "tree":
    for folder in range(folders):
        os.makedirs(os.path.join(root, f"d{folder:04d}"), exist_ok=True)
    for i in range(files):
        write(i, 0, BASE_MTIME + i % 1000)
elif mode == "change":
    # Rewrites every CHANGE_EVERY-th file with the given generation: new content, same size, and a
    # modification time no earlier generation had.
    generation, every = int(sys.argv[6]), int(sys.argv[7])
    for i in range(0, files, every):
        write(i, generation, BASE_MTIME + 100_000 + generation * 10)
else:
    sys.exit(f"unknown mode {mode}")
PY
)

generate_tree() { # ROOT FILES FOLDERS
    python3 -c "$GENERATOR" tree "$1" "$2" "$3" "$FILE_SIZE"
}

change_tree() { # ROOT FILES FOLDERS GENERATION
    python3 -c "$GENERATOR" change "$1" "$2" "$3" "$FILE_SIZE" "$4" "$CHANGE_EVERY"
}

# ---- running and measuring one tool ----

# Set by measure: wall seconds, peak resident set size in KiB, exit code.
LAST_SECONDS=0
LAST_RSS_KB=0
LAST_RC=0

# measure LOGNAME COMMAND...: runs the command under GNU time, standard output and error into
# $WORK/logs/LOGNAME.{out,err}.
measure() {
    local name=$1
    shift
    # Write back what the previous step left dirty, so it does not land in this timing.
    sync
    local start end
    start=$EPOCHREALTIME
    set +e
    /usr/bin/time -v -o "$WORK/logs/$name.time" "$@" > "$WORK/logs/$name.out" 2> "$WORK/logs/$name.err"
    LAST_RC=$?
    set -e
    end=$EPOCHREALTIME
    LAST_SECONDS=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    LAST_RSS_KB=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/logs/$name.time")
}

write_task() { # FILE SOURCE TARGET
    printf '{"name":"bench","source":"%s","target":"%s","delete_mode":"mirror"}\n' "$2" "$3" > "$1"
}

# tool_kestrune CASE SOURCE TARGET EXPECTED_COPIED: one one-way run, checked: exit code 0, the run
# successful, the expected number of files copied and none deleted.
tool_kestrune() {
    local name=$1 source=$2 target=$3 expected=$4
    local task=$WORK/tasks/$name.json
    write_task "$task" "$source" "$target"
    measure "$name-kestrune" "$CLI" run "$task"
    if ((LAST_RC != 0)); then
        tail -n 20 "$WORK/logs/$name-kestrune.err" >&2
        die "kestrune-cli exited with $LAST_RC in case $name"
    fi
    local outcome
    outcome=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(d["copied"], d["deleted"], d["successful"])' \
        "$WORK/logs/$name-kestrune.out")
    [[ $outcome == "$expected 0 True" ]] ||
        die "kestrune-cli in case $name: copied, deleted, successful = $outcome; expected $expected 0 True"
}

tool_rsync() {
    local name=$1 source=$2 target=$3
    measure "$name-rsync" rsync -a --delete "$source/" "$target/"
    ((LAST_RC == 0)) || die "rsync exited with $LAST_RC in case $name"
}

# Checks that a destination holds exactly the source: names, sizes, times and content of files and
# links, and the folders (kestrune-cli does not carry over the times of folders).
verify_same() { # SOURCE TARGET
    local differences
    differences=$(rsync -anci --omit-dir-times --delete "$1/" "$2/")
    [[ -z $differences ]] || die "$2 differs from $1:"$'\n'"$(head -n 5 <<< "$differences")"
}

count_files() {
    find "$1" -type f | wc -l
}

# ---- statistics and output ----

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

maximum() {
    printf '%s\n' "$@" | sort -g | tail -n 1
}

# report CASE_LABEL INVENTORIED_FILES: summarises the arrays K_TIMES, R_TIMES, K_RSS and adds a
# table row.
report() {
    local label=$1 inventoried=$2
    local k r ratio rss_kb per_file net_per_file
    k=$(median "${K_TIMES[@]}")
    r=$(median "${R_TIMES[@]}")
    ratio=$(awk -v k="$k" -v r="$r" 'BEGIN { printf "%.2f", k / r }')
    rss_kb=$(maximum "${K_RSS[@]}")
    per_file=$(awk -v m="$rss_kb" -v n="$inventoried" 'BEGIN { printf "%.0f", m * 1024 / n }')
    net_per_file=$(awk -v m="$rss_kb" -v b="$BASELINE_RSS_KB" -v n="$inventoried" \
        'BEGIN { printf "%.0f", (m - b) * 1024 / n }')
    log "  median: kestrune-cli ${k} s, rsync ${r} s, ratio ${ratio}"
    log "  kestrune-cli peak RSS: ${rss_kb} KiB, ${per_file} B per inventoried file (${inventoried} files)," \
        "${net_per_file} B above the empty run"
    TABLE+=("$(printf '%-34s %8s %10s %9s %7s %10s %8s %8s' "$label" "$inventoried" "$k" "$r" "$ratio" \
        "$rss_kb" "$per_file" "$net_per_file")")
}

# run_pair CASE REP SOURCE K_TARGET R_TARGET EXPECTED_COPIED: both tools once, the order alternating
# with the repetition so that neither always runs first. REP 0 is the warm-up and is not recorded.
run_pair() {
    local name=$1 rep=$2 source=$3 k_target=$4 r_target=$5 expected=$6
    local k_seconds r_seconds k_rss
    if ((rep % 2)); then
        tool_kestrune "$name" "$source" "$k_target" "$expected"
        k_seconds=$LAST_SECONDS k_rss=$LAST_RSS_KB
        tool_rsync "$name" "$source" "$r_target"
        r_seconds=$LAST_SECONDS
    else
        tool_rsync "$name" "$source" "$r_target"
        r_seconds=$LAST_SECONDS
        tool_kestrune "$name" "$source" "$k_target" "$expected"
        k_seconds=$LAST_SECONDS k_rss=$LAST_RSS_KB
    fi
    if ((rep == 0)); then
        log "  warm-up: kestrune-cli ${k_seconds} s (${k_rss} KiB), rsync ${r_seconds} s"
        return
    fi
    log "  rep ${rep}: kestrune-cli ${k_seconds} s (${k_rss} KiB), rsync ${r_seconds} s"
    K_TIMES+=("$k_seconds")
    R_TIMES+=("$r_seconds")
    K_RSS+=("$k_rss")
}

# ---- the cases ----

# kestrune-cli's memory on two empty folders: what the program needs before it holds any file.
measure_baseline() {
    mkdir -p "$WORK/empty/src" "$WORK/empty/dst"
    tool_kestrune empty "$WORK/empty/src" "$WORK/empty/dst" 0
    BASELINE_RSS_KB=$LAST_RSS_KB
    rm -rf "$WORK/empty"
    log "kestrune-cli on empty folders: ${LAST_SECONDS} s, ${BASELINE_RSS_KB} KiB peak RSS"
}

case_initial_copy() {
    log ""
    log "a) initial copy: $A_FILES files of $FILE_SIZE B in $A_FOLDERS folders"
    local source=$WORK/a/src k_target=$WORK/a/dst-kestrune r_target=$WORK/a/dst-rsync
    mkdir -p "$source"
    generate_tree "$source" "$A_FILES" "$A_FOLDERS"
    K_TIMES=() R_TIMES=() K_RSS=()
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        # Both destinations start empty every repetition.
        rm -rf "$k_target" "$r_target"
        mkdir -p "$k_target" "$r_target"
        run_pair initial "$rep" "$source" "$k_target" "$r_target" "$A_FILES"
        local count
        count=$(count_files "$k_target")
        ((count == A_FILES)) || die "case a: the destination of kestrune-cli holds $count files, not $A_FILES"
    done
    verify_same "$source" "$k_target"
    verify_same "$source" "$r_target"
    # The target was empty: only the source's files were inventoried.
    report "a initial copy 20k files" "$A_FILES"
    rm -rf "$WORK/a"
}

# Generates the tree of cases b and c and one destination per tool, in sync with it.
prepare_large_tree() {
    log ""
    log "generating $BC_FILES files of $FILE_SIZE B in $BC_FOLDERS folders, and a copy per tool"
    local started=$SECONDS
    mkdir -p "$WORK/bc/src"
    generate_tree "$WORK/bc/src" "$BC_FILES" "$BC_FOLDERS"
    # cp -a keeps the exact modification times, so both destinations are in sync for both tools.
    cp -a "$WORK/bc/src" "$WORK/bc/dst-kestrune"
    cp -a "$WORK/bc/src" "$WORK/bc/dst-rsync"
    log "  ready in $((SECONDS - started)) s"
}

case_no_change() {
    log ""
    log "b) no change: $BC_FILES files in $BC_FOLDERS folders, destination in sync"
    K_TIMES=() R_TIMES=() K_RSS=()
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        run_pair no-change "$rep" "$WORK/bc/src" "$WORK/bc/dst-kestrune" "$WORK/bc/dst-rsync" 0
    done
    report "b no change 100k files" "$((2 * BC_FILES))"
}

# Before every repetition the same 1 % of the source is rewritten with a new generation: new content,
# same size, a new modification time. Each destination was in sync with the source before that
# change (the cases before left it so, and kestrune-cli's count of copied files is checked every
# run), so both tools copy the same 1,000 files every repetition.
case_one_percent_changed() {
    log ""
    log "c) 1 % changed: $((BC_FILES / CHANGE_EVERY)) of $BC_FILES files rewritten before every run"
    local changed=$((BC_FILES / CHANGE_EVERY))
    K_TIMES=() R_TIMES=() K_RSS=()
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        change_tree "$WORK/bc/src" "$BC_FILES" "$BC_FOLDERS" "$((rep + 1))"
        run_pair changed "$rep" "$WORK/bc/src" "$WORK/bc/dst-kestrune" "$WORK/bc/dst-rsync" "$changed"
    done
    verify_same "$WORK/bc/src" "$WORK/bc/dst-kestrune"
    verify_same "$WORK/bc/src" "$WORK/bc/dst-rsync"
    report "c 1 % changed of 100k files" "$((2 * BC_FILES))"
}

# Bidirectional cases against unison go here once bidirectional runs are finished: one function per
# case, each filling K_TIMES, R_TIMES (then the other tool's times) and K_RSS and calling report.

# ---- main ----

main() {
    local started=$SECONDS
    prepare_tools
    prepare_work_folder
    log "Kestrune $(head -n 1 "$ROOT/version.txt") ($(git -C "$ROOT" rev-parse --short HEAD 2> /dev/null || echo '?')), $(rsync --version | head -n 1)"
    log "work folder $WORK ($FSTYPE), $(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg), $REPS repetitions per tool"
    measure_baseline

    case_initial_copy
    prepare_large_tree
    case_no_change
    case_one_percent_changed
    rm -rf "$WORK/bc"

    log ""
    log "Results (median wall time of $REPS runs; RSS = kestrune-cli's peak resident set size;"
    log "B/file = RSS per inventoried file, source and target; net = the same above the empty run of ${BASELINE_RSS_KB} KiB)"
    printf '%-34s %8s %10s %9s %7s %10s %8s %8s\n' case files kestrune-s rsync-s ratio RSS-KiB B/file net
    printf '%s\n' "${TABLE[@]}"
    log "load at the end $(cut -d ' ' -f 1-3 /proc/loadavg); took $((SECONDS - started)) s"
}

main "$@"
