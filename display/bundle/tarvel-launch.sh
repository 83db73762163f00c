#!/bin/sh
# The launch script of the built-in guest's app bundle: the side that,
# outside the display app, makes the FIFOs, starts the daemons and the
# guest's first processes (the stand-in for Android's guest agent among them,
# which publishes the app list and starts the app when the launcher asks),
# and hands the display its working directory, log file and arguments. The
# display runs it with TARVEL_DISPLAY_PID set and reads the project directory
# from its standard output; the script then writes build/display-launch.<pid>
# there, and ends everything it started once the display has gone.
#   TARVEL_DEMO_SECONDS   the display quits after this many seconds
#   TARVEL_DEMO_LAUNCH    a package whose launcher tile the display clicks
#                         3 s after its start (as a user would)
set -u
contents=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$contents/../.." && pwd)
root="$build/guest/root"
run="$build/run"
mkdir -p "$run/build" "$run/logs" "$run/sock"
chmod 700 "$run/sock"
# Where the display app looks for the guest's files before Android is up.
[ -L "$run/build/rootfs" ] || ln -s "$root" "$run/build/rootfs"
echo "$run"
exec >"$run/logs/launch.out" 2>&1

tmp="$root/data/local/tmp"
mkdir -p "$tmp" "$root/dev"
rm -f "$tmp/screen.layers" "$tmp/screen.fb"
[ -p "$root/dev/tarvel_vsync" ] || mkfifo "$root/dev/tarvel_vsync"
[ -p "$tmp/tarvel-cmd" ] || mkfifo "$tmp/tarvel-cmd"

export TARVEL_SOCKDIR="$run/sock"
export TARVEL_BINDER="$run/sock/binder" TARVEL_HWBINDER="$run/sock/hwbinder"
[ -d "$build/aarch64/angle" ] && export TARVEL_ANGLE="$build/aarch64/angle"
pids=""
start() { # log name, then the program and its arguments
    name=$1
    shift
    "$@" >"$run/logs/$name.out" 2>"$run/logs/$name.err" &
    pids="$pids $!"
}
# Waits up to 60 s for a line in a log.
wait_for() {
    n=0
    until grep -q "$2" "$run/logs/$1" 2>/dev/null; do
        n=$((n + 1))
        [ $n -gt 600 ] && echo "launch: no \"$2\" in $1" && return 1
        sleep 0.1
    done
}
runner="$build/aarch64/runner/tarvel_run"
# The guest's first processes run inside the guest's host sandbox. Each
# tarvel_confine makes a domain of its own: the three are siblings, which the
# kernel keeps from signalling one another (they speak through Binder).
confine="$build/tools/tarvel_confine"

start binderd "$build/binderd/tarvel_binderd" "$TARVEL_BINDER"
start hwbinderd "$build/binderd/tarvel_binderd" "$TARVEL_HWBINDER"
start initd "$build/initd/tarvel_initd" "$root"
wait_for initd.err "property service ready"
start servicemanager "$confine" -- "$runner" "$root" "$build/guest/servicemanager.spec"
wait_for servicemanager.out "service manager: ready"
start hal "$confine" -- "$runner" "$root" "$build/guest/hal.spec"
wait_for hal.err "registered android.hardware.power.IPower/default"
start agent "$confine" -- "$runner" "$root" "$build/guest/agent.spec"
wait_for agent.out "demo_agent: ready"

set -- --window "$tmp/screen.layers" --vsync "$root/dev/tarvel_vsync" --commands "$tmp/tarvel-cmd" \
    --tasks "$tmp/tarvel-tasks.txt" --apps "$tmp/tarvel-apps.txt" --icons "$tmp/tarvel-icons"
[ -n "${TARVEL_DEMO_SECONDS:-}" ] && set -- "$@" --seconds "$TARVEL_DEMO_SECONDS"
[ -n "${TARVEL_DEMO_LAUNCH:-}" ] && set -- "$@" --launch "$TARVEL_DEMO_LAUNCH"
hand="$run/build/display-launch.$TARVEL_DISPLAY_PID"
: >"$run/logs/display.err"
printf '%s\0' "$run" "$run/logs/display.err" "$#" "$@" >"$hand.new"
mv "$hand.new" "$hand"

while kill -0 "$TARVEL_DISPLAY_PID" 2>/dev/null; do sleep 0.5; done
kill $pids 2>/dev/null
wait
