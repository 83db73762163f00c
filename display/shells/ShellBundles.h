// The shell bundles on disk: naming, building and refreshing them
// ("Contents/Info.plist", "Contents/MacOS/app" a copy of the shell program,
// "Contents/Resources/app.icns"), finding a package's shell in a folder,
// moving shells in and out of the Launchpad folder and removing them, each
// with its desktop registration. Runs on the shells queue only; no widgets.
#pragma once
#include "display/shells/app_shells.h"

#include <QJsonObject>
#include <QString>

// The label made fit for a file name ("/" and ":" become "-"); the package
// when that leaves nothing.
QString shell_clean_name(const QString &label, const QString &pkg);

class ShellBundles {
  public:
    // program: the shell program; icons: the app icons folder; host: the
    // display app's own bundle, empty when it runs from none.
    ShellBundles(const QString &program, const QString &icons, const QString &host);

    // The bundle name of a package's shell in a folder: the clean label
    // plus ".app", or "label (package).app" when a bundle of that name is
    // there and is not this package's shell.
    static QString bundleName(const QString &folder, const QString &pkg, const QString &label);
    // The first bundle of the folder, in listing order, whose Info.plist
    // names the package; empty when none.
    static QString findShell(const QString &folder, const QString &pkg);
    // The package a bundle's Info.plist names (empty for none).
    static QString packageOf(const QString &bundle);
    // The Info.plist dictionary of a package's shell.
    QJsonObject plistFor(const QString &pkg, const QString &label) const;

    // Builds or refreshes the package's shell in the folder; its path.
    QString make(const QString &folder, const QString &pkg, const QString &label) const;
    // Unregisters a shell and deletes it.
    static void remove(const QString &bundle);
    // Moves the package's shell into the Launchpad folder (on) or out of it
    // into the hidden folder; label names a shell built afresh. Returns the
    // destination's path.
    QString setLaunchpad(const QString &pkg, bool on, const QString &label) const;

    const QString &icons() const { return icons_; }

  private:
    QString program_, icons_, host_;
};
