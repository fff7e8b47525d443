#!/usr/bin/env bash
# Builds the Debian package kestrune_{version}_amd64.deb in build-package/: a release tree of its
# own (the configure preset "package": KESTRUNE_TESTING_HOOKS off, so the program trusts no other
# update server than the one it was built for; no tests), installed under /usr and packed by CPack
# with the dependencies dpkg-shlibdeps finds. Prints the package's path as its last line.
set -euo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
if ! printenv PATH > /dev/null; then
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fi
cd "$(dirname "$0")/.."
bash scripts/deps.sh build package

# The preset "package" (CMakePresets.json) passes its options on every run: a tree configured
# otherwise before is set right again.
cmake --preset package > /dev/null
nice cmake --build build-package --parallel 2
(cd build-package && cpack -G DEB > /dev/null)

version=$(tr -d '[:space:]' < version.txt)
package="$PWD/build-package/kestrune_${version}_$(dpkg --print-architecture).deb"
[[ -f "$package" ]] || { echo "CPack made no $package" >&2; exit 1; }
echo "$package"
