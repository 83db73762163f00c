#!/usr/bin/env bash
# The display app's folders depend one way: a folder includes only folders
# below it in the order here, and main.cpp stands on top. The back edges that
# the tree still has are listed in scripts/display-layers.known ("from to",
# a pair of folders a line); any other back edge fails the check, naming the
# file and the include, and so does a listed edge that is gone (take it out).
# It also fails on state in the open and on include circles (below), each
# against its own list of what the tree still has.
# Usage: check-display-layers.sh [source tree] (the checkout by default).
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
order="look app guest tasks pause scene fb windows tick input menu launcher shells settings bridges"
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

declare -A allowed=() seen=()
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
[ $bad = 0 ] && echo "display/: every include goes down the layers (${#allowed[@]} known back edges left)"

# The process-wide state left in the open: every variable a display/ header
# declares extern, and every public data member of GuestWindow, each a name a
# line in scripts/display-globals.known ("g_name", "GuestWindow::field") until
# it goes; one not listed fails, and so does a listed name that is gone.
names_in() { [ ! -f "$1" ] || awk '!/^[ \t]*(#|$)/ { print $1 }' "$1" | sort -u; }
names='function names(s, i, n, p, out) {
         sub(/\/\/.*/, "", s); sub(/;.*/, "", s)
         while (gsub(/<[^<>]*>/, "", s)) ; while (gsub(/\{[^{}]*\}/, "", s)) ;
         if (s ~ /\(/) return ""  # a function
         gsub(/\[[^]]*\]/, "", s); gsub(/=[^,]*/, "", s); n = split(s, p, ",")
         for (i = 1; i <= n; i++) if (match(p[i], /[A-Za-z_][A-Za-z0-9_]*[ \t]*$/)) {
           out = out " " substr(p[i], RSTART, RLENGTH) }
         return out }'
state=$(cd "$top" && {
  { grep -rHE '^[ \t]*extern[ \t]' display --include='*.h' || true; } |
    awk "$names"'!/extern "C"/ { f = $0; sub(/:.*/, "", f); s = substr($0, length(f) + 2); sub(/^[ \t]*extern/, "", s)
                   n = split(names(s), v, " "); for (i = 1; i <= n; i++) print v[i], f, "declares extern " v[i] ": own it in an object and hand that over" }'
  f=display/windows/GuestWindow.h
  [ ! -f $f ] || awk "$names"'
    /^(class|struct) GuestWindow[ :{]/ && !/;/ { in_class = 1; depth = 0; pub = ($1 == "struct") }
    in_class { s = $0; sub(/\/\/.*/, "", s)
      if (depth == 1 && s ~ /^[ \t]*(public|protected|private)[ \t]*(slots[ \t]*)?:/) pub = (s ~ /public/)
      else if (depth == 1 && pub && s ~ /;[ \t]*$/ && s !~ /^[ \t]*(using|friend|typedef|enum|static_assert|Q_)/) {
        n = split(names(s), v, " "); for (i = 1; i <= n; i++) print "GuestWindow::" v[i], FILENAME, "has the public field " v[i] ": make it private" }
      depth += gsub(/\{/, "{", s) - gsub(/\}/, "}", s)
      if (depth == 0 && s ~ /\}/) in_class = 0 }' $f
} | sort -u)
knownstate="$top/scripts/display-globals.known"
listed=$(names_in "$knownstate")
while read -r name file what; do
  [ -n "$name" ] || continue
  grep -qxF "$name" <<< "$listed" || { echo "$file $what" >&2; bad=1; }
done <<< "$state"
for name in $listed; do
  awk '{print $1}' <<< "$state" | grep -qxF "$name" ||
    { echo "$knownstate lists $name, which is gone: take it out" >&2; bad=1; }
done

# Include circles among the modules (a file's .h and .cpp as one) of display/
# and the common/ files they include. The modules of the circles the tree
# still has are listed in scripts/display-circles.known, one a line.
circles=$(cd "$top" && { grep -rHoE '^#include "(display|common)/[^"]+"' display common --include='*.cpp' --include='*.h' 2>/dev/null || true; } |
  awk -F: 'function mod(p) { sub(/\.(h|cpp)$/, "", p); return p }
    function visit(v, i, w) {
      idx[v] = low[v] = ++count; stack[++sp] = v; on[v] = 1
      for (i = 1; i <= deg[v]; i++) {
        w = nb[v, i]
        if (!(w in idx)) { visit(w); if (low[w] < low[v]) low[v] = low[w] }
        else if (on[w] && idx[w] < low[v]) low[v] = idx[w]
      }
      if (low[v] == idx[v]) {
        ring = ""; k = 0
        do { w = stack[sp--]; on[w] = 0; ring = ring " " w; k++ } while (w != v)
        if (k > 1 && ring ~ / display\//) print substr(ring, 2)
      }
    }
    { inc = $2; sub(/^#include "/, "", inc); sub(/"$/, "", inc); a = mod($1); b = mod(inc)
      if (a != b && !((a, b) in edge)) { edge[a, b] = 1; nb[a, ++deg[a]] = b; node[a]; node[b] } }
    END { for (v in node) if (!(v in idx)) visit(v) }')
knownring="$top/scripts/display-circles.known"
inring=$(names_in "$knownring")
while read -r ring; do
  [ -n "$ring" ] || continue
  new=$(for m in $ring; do grep -qxF "$m" <<< "$inring" || echo "$m"; done | sort)
  [ -z "$new" ] || { echo "an include circle runs through" $new "(all of it: $ring)" >&2; bad=1; }
done <<< "$circles"
for m in $inring; do
  tr ' ' '\n' <<< "$circles" | grep -qxF "$m" ||
    { echo "$knownring lists $m, which is in no include circle any more: take it out" >&2; bad=1; }
done
[ $bad = 0 ] && echo "display/: $(grep -c . <<< "$listed") known globals and fields, $(grep -c . <<< "$inring") modules in known circles"
exit $bad
