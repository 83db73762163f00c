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

class SerialQueue;

extern SerialQueue *g_pause_q;
// The idle time in seconds; 0 or less: no idle pause (the signals still work).
extern double g_idle_pause;

// Sets up the pause for a guest root: the exit handlers, the queue and its
// signals. Logs the root.
void pause_setup(const QByteArray &root);
// Watches window activity and starts the 2 s idle timer (window mode, not
// headless, with an idle time above 0); window_shown tells whether an
// Android window is on the screen or minimized.
void pause_watch(std::function<bool()> window_shown);
// On the pause queue: stops every runner of the root unless already stopped.
void pause_guest(const char *reason);
// On the pause queue: continues every runner stopped.
void pause_continue(const char *reason);
// The idle rule (main thread).
void pause_evaluate();
// Continues a stopped guest before a guest operation, synchronously.
void pause_wake_for_launcher();
// The guest root whose runners the pause stops; empty without one.
QByteArray pause_root();
// How many runners are stopped now.
int paused_count();
// The guest root of the pause: --pause-root, else the real path of what
// stands before the scene file's "/data/local/tmp/" (its last).
QByteArray pause_root_for(const QString &option, const QString &scene);
