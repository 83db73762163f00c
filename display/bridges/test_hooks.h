// Hooks that let scripts drive the display without a person: the launcher
// preview (only the launcher runs), and in window mode timed actions that
// click a launcher tile, force-stop or close an app, drop files on a window,
// minimize and restore every window, install and uninstall packages, and a
// log of where each key press goes. Every delay is in seconds, counted from
// when start-up schedules it; everything runs on the main thread.
#pragma once
#include "display/app/options.h"

class AppList;
class Launcher;
class WindowManager;

// With TARVEL_LAUNCHER_PREVIEW and --apps: runs the launcher alone over the
// app list given (its place set), with no guest windows, and ends the
// program.
[[noreturn]] void launcher_preview(const DisplayOptions &opts, AppList &list, WindowManager &windows);
// --verbose: logs every key press that reaches the app.
void test_hooks_key_log();
// TARVEL_FORCE_STOP_TEST: the file polled every 0.5 s.
// The launcher (null when none) force-stops.
void test_hooks_force_stop(Launcher *launcher, const WindowManager &windows);
// --launch, TARVEL_DROP_TEST, --minimize-test, --install and --uninstall.
// The launcher (null when none) clicks, installs and uninstalls.
void test_hooks_timed(const DisplayOptions &opts, Launcher *launcher, WindowManager &windows);
