#!/usr/bin/env bash
# Set-up, build, and every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEL_BUILD:-$top/build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
# Everything the build read must come from the set-up's packages.
"$top/scripts/check-setup.sh" "$build"
# The runner keeps private descriptors high; raise what this shell may.
ulimit -Hn 65536 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
