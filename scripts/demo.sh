#!/usr/bin/env bash
# Set-up, build, and the main job: the runner starts the built-in guest's
# program, which prints what the runner told it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEL_BUILD:-$top/build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
exec "$build/aarch64/runner/tarvel_run" "$build/guest/root" "$build/guest/hello.spec"
