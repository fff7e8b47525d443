#!/usr/bin/env bash
# The real program on a virtual display with a window manager (openbox) and a notification-area host
# (trayer), driven by mouse and keys as a user would: the tray icon and its badge, showing and hiding
# the window, the close balloon, the tray menu, an export through the real file dialog, and quitting
# during a run with the queue kept.
set -u
program="$1"
source "$(dirname "$0")/e2e_lib.sh"
# An update server that refuses at once, so "Nach Updates suchen" fails without waiting for a network.
export KESTRUNE_UPDATE_URL=https://127.0.0.1

declare -A STATUS_COLOURS=([active]=35C77A [paused]=E0525D [error]=F0B84B)
# The icon's lower-right quarter, where the badge sits, as text: one "x,y: (r,g,b) #RRGGBB" line a pixel.
capture_badge() {
    import -silent -window "$tray_icon" "$work/icon.png" &&
        convert "$work/icon.png" -crop "$((icon_w / 2))x$((icon_h / 2))+$((icon_w / 2))+$((icon_h / 2))" \
            -depth 8 txt:- > "$work/badge.txt"
}
# Pixels there within a small tolerance of the colour RRGGBB: the icon is drawn at 64 px and scaled
# to the tray's size, so the badge's edge is blended.
pixels_near() {
    awk -v r=$((16#${1:0:2})) -v g=$((16#${1:2:2})) -v b=$((16#${1:4:2})) '
        function near(x, y) { return x - y <= 12 && y - x <= 12 }
        NR > 1 { split($2, c, /[(),]/); if (near(c[2], r) && near(c[3], g) && near(c[4], b)) n++ }
        END { print n + 0 }' "$work/badge.txt"
}
# The badge shows the status's colour and none of the other two.
badge_is() {
    local status count
    capture_badge || return 1
    for status in "${!STATUS_COLOURS[@]}"; do
        count=$(pixels_near "${STATUS_COLOURS[$status]}")
        [[ $status == "$1" ]] && ((count < 3)) && return 1
        [[ $status != "$1" ]] && ((count >= 3)) && return 1
    done
    return 0
}
expect_badge() {
    eventually 5 badge_is "$1" && return 0
    local status seen=""
    for status in "${!STATUS_COLOURS[@]}"; do
        seen+="$status $(pixels_near "${STATUS_COLOURS[$status]}"), "
    done
    fail "$2: expected the badge $1 (#${STATUS_COLOURS[$1]}); pixels near each status colour: ${seen%, }"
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
    printf '{"tasks": [{"name": "%s", "source": "%s", "target": "%s", "id": "%s"}],\n' "$@" \
        > "$work/local/Kestrune/config.json"
    echo ' "settings": {"check_updates_on_start": false}}' >> "$work/local/Kestrune/config.json"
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

# The pointer leaves the icon first, so its tool tip cannot pass for the balloon.
xdotool mousemove 5 5
before=$(mapped_toplevels)
wmctrl -i -c "$(main_window)"
closed="closed through the window manager"
eventually 5 window_hidden || fail "$closed: expected the window hidden, it is mapped"
ended && fail "$closed: expected the program to run on, it ended"
balloon=$(eventually 5 new_toplevel) || fail "$closed: expected a balloon, no new window appeared"
[[ $(xprop -id "$balloon" _NET_WM_PID) == *" $pid" ]] || fail "$closed: the new window is not the program's"
eval "$(xdotool getwindowgeometry --shell "$balloon")"
where="balloon ${WIDTH}x$HEIGHT+$X+$Y"
((X + WIDTH > 700 && Y + HEIGHT > 450 && HEIGHT >= 40)) ||
    fail "$where: expected a balloon with title and text near the tray at the bottom right"
# Title and message in lines of their own, the message below the title: the band between half and
# three quarters of the height holds the message only. Its lightest and darkest pixels tell whether
# the message stands out from the balloon's background (no text recognition here).
import -silent -window "$balloon" "$work/balloon.png"
message_line="$((WIDTH * 3 / 4))x$((HEIGHT / 4))+$((WIDTH / 20))+$((HEIGHT / 2))"
contrast=$(convert "$work/balloon.png" -crop "$message_line" -colorspace Gray \
    -format '%[fx:round(100 * (maxima - minima))]' info:)
((contrast >= 40)) || report "$where: expected its message legible, the lightest and darkest pixel of the message" \
    "line ($message_line) 40 % or more apart; they are $contrast % apart"

# The balloon lies over the tray for 2.5 s; a right click on it would only close it.
balloon_gone() { ! xwininfo -id "$balloon" 2> /dev/null | grep -q 'Map State: IsViewable'; }
eventually 5 balloon_gone || fail "$where: expected the balloon to go after 2.5 s, it stayed"

# Qt's menu passes over disabled entries when driven by keys, so the keys below follow what is
# enabled: with nothing running all five entries but Pausieren; during a run Öffnen, Pausieren
# and Beenden; while paused all five.
tray_menu Down Return
eventually 5 window_shown || fail "tray menu, first entry (Öffnen): expected the window mapped, it is not"
update_box() { xdotool search --onlyvisible --name '^Update nicht möglich$' > /dev/null 2>&1; }
no_update_box() { ! update_box; }
tray_menu Down Down Down Return
eventually 10 update_box || fail "tray menu, fourth entry (Nach Updates suchen) with an unreachable server:" \
    "expected the box \"Update nicht möglich\""
wmctrl -c "Update nicht möglich"
eventually 5 no_update_box || fail "expected the box \"Update nicht möglich\" to close"

# Export through the real file dialog: "Import / Export", its second entry, a path typed in.
named_window() { xdotool search --onlyvisible --name "^$1\$" > /dev/null 2>&1; }
no_named_window() { ! named_window "$1"; }
# The window's place on the screen (xdotool would give it within the window manager's frame).
read -r left top < <(xwininfo -id "$(main_window)" | awk '/Absolute upper-left X/ { x = $NF }
    /Absolute upper-left Y/ { print x, $NF }')
xdotool mousemove $((left + 708)) $((top + 125)) click 1  # the button, where the tasks page has it
sleep 0.5
xdotool key --delay 80 Down Down Return
eventually 10 named_window "Alle Aufgaben exportieren" ||
    fail "Import / Export, second entry: expected the file dialog \"Alle Aufgaben exportieren\""
sleep 0.3
xdotool key ctrl+a
xdotool type --delay 20 "$work/export-e2e"
xdotool key Return
eventually 10 named_window "Export abgeschlossen" ||
    fail "a path typed into the export dialog: expected the box \"Export abgeschlossen\""
exported=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(d["format"], [t["name"] for t in d["tasks"]])' \
    "$work/export-e2e.json" 2>&1)
[[ $exported == "kestrune.tasks ['Fehlt']" ]] ||
    report "export through the dialog: expected $work/export-e2e.json with the task Fehlt, read: $exported"
xdotool key Return
eventually 5 no_named_window "Export abgeschlossen" || fail "expected the box \"Export abgeschlossen\" to close"

tray_menu Down Down Return
expect_badge error "tray menu, second entry (Sync jetzt) on a task whose source is missing"
# Beenden is the last entry: Up from the fresh menu.
quit_from_tray "tray menu, last entry (Beenden)" Up

# 2. Started normally: the window is shown. A long run is paused (red badge, copying halts), resumed,
# and the program is ended while it copies: exit code 0, the run is kept queued and paused.
# Copying is fast (some 7000 small files a second here), so the source holds many: hard links of a
# small file, made in half the time of new files and copied as files of their own all the same. A
# new file every 60000 names: ext4 allows a file 65000 links.
files=100000
mkdir -p "$work/big/target"
python3 -c '
import os, sys
os.mkdir(sys.argv[1])
for i in range(int(sys.argv[2])):
    name = os.path.join(sys.argv[1], f"{i}.txt")
    if i % 60000 == 0:
        with open(name, "w") as f:
            f.write("x\n")
        first = name
    else:
        os.link(first, name)' "$work/big/source" "$files"
big_id="0b7e5c1a-3d2f-4e6a-8b9c-1d2e3f4a5b6c"
write_config "Gross" "$work/big/source" "$work/big/target" "$big_id"
start
eventually 5 window_shown || fail "started without --minimized: expected the window \"Kestrune\" mapped, it is not"
copied() { find "$work/big/target" -name '*.txt' | wc -l; }
started() { (($(copied) > 0)); }
tray_menu Down Down Return
eventually 5 started || fail "tray menu, Sync jetzt: expected files arriving in the target, none came"

tray_menu Down Down Return
expect_badge paused "tray menu, Pausieren during a run"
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
expect_badge active "tray menu, third entry while paused (Fortsetzen)"
resumed() { (($(copied) > at_pause)); }
eventually 5 resumed || fail "resumed: expected the copying to go on, it stayed at $at_pause files"

quit_from_tray "tray menu, Beenden during a run" Up
(($(copied) < files)) || fail "Beenden during a run: the run had already finished, make the source larger"
saved=$(python3 -c 'import json, sys; s = json.load(sys.stdin)["settings"]; print(s["pending_queue"], s["paused"])' \
    < "$work/local/Kestrune/config.json")
[[ "$saved" == "['$big_id'] True" ]] ||
    fail "after Beenden during a run: expected pending_queue ['$big_id'] and paused True, saw $saved"
((status == 0)) || exit 1
echo "ok"
