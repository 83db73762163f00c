// The idle pause: after every Android window has been off the screen for a
// while, every runner of this guest root gets SIGSTOP, and SIGCONT again when
// a window is shown, the launcher acts, the app is opened again or the user
// asks by SIGUSR2. When the app ends by SIGTERM, SIGINT or SIGHUP it first
// continues every runner it stopped. All stopping and continuing runs on the
// serial queue "tarvel.pause". Start-up makes the one controller of the run
// and hands it to whoever wakes the guest.
#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTimer;
class SerialQueue;
struct PausedRunners;

class Pause : public QObject {
    Q_OBJECT
  public:
    Pause();
    ~Pause() override;

    // Sets up the pause for a guest root: the exit handlers, the queue and
    // its signals. Logs the root, and that only the signals stop and
    // continue it when idle (the idle time in seconds) is not above 0.
    void setup(const QByteArray &root, double idle);
    // Watches window activity and starts the 2 s idle timer (window mode,
    // not headless, once set up, with an idle time above 0: the guest stops
    // after idle seconds); window_shown tells whether an Android window is on
    // the screen or minimized.
    void watch(double idle, std::function<bool()> window_shown);
    // On the pause queue: stops every runner of the root unless already
    // stopped; continues every runner stopped.
    void stopGuest(const char *reason);
    void continueGuest(const char *reason);
    // The idle rule (main thread).
    void evaluate();
    // Continues a stopped guest before a guest operation, synchronously.
    void wakeForLauncher();
    // Continues every runner stopped, on the pause queue once set up
    // (nothing before); wait: returns once done.
    void continueOnQueue(const char *reason, bool wait);
    // The guest root whose runners the pause stops; empty without one.
    const QByteArray &root() const { return root_; }
    // How many runners are stopped now.
    int pausedCount() const;

  private:
    class WindowWatch;
    void idleOver();

    std::unique_ptr<SerialQueue> queue_;
    QByteArray root_;
    // The runners stopped; set up with the root.
    PausedRunners *stopped_ = nullptr;
    // The idle time in seconds; 0 or less: no idle pause (the signals still
    // work).
    double idle_ = 0;
    bool windowSeen_ = false;
    std::function<bool()> windowShown_;
    std::unique_ptr<QTimer> idleTimer_, evaluateTimer_;
    std::unique_ptr<WindowWatch> windowWatch_;
    // Idle stops queued and not yet run (main thread): until one has run
    // nothing is stopped, yet no new countdown may start, and a window shown
    // meanwhile must still continue what it is about to stop.
    int stopsQueued_ = 0;
};

// The guest root of the pause: --pause-root, else the real path of what
// stands before the scene file's "/data/local/tmp/" (its last).
QByteArray pause_root_for(const QString &option, const QString &scene);
