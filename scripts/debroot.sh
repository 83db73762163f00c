#!/usr/bin/env bash
# Makes a guest root of Debian arm64 packages for the tests: downloads each
# package once into a cache with apt-get and unpacks them all into a fresh
# directory. Usage: debroot.sh <root> <cache> <package>...
set -euo pipefail
root=$1 cache=$2
shift 2
mkdir -p "$cache"
cd "$cache"
for p in "$@"; do
  compgen -G "${p}_*_arm64.deb" >/dev/null || apt-get download -q "$p:arm64" >/dev/null 2>&1 || apt-get download "$p:arm64"
done
rm -rf "$root.new"
mkdir -p "$root.new"
for p in "$@"; do
  for deb in "${p}"_*_arm64.deb; do dpkg-deb -x "$deb" "$root.new"; done
done
rm -rf "$root"
mv "$root.new" "$root"
