#!/usr/bin/env bash
# The real program against the loopback release server (started by update_e2e_main.cpp, which sets
# KESTRUNE_UPDATE_URL, KESTRUNE_UPDATE_CA_FILE and UPDATE_SERVER_DIR): a newer release is found by
# the automatic check and on request and offered in "Kestrune-Update" with its notes as typed, the
# settings button is marked, the time of the check is saved, nothing is downloaded on Linux, and the
# mark goes when the server has nothing newer; a start with the same version on the server shows no
# dialog.
set -u
program="$1"
source "$(dirname "$0")/e2e_lib.sh"

running_version=$(< "$(dirname "$0")/../../version.txt")
newer_version=99.0.0
release_route="$UPDATE_SERVER_DIR/routes/%2Fapi%2Fv1%2Frepos%2FOstrivel%2FKestrune%2Freleases%2Flatest.json"
notes='Neu: <b>schneller</b> & <a href="https://example.invalid">sicherer</a>
Zweite Zeile'
mkdir -p "$UPDATE_SERVER_DIR/routes"
serve_release() {
    python3 - "$1" "$notes" "$release_route" << 'PY'
import json, os, sys
version, notes, route = sys.argv[1:4]
base = "https://localhost"
name = f"KestruneSetup-{version}.exe"
release = {"tag_name": f"v{version}", "name": f"<i>Kestrune {version}</i>", "body": notes,
           "assets": [{"name": name, "browser_download_url": f"{base}/files/{name}"},
                      {"name": f"{name}.sha256", "browser_download_url": f"{base}/files/{name}.sha256"}]}
with open(route + ".tmp", "w") as f:
    json.dump({"body": json.dumps(release)}, f)
os.replace(route + ".tmp", route)
PY
}
requests_for() { grep -c "\"path\": \"$1" "$UPDATE_SERVER_DIR/requests.log" 2> /dev/null; }

update_dialogs() { xdotool search --onlyvisible --name '^Kestrune-Update$' 2> /dev/null; }
dialog_shown() { [[ -n $(update_dialogs) ]]; }
dialog_gone() { ! dialog_shown; }
named_window() { xdotool search --onlyvisible --name "^$1\$" > /dev/null 2>&1; }
no_named_window() { ! named_window "$1"; }

# Pixels of the settings button's orange border in the sidebar (the left 226 px of the window).
marked_pixels() {
    import -silent -window "$(main_window)" "$work/window.png" 2> /dev/null || return 1
    convert "$work/window.png" -crop 226x2000+0+0 -depth 8 txt:- |
        awk 'function near(x, y) { return x - y <= 12 && y - x <= 12 }
             NR > 1 { split($2, c, /[(),]/); if (near(c[2], 234) && near(c[3], 88) && near(c[4], 12)) n++ }
             END { print n + 0 }'
}
marked() { (($(marked_pixels) >= 100)); }
unmarked() { (($(marked_pixels) == 0)); }

# The time of the last successful check as saved in the configuration.
saved_check_time() {
    python3 -c 'import json, sys; print(json.load(sys.stdin)["settings"].get("last_update_check") or "")' \
        < "$work/local/Kestrune/config.json" 2> /dev/null
}
check_time_saved() { [[ $(saved_check_time) =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$ ]]; }

# Beenden from the tray; the program must end with exit code 0.
quit_from_tray() {
    tray_menu Up Return
    eventually 10 ended || fail "$1: expected the program to end after Beenden, it still runs"
    wait "$pid"
    local code=$?
    ((code == 0)) || fail "$1: expected exit code 0, got $code"
}

# 1. A newer release: the automatic check 3 s after start offers it.
serve_release "$newer_version"
start
eventually 5 window_shown || fail "started: expected the window \"Kestrune\" mapped, it is not"
eventually 15 dialog_shown || fail "a newer release on the server: expected the dialog \"Kestrune-Update\" after the" \
    "automatic check, none appeared"
(($(update_dialogs | wc -l) == 1)) || report "expected one dialog \"Kestrune-Update\", saw $(update_dialogs | wc -l)"
dialog=$(update_dialogs | head -1)
# The notes, copied out of the dialog: as the server typed them, markup and all.
read -r left top < <(xwininfo -id "$dialog" | awk '/Absolute upper-left X/ { x = $NF }
    /Absolute upper-left Y/ { print x, $NF }')
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove $((left + WIDTH / 2)) $((top + HEIGHT / 2)) click 1
xdotool key --delay 80 ctrl+a ctrl+c
copied=$(xclip -o -selection clipboard 2> /dev/null)
[[ $copied == "$notes" ]] || report "the dialog's notes: expected the release's notes as typed ($notes), copied: $copied"
check_time_saved || report "after a check that found $newer_version: expected last_update_check saved, saw" \
    "\"$(saved_check_time)\""
eventually 5 marked || report "an update known: expected the settings button's orange mark, found" \
    "$(marked_pixels) orange pixels"
# The main button of a program that cannot install only closes; nothing is downloaded. It is the
# left of the two buttons at the bottom right (the order of the platform's button boxes).
xdotool mousemove $((left + WIDTH - 190)) $((top + HEIGHT - 42)) click 1
eventually 5 dialog_gone || fail "a click on the dialog's main button (\"Schließen\"): expected it to close"
sleep 0.5
(($(requests_for /files/) == 0)) || report "closing the dialog on Linux: expected no download, saw" \
    "$(requests_for /files/) requests for files"

# 2. Asked for by hand, the same version is offered again.
tray_menu Down Down Down Return
eventually 10 dialog_shown || fail "tray menu, Nach Updates suchen: expected the dialog \"Kestrune-Update\" again"
xdotool key Escape
eventually 5 dialog_gone || fail "Escape in the dialog (Später): expected it to close"

# 3. Nothing newer on the server: "Keine Updates", and the mark goes.
serve_release "$running_version"
tray_menu Down Down Down Return
eventually 10 named_window "Keine Updates" || fail "tray menu, Nach Updates suchen with $running_version on the" \
    "server: expected the box \"Keine Updates\""
xdotool key Return
eventually 5 no_named_window "Keine Updates" || fail "expected the box \"Keine Updates\" to close"
eventually 5 unmarked || report "nothing newer: expected the settings button without its mark, found" \
    "$(marked_pixels) orange pixels"
dialog_gone || report "nothing newer: expected no dialog \"Kestrune-Update\""
quit_from_tray "first start"

# 4. A start with the same version on the server: checked and recorded, nothing offered.
stamp_before=$(saved_check_time)
checks_before=$(requests_for /api/)
sleep 1  # the next stamp differs from the last by a second at least
start
eventually 5 window_shown || fail "second start: expected the window \"Kestrune\" mapped, it is not"
checked() { (($(requests_for /api/) > checks_before)) && [[ $(saved_check_time) != "$stamp_before" ]]; }
eventually 15 checked || fail "second start: expected the automatic check to ask the server and save its time"
sleep 1
dialog_gone || report "the same version on the server: expected no dialog \"Kestrune-Update\", one appeared"
unmarked || report "the same version on the server: expected no mark, found $(marked_pixels) orange pixels"
quit_from_tray "second start"
((status == 0)) || exit 1
echo "ok"
