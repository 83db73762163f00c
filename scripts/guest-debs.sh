#!/usr/bin/env bash
# Debian's own arm64 packages for guest test roots: downloaded once into
# <dir>/debs and unpacked into <dir>/root. Usage: guest-debs.sh <dir> <package>...
set -euo pipefail
dir=$1
shift
mkdir -p "$dir/debs" "$dir/root"
cd "$dir/debs"
for p in "$@"; do
  compgen -G "${p}_*_arm64.deb" >/dev/null || apt-get download -q "$p:arm64"
done
for f in *.deb; do dpkg-deb -x "$f" "$dir/root"; done
touch "$dir/stamp"
