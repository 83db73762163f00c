// The app shells as the rest of the display app reaches them: a small
// application bundle per Android app (its own icon and desktop entry; opened,
// it opens the app through the display app), kept in step with the app
// list, and the requests to open apps that come before Android is up, with
// their waiting windows. Main thread only.
#pragma once
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

using ShellsRunning = std::function<QSet<QString>()>;
using ShellsAct = std::function<void(const QString &pkg)>;
using ShellsFrameFor = std::function<QRectF(const QString &pkg)>;

// Start-up, once (not headless, with an icons folder): the app list file, the
// icons folder, the shell program, and what the shells do with the app:
// the running packages, open one (the launcher's start), close one (all its
// windows).
void app_shells_start(const QString &apps, const QString &icons, const QString &program,
                      ShellsRunning running, ShellsAct open, ShellsAct close);
// Start-up: the settings are there, and a failed start's advice can name
// their restart.
void app_shells_settings_there();
// Start-up's answer to where a package's window would be (Mac coordinates).
void app_shells_frame_for(ShellsFrameFor frame_for);

// Whether the package's shell is in the Launchpad folder.
bool app_shells_in_launchpad(const QString &pkg);
// Moves the package's shell into the Launchpad folder or out of it, on the
// shells queue (nothing before app_shells_start).
void app_shells_set_launchpad(const QString &pkg, bool on);
// The Launchpad folder: TARVEL_SHELLS_DIR, else "Applications/Tarvel 应用"
// in the home folder.
QString app_shells_dir();
// The hidden folder: TARVEL_SHELLS_HIDDEN, else "shells.noindex" in the
// working directory.
QString hidden_dir();
// "<prefix>.app.a.<package>", every unit of the package that is not a
// letter, digit, "-" or "." made "-".
QString bundle_id(const QString &pkg);
// A package's label as the shells know it, else the package.
QString name_of(const QString &pkg);

// Whether shells asked for apps while the display app was not running.
bool app_shells_started_for_apps();
// Their waiting windows, before the hand-off (the project directory).
void app_shells_early(const QString &project);
// The launcher's start before Android is up.
void app_shells_open_later(const QString &pkg, const QString &label);
// The content rectangle of the package's waiting window while it is shown,
// else empty: the app's window takes that place.
QRectF app_shells_waiting_frame(const QString &pkg);
// The package's own window is on screen: its waiting window gives way.
void app_shells_shown(const QString &pkg);
