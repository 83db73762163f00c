#!/usr/bin/env bash
# The layer check on the tree itself, then on a small tree of its own: an
# include that goes up fails naming the file, a known back edge passes, and a
# known edge that no include makes any more fails; the same for an extern
# variable in a header, a public field of GuestWindow and an include circle.
set -u
top=$1
check=$top/scripts/check-display-layers.sh
fail() { echo "FAIL: $*"; exit 1; }
passes() { out=$("$check" "$t" 2>&1) || fail "$1 was refused: $out"; }
refused() {
  out=$("$check" "$t" 2>&1) && fail "$1 passed"
  for want in "${@:2}"; do
    case "$out" in *"$want"*) ;; *) fail "$1: the refusal does not say \"$want\": $out" ;; esac
  done
  return 0
}

"$check" "$top" || fail "the tree has a back edge, a global or a circle that the known lists do not list"

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/display/look" "$t/display/app" "$t/display/windows" "$t/common" "$t/scripts"
printf '#include "display/look/palette.h"\n' > "$t/display/app/a.cpp"
: > "$t/scripts/display-layers.known"
passes "an include down the layers"

printf '#include "display/app/a.h"\n' > "$t/display/look/up.cpp"
refused "an include up the layers" "display/look/up.cpp includes display/app/a.h: display/look is below display/app"
echo "look app" > "$t/scripts/display-layers.known"
passes "a known back edge"
rm "$t/display/look/up.cpp"
refused "a known edge that is gone" 'lists "look app", which no include makes any more'
: > "$t/scripts/display-layers.known"

mkdir "$t/display/newfolder"
refused "a folder in no layer" "display/newfolder is in no layer"
rmdir "$t/display/newfolder"

# The globals: two on a line, one of a template type with a comma; a C block
# and a function are none.
printf '%s\n' 'extern "C" {' 'extern int g_one, g_two[4];' 'extern QMap<int, QString> g_map; // by task' \
  'extern void not_a_global(int);' '}' > "$t/display/app/a.h"
refused "an extern variable in a header" "display/app/a.h declares extern g_one" "declares extern g_two" \
  "declares extern g_map"
case "$out" in *not_a_global*) fail "a function was taken for a global: $out" ;; esac
printf '%s\n' '# left' g_one g_two g_map > "$t/scripts/display-globals.known"
passes "a known global"
printf 'extern int g_one, g_two[4];\n' > "$t/display/app/a.h"
refused "a known global that is gone" "lists g_map, which is gone"

printf '%s\n' 'class GuestWindow : public QObject {' '    Q_OBJECT' '  public:' '    explicit GuestWindow(int task);' \
  '    int task;' '    bool seen = false, shown{false};' '    std::function<void(int, int)> changed;' \
  '    bool follows() const {' '        int inner = 0;' '        return inner;' '    }' \
  '  private:' '    int hidden_ = 0;' '};' 'struct Other {' '    int open;' '};' > "$t/display/windows/GuestWindow.h"
printf '%s\n' g_map > "$t/scripts/display-globals.known"
refused "a public field of GuestWindow" "GuestWindow.h has the public field task" "public field seen" \
  "public field shown" "public field changed" "lists g_map, which is gone"
case "$out" in *inner*|*hidden_*|*open*|*follows*) fail "a function, a private field or another class was taken: $out" ;; esac
printf '%s\n' g_one g_two GuestWindow::task GuestWindow::seen GuestWindow::shown GuestWindow::changed \
  > "$t/scripts/display-globals.known"
passes "known public fields"

# A circle through a common/ file: the header includes it, and its source
# includes the header back.
printf '#include "common/q.h"\n' > "$t/display/look/p.h"
printf '#include "display/look/p.h"\n' > "$t/common/q.cpp"
refused "an include circle" "an include circle runs through common/q display/look/p"
printf '%s\n' display/look/p common/q > "$t/scripts/display-circles.known"
passes "a known circle"
rm "$t/common/q.cpp"
refused "a known circle that is gone" "lists display/look/p, which is in no include circle any more"
echo "display layers: 14 cases passed"
