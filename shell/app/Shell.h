// The app shell: stands for one Android app (the package named by its
// bundle's Info.plist), asks the display app to open it, starting the
// display app when it does not run, stays while the display app reports the
// app as running, and tells the display app when the user quits it. It talks
// to the display app only through distributed notifications and the app
// defaults domain; everything runs on the main thread.
#pragma once
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

class Shell : public QObject {
    Q_OBJECT
  public:
    // pkg: not empty; host: the display app's bundle, or empty; attach:
    // "--attach" was given.
    Shell(const QString &pkg, const QString &host, bool attach);

    // Sets the shell going (the application finished launching).
    void start();
    // The shell was launched again while it runs (a click on its icon).
    void reopen();
    // The user quits the shell.
    void quit();

  private:
    void openApp();
    void tick();
    void running(const QVariantMap &info);
    void post(const char *kind);
    // Finds the running display app (see hostMismatch); false when none.
    bool tarvelRuns();
    QString tarvelLocation() const;
    void quitQuietly();

    QString pkg_, host_;
    bool attach_;
    bool seen_ = false, quietly_ = false, hostMismatch_ = false;
    double since_ = 0, lastSeen_ = 0, started_ = 0, lastAsked_ = 0;
    QTimer timer_;
};

// Seconds of the monotonic clock.
double shell_now();
