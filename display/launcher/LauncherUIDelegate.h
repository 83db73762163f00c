// What the launcher window asks of its model: every guest operation and the
// two answers about running apps. Implemented by Launcher.
#pragma once
#include <QString>
#include <QStringList>

#include <functional>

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
};
