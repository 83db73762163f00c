#!/usr/bin/env bash
# The layer check on the tree itself, then on a small tree of its own: an
# include that goes up fails naming the file, a known back edge passes, and a
# known edge that no include makes any more fails; the same for an extern
# variable in a header, a public field of GuestWindow or GuestView, a mutable
# variable at namespace scope, a singleton's instance() and an include circle.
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
printf '%s\n' 'class GuestView : public QWidget {' '  public:' '    QString marked;' '    bool hasMarkedText() const;' \
  '  private:' '    int gesture_ = 0;' '};' > "$t/display/windows/GuestView.h"
refused "a public field of GuestView" "GuestView.h has the public field marked"
case "$out" in *hasMarkedText*|*gesture_*) fail "a function or a private field of GuestView was taken: $out" ;; esac
rm "$t/display/windows/GuestView.h"

# A circle through a common/ file: the header includes it, and its source
# includes the header back.
printf '#include "common/q.h"\n' > "$t/display/look/p.h"
printf '#include "display/look/p.h"\n' > "$t/common/q.cpp"
refused "an include circle" "an include circle runs through common/q display/look/p"
printf '%s\n' display/look/p common/q > "$t/scripts/display-circles.known"
passes "a known circle"
rm "$t/common/q.cpp"
refused "a known circle that is gone" "lists display/look/p, which is in no include circle any more"
# A small tree of its own for each of the cases below.
work=$(mktemp -d)
trap 'rm -rf "$t" "$work"' EXIT
fresh() {
  rm -rf "$t"
  t=$(mktemp -d "$work/tree.XXXXXX")
  mkdir -p "$t/display/look" "$t/display/app" "$t/common" "$t/scripts"
}

# Mutable variables at namespace scope: each kind is named; constants,
# functions, a function's own variables, a class's fields and what comments
# and strings hold are not.
fresh
cat > "$t/display/app/state.cpp" <<'EOF'
#include "display/app/state.h" // { a brace in a comment
/* a block comment { with braces
   int g_commented; } */
Q_DECLARE_METATYPE(Thing)
int g_after_macro;
namespace {
int g_one, g_two[3] = {1, 2, 3}, g_three = f(1, 2);
bool g_has = false, g_rich = false;
std::map<int, std::pair<int, int>> g_map;
std::function<void(int, int)> g_fn;
void (*g_ptr)(int) = nullptr;
QString g_named("a } b");
const char *g_text = "{";
struct Local { int field; } g_local;
auto g_lambda = [] { return 1; };
Q_GLOBAL_STATIC(Thing, g_global)
const int kOne = 1, kTwo = 2;
constexpr int kThree = 3;
const char *const kFixed = "y";
const QString &kOther = other();
QString made(int x);
struct Plain { int open; };
enum class Kind { A, B };
using Alias = int;
class Later;
int body(int a) { static int inner; int local = a; return local + inner; }
} // namespace
namespace tarvel::display {
double g_nested = 0;
}
int Thing::s_count = 0;
Thing::Thing() : a_{1}, b_(2) { int in_ctor = 0; }
void Thing::go() const { int in_method = 0; }
EOF
: > "$t/scripts/display-file-state.known"
vars="g_after_macro g_one g_two g_three g_has g_rich g_map g_fn g_ptr g_named g_text g_local g_lambda g_global
  g_nested s_count"
wants=()
for n in $vars; do wants+=("display/app/state.cpp keeps the mutable $n at namespace scope"); done
refused "a mutable variable at namespace scope" "${wants[@]}"
case "$out" in *kOne*|*kTwo*|*kThree*|*kFixed*|*kOther*|*made*|*open*|*Kind*|*Alias*|*Later*|*body*|*inner*|\
  *" local "*|*in_ctor*|*in_method*|*g_commented*|*field*|*" a_ "*|*" b_ "*)
  fail "a constant, a function, a type or a function's or class's own was taken: $out" ;; esac
[ "$(grep -c 'at namespace scope' <<< "$out")" = "$(wc -w <<< "$vars")" ] || fail "not each variable once: $out"
for n in $vars; do echo "display/app/state.cpp $n"; done > "$t/scripts/display-file-state.known"
echo "display/app/state.cpp g_gone  the reason it stays" >> "$t/scripts/display-file-state.known"
refused "a known variable that is gone" 'lists "display/app/state.cpp g_gone", which is gone'
sed -i '/g_gone/d' "$t/scripts/display-file-state.known"
passes "known variables"

# A singleton's instance(): a use, its definition and a header's inline use
# are named per file; Qt's own and a comment's are not.
fresh
printf '%s\n' '#include "display/look/Thing.h"' 'Thing *Thing::instance() { return nullptr; }' \
  'void f() { Thing::instance()->go(); QCoreApplication::instance()->quit(); }' \
  '// Other::instance() is not asked for here' > "$t/display/look/Thing.cpp"
printf '%s\n' 'inline void g() { Held::instance ()->go(); }' > "$t/display/app/uses.h"
refused "a use of ::instance()" "display/look/Thing.cpp reaches Thing through Thing::instance()" \
  "display/app/uses.h reaches Held through Held::instance()"
case "$out" in *QCoreApplication*|*Other*) fail "Qt's own or a comment's instance() was taken: $out" ;; esac
printf '%s\n' '# left' 'display/look/Thing.cpp Thing' 'display/app/uses.h Held  Qt asks for it' \
  > "$t/scripts/display-instances.known"
passes "known uses of ::instance()"
: > "$t/display/app/uses.h"
refused "a known use that is gone" 'lists "display/app/uses.h Held", which is gone'
echo "display layers: 21 cases passed"
