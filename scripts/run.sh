#!/usr/bin/env bash
# Installs what is missing, builds and starts Kestrune. Without a display it starts a virtual one
# (Xvfb) with a notification-area host (trayer), so the program runs wherever it is tried.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build run
# Only the program: the tests are the test command's.
bash scripts/build.sh kestrune
program="$PWD/build/src/kestrune/app/kestrune"

if [[ -n "${DISPLAY:-}" ]] && xdpyinfo > /dev/null 2>&1; then
    exec "$program" "$@"
fi

display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp > /dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do
    xdpyinfo > /dev/null 2>&1 && break
    sleep 0.1
done
trayer --edge bottom --align right --widthtype request --height 32 > /dev/null 2>&1 &
trayer_pid=$!
trap 'kill $trayer_pid $xvfb_pid 2> /dev/null || true' EXIT

cat <<MSG
No display found: Kestrune runs on the virtual display $DISPLAY (Xvfb) with the tray host trayer.
Look at it with:
    import -display $DISPLAY -window root /tmp/kestrune.png
Quit with Ctrl-C.
MSG
"$program" "$@"
