#!/usr/bin/env bash
# The display app's folders depend one way: a folder includes only folders
# below it in the order here, and main.cpp stands on top. The back edges that
# the tree still has are listed in scripts/display-layers.known ("from to",
# a pair of folders a line); any other back edge fails the check, naming the
# file and the include, and so does a listed edge that is gone (take it out).
# Usage: check-display-layers.sh [source tree] (the checkout by default).
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
order="look app guest pause tick scene fb windows input menu launcher shells settings bridges"
known="$top/scripts/display-layers.known"

rank_of() {
  local i=0 f
  for f in $order; do
    [ "$f" = "$1" ] && { echo $i; return; }
    i=$((i + 1))
  done
  echo -1
}

declare -A rank
for f in $order; do rank[$f]=$(rank_of "$f"); done
for d in "$top"/display/*/; do
  f=$(basename "$d")
  case "$f" in i18n|bundle) continue ;; esac
  [ -n "${rank[$f]:-}" ] || { echo "display/$f is in no layer: add it to the order in $0" >&2; exit 1; }
done

# Every include of another folder: "from to file include".
edges=$(cd "$top" && grep -rHoE '^#include "display/[a-z_]+/[^"]+"' display --include='*.cpp' --include='*.h' |
  awk -F: '{split($1, p, "/"); inc = $2; sub(/^#include "/, "", inc); sub(/"$/, "", inc);
            split(inc, q, "/"); from = (p[2] ~ /\./) ? "main" : p[2];
            if (from != q[2]) print from, q[2], $1, inc}')

declare -A allowed seen
if [ -f "$known" ]; then
  while read -r a b; do
    case "$a" in ''|'#'*) continue ;; esac
    allowed["$a $b"]=1
  done < "$known"
fi

bad=0
while read -r from to file inc; do
  [ -n "$from" ] || continue
  [ "$from" = main ] && continue
  rt=${rank[$to]:--1}
  [ "$rt" -ge 0 ] || { echo "$file includes $inc: display/$to is in no layer" >&2; bad=1; continue; }
  [ "${rank[$from]}" -gt "$rt" ] && continue
  seen["$from $to"]=1
  if [ -z "${allowed["$from $to"]:-}" ]; then
    echo "$file includes $inc: display/$from is below display/$to" >&2
    bad=1
  fi
done <<< "$edges"
for e in "${!allowed[@]}"; do
  [ -n "${seen[$e]:-}" ] || { echo "$known lists \"$e\", which no include makes any more: take it out" >&2; bad=1; }
done
[ $bad = 0 ] && echo "display/: every include goes down the layers ($(echo ${#allowed[@]}) known back edges left)"
exit $bad
