#!/usr/bin/env bash
# Fails when a source file under src/ or tests/ (what the format target formats) differs from what
# clang-format (14, as Debian ships it) makes of it.
set -uo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
# The files git tracks; in a source archive (or where git is not installed) the same folders' files.
sources() {
    if command -v git > /dev/null && git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
        git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp'
    else
        find src tests -type f \( -name '*.cpp' -o -name '*.h' \) -print0
        find bench -type f -name '*.cpp' -print0
    fi
}
sources | xargs -0 -r clang-format --dry-run -Werror
