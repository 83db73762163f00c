// The app shells as the rest of the display app reaches them: a small
// application bundle per Android app (its own icon and desktop entry; opened,
// it opens the app through the display app), kept in step with the app
// list, and the requests to open apps that come before Android is up, with
// their waiting windows. Main thread only.
#pragma once
#include "display/shells/NamesTable.h"

#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AppShells;
class DistributedNotes;
class ShellRequests;

using ShellsRunning = std::function<QSet<QString>()>;
using ShellsAct = std::function<void(const QString &pkg)>;
using ShellsFrameFor = std::function<QRectF(const QString &pkg)>;

// What start-up holds of the app shells for the run: the names table they
// share, the requests (made when first needed, before the hand-off or
// after), and once started the controller with its distributed
// notifications.
class ShellsHub {
  public:
    ShellsHub();
    ~ShellsHub();
    ShellsHub(const ShellsHub &) = delete;
    ShellsHub &operator=(const ShellsHub &) = delete;

    // Once (not headless, with an icons folder): the app list file, the
    // icons folder, the shell program, and what the shells do with the app:
    // the running packages, open one (the launcher's start), close one (all
    // its windows). Later calls do nothing.
    void start(const QString &apps, const QString &icons, const QString &program, ShellsRunning running,
               ShellsAct open, ShellsAct close);
    // The settings are there, and a failed start's advice can name their
    // restart.
    void settingsThere();
    // Start-up's answer to where a package's window would be (Mac
    // coordinates).
    void setFrameFor(ShellsFrameFor frame_for);
    // Moves the package's shell into the Launchpad folder or out of it, on
    // the shells queue (nothing before start).
    void setLaunchpad(const QString &pkg, bool on);
    // The waiting windows of the apps asked at launch, before the hand-off
    // (the project directory).
    void early(const QString &project);
    // The launcher's start before Android is up.
    void openLater(const QString &pkg, const QString &label);
    // The content rectangle of the package's waiting window while it is
    // shown, else empty: the app's window takes that place.
    QRectF waitingFrame(const QString &pkg) const;
    // The package's own window is on screen: its waiting window gives way.
    void shown(const QString &pkg);

  private:
    ShellRequests &requests();

    NamesTable names_;
    ShellsFrameFor frame_for_;
    std::unique_ptr<ShellRequests> requests_;
    std::unique_ptr<DistributedNotes> notes_;
    // Last, so that it ends before what it uses.
    std::unique_ptr<AppShells> shells_;
};

// Whether the package's shell is in the Launchpad folder.
bool app_shells_in_launchpad(const QString &pkg);
// The Launchpad folder: TARVEL_SHELLS_DIR, else "Applications/Tarvel 应用"
// in the home folder.
QString app_shells_dir();
// The hidden folder: TARVEL_SHELLS_HIDDEN, else "shells.noindex" in the
// working directory.
QString hidden_dir();
// "<prefix>.app.a.<package>", every unit of the package that is not a
// letter, digit, "-" or "." made "-".
QString bundle_id(const QString &pkg);

// Whether shells asked for apps while the display app was not running.
bool app_shells_started_for_apps();
