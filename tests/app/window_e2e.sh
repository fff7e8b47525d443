#!/usr/bin/env bash
# The real program on a virtual display with a window manager (openbox) and a notification-area host
# (trayer), driven by mouse and keys as a user would: the tray icon and its badge, showing and hiding
# the window, the close balloon, the tray menu, and quitting during a run with the queue kept.
set -u
program="$1"
work=$(mktemp -d)
pids=()
cleanup() {
    kill "${pids[@]}" 2> /dev/null
    wait 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# What was expected and what was seen, with a screenshot kept outside the work folder.
fail() {
    local keep
    keep=$(mktemp -d /tmp/kestrune-window-e2e.XXXXXX)
    import -silent -window root "$keep/screen.png" 2> /dev/null
    cp "$work"/*.log "$keep/" 2> /dev/null
    echo "FAIL: $*"
    echo "screenshot and program output: $keep"
    exit 1
}

# Runs the command until it succeeds, for up to the given seconds.
eventually() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# ---- the display ----

display=150
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1400x900x24 -nolisten tcp > /dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$display" LOCALAPPDATA="$work/local" XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8
# Qt's own balloon and the XEmbed tray, not a notification service of the caller's session.
unset QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
eventually 10 xdpyinfo > /dev/null 2>&1 || fail "Xvfb did not start"
openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
eventually 10 wmctrl -m > /dev/null 2>&1 || fail "openbox did not start"
trayer --edge bottom --align right --widthtype request --height 32 > /dev/null 2>&1 &
pids+=($!)
eventually 10 xdotool search --class '^trayer$' > /dev/null || fail "trayer did not start"
mkdir -p "$work/local/Kestrune" "$work/runtime"
chmod 700 "$work/runtime"

# ---- windows ----

# The icon's X window: the program's window embedded in trayer.
tray_icon=""
find_tray_icon() {
    local panel
    for panel in $(xdotool search --class '^trayer$'); do
        tray_icon=$(xwininfo -tree -id "$panel" | awk '/\("kestrune" "Kestrune"\)/ { print $1; exit }')
        [[ -n "$tray_icon" ]] && return 0
    done
    return 1
}

# Prints the mapped window titled "Kestrune" that is not the tray icon.
main_window() {
    local id
    for id in $(xdotool search --onlyvisible --name '^Kestrune$'); do
        ((id != tray_icon)) && echo "$id" && return 0
    done
    return 1
}
window_shown() { main_window > /dev/null; }
window_hidden() { ! main_window > /dev/null; }

# Mapped children of the root: window manager frames, popup menus, tool tips, balloons.
mapped_toplevels() {
    local id
    for id in $(xwininfo -root -children | awk '/^ +0x/ { print $1 }'); do
        xwininfo -id "$id" | grep -q 'Map State: IsViewable' && echo "$id"
    done
}
# Waits for a mapped top-level window that is not among $before; prints it.
new_toplevel() {
    local id
    for id in $(mapped_toplevels); do
        grep -qx "$id" <<< "$before" || { echo "$id" && return 0; }
    done
    return 1
}

# ---- the tray icon ----

icon_x=0 icon_y=0 icon_w=0 icon_h=0
locate_tray_icon() {
    eventually 15 find_tray_icon || fail "expected the tray icon embedded in trayer, found none"
    eval "$(xdotool getwindowgeometry --shell "$tray_icon")"
    icon_x=$X icon_y=$Y icon_w=$WIDTH icon_h=$HEIGHT
}
click_icon() { xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click "$@"; }

# Right click on the icon, wait for the menu, then the given keys (Qt's menu starts with no entry
# chosen: Down chooses the first entry, Up the last).
tray_menu() {
    local before
    before=$(mapped_toplevels)
    click_icon 3
    eventually 5 new_toplevel > /dev/null || fail "expected the tray menu after a right click, no popup appeared"
    xdotool key --delay 80 "$@"
}

declare -A STATUS_COLOURS=([active]=35C77A [paused]=E0525D [error]=F0B84B)
# Pixels of the icon's lower-right quarter within a small tolerance of the colour: the icon is scaled
# from 64 px to the tray's size, so the badge's edge is blended.
pixels_of() {
    local shot=$1 hex=$2
    convert "$shot" -crop "$((icon_w / 2))x$((icon_h / 2))+$((icon_x + icon_w / 2))+$((icon_y + icon_h / 2))" \
        -depth 8 txt:- |
        awk -v r=$((16#${hex:0:2})) -v g=$((16#${hex:2:2})) -v b=$((16#${hex:4:2})) '
            function near(a, b) { return a - b <= 12 && b - a <= 12 }
            NR > 1 { v = $2; gsub(/[()]/, "", v); split(v, c, ",")
                     if (near(c[1], r) && near(c[2], g) && near(c[3], b)) n++ }
            END { print n + 0 }'
}
# The badge shows the status's colour and none of the other two.
badge_is() {
    local wanted=$1 status count
    import -silent -window root "$work/badge.png"
    for status in "${!STATUS_COLOURS[@]}"; do
        count=$(pixels_of "$work/badge.png" "${STATUS_COLOURS[$status]}")
        if [[ $status == "$wanted" ]]; then
            ((count >= 3)) || return 1
        else
            ((count < 3)) || return 1
        fi
    done
}
expect_badge() {
    eventually 5 badge_is "$1" && return 0
    local seen
    seen=$(convert "$work/badge.png" -crop "$((icon_w / 2))x$((icon_h / 2))+$((icon_x + icon_w / 2))+$((icon_y + icon_h / 2))" \
        -depth 8 txt:- | awk 'NR > 1 { print $3 }' | sort | uniq -c | sort -rn | head -5 | tr -s ' \n' ' ')
    fail "$2: expected the badge $1 (#${STATUS_COLOURS[$1]}); most frequent colours there: $seen"
}

# ---- the program ----

pid=0
start() {
    "$program" "$@" >> "$work/kestrune.log" 2>&1 &
    pid=$!
    pids+=($pid)
    locate_tray_icon
}
# A zombie still answers kill -0, so the process table says whether it has ended.
ended() {
    local state
    state=$(ps -o stat= -p "$pid")
    [[ -z "$state" || "$state" == Z* ]]
}
# Chooses Beenden with the given keys; the program must end with exit code 0.
quit_from_tray() {
    local context=$1
    shift
    tray_menu "$@" Return
    eventually 10 ended || fail "$context: expected the program to end, it still runs"
    wait "$pid"
    local code=$?
    ((code == 0)) || fail "$context: expected exit code 0, got $code"
}
write_config() {
    printf '{"schema_version": 1, "tasks": [{"name": "%s", "source": "%s", "target": "%s", "id": "%s"}], "settings": {}}\n' \
        "$@" > "$work/local/Kestrune/config.json"
}

# 1. Started minimised: only the icon; a single click leaves the window hidden, a double click
# shows it; closing hides it with a balloon; the menu opens it, runs the task (its source is
# missing, so the badge turns to error) and ends the program.
mkdir -p "$work/missing-target"
write_config "Fehlt" "$work/missing-source" "$work/missing-target" "6f1d2c3b-0a4e-4f5d-9c8b-7a6e5d4c3b2a"
start --minimized
window_hidden || fail "started with --minimized: expected no window \"Kestrune\", one is mapped"
expect_badge active "started with a task that is ready"

click_icon 1
sleep 1  # longer than a double click takes: the single click has had its chance to show the window
window_hidden || fail "single click on the icon: expected the window to stay hidden, it was shown"
click_icon --repeat 2 --delay 120 1
eventually 5 window_shown || fail "double click on the icon: expected the window \"Kestrune\" mapped, it is not"

before=$(mapped_toplevels)
wmctrl -i -c "$(main_window)"
eventually 5 window_hidden || fail "closed through the window manager: expected the window hidden, it is mapped"
ended && fail "closed through the window manager: expected the program to run on, it ended"
balloon=$(eventually 5 new_toplevel) || fail "closed through the window manager: expected a balloon, no new window appeared"
eval "$(xdotool getwindowgeometry --shell "$balloon")"
import -silent -window root -crop "${WIDTH}x${HEIGHT}+$X+$Y" "$work/balloon.png"
colours=$(identify -format '%k' "$work/balloon.png")
((colours >= 8)) || fail "balloon ${WIDTH}x$HEIGHT+$X+$Y: expected drawn text (8 or more colours), saw $colours colours"
((X + WIDTH > 700 && Y + HEIGHT > 450)) || fail "balloon at ${WIDTH}x$HEIGHT+$X+$Y: expected it near the tray at the bottom right"

tray_menu Down Return
eventually 5 window_shown || fail "tray menu, first entry (Öffnen): expected the window mapped, it is not"
tray_menu Down Down Return
expect_badge error "tray menu, second entry (Sync jetzt) on a task whose source is missing"
# Beenden is the last entry: Up from the fresh menu.
quit_from_tray "tray menu, last entry (Beenden)" Up

# 2. Started normally: the window is shown. A long run is paused (red badge, copying halts), resumed,
# and the program is ended while it copies: exit code 0, the run is kept queued and paused.
mkdir -p "$work/big/source" "$work/big/target"
for i in $(seq 6000); do printf '%s\n' "$i" > "$work/big/source/$i.txt"; done
big_id="0b7e5c1a-3d2f-4e6a-8b9c-1d2e3f4a5b6c"
write_config "Gross" "$work/big/source" "$work/big/target" "$big_id"
start
eventually 5 window_shown || fail "started without --minimized: expected the window \"Kestrune\" mapped, it is not"
copied() { find "$work/big/target" -type f -name '*.txt' | wc -l; }
started() { (($(copied) > 0)); }
tray_menu Down Down Return
eventually 5 started || fail "tray menu, Sync jetzt: expected files arriving in the target, none came"

tray_menu Down Down Down Return
expect_badge paused "tray menu, third entry (Pausieren) during a run"
halted() {
    local a b
    a=$(copied)
    sleep 0.3
    b=$(copied)
    ((a == b))
}
eventually 5 halted || fail "paused: expected the copying to halt, files kept arriving"
at_pause=$(copied)
tray_menu Down Down Down Return
expect_badge active "tray menu, third entry again (Fortsetzen)"
resumed() { (($(copied) > at_pause)); }
eventually 5 resumed || fail "resumed: expected the copying to go on, it stayed at $at_pause files"

# Beenden once more, now counted from the top: Öffnen, Sync jetzt, Pausieren, Nach Updates suchen,
# Beenden (the separator is passed over).
quit_from_tray "tray menu, fifth entry (Beenden) during a run" Down Down Down Down Down
(($(copied) < 6000)) || fail "Beenden during a run: the run had already finished, make the source larger"
saved=$(python3 -c 'import json, sys; s = json.load(open(sys.argv[1]))["settings"]; print(s["pending_queue"], s["paused"])' \
    "$work/local/Kestrune/config.json")
[[ "$saved" == "['$big_id'] True" ]] ||
    fail "after Beenden during a run: expected pending_queue ['$big_id'] and paused True, saw $saved"
echo "ok"
