#!/usr/bin/env bash
# runner/README.md's two generated tables stay true to their lists: where each
# call of runner/linux/calls.def is (the file under runner/ that defines its
# handler, and the table's own answers for the rest), and the switches of
# runner/run/settings.def. Each table sits between a "<!-- NAME: ... -->" line
# and "<!-- end NAME -->". The check fails naming what differs; --write puts
# the tables as the lists make them.
# Usage: check-runner-readme.sh [--write] [source tree] (the checkout by default).
set -euo pipefail
write=0
if [ "${1:-}" = "--write" ]; then write=1; shift; fi
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
readme=$top/runner/README.md
calls=$top/runner/linux/calls.def
settings=$top/runner/run/settings.def
for f in "$readme" "$calls" "$settings"; do [ -f "$f" ] || { echo "no $f" >&2; exit 1; }; done

# The rows of a list: X(number, name, class, handler, ...) on one line.
rows=$(grep -E '^X\(' "$calls" | sed -E 's/^X\(([0-9]+), *([a-z0-9_]+), *([A-Z]+), *([a-z0-9_]+).*/\1 \2 \3 \4/')
[ -n "$rows" ] || { echo "$calls has no rows" >&2; exit 1; }

# Where each handler is defined: "handler file" for every definition under runner/.
defs=$(cd "$top/runner" && grep -rHoE '^int64_t lx_[a-z0-9_]+\(const lx_call' --include='*.cpp' . |
  sed -E 's#^\./([^:]+):int64_t (lx_[a-z0-9_]+)\(.*#\2 \1#')

calls_table() {
  echo "| file | calls |"
  echo "| --- | --- |"
  echo "$rows" | while read -r nr name cls fn; do
    [ "$cls" = HANDLED ] || continue
    file=$(echo "$defs" | awk -v f="$fn" '$1 == f { print $2; exit }')
    [ -n "$file" ] || { echo "calls.def: $name's handler $fn is defined nowhere under runner/" >&2; echo "MISSING"; continue; }
    echo "$file $nr $name"
  done | sort -k1,1 -k2,2n | awk '
    $1 == "MISSING" { bad = 1; next }
    $1 != cur { if (cur != "") print "| `" cur "` | " list " |"; cur = $1; list = $3; next }
    { list = list ", " $3 }
    END { if (cur != "") print "| `" cur "` | " list " |"; if (bad) exit 1 }' || return 1
  for c in ACCEPT QUIET; do
    list=$(echo "$rows" | awk -v c="$c" '$3 == c { printf "%s%s", n++ ? ", " : "", $2 }')
    case $c in
      ACCEPT) echo "| the table: 0, nothing done | $list |" ;;
      QUIET) echo "| the table: -ENOSYS, no report | $list |" ;;
    esac
  done
}

settings_table() {
  echo "| switch | type | default | meaning |"
  echo "| --- | --- | --- | --- |"
  grep -E '^S\(' "$settings" | sed -E 's/^S\(([a-z0-9_]+), *([a-z]+), *("[^"]*"|[^,]+), *"(.*)"\)$/\1\t\2\t\3\t\4/' |
    while IFS=$'\t' read -r name type def meaning; do
      case $def in
        false) def=off ;; true) def=on ;; nullptr) def=unset ;; \"*\") def=${def#\"}; def=${def%\"} ;;
      esac
      printf '| `TARVEL_%s` | %s | %s | %s |\n' "${name^^}" "$type" "$def" "$meaning"
    done
}

# The readme with section NAME's body replaced by the text in file $3.
put_section() {
  awk -v name="$2" -v body="$3" '
    index($0, "<!-- " name ":") == 1 { print; while ((getline line < body) > 0) print line; skip = 1; next }
    $0 == "<!-- end " name " -->" { skip = 0 }
    !skip { print }' "$1"
}

section() { awk -v name="$2" 'index($0, "<!-- end " name " -->") == 1 { on = 0 } on { print } index($0, "<!-- " name ":") == 1 { on = 1 }' "$1"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
calls_table > "$tmp/calls" || { echo "runner/README.md: the calls table cannot be made" >&2; exit 1; }
settings_table > "$tmp/settings"
for s in calls settings; do
  grep -q "^<!-- $s:" "$readme" && grep -q "^<!-- end $s -->" "$readme" ||
    { echo "runner/README.md has no $s section (<!-- $s: ... --> to <!-- end $s -->)" >&2; exit 1; }
done

if [ $write = 1 ]; then
  put_section "$readme" calls "$tmp/calls" > "$tmp/r1"
  put_section "$tmp/r1" settings "$tmp/settings" > "$tmp/r2"
  cat "$tmp/r2" > "$readme"
  exit 0
fi

status=0
for s in calls settings; do
  section "$readme" "$s" > "$tmp/have"
  if ! diff -u --label "runner/README.md ($s)" --label "the list" "$tmp/have" "$tmp/$s" > "$tmp/diff"; then
    echo "runner/README.md: the $s table is not the list's (scripts/check-runner-readme.sh --write puts it):" >&2
    cat "$tmp/diff" >&2
    status=1
  fi
done
exit $status
