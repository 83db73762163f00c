#!/usr/bin/env bash
# The layer check on the tree itself, then on a small tree of its own: an
# include that goes up fails naming the file, a known back edge passes, and a
# known edge that no include makes any more fails.
set -u
top=$1
check=$top/scripts/check-display-layers.sh
fail() { echo "FAIL: $*"; exit 1; }

"$check" "$top" || fail "the tree has a back edge that scripts/display-layers.known does not list"

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/display/look" "$t/display/app" "$t/scripts"
printf '#include "display/look/palette.h"\n' > "$t/display/app/a.cpp"
: > "$t/scripts/display-layers.known"
"$check" "$t" > /dev/null 2>&1 || fail "an include down the layers was refused"

printf '#include "display/app/a.h"\n' > "$t/display/look/up.cpp"
out=$("$check" "$t" 2>&1) && fail "an include up the layers passed"
case "$out" in *"display/look/up.cpp includes display/app/a.h: display/look is below display/app"*) ;;
  *) fail "the refusal does not name the file: $out" ;; esac

echo "look app" > "$t/scripts/display-layers.known"
"$check" "$t" > /dev/null 2>&1 || fail "a known back edge was refused"

rm "$t/display/look/up.cpp"
out=$("$check" "$t" 2>&1) && fail "a known edge that is gone passed"
case "$out" in *'lists "look app", which no include makes any more'*) ;; *) fail "gone edge: $out" ;; esac

mkdir "$t/display/newfolder"
out=$("$check" "$t" 2>&1) && fail "a folder in no layer passed"
echo "display layers: 5 cases passed"
