// The idle pause: after every Android window has been off the screen for a
// while, every runner of this guest root gets SIGSTOP, and SIGCONT again when
// a window is shown, the launcher acts, the app is opened again or the user
// asks by SIGUSR2. When the app ends by SIGTERM, SIGINT or SIGHUP it first
// continues every runner it stopped. All stopping and continuing runs on the
// serial queue "tarvel.pause".
#pragma once
#include <QByteArray>
#include <QString>

#include <functional>

// Sets up the pause for a guest root: the exit handlers, the queue and its
// signals. Logs the root, and that only the signals stop and continue it
// when idle (the idle time in seconds) is not above 0.
void pause_setup(const QByteArray &root, double idle);
// Watches window activity and starts the 2 s idle timer (window mode, not
// headless, once set up, with an idle time above 0: the guest stops after
// idle seconds); window_shown tells whether an Android window is on the
// screen or minimized.
void pause_watch(double idle, std::function<bool()> window_shown);
// On the pause queue: stops every runner of the root unless already stopped.
void pause_guest(const char *reason);
// On the pause queue: continues every runner stopped.
void pause_continue(const char *reason);
// The idle rule (main thread).
void pause_evaluate();
// Continues a stopped guest before a guest operation, synchronously.
void pause_wake_for_launcher();
// Continues every runner stopped, on the pause queue once set up (nothing
// before); wait: returns once done.
void pause_continue_on_queue(const char *reason, bool wait);
// The guest root whose runners the pause stops; empty without one.
QByteArray pause_root();
// How many runners are stopped now.
int paused_count();
// The guest root of the pause: --pause-root, else the real path of what
// stands before the scene file's "/data/local/tmp/" (its last).
QByteArray pause_root_for(const QString &option, const QString &scene);
