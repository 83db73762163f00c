#!/usr/bin/env bash
# Set-up, build, and the main job: the display app starts the built-in guest,
# whose app its launcher lists and opens (scripts/show.sh says where and how).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEL_BUILD:-$top/build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
TARVEL_BUILD="$build" exec "$top/scripts/show.sh"
