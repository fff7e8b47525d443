#!/usr/bin/env bash
# Fails when the platform layer includes the core: includes point one way, core -> platform.
set -uo pipefail
cd "$(dirname "$0")/.."
if grep -rn --include='*.h' --include='*.cpp' -E '^\s*#\s*include\s*[<"]core/' src/kestrune/platform; then
    echo "The platform layer must not include the core (the lines above)." >&2
    exit 1
fi
