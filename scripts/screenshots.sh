#!/usr/bin/env bash
# Draws the main window's pages with a fixture configuration into docs/screenshots/*.png: the real
# widgets, theme and engine on a virtual display (Xvfb) of their own with a notification-area host
# (trayer), so fonts and emoji are the platform's. Builds only the one program it needs.
set -euo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# Started with an empty environment, the tools still need a search path (bash's own default is not
# passed on to them) and fontconfig a home for its cache.
if ! printenv PATH > /dev/null; then
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fi
if [[ -z "${HOME:-}" ]]; then
    HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
    export HOME
fi
cd "$(dirname "$0")/.."
bash scripts/deps.sh build run
bash scripts/build.sh kestrune-screenshots
program="$PWD/build/tests/app/kestrune-screenshots"

display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1400x900x24 -nolisten tcp > /dev/null 2>&1 &
xvfb_pid=$!
trayer_pid=
trap 'kill $trayer_pid $xvfb_pid 2> /dev/null || true' EXIT
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
for _ in $(seq 50); do
    xdpyinfo > /dev/null 2>&1 && break
    sleep 0.1
done
trayer --edge bottom --align right --widthtype request --height 32 > /dev/null 2>&1 &
trayer_pid=$!

mkdir -p docs/screenshots
"$program" docs/screenshots
