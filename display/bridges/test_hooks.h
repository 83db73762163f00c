// Hooks that let scripts drive the display without a person: the launcher
// preview (only the launcher runs), and in window mode timed actions that
// click a launcher tile, force-stop or close an app, drop files on a window,
// minimize and restore every window, install and uninstall packages, and a
// log of where each key press goes. Every delay is in seconds, counted from
// when start-up schedules it; everything runs on the main thread.
#pragma once

// With TARVEL_LAUNCHER_PREVIEW and --apps: runs the launcher alone and ends
// the program.
[[noreturn]] void launcher_preview();
// --verbose: logs every key press that reaches the app.
void test_hooks_key_log();
// TARVEL_FORCE_STOP_TEST: the file polled every 0.5 s.
void test_hooks_force_stop();
// --launch, TARVEL_DROP_TEST, --minimize-test, --install and --uninstall.
void test_hooks_timed();
