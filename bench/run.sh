#!/usr/bin/env bash
# Benchmarks kestrune-cli on generated trees: one-way (deletions mirrored) against rsync -a --delete,
#   a  initial copy of 20,000 files of 4 KiB in 200 folders into an empty destination,
#   b  a run without changes over 100,000 files in 1,000 folders,
#   c  a run after 1 % of those 100,000 files changed;
# bidirectional against unison (batch mode, fast update detection), two replicas of 100,000 files in
# 1,000 folders each:
#   d  a run without changes, replicas in sync and both tools' state from an earlier run,
#   e  a run after 1 % of the files changed on each side (different files): 2,000 files to carry over;
# and one-way again:
#   f  a run without changes over 1,000,000 small files in 10,000 folders, against rsync -a --delete,
#   g  an initial copy of one 2 GiB file, against cp --reflink=never.
# Cases a and c also run rsync -a --fsync --delete into a destination of its own: kestrune-cli flushes
# every file it writes to the disk before it renames it into place, as rsync does only with --fsync.
# Each case: one untimed warm-up run per tool, then REPS timed repetitions per tool, the order of the
# tools alternating. Prints the median wall time of each tool, the ratio kestrune-cli / other tool and
# the peak resident memory of kestrune-cli (GNU time -v), then a table of all cases. Cases a and b
# also time the floor of what they ask of the file system, measured the same way in the same run:
#   a  bench/copy_floor: the same atomic copies on as many threads, with nothing else,
#   b  two find runs at once, one per tree, reading each entry's size and time.
#
# Environment: KESTRUNE_BENCH_DIR (work folder on local disk, default /var/tmp/kestrune-bench),
# KESTRUNE_BENCH_REPS (default 5), KESTRUNE_BENCH_CASES (the cases to run, default "a b c d e f g"),
# KESTRUNE_BENCH_CLI (a kestrune-cli built elsewhere, for example before a change, instead of building one).
# Benchmarks are no tests: nothing here is registered with ctest.
set -euo pipefail
export LC_ALL=C

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${KESTRUNE_BENCH_DIR:-/var/tmp/kestrune-bench}
REPS=${KESTRUNE_BENCH_REPS:-5}
CASES=${KESTRUNE_BENCH_CASES:-a b c d e f g}
BUILD=$ROOT/build-release
CLI=${KESTRUNE_BENCH_CLI:-$BUILD/src/kestrune/kestrune-cli}
MARKER=.kestrune-bench

# Sizes of the cases.
A_FILES=20000
A_FOLDERS=200
BC_FILES=100000
BC_FOLDERS=1000
FILE_SIZE=4096
CHANGE_EVERY=100 # case c rewrites every 100th file: 1 %, one file in each folder
# Case e changes the files i with i % CHANGE_EVERY == E_OFFSET_A on side A and those with
# i % CHANGE_EVERY == E_OFFSET_B on side B: 1 % on each side, one file per folder and side.
E_OFFSET_A=0
E_OFFSET_B=50
# Case f: a million files, small so that generating three trees stays within a few minutes.
F_FILES=1000000
F_FOLDERS=10000
F_FILE_SIZE=64
# Case g: one large file.
G_MIB=2048
# Bidirectional targets: kestrune-cli at most half of unison's time, under 600 B per file.
TARGET_RATIO=0.5
TARGET_BYTES_PER_FILE=600

# Rows of the final table, one per case and tool comparison; lines on the bidirectional targets and
# on the floors of cases a and b.
TABLE=()
TARGETS=()
FLOORS=()
# rsync --fsync's step and figures, in the cases that run it (cleared by report).
S_STEP=()
S_TIMES=()
S_RSS=()

log() { printf '%s\n' "$*"; }
elapsed() { printf '%d s' "$SECONDS"; } # since the script started
die() {
    printf 'bench: %s\n' "$*" >&2
    exit 1
}

selected() { # CASE_LETTER
    [[ " $CASES " == *" $1 "* ]]
}

check_cases() {
    local letter
    for letter in $CASES; do
        [[ $letter == [abcdefg] ]] || die "KESTRUNE_BENCH_CASES: unknown case '$letter' (cases: a b c d e f g)"
    done
    [[ -n ${CASES// /} ]] || die "KESTRUNE_BENCH_CASES names no case"
}

# ---- preparation ----

prepare_tools() {
    bash "$ROOT/scripts/deps.sh" build bench
    if [[ -n ${KESTRUNE_BENCH_CLI:-} ]]; then
        [[ -x $CLI ]] || die "KESTRUNE_BENCH_CLI is no program: $CLI"
        return
    fi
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
    # Used trees are only removed at the end: three copies of the 100,000-file tree (b, c), two more
    # (d, e; the replicas are hard links to them), and 13 of the 20,000-file tree (a), with room to
    # spare.
    avail_mb=$(df --output=avail -BM "$WORK" | tail -n 1 | tr -dc '0-9')
    local needed=4000
    if selected f; then needed=$((needed + 14000)); fi
    if selected g; then needed=$((needed + 3 * G_MIB + 500)); fi
    ((avail_mb >= needed)) || die "$WORK has ${avail_mb} MiB free; $needed MiB are needed"
    # Only a folder this script made (or an empty one) is cleared.
    if [[ ! -e $WORK/$MARKER ]] && [[ -n $(ls -A "$WORK") ]]; then
        die "$WORK is not empty and was not made by this script"
    fi
    touch "$WORK/$MARKER"
    rm -rf "$WORK/a" "$WORK/bc" "$WORK/de" "$WORK/f" "$WORK/g" "$WORK/trash" "$WORK/logs" "$WORK/tasks" "$WORK/tools"
    mkdir -p "$WORK/logs" "$WORK/tasks" "$WORK/tools"
    FSTYPE=$fstype
    if selected a; then
        COPY_FLOOR=$WORK/tools/copy_floor
        local output
        output=$(nice -n 10 g++ -std=c++20 -O2 -pthread "$ROOT/bench/copy_floor.cpp" -o "$COPY_FLOOR" 2>&1) ||
            die "building copy_floor failed:"$'\n'"$output"
    fi
}

# ---- tree generation ----

# Trees that are no longer needed are moved into $WORK/trash and removed after the results: deleting
# many files is slow (on a file system mounted with discard, very slow under concurrent I/O), and it
# would go on in the background of later timed runs (journal commits, discards).
TRASHED=0
discard_tree() { # PATH
    [[ -e $1 ]] || return 0
    mkdir -p "$WORK/trash"
    TRASHED=$((TRASHED + 1))
    mv "$1" "$WORK/trash/$TRASHED"
}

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

def write(i, generation, mtime, replace=False):
    # replace: write a new file and rename it over the old one (a new inode; a hard link that the
    # old name shared with a pristine copy is left alone).
    header = i.to_bytes(8, "little") + generation.to_bytes(8, "little")
    offset = (i * 4099 + generation * 65537) % (1 << 20)
    path = path_of(i)
    written = path + ".bench-new" if replace else path
    fd = os.open(written, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, header + block[offset:offset + size - len(header)])
        os.utime(fd, ns=(mtime * 10**9, mtime * 10**9))
    finally:
        os.close(fd)
    if replace:
        os.replace(written, path)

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
elif mode == "replace":
    # The same for the files i with i % every == offset, each written as a new file.
    generation, every, offset = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
    for i in range(offset, files, every):
        write(i, generation, BASE_MTIME + 100_000 + generation * 10, replace=True)
elif mode == "relink":
    # Takes a replica made with cp -al from a pristine tree back to it: the files i with i % every
    # in offsets become hard links to the pristine files again (same inode, content, times), the
    # folders get the pristine times back, and no folder may hold another name than the pristine.
    pristine, every = sys.argv[6], int(sys.argv[7])
    offsets = {int(o) for o in sys.argv[8].split(",")}
    for i in range(files):
        if i % every in offsets:
            path = path_of(i)
            original = os.path.join(pristine, os.path.relpath(path, root))
            # (Renaming a name onto another link of the same inode would leave both names.)
            if not os.path.samefile(original, path):
                os.link(original, path + ".bench-link")
                os.replace(path + ".bench-link", path)
    # The hidden markers kestrune-cli keeps in a bidirectional task's roots are its own.
    def names(path):
        return sorted(n for n in os.listdir(path) if not (n.startswith(".kestrune-") and n.endswith(".marker")))
    for folder in [f"d{f:04d}" for f in range(folders)] + [""]:
        here, there = os.path.join(root, folder), os.path.join(pristine, folder)
        if names(here) != names(there):
            sys.exit(f"{here} holds other names than {there}")
        status = os.stat(there)
        os.utime(here, ns=(status.st_atime_ns, status.st_mtime_ns))
else:
    sys.exit(f"unknown mode {mode}")
PY
)

generate_tree() { # ROOT FILES FOLDERS [SIZE]
    python3 -c "$GENERATOR" tree "$1" "$2" "$3" "${4:-$FILE_SIZE}"
}

change_tree() { # ROOT FILES FOLDERS GENERATION
    python3 -c "$GENERATOR" change "$1" "$2" "$3" "$FILE_SIZE" "$4" "$CHANGE_EVERY"
}

replace_files() { # ROOT GENERATION OFFSET: rewrites 1 % of the large tree as new files
    python3 -c "$GENERATOR" replace "$1" "$BC_FILES" "$BC_FOLDERS" "$FILE_SIZE" "$2" "$CHANGE_EVERY" "$3"
}

relink_replica() { # ROOT PRISTINE
    python3 -c "$GENERATOR" relink "$1" "$BC_FILES" "$BC_FOLDERS" "$FILE_SIZE" "$2" "$CHANGE_EVERY" \
        "$E_OFFSET_A,$E_OFFSET_B" || die "$1 could not be restored"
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

# A bidirectional task needs a fixed id: the state file keeps each task's state under its id, and a
# task without one gets a new id every run (and so never finds its state).
write_bidirectional_task() { # FILE SIDE_A SIDE_B
    printf '{"id":"bench-bidirectional","name":"bench","source":"%s","target":"%s","direction":"bidirectional","delete_mode":"mirror","conflict_mode":"newer_wins"}\n' \
        "$2" "$3" > "$1"
}

# check_kestrune LOGNAME EXPECTED_COPIED: exit code 0, the run successful, the expected number of
# files copied, none deleted, no conflict.
check_kestrune() {
    local name=$1 expected=$2
    if ((LAST_RC != 0)); then
        tail -n 20 "$WORK/logs/$name-kestrune.err" >&2
        die "kestrune-cli exited with $LAST_RC in case $name"
    fi
    local outcome
    outcome=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(d["copied"], d["deleted"], d["conflicts"], d["successful"])' \
        "$WORK/logs/$name-kestrune.out")
    [[ $outcome == "$expected 0 0 True" ]] ||
        die "kestrune-cli in case $name: copied, deleted, conflicts, successful = $outcome; expected $expected 0 0 True"
}

# tool_kestrune CASE SOURCE TARGET EXPECTED_COPIED: one one-way run, checked.
tool_kestrune() {
    local name=$1 source=$2 target=$3 expected=$4
    local task=$WORK/tasks/$name.json
    write_task "$task" "$source" "$target"
    measure "$name-kestrune" "$CLI" run "$task"
    check_kestrune "$name" "$expected"
}

tool_rsync() {
    local name=$1 source=$2 target=$3
    measure "$name-rsync" rsync -a --delete "$source/" "$target/"
    ((LAST_RC == 0)) || die "rsync exited with $LAST_RC in case $name"
}

tool_rsync_fsync() {
    local name=$1 source=$2 target=$3
    measure "$name-rsync-fsync" rsync -a --fsync --delete "$source/" "$target/"
    ((LAST_RC == 0)) || die "rsync --fsync exited with $LAST_RC in case $name"
}

# Checks that a destination holds exactly the source: names, sizes, times and content of files and
# links, and the folders (kestrune-cli does not carry over the times of folders).
verify_same() { # SOURCE TARGET
    local differences
    # Markers of bidirectional tasks are kestrune-cli's own, one per side.
    differences=$(rsync -anci --omit-dir-times --delete --exclude='/.kestrune-*.marker' "$1/" "$2/")
    [[ -z $differences ]] || die "$2 differs from $1:"$'\n'"$(head -n 5 <<< "$differences")"
}

# bidirectional_kestrune CASE EXPECTED_COPIED: one bidirectional run on kestrune-cli's replicas with
# its state file, checked.
bidirectional_kestrune() {
    local name=$1 expected=$2
    measure "$name-kestrune" "$CLI" run "$DE/kestrune.json" --state "$DE/kestrune-state.json"
    check_kestrune "$name" "$expected"
}

# bidirectional_unison CASE EXPECTED_TRANSFERRED: one batch run of unison on its replicas with its
# archive folder, checked: exit code 0 and the number of items transferred (none: no summary line).
bidirectional_unison() {
    local name=$1 expected=$2
    measure "$name-unison" env UNISON="$DE/unison" unison "$DE/unison-a" "$DE/unison-b" \
        -batch -auto -terse -times -fastcheck true -prefer newer -log=false
    if ((LAST_RC != 0)); then
        tail -n 20 "$WORK/logs/$name-unison.err" >&2
        die "unison exited with $LAST_RC in case $name"
    fi
    local summary
    summary=$(cat "$WORK/logs/$name-unison.out" "$WORK/logs/$name-unison.err" | grep -o '([0-9]* items transferred.*)' || true)
    if ((expected == 0)); then
        [[ -z $summary ]] || die "unison in case $name: $summary; expected nothing to do"
    else
        [[ $summary == "($expected items transferred, 0 skipped, 0 failed)" ]] ||
            die "unison in case $name: '$summary'; expected $expected items transferred, 0 skipped, 0 failed"
    fi
}

count_files() {
    find "$1" -type f | wc -l
}

# ---- statistics and output ----

# floor NAME DESCRIPTION PREPARE COMMAND...: one untimed warm-up, then REPS timed runs of COMMAND,
# each after the command PREPARE (unquoted, word-split); then a line on the floor against the medians
# of the case just reported (K_TIMES and O_TIMES), for the final summary too.
floor() {
    local name=$1 description=$2 prepare=$3
    shift 3
    local times=() rep
    for ((rep = 0; rep <= REPS; rep++)); do
        $prepare
        measure "$name-floor" "$@"
        ((LAST_RC == 0)) || die "the floor of case $name exited with $LAST_RC"
        ((rep == 0)) || times+=("$LAST_SECONDS")
    done
    local f k o line
    f=$(median "${times[@]}")
    k=$(median "${K_TIMES[@]}")
    o=$(median "${O_TIMES[@]}")
    line=$(awk -v f="$f" -v k="$k" -v o="$o" -v d="$description" \
        'BEGIN { printf "%s: %.3f s, %.2f of the other tool; kestrune-cli %.2f times the floor", d, f, f / o, k / f }')
    log "  floor, $line"
    FLOORS+=("$name) $line")
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

maximum() {
    printf '%s\n' "$@" | sort -g | tail -n 1
}

table_row() {
    printf '%-32s %7s %10s %-6s %8s %6s %9s %7s %6s %9s' "$@"
}

# report CASE_LABEL INVENTORIED_FILES OTHER_TOOL BASELINE_KB [target]: summarises the arrays K_TIMES,
# O_TIMES (the other tool), K_RSS, O_RSS and adds a table row; with "target", also a line on the
# bidirectional targets. With S_TIMES and S_RSS (rsync --fsync) set, a second row against those.
report() {
    local label=$1 inventoried=$2 other=$3 baseline_kb=$4 target=${5:-}
    local k o ratio rss_kb per_file net_per_file o_rss_kb
    k=$(median "${K_TIMES[@]}")
    o=$(median "${O_TIMES[@]}")
    ratio=$(awk -v k="$k" -v o="$o" 'BEGIN { printf "%.2f", k / o }')
    rss_kb=$(maximum "${K_RSS[@]}")
    o_rss_kb=$(maximum "${O_RSS[@]}")
    per_file=$(awk -v m="$rss_kb" -v n="$inventoried" 'BEGIN { printf "%.0f", m * 1024 / n }')
    net_per_file=$(awk -v m="$rss_kb" -v b="$baseline_kb" -v n="$inventoried" \
        'BEGIN { printf "%.0f", (m - b) * 1024 / n }')
    log "  median: kestrune-cli ${k} s, ${other} ${o} s, ratio ${ratio}"
    log "  kestrune-cli peak RSS: ${rss_kb} KiB, ${per_file} B per inventoried file (${inventoried} files)," \
        "${net_per_file} B above the empty run; ${other}: ${o_rss_kb} KiB"
    TABLE+=("$(table_row "$label" "$inventoried" "$k" "$other" "$o" "$ratio" \
        "$rss_kb" "$per_file" "$net_per_file" "$o_rss_kb")")
    if ((${#S_TIMES[@]})); then
        local s s_ratio s_rss_kb
        s=$(median "${S_TIMES[@]}")
        s_ratio=$(awk -v k="$k" -v o="$s" 'BEGIN { printf "%.2f", k / o }')
        s_rss_kb=$(maximum "${S_RSS[@]}")
        log "  rsync --fsync ${s} s, ratio ${s_ratio}; ${s_rss_kb} KiB"
        TABLE+=("$(table_row "$label" "$inventoried" "$k" "rsync-f" "$s" "$s_ratio" \
            "$rss_kb" "$per_file" "$net_per_file" "$s_rss_kb")")
    fi
    S_STEP=() S_TIMES=() S_RSS=()
    if [[ $target == target ]]; then
        local ratio_met memory_met
        ratio_met=$(awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')
        memory_met=$(awk -v b="$per_file" -v t="$TARGET_BYTES_PER_FILE" 'BEGIN { print (b < t) ? "met" : "MISSED" }')
        TARGETS+=("$(printf '%-32s ratio %s <= %s: %-6s  %s B/file < %s: %s' "$label" "$ratio" "$TARGET_RATIO" \
            "$ratio_met" "$per_file" "$TARGET_BYTES_PER_FILE" "$memory_met")")
    fi
}

# alternate REP OTHER_TOOL: runs the commands K_STEP (kestrune-cli) and O_STEP (the other tool) once
# each, the order alternating with the repetition so that neither always runs first; each leaves
# LAST_SECONDS and LAST_RSS_KB. REP 0 is the warm-up and is not recorded. A third command S_STEP
# (rsync --fsync), when set, runs between the two.
alternate() {
    local rep=$1 other=$2
    local k_seconds o_seconds k_rss o_rss s_seconds='' s_rss=''
    local s_step=(true)
    ((${#S_STEP[@]} == 0)) || s_step=("${S_STEP[@]}")
    if ((rep % 2)); then
        "${K_STEP[@]}"
        k_seconds=$LAST_SECONDS k_rss=$LAST_RSS_KB
        "${s_step[@]}"
        ((${#S_STEP[@]} == 0)) || s_seconds=$LAST_SECONDS s_rss=$LAST_RSS_KB
        "${O_STEP[@]}"
        o_seconds=$LAST_SECONDS o_rss=$LAST_RSS_KB
    else
        "${O_STEP[@]}"
        o_seconds=$LAST_SECONDS o_rss=$LAST_RSS_KB
        "${s_step[@]}"
        ((${#S_STEP[@]} == 0)) || s_seconds=$LAST_SECONDS s_rss=$LAST_RSS_KB
        "${K_STEP[@]}"
        k_seconds=$LAST_SECONDS k_rss=$LAST_RSS_KB
    fi
    local fsync_part=''
    [[ -z $s_seconds ]] || fsync_part=", rsync --fsync ${s_seconds} s (${s_rss} KiB)"
    if ((rep == 0)); then
        log "  warm-up: kestrune-cli ${k_seconds} s (${k_rss} KiB), ${other} ${o_seconds} s (${o_rss} KiB)$fsync_part"
        return
    fi
    log "  rep ${rep}: kestrune-cli ${k_seconds} s (${k_rss} KiB), ${other} ${o_seconds} s (${o_rss} KiB)$fsync_part"
    K_TIMES+=("$k_seconds")
    O_TIMES+=("$o_seconds")
    K_RSS+=("$k_rss")
    O_RSS+=("$o_rss")
    if [[ -n $s_seconds ]]; then
        S_TIMES+=("$s_seconds")
        S_RSS+=("$s_rss")
    fi
}

# run_pair CASE REP SOURCE K_TARGET R_TARGET EXPECTED_COPIED [F_TARGET]: both one-way tools once, and
# rsync --fsync into F_TARGET when given.
run_pair() {
    local name=$1 rep=$2 source=$3 k_target=$4 r_target=$5 expected=$6 f_target=${7:-}
    K_STEP=(tool_kestrune "$name" "$source" "$k_target" "$expected")
    O_STEP=(tool_rsync "$name" "$source" "$r_target")
    S_STEP=()
    [[ -z $f_target ]] || S_STEP=(tool_rsync_fsync "$name" "$source" "$f_target")
    alternate "$rep" rsync
}

# ---- the cases ----

# kestrune-cli's memory on two empty folders, one-way and bidirectional: what the program needs
# before it holds any file.
measure_baseline() {
    mkdir -p "$WORK/empty/src" "$WORK/empty/dst"
    tool_kestrune empty "$WORK/empty/src" "$WORK/empty/dst" 0
    BASELINE_RSS_KB=$LAST_RSS_KB
    log "kestrune-cli on empty folders: ${LAST_SECONDS} s, ${BASELINE_RSS_KB} KiB peak RSS"
    write_bidirectional_task "$WORK/tasks/empty-bidirectional.json" "$WORK/empty/src" "$WORK/empty/dst"
    measure empty-bidirectional-kestrune "$CLI" run "$WORK/tasks/empty-bidirectional.json" \
        --state "$WORK/empty/state.json"
    check_kestrune empty-bidirectional 0
    BIDIRECTIONAL_BASELINE_RSS_KB=$LAST_RSS_KB
    log "kestrune-cli bidirectional on empty folders: ${LAST_SECONDS} s, ${BIDIRECTIONAL_BASELINE_RSS_KB} KiB peak RSS"
    rm -rf "$WORK/empty"
}

case_initial_copy() {
    log ""
    log "a) initial copy: $A_FILES files of $FILE_SIZE B in $A_FOLDERS folders (at $(elapsed))"
    local source=$WORK/a/src k_target=$WORK/a/dst-kestrune r_target=$WORK/a/dst-rsync f_target=$WORK/a/dst-rsync-fsync
    mkdir -p "$source"
    generate_tree "$source" "$A_FILES" "$A_FOLDERS"
    K_TIMES=() O_TIMES=() K_RSS=() O_RSS=() S_TIMES=() S_RSS=()
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        # The destinations start empty every repetition.
        discard_tree "$k_target"
        discard_tree "$r_target"
        discard_tree "$f_target"
        mkdir -p "$k_target" "$r_target" "$f_target"
        run_pair initial "$rep" "$source" "$k_target" "$r_target" "$A_FILES" "$f_target"
        local count
        count=$(count_files "$k_target")
        ((count == A_FILES)) || die "case a: the destination of kestrune-cli holds $count files, not $A_FILES"
    done
    verify_same "$source" "$k_target"
    verify_same "$source" "$r_target"
    verify_same "$source" "$f_target"
    # The target was empty: only the source's files were inventoried.
    report "a initial copy 20k files" "$A_FILES" rsync "$BASELINE_RSS_KB"
    floor a "the same atomic copies and nothing else (bench/copy_floor)" empty_floor_target \
        "$COPY_FLOOR" "$source" "$WORK/a/dst-floor"
    verify_same "$source" "$WORK/a/dst-floor"
    discard_tree "$WORK/a"
}

empty_floor_target() {
    discard_tree "$WORK/a/dst-floor"
    mkdir -p "$WORK/a/dst-floor"
}

# Generates the tree of cases b and c and one destination per tool, in sync with it.
prepare_large_tree() {
    log ""
    log "generating $BC_FILES files of $FILE_SIZE B in $BC_FOLDERS folders, and a copy per tool (at $(elapsed))"
    local started=$SECONDS
    mkdir -p "$WORK/bc/src"
    generate_tree "$WORK/bc/src" "$BC_FILES" "$BC_FOLDERS"
    # cp -a keeps the exact modification times, so both destinations are in sync for both tools.
    cp -a "$WORK/bc/src" "$WORK/bc/dst-kestrune"
    cp -a "$WORK/bc/src" "$WORK/bc/dst-rsync"
    if selected c; then
        cp -a "$WORK/bc/src" "$WORK/bc/dst-rsync-fsync"
    fi
    log "  ready in $((SECONDS - started)) s"
}

case_no_change() {
    log ""
    log "b) no change: $BC_FILES files in $BC_FOLDERS folders, destination in sync (at $(elapsed))"
    K_TIMES=() O_TIMES=() K_RSS=() O_RSS=()
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        run_pair no-change "$rep" "$WORK/bc/src" "$WORK/bc/dst-kestrune" "$WORK/bc/dst-rsync" 0
    done
    report "b no change 100k files" "$((2 * BC_FILES))" rsync "$BASELINE_RSS_KB"
    # shellcheck disable=SC2016 # expanded by the inner shell
    floor b "both trees walked at once, size and time of every entry (find)" true \
        bash -c 'find "$1" -printf "%s %T@\n" > /dev/null & find "$2" -printf "%s %T@\n" > /dev/null && wait $!' \
        _ "$WORK/bc/src" "$WORK/bc/dst-kestrune"
}

# Before every repetition the same 1 % of the source is rewritten with a new generation: new content,
# same size, a new modification time. Each destination was in sync with the source before that
# change (the cases before left it so, and kestrune-cli's count of copied files is checked every
# run), so both tools copy the same 1,000 files every repetition.
case_one_percent_changed() {
    log ""
    log "c) 1 % changed: $((BC_FILES / CHANGE_EVERY)) of $BC_FILES files rewritten before every run (at $(elapsed))"
    local changed=$((BC_FILES / CHANGE_EVERY))
    K_TIMES=() O_TIMES=() K_RSS=() O_RSS=() S_TIMES=() S_RSS=()
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        change_tree "$WORK/bc/src" "$BC_FILES" "$BC_FOLDERS" "$((rep + 1))"
        run_pair changed "$rep" "$WORK/bc/src" "$WORK/bc/dst-kestrune" "$WORK/bc/dst-rsync" "$changed" \
            "$WORK/bc/dst-rsync-fsync"
    done
    verify_same "$WORK/bc/src" "$WORK/bc/dst-kestrune"
    verify_same "$WORK/bc/src" "$WORK/bc/dst-rsync"
    verify_same "$WORK/bc/src" "$WORK/bc/dst-rsync-fsync"
    report "c 1 % changed of 100k files" "$((2 * BC_FILES))" rsync "$BASELINE_RSS_KB"
}

# The bidirectional cases work in $DE: pristine-a holds the generated tree, pristine-b a copy of it
# (own inodes); each tool has two replicas made of hard links to them with cp -al (kestrune-a,
# kestrune-b, unison-a, unison-b), and its own state: kestrune-state.json, the archive folder unison.
# Changes are written as new files, and both tools write a new file and rename it over the old one,
# so the pristine trees stay as they are and a replica can be put back by linking a few files again.
prepare_bidirectional() {
    log ""
    log "generating $BC_FILES files of $FILE_SIZE B in $BC_FOLDERS folders, a copy, and two replicas per tool (at $(elapsed))"
    local started=$SECONDS
    DE=$WORK/de
    mkdir -p "$DE/pristine-a" "$DE/unison"
    generate_tree "$DE/pristine-a" "$BC_FILES" "$BC_FOLDERS"
    cp -a "$DE/pristine-a" "$DE/pristine-b"
    local tool
    for tool in kestrune unison; do
        cp -al "$DE/pristine-a" "$DE/$tool-a"
        cp -al "$DE/pristine-b" "$DE/$tool-b"
    done
    write_bidirectional_task "$DE/kestrune.json" "$DE/kestrune-a" "$DE/kestrune-b"
    log "  ready in $((SECONDS - started)) s; first runs (untimed, no state yet):"
    # The first run of each tool finds both sides equal, copies nothing and records them. unison's
    # second run still does more than the later ones (twice the memory, more time), so
    # each tool runs once more before anything is timed or its state is copied for case e.
    bidirectional_kestrune bidirectional-first 0
    log "  kestrune-cli ${LAST_SECONDS} s (${LAST_RSS_KB} KiB)"
    bidirectional_unison bidirectional-first 0
    log "  unison ${LAST_SECONDS} s (${LAST_RSS_KB} KiB)"
    bidirectional_kestrune bidirectional-second 0
    local kestrune_second="${LAST_SECONDS} s (${LAST_RSS_KB} KiB)"
    bidirectional_unison bidirectional-second 0
    log "  second runs: kestrune-cli ${kestrune_second}, unison ${LAST_SECONDS} s (${LAST_RSS_KB} KiB)"
}

case_bidirectional_no_change() {
    log ""
    log "d) bidirectional, no change: $BC_FILES files in $BC_FOLDERS folders on each side, in sync (at $(elapsed))"
    K_TIMES=() O_TIMES=() K_RSS=() O_RSS=()
    K_STEP=(bidirectional_kestrune bidirectional-no-change 0)
    O_STEP=(bidirectional_unison bidirectional-no-change 0)
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        alternate "$rep" unison
    done
    report "d bidir. no change 100k+100k" "$((2 * BC_FILES))" unison "$BIDIRECTIONAL_BASELINE_RSS_KB" target
}

# Puts a tool's replicas back to the starting point (in sync, as the snapshot of its state recorded
# them: the same inodes, contents and times), then changes 1 % on side A and another 1 % on side B.
restore_and_change() { # TOOL
    local tool=$1
    relink_replica "$DE/$tool-a" "$DE/pristine-a"
    relink_replica "$DE/$tool-b" "$DE/pristine-b"
    replace_files "$DE/$tool-a" 1 "$E_OFFSET_A"
    replace_files "$DE/$tool-b" 1 "$E_OFFSET_B"
}

changed_kestrune() {
    restore_and_change kestrune
    cp "$DE/kestrune-state.snapshot.json" "$DE/kestrune-state.json"
    bidirectional_kestrune bidirectional-changed "$1"
}

changed_unison() {
    restore_and_change unison
    rm -rf "$DE/unison"
    cp -a "$DE/unison.snapshot" "$DE/unison"
    bidirectional_unison bidirectional-changed "$1"
}

# Every repetition starts from the same point: the replicas in sync and the state of each tool as it
# was then (a copy is put back), then the same files change on each side (the same new content and
# time every repetition): each tool carries 1,000 files from A to B and 1,000 from B to A.
case_bidirectional_changed() {
    log ""
    local changed=$((2 * BC_FILES / CHANGE_EVERY))
    log "e) bidirectional, 1 % changed on each side: $((changed / 2)) files on A, $((changed / 2)) others on B, restored before every run (at $(elapsed))"
    cp "$DE/kestrune-state.json" "$DE/kestrune-state.snapshot.json"
    rm -rf "$DE/unison.snapshot"
    cp -a "$DE/unison" "$DE/unison.snapshot"
    K_TIMES=() O_TIMES=() K_RSS=() O_RSS=()
    K_STEP=(changed_kestrune "$changed")
    O_STEP=(changed_unison "$changed")
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        alternate "$rep" unison
    done
    log "  checking the replicas (at $(elapsed))"
    # Both replicas of each tool hold the same; both tools came to the same result; the pristine
    # trees (which unchanged files of the replicas share) were not touched through a link.
    verify_same "$DE/kestrune-a" "$DE/kestrune-b"
    verify_same "$DE/unison-a" "$DE/unison-b"
    verify_same "$DE/kestrune-a" "$DE/unison-a"
    verify_same "$DE/pristine-a" "$DE/pristine-b"
    report "e bidir. 1 %+1 % changed" "$((2 * BC_FILES))" unison "$BIDIRECTIONAL_BASELINE_RSS_KB" target
}

# ---- main ----

case_million_files() {
    log ""
    log "f) no change: $F_FILES files of $F_FILE_SIZE B in $F_FOLDERS folders, destination in sync (at $(elapsed))"
    local started=$SECONDS
    mkdir -p "$WORK/f/src"
    generate_tree "$WORK/f/src" "$F_FILES" "$F_FOLDERS" "$F_FILE_SIZE"
    cp -a "$WORK/f/src" "$WORK/f/dst-kestrune"
    cp -a "$WORK/f/src" "$WORK/f/dst-rsync"
    log "  trees ready in $((SECONDS - started)) s"
    K_TIMES=() O_TIMES=() K_RSS=() O_RSS=()
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        run_pair million "$rep" "$WORK/f/src" "$WORK/f/dst-kestrune" "$WORK/f/dst-rsync" 0
    done
    report "f no change 1M files" "$((2 * F_FILES))" rsync "$BASELINE_RSS_KB"
    discard_tree "$WORK/f"
}

tool_cp() { # CASE SOURCE_FILE TARGET_FOLDER
    measure "$1-cp" cp --reflink=never "$2" "$3/"
    ((LAST_RC == 0)) || die "cp exited with $LAST_RC in case $1"
}

# One large file into an empty folder. The page cache holds the source after the warm-up for both
# tools alike; what a copy leaves unwritten is written back before the next timing (measure).
case_large_file() {
    log ""
    log "g) initial copy of one file of $G_MIB MiB (at $(elapsed))"
    local source=$WORK/g/src k_target=$WORK/g/dst-kestrune c_target=$WORK/g/dst-cp
    mkdir -p "$source"
    head -c "${G_MIB}M" /dev/urandom > "$source/large.bin"
    K_TIMES=() O_TIMES=() K_RSS=() O_RSS=()
    local rep
    for ((rep = 0; rep <= REPS; rep++)); do
        rm -rf "$k_target" "$c_target"
        mkdir -p "$k_target" "$c_target"
        K_STEP=(tool_kestrune large "$source" "$k_target" 1)
        O_STEP=(tool_cp large "$source/large.bin" "$c_target")
        alternate "$rep" cp
    done
    cmp -s "$source/large.bin" "$k_target/large.bin" || die "case g: kestrune-cli's copy differs from the source"
    report "g initial copy 2 GiB file" 1 cp "$BASELINE_RSS_KB"
    rm -rf "$WORK/g"
}

main() {
    check_cases
    prepare_tools
    prepare_work_folder
    log "Kestrune $(head -n 1 "$ROOT/version.txt") ($(git -C "$ROOT" rev-parse --short HEAD 2> /dev/null || echo '?')), $(rsync --version | head -n 1), $(unison -version)"
    log "work folder $WORK ($FSTYPE), $(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg), $REPS repetitions per tool, cases: $CASES; built at $(elapsed)"
    measure_baseline

    if selected a; then
        case_initial_copy
    fi
    if selected b || selected c; then
        prepare_large_tree
        if selected b; then case_no_change; fi
        if selected c; then case_one_percent_changed; fi
        discard_tree "$WORK/bc"
    fi
    if selected d || selected e; then
        prepare_bidirectional
        if selected d; then case_bidirectional_no_change; fi
        if selected e; then case_bidirectional_changed; fi
        discard_tree "$WORK/de"
    fi
    if selected f; then
        case_million_files
    fi
    if selected g; then
        case_large_file
    fi

    log ""
    log "Results (median wall time of $REPS runs; RSS = peak resident set size; B/file = kestrune-cli's RSS per"
    log "inventoried file, both sides; net = the same above the empty run of ${BASELINE_RSS_KB} KiB one-way,"
    log "${BIDIRECTIONAL_BASELINE_RSS_KB} KiB bidirectional; ratio = kestrune-cli / other)"
    table_row case files kestrune-s other other-s ratio RSS-KiB B/file net other-KiB
    log ""
    printf '%s\n' "${TABLE[@]}"
    if ((${#TARGETS[@]})); then
        log ""
        log "Bidirectional targets: ratio <= $TARGET_RATIO, under $TARGET_BYTES_PER_FILE B per file"
        printf '%s\n' "${TARGETS[@]}"
    fi
    if ((${#FLOORS[@]})); then
        log ""
        log "Floors (median of $REPS runs, against the medians above)"
        printf '%s\n' "${FLOORS[@]}"
    fi
    log "load at the end $(cut -d ' ' -f 1-3 /proc/loadavg); results after $(elapsed)"
    log "removing the generated trees"
    rm -rf "$WORK/trash"
    log "done after $(elapsed)"
}

main "$@"
