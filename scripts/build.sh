#!/usr/bin/env bash
# Configures and builds the whole tree (native and aarch64) into build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEL_BUILD:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" ${TARVEL_JOBS:+-j "$TARVEL_JOBS"}
