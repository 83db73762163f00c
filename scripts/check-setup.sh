#!/usr/bin/env bash
# Does scripts/setup.sh install everything the build read? Run after a build:
# every header and library under /usr that the compilers and linkers of both
# build trees read must belong to a package that setup.sh names, or to one that
# those packages pull in (dependencies, not recommends). A machine where a
# package was installed by hand would otherwise hide a set-up that fails on a
# fresh one.
#   scripts/check-setup.sh [--without PKG]... [build dir]
# --without leaves a package out of setup.sh's list (to show that the check
# sees its files).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEL_BUILD:-$top/build}
without=()
while [ $# -gt 0 ]; do
  case "$1" in
    --without) without+=("$2"); shift 2 ;;
    *) build=$1; shift ;;
  esac
done
trees=()
for d in "$build" "$build"/aarch64; do [ -f "$d/build.ninja" ] && trees+=("$d"); done
if [ ${#trees[@]} -eq 0 ]; then
  echo "check-setup: no Ninja build in $build" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$top/scripts/setup.sh" --list | sort -u >"$work/named"
for p in "${without[@]}"; do grep -vxF "$p" "$work/named" >"$work/n" || true; mv "$work/n" "$work/named"; done
# The closure: what apt installs with the named packages. An architecture
# suffix is kept where apt gives it; names are compared with and without it.
xargs apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances <"$work/named" 2>/dev/null | grep -v '^ ' | sed 's/^<//; s/>$//' >"$work/closure"
cat "$work/named" >>"$work/closure"
# Native packages by their plain name, others by name:arch.
native=$(dpkg --print-architecture)
sed -i "s/:$native\$//" "$work/closure"

# Files read: the headers of every compiled object (Ninja's dependency log),
# the libraries named by path on link lines, and those named by -l, found
# where the tree's own compiler finds them.
for t in "${trees[@]}"; do
  (cd "$t" && ninja -t deps) | awk '$1 ~ /^\/usr\// {print $1}'
  cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$t"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -1)
  grep -h '^ *LINK_LIBRARIES = ' "$t/build.ninja" | sed 's/^ *LINK_LIBRARIES = //' | tr ' ' '\n' | sort -u |
    while read -r w; do
      case "$w" in
        /usr/*.so | /usr/*.so.* | /usr/*.a) echo "$w" ;;
        -l?*)
          for f in "lib${w#-l}.so" "lib${w#-l}.a"; do
            p=$("$cxx" -print-file-name="$f")
            if [ "$p" != "$f" ]; then echo "$p"; break; fi
          done ;;
      esac
    done
done | sort -u >"$work/used"

# Owners by the path as read and by the path its links resolve to (a file of
# /usr/lib/x86_64-linux-gnu may be reached through /lib, or through a link of
# another package).
while read -r f; do
  echo "$f"
  readlink -m "$f"
done <"$work/used" | sort -u | xargs -r dpkg -S 2>/dev/null | sed 's/: \//\t\//' >"$work/owners" || true

missing=0
while read -r f; do
  real=$(readlink -m "$f")
  pkgs=$(awk -F'\t' -v a="$f" -v b="$real" '$2 == a || $2 == b {print $1}' "$work/owners" | tr ',' '\n' |
    sed 's/^ *//' | sort -u)
  [ -n "$pkgs" ] || continue # not a packaged file (made by a post-install script)
  covered=0
  for p in $pkgs; do
    # dpkg names a multi-arch library with its architecture; a plain owner is
    # an architecture-free package, which apt may name for either.
    if [ "${p%:"$native"}" != "$p" ]; then
      grep -qxF "${p%:*}" "$work/closure" || continue
    elif [ "${p#*:}" != "$p" ]; then
      grep -qxF "$p" "$work/closure" || continue
    else
      grep -qxF "$p" "$work/closure" || grep -q "^$p:" "$work/closure" || continue
    fi
    covered=1
    break
  done
  if [ $covered = 0 ]; then
    echo "check-setup: $real is read by the build; its package $(echo $pkgs | tr ' ' ,) is not installed by scripts/setup.sh" >&2
    missing=$((missing + 1))
  fi
done <"$work/used"
if [ $missing -gt 0 ]; then
  echo "check-setup: $missing files the build read come from packages scripts/setup.sh does not install" >&2
  exit 1
fi
echo "check-setup: all $(wc -l <"$work/used") files under /usr that the build read come from packages scripts/setup.sh installs"
