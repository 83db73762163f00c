#!/usr/bin/env bash
# The main job, after the build: the display app starts from its bundle,
# whose launch script starts the built-in guest (both Binder daemons, the
# init daemon, the service manager, the HAL service and the stand-in for
# Android's guest agent). The launcher lists the guest's app, Demo; a click
# on its tile opens it in a window of its own, where its animated picture
# shows; the menus, the settings, the status item and the global shortcut
# are the display app's.
#  - With an X server on $DISPLAY: on that desktop, until Tarvel is quit.
#  - Without one: headless on a private Xvfb with openbox, where the app's
#    tile is clicked 3 s after the start; 3 s after the app's window is
#    shown and the app has presented its first frame, the whole screen is
#    written to TARVEL_DEMO_SHOT (default build/demo.png), and the display
#    goes on to TARVEL_DEMO_SECONDS (default 20) seconds after that first
#    frame. The time counts from the picture, not from the start: a loaded
#    machine can take most of a minute to bring the guest up.
# The logs of every program are in build/run/logs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVEL_BUILD:-$top/build}
# The bundle's executable: the launch stub, which becomes the display app.
app="$build/Tarvel.app/Contents/MacOS/tarvel_launch"
logs="$build/run/logs"

if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
    exec "$app"
fi

shot=${TARVEL_DEMO_SHOT:-$build/demo.png}
seconds=${TARVEL_DEMO_SECONDS:-20}
# This script ends the display itself; the launch script would count from the start.
unset TARVEL_DEMO_SECONDS
tmp=$(mktemp -d)
xvfb="" wm=""
cleanup() {
    [ -n "$wm" ] && kill "$wm" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number when it is ready.
mkfifo "$tmp/fd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/fd" 2>"$tmp/xvfb.err" &
xvfb=$!
read -r -t 30 n <"$tmp/fd" || { echo "show: Xvfb did not start" >&2; cat "$tmp/xvfb.err" >&2; exit 1; }
export DISPLAY=":$n"
openbox >"$tmp/wm.out" 2>&1 &
wm=$!

rm -f "$shot" "$logs/display.err" "$logs/agent.out"
# The tile is clicked as a user would, once the launcher shows it.
TARVEL_DEMO_LAUNCH=com.tarvel.demo "$app" &
display=$!
shown() {
    grep -q "window shown after" "$logs/display.err" 2>/dev/null &&
        grep -q "first frame presented" "$logs/agent.out" 2>/dev/null
}
# Up to two minutes for the picture.
for _ in $(seq 1200); do
    shown && break
    kill -0 $display 2>/dev/null || break
    sleep 0.1
done
if shown; then
    sleep 3
    import -window root "$shot"
    echo "show: the screen with the guest's picture is in $shot"
    if [ "${seconds%.*}" -gt 3 ]; then sleep $((${seconds%.*} - 3)); fi
else
    echo "show: no picture from the guest; see $logs" >&2
fi
st=0
if kill -0 $display 2>/dev/null; then
    # Ended from here: its SIGTERM status is no failure.
    kill $display
    wait $display 2>/dev/null || true
else
    wait $display || st=$?
fi
[ -f "$shot" ] || exit 1
exit $st
