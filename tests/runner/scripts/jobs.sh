# Pipes, subshells, traps and waiting, in bash with its builtins alone.
echo "args: $# $*"
out=$(for w in one two three; do echo "$w"; done | while read -r l; do printf '<%s>' "$l"; done)
echo "pipe: $out"
( exit 3 ); echo "subshell: $?"
v=outer; ( v=inner; echo "in: $v" ); echo "out: $v"
trap 'echo "trap: USR1"' USR1
kill -USR1 $$
trap 'echo "trap: USR2"' USR2
( kill -USR2 $$ ) &
wait
( exit 5 ) & p=$!; wait $p; echo "wait: $?"
coproc child { trap 'exit 7' TERM; echo ready; while :; do :; done; }
read -r line <&"${child[0]}"; echo "child says: $line"
p=$child_PID; kill $p; wait $p; echo "trapped child: $?"
( while :; do :; done ) & p=$!; kill $p; wait $p; echo "default child: $?"
kill -0 $p 2>/dev/null || echo "gone"
trap 'echo "exit trap"' EXIT
exit 4
