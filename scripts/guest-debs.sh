#!/usr/bin/env bash
# Downloads Debian's arm64 packages of the real programs the tests run and
# unpacks them into one guest root, <dir>/root, made anew when the list of
# packages changes. The .deb files are kept in <dir>/debs.
# Usage: guest-debs.sh <dir> <package>...
set -euo pipefail
dir=$1
shift
want="$*"
if [ -f "$dir/root/.packages" ] && [ "$(cat "$dir/root/.packages")" = "$want" ]; then
  exit 0
fi
mkdir -p "$dir/debs"
cd "$dir/debs"
missing=()
for p in "$@"; do
  compgen -G "${p}_*_arm64.deb" >/dev/null || missing+=("$p:arm64")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get download "${missing[@]}"
fi
rm -rf "$dir/root.new"
mkdir -p "$dir/root.new"
for p in "$@"; do
  dpkg-deb -x "$(compgen -G "${p}_*_arm64.deb" | head -1)" "$dir/root.new"
done
echo "$want" >"$dir/root.new/.packages"
rm -rf "$dir/root"
mv "$dir/root.new" "$dir/root"
