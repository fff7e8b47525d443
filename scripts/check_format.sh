#!/usr/bin/env bash
# Fails when a source file under src/ or tests/ (what the format target formats) differs from what
# clang-format (14, as Debian ships it) makes of it.
set -uo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' |
    xargs -0 -r clang-format --dry-run -Werror
