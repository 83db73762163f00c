// The controller of the app shells: the shells queue "tarvel.shells" (every
// build, move and removal of a shell runs there), the sync against the app
// list, the shells of running apps, the shells' notifications and the
// running notification that keeps them alive, and the 1 s timer over it all.
// The requests before Android is up are its ShellRequests.
#pragma once
#include "display/pause/SerialQueue.h"
#include "display/shells/ShellBundles.h"
#include "display/shells/ShellSync.h"
#include "display/shells/app_shells.h"

#include <QHash>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <memory>

class DistributedNotes;
class NamesTable;
class ShellRequests;

class AppShells : public QObject {
    Q_OBJECT
  public:
    static constexpr double kReopenAfter = 5; // a running app's shell opened again at most this often

    // names, requests and notes (the session bus's notifications between
    // the shells and this app) outlive the controller.
    AppShells(const QString &apps, const QString &icons, const QString &program, ShellsRunning running,
              ShellsAct close, NamesTable &names, ShellRequests &requests, DistributedNotes &notes);
    ~AppShells() override;

    void setLaunchpad(const QString &pkg, bool on);
    // The running notification: these packages run.
    void tell(const QSet<QString> &packages);

  private:
    void tick();
    void note(const QString &name, const QVariantMap &info);
    bool forMe(const QVariantMap &info) const;
    void openRunning(const QSet<QString> &running);
    QSet<QString> runningNow() const;
    void launchpadTest();

    NamesTable &names_;
    DistributedNotes &notes_;
    ShellBundles bundles_;
    ShellSync sync_;
    ShellsRunning running_;
    ShellsAct close_;
    ShellRequests &requests_;
    QString own_bundle_;
    bool syncing_ = false; // main thread only
    QHash<QString, double> opened_;
    QTimer timer_;
    // Last, so that it ends (and finishes its blocks) before what they use.
    std::unique_ptr<SerialQueue> queue_;
};

bool app_shells_off();
