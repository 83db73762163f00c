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

# Each file with the path its links resolve to: a file of
# /usr/lib/x86_64-linux-gnu may be reached through /lib, or through a link of
# another package. Owners are asked for both paths.
xargs -r -d '\n' realpath -m -- <"$work/used" | paste "$work/used" - >"$work/pairs"
tr '\t' '\n' <"$work/pairs" | sort -u | xargs -r -d '\n' dpkg -S 2>/dev/null |
  sed 's/: \//\t\//' >"$work/owners" || true

# One pass over everything: a file is covered when one of its owners is in the
# closure. dpkg names a multi-arch library with its architecture (the native
# one is dropped to compare); a plain owner is an architecture-free package,
# which apt may name for either architecture.
status=0
awk -F'\t' -v native="$native" '
  FILENAME == ARGV[1] { closure[$1] = 1; if (split($1, nm, ":") == 2) plain[nm[1]] = 1; next }
  FILENAME == ARGV[2] { n = split($1, ps, ", "); for (i = 1; i <= n; i++) owners[$2] = owners[$2] " " ps[i]; next }
  {
    split(owners[$1] " " owners[$2], ps, " ")
    delete seen
    list = ""; covered = 0; any = 0
    for (i in ps) {
      p = ps[i]
      if (p == "" || (p in seen)) continue
      seen[p] = 1; any = 1
      list = list (list == "" ? "" : ",") p
      if (p ~ (":" native "$")) { sub(":.*", "", p); ok = (p in closure) }
      else if (p ~ /:/) ok = (p in closure)
      else ok = (p in closure) || (p in plain)
      if (ok) covered = 1
    }
    if (!any) next # not a packaged file (made by a post-install script)
    if (!covered) {
      printf "check-setup: %s is read by the build; its package %s is not installed by scripts/setup.sh\n", $2, list > "/dev/stderr"
      missing++
    }
    total++
  }
  END {
    if (missing > 0) {
      printf "check-setup: %d files the build read come from packages scripts/setup.sh does not install\n", missing > "/dev/stderr"
      exit 1
    }
  }' "$work/closure" "$work/owners" "$work/pairs" || status=$?
[ $status = 0 ] || exit $status
echo "check-setup: all $(wc -l <"$work/used") files under /usr that the build read come from packages scripts/setup.sh installs"
