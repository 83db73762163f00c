// The launcher's model: the installed Android apps as the guest agent lists
// them, and every operation the user asks of an app from this side (start,
// install, stop an install, uninstall, force stop, clear the cache or the
// data). Each operation is one line on the commands FIFO for the guest
// agent; its answers come back as lines of the install result file, shown
// as the launcher window's status. One Launcher exists per process, and only
// when an app list file is given (--apps); start-up makes it (possibly
// before the hand-off, from the previous run's cached list) over the run's
// app list, which it fills, and the tick reloads it. Main thread only.
#pragma once
#include "display/launcher/AppList.h"
#include "display/launcher/LauncherUIDelegate.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class GuestFiles;
class Installer;
class LauncherUI;
class QMenu;
class QWidget;
class WindowManager;

class Launcher : public QObject, public LauncherUIDelegate {
    Q_OBJECT
  public:
    // list: the run's app list, its place set; windows: the guest windows,
    // whose apps run. Both outlive the launcher.
    Launcher(AppList &list, WindowManager &windows, LauncherAsks asks = {});
    ~Launcher() override;

    void setAsks(LauncherAsks asks);
    // Made before the hand-off: until handedOff, Android's own list is not
    // waited for.
    void setBeforeHandoff(bool before) { beforeHandoff_ = before; }
    // The window keeps from showing itself the first time (taken when it is
    // made).
    void setQuiet(bool quiet) { quiet_ = quiet; }
    // Nothing is shown on screen (--headless). The launcher made before the
    // hand-off takes it from the launch's environment; start-up sets the
    // command line's.
    void setHeadless(bool headless) { headless_ = headless; }

    // Starts an Android app, or brings its window forward (the start line is
    // written in both cases). Before Android is up the start waits.
    void startPackage(const QString &pkg);
    // Reads the app list when it changed.
    void reload();
    // Shows what the guest agent answered since the last poll.
    void pollResults();
    // Installs dropped or chosen files: each bundle (.apks, .xapk) on its
    // own, every loose .apk together as one app; other files are ignored.
    // Files are copied and bundles unpacked off the main thread.
    void installDropped(const QStringList &paths);
    void installFiles(const QStringList &paths);
    void installBundle(const QString &path);
    void uninstallPackage(const QString &pkg);
    // The launcher window, made once.
    LauncherUI *makeUI();
    // The window's waiting state (no app list yet).
    void waiting();
    LauncherUI *ui() const { return ui_; }
    // The app list on show, sorted by label.
    const QList<AppEntry> &apps() const { return list_.apps(); }
    // The guest agent's icon of a package, null when there is none.
    QImage icon(const QString &pkg) const;
    // Writes the window as a PNG file, when there is one.
    void writePNG(const QString &path);
    // Shows the window (nothing without one).
    void showWindow();
    // The tick's part: reload, the running marks, and the results once a
    // second.
    void tick();

    // The Dock's menu of the apps: one item per app, which starts it. (The
    // Dock icon's click has no twin here: the app opened again is start-up's
    // SIGPWR.)
    QMenu *dockMenu(QWidget *parent = nullptr);

    // LauncherUIDelegate.
    void launcherOpen(const QString &pkg) override;
    void launcherUninstall(const QString &pkg) override;
    void launcherClear(const QString &pkg, bool data) override;
    void launcherForceStop(const QString &pkg, std::function<void()> done) override;
    void launcherInstall(const QStringList &paths) override;
    void launcherCancelInstall() override;
    bool launcherIsRunning(const QString &pkg) override;
    int launcherWindowCount() override;
    QImage launcherIcon(const QString &pkg) override { return icon(pkg); }

  private:
    // The app list file's name in the guest tmp folder.
    QString appsName() const;
    // The app list file is not there yet (Android starting).
    void reloadEarly();
    void takeResultLine(const QByteArray &line, bool last);
    // The file has not grown since the last poll: its unfinished piece.
    void takeStillPiece();

    AppList &list_;
    WindowManager &windows_;
    LauncherAsks asks_;
    bool beforeHandoff_ = false, quiet_ = false, headless_ = false;
    double lastPoll_ = 0;
    LauncherUI *ui_ = nullptr;
    qint64 mtimeSec_ = 0, mtimeNsec_ = 0;
    qint64 resultsSeen_ = 0;
    bool resultsStarted_ = false;
    // The end of the result file after its last line feed: a line the
    // agent is still writing.
    QByteArray resultsTail_;
    bool resultsSkipping_ = false;
    bool cached_ = false, cacheTried_ = false;
    quint64 cacheCount_ = 0;
    double realAt_ = 0;
    QStringList pendingStarts_;
    const GuestFiles *files_ = nullptr;
    std::unique_ptr<Installer> installer_;
};

// When a notification was last clicked, as the notifications tell it, and
// what the launcher makes of it: a click opens its app, and the app opened
// again just then shows no launcher over it. Start-up makes one for the run.
class NotificationClicks {
  public:
    // A notification was clicked at this media time.
    void note(double media_time) { at_ = media_time; }
    // Runs show unless a notification was clicked less than 10 s from
    // request_time (media time), either way; logs which.
    void showUnlessNotified(double request_time, const char *reason, const std::function<void()> &show) const;

  private:
    double at_ = 0; // the last click's media time, 0 for none
};
// Start-up's parts, each the launcher it made (else null). Before the
// hand-off, with the project folder: the previous run's cached app list
// shows while Android boots. Window mode: the launcher (the early one, or a
// new one) when an app list file is given, over the app list at apps;
// headless: nothing is shown on screen.
Launcher *launcher_early(const QString &project, AppList &list, WindowManager &windows, LauncherAsks asks);
Launcher *launcher_start(Launcher *early, AppList &list, WindowManager &windows, const QString &apps,
                         const QString &icons, bool quiet, bool headless, LauncherAsks asks);
