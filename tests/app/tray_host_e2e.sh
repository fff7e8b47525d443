#!/usr/bin/env bash
# The real program on a virtual display with a real notification-area host: the first instance
# finds the tray and loads its (damaged) configuration, showing the reset box; a second start
# shows "Kestrune läuft bereits" while the first runs on.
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
fail() {
    echo "FAIL: $*"
    xwininfo -root -tree 2> /dev/null | grep -v 'has no name' | head -30
    exit 1
}

display=150
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$display" LOCALAPPDATA="$work/local" XDG_RUNTIME_DIR="$work/runtime"
unset QT_QPA_PLATFORM
for _ in $(seq 100); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
trayer --edge bottom --align right > /dev/null 2>&1 &
pids+=($!)

mkdir -p "$work/local/Kestrune" "$work/runtime"
chmod 700 "$work/runtime"
printf '{kaputt' > "$work/local/Kestrune/config.json"

"$program" --minimized > "$work/first.log" 2>&1 &
first=$!
pids+=($first)
window_named() {
    for _ in $(seq 100); do
        xwininfo -root -tree 2> /dev/null | grep -q "\"$1\"" && return 0
        sleep 0.1
    done
    return 1
}
window_named "Konfiguration zurückgesetzt" || fail "first instance did not show the reset box"
ls "$work/local/Kestrune"/config.defekt-*.json > /dev/null 2>&1 || fail "no recovery file"

"$program" > "$work/second.log" 2>&1 &
second=$!
pids+=($second)
window_named "Kestrune läuft bereits" || fail "second instance did not show its box"
kill -0 "$first" 2> /dev/null || fail "first instance ended"
