# What the end-to-end checks of the real program share, sourced by them with the program's path in
# $program: a work folder removed at the end, failure reports with a screenshot, a virtual display
# with a window manager (openbox) and a notification-area host (trayer), finding the program's
# windows and its tray icon, the tray menu driven by keys, and starting the program.
work=$(mktemp -d)
pids=()
cleanup() {
    kill "${pids[@]}" 2> /dev/null
    wait 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# What was expected and what was seen, with a screenshot and the logs kept outside the work folder.
# A failure that leaves the program in a known state is only reported, so the later checks still run.
status=0
keep=""
report() {
    [[ -n "$keep" ]] || keep=$(mktemp -d "/tmp/kestrune-$(basename "$0" .sh).XXXXXX")
    local shot
    shot=$(mktemp "$keep/screen-XXXX.png")
    import -silent -window root "$shot" 2> /dev/null
    cp "$work"/*.log "$work"/*.png "$keep/" 2> /dev/null
    echo "FAIL: $*"
    echo "  screenshot: $shot"
    status=1
}
fail() {
    report "$@"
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

# Xvfb picks a free display itself and names it, so parallel tests and other servers never collide.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3> "$work/display" > /dev/null 2>&1 &
pids+=($!)
display_named() { [[ -s "$work/display" ]]; }
eventually 10 display_named || fail "Xvfb did not start"
display=$(< "$work/display")
export DISPLAY=":$display" LOCALAPPDATA="$work/local" XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8
# Qt's own balloon and the XEmbed tray, not a notification service of the caller's session.
unset QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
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

# Prints the window titled "Kestrune" that the window manager manages and that is mapped: the
# icon, menus and the balloon carry the program's name too, but are not managed.
main_window() {
    local id
    for id in $(wmctrl -l | awk '{ id = $1; $1 = $2 = $3 = ""; sub(/^ +/, "") } $0 == "Kestrune" { print id }'); do
        xwininfo -id "$id" 2> /dev/null | grep -q 'Map State: IsViewable' && echo "$id" && return 0
    done
    return 1
}
window_shown() { main_window > /dev/null; }
window_hidden() { ! main_window > /dev/null; }

# Mapped children of the root: window manager frames, popup menus, tool tips, balloons.
mapped_toplevels() { xdotool search --onlyvisible --maxdepth 1 --name '' 2> /dev/null; }
# Prints a mapped top-level window that is not among $before.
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
# The last menu must be gone before the next is looked for, or a menu still closing counts as the
# new one.
menu_window=""
menu_gone() { [[ -z $menu_window ]] || ! xwininfo -id "$menu_window" 2> /dev/null | grep -q 'Map State: IsViewable'; }
tray_menu() {
    local before
    eventually 5 menu_gone || fail "expected the tray menu to close after the last entry chosen, it stayed"
    before=$(mapped_toplevels)
    click_icon 3
    menu_window=$(eventually 5 new_toplevel) ||
        fail "expected the tray menu after a right click (then keys $*), no popup appeared"
    # Qt takes the keyboard a moment after the menu is mapped; keys sent before that are lost.
    sleep 0.3
    xdotool key --delay 80 "$@"
}

# ---- the program ----

pid=0
start() {
    "$program" "$@" >> "$work/kestrune.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    locate_tray_icon
}
# A zombie still answers kill -0, so the process table says whether it has ended.
ended() {
    local state
    state=$(ps -o stat= -p "$pid")
    [[ -z "$state" || "$state" == Z* ]]
}
