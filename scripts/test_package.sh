#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), unpacks it into a fresh folder with dpkg -x and
# checks what a user would get: the files in place, the dependencies dpkg-shlibdeps found, the menu
# entry naming the program's real file, the icons in their sizes, and the unpacked program
# answering --version with the content of version.txt.
set -uo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
if ! printenv PATH > /dev/null; then
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fi
cd "$(dirname "$0")/.."
package=$(bash scripts/package.sh | tail -n 1) || exit 1
version=$(tr -d '[:space:]' < version.txt)

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A release tree: KESTRUNE_UPDATE_URL and KESTRUNE_UPDATE_CA_FILE count only in builds for testing.
grep -qx 'KESTRUNE_TESTING_HOOKS:BOOL=OFF' build-package/CMakeCache.txt || fail "build-package is built for testing"
[[ $(basename "$package") == "kestrune_${version}_amd64.deb" ]] || fail "package name $(basename "$package")"
[[ $(dpkg-deb -f "$package" Package) == kestrune ]] || fail "Package field"
[[ $(dpkg-deb -f "$package" Version) == "$version" ]] || fail "Version field $(dpkg-deb -f "$package" Version)"
depends=$(dpkg-deb -f "$package" Depends)
for library in libqt6widgets6 libcurl4 libc6; do
    [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$package" "$root" || exit 1

program_dir="$root/usr/lib/kestrune"
for file in kestrune kestrune-cli; do
    [[ -f "$program_dir/$file" && -x "$program_dir/$file" ]] || fail "no program $program_dir/$file"
    [[ $(readlink -f "$root/usr/bin/$file") == "$program_dir/$file" ]] || fail "usr/bin/$file does not lead to it"
done
# The program reads version.txt beside its own file.
[[ $(tr -d '[:space:]' < "$program_dir/version.txt") == "$version" ]] || fail "version.txt beside the program"

# The installed program, started through the search path's link as a user would, with an empty
# environment: its version is the one version.txt holds.
answer=$(env -i "$root/usr/bin/kestrune" --version) || fail "kestrune --version failed"
[[ "$answer" == "$version" ]] || fail "kestrune --version answered '$answer', version.txt holds '$version'"
# A release build: the test server's variable must not be honoured, and its name is not even in
# the program.
if grep -q KESTRUNE_UPDATE_URL "$program_dir/kestrune"; then
    fail "the packaged program knows KESTRUNE_UPDATE_URL: built with KESTRUNE_TESTING_HOOKS"
fi

entry="$root/usr/share/applications/kestrune.desktop"
if [[ -f "$entry" ]]; then
    desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    # The autostart entry the program writes names its own file with links resolved: the menu
    # entry starts the same file, which the package holds as a file, not as a link.
    [[ "$exec_line" == /usr/lib/kestrune/kestrune ]] || fail "menu entry starts '$exec_line'"
    [[ -f "$root$exec_line" && ! -L "$root$exec_line" ]] || fail "menu entry's program is not a file in the package"
    grep -qx 'Categories=Utility;FileTools;' "$entry" || fail "menu entry's categories"
    grep -qx 'Icon=kestrune' "$entry" || fail "menu entry's icon"
else
    fail "no menu entry $entry"
fi

for size in 16 22 24 32 48 64 128 256 512; do
    icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/kestrune.png"
    [[ $(file -b "$icon" 2> /dev/null) == "PNG image data, $size x $size, "* ]] || fail "icon $icon: $(file -b "$icon")"
done

if ((failures)); then
    echo "$failures check(s) of $package failed." >&2
    exit 1
fi
echo "$package: unpacked and checked, kestrune --version answers $answer."
