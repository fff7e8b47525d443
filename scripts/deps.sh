#!/usr/bin/env bash
# Installs the Debian packages that are missing from the named sets: build, test, windows, run, bench,
# package.
# Fast when everything is there already: one dpkg query, no apt call.
set -euo pipefail

declare -A SETS=(
    [build]="cmake ninja-build g++ pkg-config qt6-base-dev nlohmann-json3-dev libgtest-dev libcurl4-openssl-dev libssl-dev"
    [test]="xvfb trayer x11-utils xclip e2fsprogs util-linux exfat-fuse exfatprogs btrfs-progs python3 openssl clang-format qt6-translations-l10n openbox xdotool wmctrl imagemagick fonts-noto-color-emoji"
    [run]="xvfb trayer x11-utils x11-apps imagemagick qt6-translations-l10n fonts-noto-color-emoji openbox xdotool wmctrl"
    [windows]="cmake ninja-build nlohmann-json3-dev googletest g++-mingw-w64-x86-64-posix wine wine64"
    # dpkg-shlibdeps (dpkg-dev) and file compute the package's dependencies; desktop-file-validate
    # checks its menu entry.
    [package]="dpkg-dev file desktop-file-utils"
    [bench]="rsync time unison python3 xvfb trayer x11-utils xdotool openbox"
)

wanted=()
for set in "$@"; do
    read -r -a packages <<< "${SETS[$set]}"
    wanted+=("${packages[@]}")
done

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
        echo "Root is needed to install packages (run as root or with sudo)." >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi
