// Requests to open an Android app that arrive before Android is up (from a
// shell that started the display app, a shell opened while Android boots,
// or the launcher's cached list): each is kept, gets a waiting window where
// the app's window will appear, and is opened once Android's app list is
// there, or fails with a message when Android or the app does not come.
// Main thread only.
#pragma once
#include "display/shells/NamesTable.h"

#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QRectF>
#include <QStringList>
#include <QTimer>

#include <functional>

class WaitingWindow;

class ShellRequests : public QObject {
    Q_OBJECT
  public:
    static constexpr double kGrace = 60;       // after Android is up, for an app not listed
    static constexpr double kGiveUp = 180;     // a waiting window's longest wait
    static constexpr double kOldRequest = 120; // a request at launch older than this is not taken
    // The most apps that wait for Android at once: any program of the user
    // can ask, one package after another.
    static constexpr int kMostWaiting = 8;

    explicit ShellRequests(NamesTable &names);

    void setAppList(const QString &path) { apps_path_ = path; }
    void setIcons(const QString &dir) { icons_ = dir; }
    const QString &icons() const { return icons_; }
    void setOpen(std::function<void(const QString &)> open) { open_ = std::move(open); }
    void setFrameFor(std::function<QRectF(const QString &)> f) { frame_for_ = std::move(f); }
    // The clock of its waits (media seconds); media_time unless a test sets one.
    void setClock(std::function<double()> now) { now_ = std::move(now); }
    // Whether the settings, whose restart the advice of a failed start
    // names, are there to open (not before the hand-off, nor without an app
    // list).
    void setSettingsThere(bool there) { settings_there_ = there; }

    // A request for a package.
    void asked(const QString &pkg);
    // Android is up: the app list has been seen complete once.
    bool checkReady();
    // Opens the pending packages the list holds; fails those still missing
    // kGrace seconds after Android came up. Without a text the file is read.
    void sweep(const QByteArray *text = nullptr);
    // Fails the waiting windows older than kGiveUp; every second while a
    // window waits, whatever else runs (the shells or not, before the
    // hand-off or after).
    void timeOut();
    // The early waiting windows, before the hand-off (project directory).
    void early(const QString &project, const QStringList &requests);
    // The user's shell quit: the request goes.
    void withdraw(const QString &pkg);
    // The app's own window is on screen.
    void shown(const QString &pkg);
    QRectF waitingFrame(const QString &pkg) const;
    QStringList waitingPackages() const { return waiting_.keys(); }
    bool waiting(const QString &pkg) const { return waiting_.contains(pkg); }
    WaitingWindow *waitingWindow(const QString &pkg) const { return waiting_.value(pkg); }

  private:
    void open(const QString &pkg);
    void show(const QString &pkg);
    void fail(WaitingWindow *w, const QString &text);
    void closed(WaitingWindow *w);
    void drop(WaitingWindow *w);
    QPixmap icon(const QString &pkg) const;

    NamesTable &names_;
    QString apps_path_, icons_;
    std::function<void(const QString &)> open_;
    std::function<QRectF(const QString &)> frame_for_;
    std::function<double()> now_;
    QStringList pending_; // in the order asked, each once
    QHash<QString, WaitingWindow *> waiting_;
    bool ready_ = false;
    double ready_at_ = 0;
    bool settings_there_ = false;
    QTimer clock_;
};

// The packages that shells asked for while the display app was not running
// (read once, then kept; the stored request is removed).
QStringList asked_at_launch();
