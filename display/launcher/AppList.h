// The guest agent's app list "tarvel-apps.txt": one "app <package> <label>"
// line per installed app, the whole text ending with the line "end". The one
// reader of that format, for the launcher, the app shells and the waiting
// windows; and the model of the run's list, which the launcher fills and
// whoever names an app asks.
#pragma once
#include "display/guest/GuestFiles.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>

#include <optional>

struct AppEntry {
    QString pkg;
    QString label;
    bool operator==(const AppEntry &) const = default;
};

// The apps of a list text, sorted by label as the user's language sorts
// ("App 2" before "App 10"); nullopt when the text is not a complete list (it
// does not end with "end\n"). Lines that are not app lines, and app lines
// without a blank after the package or with a package that is not one, are
// left out.
std::optional<QList<AppEntry>> apps_in(const QByteArray &utf8);

// The guest agent's icon of a package (its "<package>.png" in the icons
// folder given, read inside the guest root), null when there is none; any
// thread.
QImage app_icon_in(const QString &icons_dir, const QString &pkg, qint64 max = 8 << 20);

// The app list of the run: where its file and the guest agent's icons are
// (--apps, --icons, or the early launcher's; empty without), and the apps
// on show. Start-up makes one; no widgets. Main thread, but for the place,
// which the installer's queue reads too.
class AppList {
  public:
    void setPlace(const QString &path, const QString &icons);
    const QString &path() const { return path_; }
    const QString &icons() const { return icons_; }
    // The folder of the app list file (the host path of the guest's
    // /data/local/tmp); empty without one.
    QString tmpDir() const;
    const QList<AppEntry> &apps() const { return apps_; }
    // The apps on show; an app that leaves the list keeps its label here, for
    // what is said of it afterwards ("Uninstalled ...").
    void setApps(const QList<AppEntry> &apps);
    // The label of a package on show, else the label it had when it was last
    // on show in this run, else the package itself; a package listed twice
    // is named by its last entry.
    QString label(const QString &pkg) const;
    // The most labels kept of apps that left the list.
    static constexpr int kFormerMax = 256;

  private:
    QString path_, icons_;
    QList<AppEntry> apps_;
    QHash<QString, QString> former_;
};
