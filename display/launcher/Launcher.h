// The launcher's model: the installed Android apps as the guest agent lists
// them, and every operation the user asks of an app from this side (start,
// install, stop an install, uninstall, force stop, clear the cache or the
// data). Each operation is one line on the commands FIFO for the guest
// agent; its answers come back as lines of the install result file, shown
// as the launcher window's status. One Launcher exists per process, and only
// when an app list file is given (--apps); start-up makes it (possibly
// before the hand-off, from the previous run's cached list) and the tick
// reloads it. Main thread only.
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

class Launcher : public QObject, public LauncherUIDelegate {
    Q_OBJECT
  public:
    Launcher();
    ~Launcher() override;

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
    const QList<AppEntry> &apps() const { return apps_; }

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

  private:
    // The app list file is not there yet (Android starting).
    void reloadEarly();
    void takeResultLine(const QByteArray &line, bool last);
    // The file has not grown since the last poll: its unfinished piece.
    void takeStillPiece();

    LauncherUI *ui_ = nullptr;
    QList<AppEntry> apps_;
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

extern Launcher *g_launcher;

// Set by start-up: the app list file and the icons folder (--apps, --icons,
// or the early launcher's), whether the hand-off is still awaited, and
// whether the launcher keeps from showing itself the first time.
extern QString g_apps_path, g_icons_dir;
extern bool g_before_handoff;
extern bool g_launcher_quiet;

// The label of a package in the app list on show, else the package itself.
QString app_label(const QString &pkg);
// The folder of the app list file (the host path of the guest's
// /data/local/tmp); empty without --apps.
QString guest_tmp_dir();
// Runs show unless a notification was clicked less than 10 s from
// request_time (media time), either way; logs which.
void launcher_show_unless_notified(double request_time, const char *reason, std::function<void()> show);
// The media time of the last notification click (0 when none); the
// notifications set it.
void launcher_note_notification_click(double media_time);
double launcher_notification_click_time();
// The guest agent's icon of a package (its "<package>.png" in the icons
// folder, read inside the guest root), null when there is none. Main
// thread; app_icon_in reads through the icons folder given, on any thread.
QImage app_icon(const QString &pkg, qint64 max = 8 << 20);
QImage app_icon_in(const QString &icons_dir, const QString &pkg, qint64 max = 8 << 20);
// Writes the launcher window as a PNG file, when there is one.
void launcher_png(const QString &path);
// Shows the launcher window (nothing without one).
void launcher_window_show();
// The tick's part: reload, the running marks, and the results once a second.
void launcher_tick();
// Start-up's parts. Before the hand-off, with the project folder: the
// previous run's cached app list shows while Android boots. Window mode:
// the launcher (the early one, or a new one) when --apps is given.
void launcher_early(const QString &project);
void launcher_start();

// What the app shells offer the launcher, set by them (null until then):
// whether an app's shell is in the shells folder, making or removing it,
// the shells folder, and a start asked before Android is up (a waiting
// window takes it).
extern std::function<bool(const QString &pkg)> g_shells_in_launchpad;
extern std::function<void(const QString &pkg, bool add)> g_shells_set_launchpad;
extern std::function<QString()> g_shells_dir;
extern std::function<void(const QString &pkg, const QString &label)> g_shells_open_later;
