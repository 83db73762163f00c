#!/usr/bin/env bash
# The display app's folders depend one way: a folder includes only folders
# below it in the order here, and main.cpp stands on top. The back edges that
# the tree still has are listed in scripts/display-layers.known ("from to",
# a pair of folders a line); any other back edge fails the check, naming the
# file and the include, and so does a listed edge that is gone (take it out).
# It also fails on state in the open (extern variables, GuestWindow's and
# GuestView's public fields, mutable variables at namespace scope, singletons'
# ::instance()) and on include circles (below), each against its own list of
# what the tree still has.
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
# declares extern, and every public data member of GuestWindow and GuestView,
# each a name a line in scripts/display-globals.known ("g_name",
# "GuestWindow::field") until it goes; one not listed fails, and so does a
# listed name that is gone.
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
  for cls in GuestWindow GuestView; do
    f=display/windows/$cls.h
    [ ! -f "$f" ] || awk -v cls="$cls" "$names"'
    $0 ~ "^(class|struct) " cls "[ :{]" && !/;/ { in_class = 1; depth = 0; pub = ($1 == "struct") }
    in_class { s = $0; sub(/\/\/.*/, "", s)
      if (depth == 1 && s ~ /^[ \t]*(public|protected|private)[ \t]*(slots[ \t]*)?:/) pub = (s ~ /public/)
      else if (depth == 1 && pub && s ~ /;[ \t]*$/ && s !~ /^[ \t]*(using|friend|typedef|enum|static_assert|Q_)/) {
        n = split(names(s), v, " "); for (i = 1; i <= n; i++) print cls "::" v[i], FILENAME, "has the public field " v[i] ": make it private" }
      depth += gsub(/\{/, "{", s) - gsub(/\}/, "}", s)
      if (depth == 0 && s ~ /\}/) in_class = 0 }' "$f"
  done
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

# The mutable variables at namespace scope in display/'s sources (a file's
# own, in an anonymous namespace or not, static members' definitions, a
# Q_GLOBAL_STATIC's object), a "file name" a line in
# scripts/display-file-state.known until it goes, and every use of a
# singleton's ::instance() (Qt's own apart), a "file Class" a line in
# scripts/display-instances.known: state that an object owns and start-up
# hands over. A line may say after the two why it stays. What is not listed
# fails, and so does a listed one that is gone.
read -r -d '' file_state_awk <<'AWK' || true
function flush_file() { if (FILENAME_prev != "") scan(FILENAME_prev, text); text = "" }
FNR == 1 { flush_file(); FILENAME_prev = FILENAME; inblock = 0 }
{
  s = $0
  # block comments, string and character literals, line comments, preprocessor
  out = ""
  while (s != "") {
    if (inblock) { p = index(s, "*/"); if (!p) { s = ""; break } ; s = substr(s, p + 2); inblock = 0; continue }
    if (match(s, /\/\*|\/\/|"|'/)) {
      out = out substr(s, 1, RSTART - 1); tok = substr(s, RSTART, RLENGTH); s = substr(s, RSTART + RLENGTH)
      if (tok == "/*") { inblock = 1; continue }
      if (tok == "//") { s = ""; break }
      # a literal: skip to its unescaped end
      while (s != "" && substr(s, 1, 1) != tok) { if (substr(s, 1, 1) == "\\") s = substr(s, 2); s = substr(s, 2) }
      s = substr(s, 2); out = out tok tok
      continue
    }
    out = out s; s = ""
  }
  if (out ~ /^[ \t]*#/) out = ""
  text = text " " out
}
END { flush_file() }
function scan(file, t,   i, c, n, depth, st, ns, body, head, kind) {
  n = length(t); st = ""; depth = 0; nsd = 0
  for (i = 1; i <= n; i++) {
    c = substr(t, i, 1)
    if (depth > 0) {            # inside a body that is not a namespace
      if (c == "{") depth++
      else if (c == "}") { depth--; if (depth == 0) { if (kind == "fn") st = ""; else st = st "{}" } }
      continue
    }
    if (c == "{") {
      if (st ~ /^[ \t]*(inline[ \t]+)?namespace([ \t]+[A-Za-z_:][A-Za-z0-9_:]*)?[ \t]*$/ || st ~ /^[ \t]*extern[ \t]*""[ \t]*$/) { nsd++; st = ""; continue }
      kind = (st !~ /=/ && st ~ /\)[^()]*$/ && st !~ /^[ \t]*(struct|class|union|enum)[ \t]/) ? "fn" : "other"
      depth = 1; continue
    }
    if (c == "}") { nsd--; st = ""; continue }
    if (c == ";") { decl(file, st); st = ""; continue }
    st = st c
  }
}
function strip(s, op,   n) {
  n = 1
  while (n) {
    if (op == "<") n = gsub(/<[^<>]*>/, "", s)
    else if (op == "{") n = gsub(/\{[^{}]*\}/, "", s)
    else if (op == "(") n = gsub(/\([^()]*\)/, "", s)
    else n = gsub(/\[[^][]*\]/, "", s)
  }
  return s
}
function decl(file, s,   p, m, k, name, piece, first, isconst, a) {
  gsub(/[ \t]+/, " ", s); sub(/^ /, "", s); sub(/ $/, "", s)
  if (s == "") return
  # macros at namespace scope need no semicolon: each in front is taken off,
  # Q_GLOBAL_STATIC's object noted
  while (match(s, /^[A-Z][A-Z0-9_]*[ ]?\([^()]*\)( |$)/)) {
    m = substr(s, 1, RLENGTH); s = substr(s, RLENGTH + 1)
    if (m ~ /^Q_GLOBAL_STATIC/ && match(m, /, *[A-Za-z_][A-Za-z0-9_]*/)) {
      name = substr(m, RSTART, RLENGTH); sub(/^, */, "", name); print file, name }
  }
  if (s == "") return
  if (s ~ /^(using|typedef|template|friend|static_assert|extern|namespace|Q_[A-Z_]+)( |\(|$)/) return
  if (s ~ /^(struct|class|union|enum)( class| struct)? [A-Za-z_][A-Za-z0-9_]*( final)?( ?:.*)?$/) return   # forward declaration or no declarator
  if (s ~ /^(struct|class|union|enum)( class)?[^{]*\{\}$/) return
  if (s ~ /(^| )constexpr( |$)/) return
  # the declarators: template arguments, bodies and initializers out
  s = strip(s, "<", ">"); s = strip(s, "{", "}")
  if (s ~ /\(\*[ ]*[A-Za-z_][A-Za-z0-9_]*[ ]*\)/) {  # a pointer to a function
    match(s, /\(\*[ ]*[A-Za-z_][A-Za-z0-9_]*/); name = substr(s, RSTART + 2, RLENGTH - 2); gsub(/ /, "", name)
    print file, name; return
  }
  p = s; sub(/=.*/, "", p)
  # a function, unless what its parentheses hold are values (direct
  # initialization)
  if (p ~ /\(/ && p !~ /\([^()]*(""|[^A-Za-z_0-9][0-9]|nullptr|true|false)/) return
  if (p ~ /\(/) { match(p, /[A-Za-z_][A-Za-z0-9_]*[ ]*\(/); name = substr(p, RSTART, RLENGTH - 1); sub(/ +$/, "", name)
    if (p !~ /(^| )const /) print file, name; return }
  s = strip(strip(s, "("), "[")
  m = split(s, a, ",")
  first = a[1]
  for (k = 1; k <= m; k++) {
    piece = a[k]; sub(/=.*/, "", piece)
    if (!match(piece, /[A-Za-z_][A-Za-z0-9_]*[ ]*$/)) continue
    name = substr(piece, RSTART, RLENGTH); sub(/ +$/, "", name)
    rest = substr(piece, 1, RSTART - 1)
    if (k > 1) rest = first_type(first) rest
    # const: the object itself; "T *const", or const with no pointer
    isconst = (rest ~ /\*[ ]*const[ ]*&?[ ]*$/) || (rest !~ /\*/ && rest ~ /(^| )const( |$)/)
    if (rest ~ /&/) isconst = 1     # a reference names another object
    if (!isconst) print file, name
  }
}
function first_type(piece) { sub(/[A-Za-z_][A-Za-z0-9_]*[ ]*$/, "", piece); gsub(/[*&]/, "", piece); return piece }
AWK
known_pairs() { [ ! -f "$1" ] || awk '!/^[ \t]*(#|$)/ { print $1, $2 }' "$1" | sort -u; }
check_pairs() { # what is there, what is known, the list, what the fault says
  local found=$1 listed=$2 list=$3 what=$4 f n
  while read -r f n; do
    [ -n "$f" ] || continue
    grep -qxF "$f $n" <<< "$listed" || { echo "$f ${what//@/$n}" >&2; bad=1; }
  done <<< "$found"
  while read -r f n; do
    [ -n "$f" ] || continue
    grep -qxF "$f $n" <<< "$found" || { echo "$list lists \"$f $n\", which is gone: take it out" >&2; bad=1; }
  done <<< "$listed"
}
file_state=$(cd "$top" && find display -name '*.cpp' -o -name '*.h' | sort | { xargs -r awk "$file_state_awk" || true; } | sort -u)
knownfile="$top/scripts/display-file-state.known"
check_pairs "$file_state" "$(known_pairs "$knownfile")" "$knownfile" \
  "keeps the mutable @ at namespace scope: make it a member of the object that owns it"
instances=$(cd "$top" && { grep -rHnE '[A-Za-z_][A-Za-z0-9_]*::instance[ ]*\(' display --include='*.cpp' --include='*.h' || true; } |
  awk '{ f = $0; sub(/:.*/, "", f); s = $0; sub(/^[^:]*:[^:]*:/, "", s); sub(/\/\/.*/, "", s)
         while (match(s, /[A-Za-z_][A-Za-z0-9_]*::instance[ ]*\(/)) {
           c = substr(s, RSTART, RLENGTH); sub(/::.*/, "", c); s = substr(s, RSTART + RLENGTH)
           if (c !~ /^Q[A-Z]/) print f, c } }' | sort -u)
knowninst="$top/scripts/display-instances.known"
check_pairs "$instances" "$(known_pairs "$knowninst")" "$knowninst" \
  "reaches @ through @::instance(): have start-up make it and hand it over"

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
[ $bad = 0 ] && echo "display/: $(grep -c . <<< "$listed") known globals and fields, $(grep -c . <<< "$file_state") variables at namespace scope, $(grep -c . <<< "$instances") known ::instance() uses, $(grep -c . <<< "$inring") modules in known circles"
exit $bad
