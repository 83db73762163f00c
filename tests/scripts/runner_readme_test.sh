#!/usr/bin/env bash
# The runner README check on the tree itself, then on a small tree of its own:
# a handler that moves to another file, a row whose handler is defined
# nowhere, a switch whose default changes and a README without its sections
# are each refused, naming what differs; --write makes the tables pass.
set -u
top=$1
check=$top/scripts/check-runner-readme.sh
fail() { echo "FAIL: $*"; exit 1; }
passes() { out=$("$check" "$t" 2>&1) || fail "$1 was refused: $out"; }
refused() {
  out=$("$check" "$t" 2>&1) && fail "$1 passed"
  for want in "${@:2}"; do
    case "$out" in *"$want"*) ;; *) fail "$1: the refusal does not say \"$want\": $out" ;; esac
  done
  return 0
}

"$check" "$top" || fail "runner/README.md is not what runner/linux/calls.def and runner/run/settings.def make"

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/runner/linux" "$t/runner/run" "$t/runner/sock"
cat > "$t/runner/linux/calls.def" <<'DEF'
// two rows
X(5, alpha, HANDLED, lx_alpha, PATH_ARG(1), "served")
X(6, beta, ACCEPT, none, 0, "0")
DEF
printf 'int64_t lx_alpha(const lx_call &c) { return 0; }\n' > "$t/runner/linux/a.cpp"
printf 'S(one, flag, false, "the first")\nS(two, text, "x y", "the second")\n' > "$t/runner/run/settings.def"
printf 'head\n<!-- calls: here -->\nold\n<!-- end calls -->\nmiddle\n<!-- settings: here -->\n<!-- end settings -->\ntail\n' \
  > "$t/runner/README.md"
refused "stale tables" "the calls table is not the list's" "-old"
"$check" --write "$t" || fail "--write failed"
passes "the tables as written"
grep -qx 'head' "$t/runner/README.md" && grep -qx 'middle' "$t/runner/README.md" && grep -qx 'tail' "$t/runner/README.md" ||
  fail "--write lost the text around the tables"
grep -qF '| `linux/a.cpp` | alpha |' "$t/runner/README.md" || fail "alpha is not shown in linux/a.cpp"
grep -qF '| `TARVEL_TWO` | text | x y | the second |' "$t/runner/README.md" || fail "the second switch is not shown"

mv "$t/runner/linux/a.cpp" "$t/runner/sock/b.cpp"
refused "a handler that moved" '+| `sock/b.cpp` | alpha |' '-| `linux/a.cpp` | alpha |'
mv "$t/runner/sock/b.cpp" "$t/runner/linux/a.cpp"
passes "the handler back"

printf 'X(7, gamma, HANDLED, lx_gamma, 0, "made up")\n' >> "$t/runner/linux/calls.def"
refused "a handler defined nowhere" "gamma's handler lx_gamma is defined nowhere"
sed -i '/gamma/d' "$t/runner/linux/calls.def"

sed -i 's/S(one, flag, false/S(one, on, true/' "$t/runner/run/settings.def"
refused "a changed switch" "the settings table is not the list's" '+| `TARVEL_ONE` | on | on | the first |'
"$check" --write "$t" >/dev/null || fail "--write failed"

sed -i '/<!-- end settings -->/d' "$t/runner/README.md"
refused "a README without its settings section" "has no settings section"
echo "runner README check: passed"
