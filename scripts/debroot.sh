#!/usr/bin/env bash
# Makes a guest root of Debian arm64 packages for the tests: downloads each
# package once into a cache with apt-get and unpacks them all into a fresh
# directory. Usage: debroot.sh <root> <cache> <package>...
set -euo pipefail
root=$1 cache=$2
shift 2
mkdir -p "$cache"
cd "$cache"
# A package is arm64 unless it names its architecture (data:all).
for p in "$@"; do
  name=${p%%:*} arch=arm64
  [ "$name" = "$p" ] || arch=${p#*:}
  compgen -G "${name}_*_${arch}.deb" >/dev/null || apt-get download -q "$name:$arch" >/dev/null 2>&1 ||
    apt-get download "$name:$arch"
done
rm -rf "$root.new"
mkdir -p "$root.new"
for p in "$@"; do
  name=${p%%:*} arch=arm64
  [ "$name" = "$p" ] || arch=${p#*:}
  for deb in "${name}"_*_"${arch}".deb; do dpkg-deb -x "$deb" "$root.new"; done
done
rm -rf "$root"
mv "$root.new" "$root"
