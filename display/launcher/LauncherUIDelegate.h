// What the launcher window asks of its model: every guest operation, the
// two answers about running apps and the apps' icons. Implemented by
// Launcher.
#pragma once
#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>

// What the launcher asks of the capabilities above it: whether an app's
// shell is in the shells folder, making or removing it, the shells folder,
// a start asked before Android is up (a waiting window takes it), and the
// settings window. Any left unset: no Launchpad items, starts wait for
// Android, "Settings…" does nothing.
struct LauncherAsks {
    std::function<bool(const QString &pkg)> in_launchpad;
    std::function<void(const QString &pkg, bool add)> set_launchpad;
    std::function<QString()> shells_dir;
    std::function<void(const QString &pkg, const QString &label)> open_later;
    std::function<void()> settings;
    // Continues a paused guest before a line to it (start-up hands the
    // pause's).
    std::function<void()> wake;
};

class LauncherUIDelegate {
  public:
    virtual ~LauncherUIDelegate() = default;
    virtual void launcherOpen(const QString &pkg) = 0;
    virtual void launcherUninstall(const QString &pkg) = 0;
    // data: all of the app's data, else its cache.
    virtual void launcherClear(const QString &pkg, bool data) = 0;
    // done runs on the main thread once the processes left are killed.
    virtual void launcherForceStop(const QString &pkg, std::function<void()> done) = 0;
    virtual void launcherInstall(const QStringList &paths) = 0;
    virtual void launcherCancelInstall() = 0;
    virtual bool launcherIsRunning(const QString &pkg) = 0;
    virtual int launcherWindowCount() = 0;
    // The guest agent's icon of an app; null (the placeholder) by default.
    virtual QImage launcherIcon(const QString &) { return QImage(); }
};
