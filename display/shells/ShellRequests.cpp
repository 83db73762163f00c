/*
 * Keeps requests to open apps until Android's app list can be read, showing a waiting window for
 * each meanwhile. A request enters through asked or early, which put the package in pending_ and
 * its window in waiting_. checkReady notices the first usable list, and sweep then hands listed
 * packages to the open callback. A window outlives its pending entry: it stays until shown
 * replaces it, it is closed, or timeOut marks it failed. A one-second timer drives these checks
 * and stops when both containers are empty.
 */
#include "display/shells/ShellRequests.h"

#include "common/apps/workspace.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/icon.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/launcher/AppList.h"
#include "display/shells/ShellBundles.h"
#include "display/shells/WaitingWindow.h"
#include "display/windows/MacScreen.h"

#include <QApplication>
#include <QIcon>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

using namespace PrefKey;

namespace {

double since_1970() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// The packages of a stored request. Any program of the user can write it,
// as it can post the shells' notifications, and the packages go into the
// guest's command lines and into paths: only package names are taken.
QStringList requests_in(const QJsonValue &v) {
    QStringList list;
    if (v.isString() && !v.toString().isEmpty()) list << v.toString();
    if (v.isArray())
        for (const QJsonValue &e : v.toArray()) list << e.toString();
    list.removeIf([](const QString &pkg) { return !valid_package(pkg); });
    return list;
}

QString joined(const QStringList &l) {
    return l.join(", ");
}

} // namespace

QStringList asked_at_launch() {
    // The stored request is deleted below, so later calls depend on this kept copy for the same
    // answer.
    static bool read = false;
    static QStringList asked;
    if (read) return asked;
    read = true;
    asked = requests_in(D().stored(TarvelOpenOnLaunch));
    QJsonValue at = D().stored(TarvelOpenOnLaunchAt);
    double now = since_1970();
    // A request with a time of its own is taken within two minutes of it
    // (and not from the future); one without a time whatever its age.
    double when = at.toDouble();
    // A missing time reads as 0 and skips the age test. With a stored time of 1000, a launch at
    // 1120 still takes the request and one at 1121 does not.
    if (!asked.isEmpty() && when > 0 && (when > now || now - when > ShellRequests::kOldRequest)) {
        dlog("shells: an old request to open %s (%.0f s ago) not taken\n", joined(asked).toUtf8().constData(),
             now - when);
        asked.clear();
    }
    // Removed even when judged too old, or the next launch would meet the same request again.
    D().remove(TarvelOpenOnLaunch);
    D().remove(TarvelOpenOnLaunchAt);
    return asked;
}

ShellRequests::ShellRequests(NamesTable &names) : names_(names), now_(media_time) {
    connect(&clock_, &QTimer::timeout, this, [this] {
        // The sweep runs before timeOut because a window keeps its first failure text, and the
        // sweep's reason is the more exact one.
        if (checkReady()) sweep();
        timeOut();
        if (waiting_.isEmpty() && pending_.isEmpty()) clock_.stop();
    });
}

void ShellRequests::asked(const QString &pkg) {
    if (checkReady()) {
        // Once Android is up, a window still waiting means the request is already under way, so it
        // is only raised. A failed window is closed and the app is opened afresh.
        if (WaitingWindow *w = waiting_.value(pkg)) {
            if (!w->failed()) {
                w->bringForward();
                return;
            }
            w->close();
        }
        open(pkg);
        return;
    }
    // The limit applies to new packages only; one that already has a window may ask again while
    // eight are waiting.
    if (!waiting_.contains(pkg) && waiting_.size() >= kMostWaiting) {
        dlog("shells: %s: not shown, %d apps wait for Android already\n", pkg.toUtf8().constData(),
             (int)waiting_.size());
        return;
    }
    // Removing first keeps each package once and moves a repeated one to the end: a, b and then a
    // again gives b, a.
    pending_.removeAll(pkg);
    pending_.append(pkg);
    show(pkg);
}

void ShellRequests::open(const QString &pkg) {
    if (open_) open_(pkg);
}

bool ShellRequests::checkReady() {
    // Readiness is never taken back, so ready_at_ is set once and the grace period runs from that
    // moment.
    if (ready_) return true;
    if (apps_path_.isEmpty()) return false;
    QByteArray text;
    if (!guest_read(apps_path_, &text, 16 << 20) || !apps_in(text)) return false;
    ready_ = true;
    ready_at_ = now_();
    dlog("shells: Android up, %lu app(s) asked for meanwhile\n", (unsigned long)pending_.size());
    sweep(&text);
    return true;
}

void ShellRequests::sweep(const QByteArray *text) {
    if (pending_.isEmpty()) return;
    QByteArray read;
    if (!text) {
        guest_read(apps_path_, &read, 16 << 20);
        text = &read;
    }
    std::optional<QList<AppEntry>> apps = apps_in(*text);
    // A list that cannot be parsed says nothing about which apps are missing, so the pending
    // requests stay for the next tick.
    if (!apps) return;
    QSet<QString> listed;
    for (const AppEntry &e : *apps) listed.insert(e.pkg);
    // The loop walks a copy, because its body removes entries from pending_ and the open callback
    // runs in between.
    for (const QString &pkg : QStringList(pending_)) {
        if (listed.contains(pkg)) {
            pending_.removeAll(pkg);
            open(pkg);
        } else if (now_() - ready_at_ >= kGrace) {
            pending_.removeAll(pkg);
            if (WaitingWindow *w = waiting_.value(pkg)) fail(w, TL("This app is no longer in Android."));
        }
    }
}

void ShellRequests::timeOut() {
    double now = now_();
    // The advice names only what this run has: the settings' restart once
    // they are there.
    QString not_started =
        settings_there_ ? TL("Android did not start. Restart it from Tarvel's settings, or see the logs in "
                             "Tarvel's data folder.")
                        : TL("Android did not start. See the logs in Tarvel's data folder.");
    for (WaitingWindow *w : waiting_.values())
        if (!w->failed() && now - w->since() > kGiveUp)
            fail(w, ready_ ? TL("The app did not open. Close this window and try again.") : not_started);
}

void ShellRequests::fail(WaitingWindow *w, const QString &text) {
    // The first message stands. The failed window remains in waiting_ until it is closed.
    if (w->failed()) return;
    w->fail(text);
    dlog("shells: %s: %s\n", w->pkg().toUtf8().constData(), text.toUtf8().constData());
}

QPixmap ShellRequests::icon(const QString &pkg) const {
    QByteArray png;
    QPixmap icon;
    if (!icons_.isEmpty() && valid_package(pkg) &&
        (guest_read(icons_ + "/" + pkg + ".512.png", &png, 8 << 20) ||
         guest_read(icons_ + "/" + pkg + ".png", &png, 8 << 20)))
        icon.loadFromData(png, "PNG");
    return icon;
}

void ShellRequests::show(const QString &pkg) {
    WaitingWindow *w = waiting_.value(pkg);
    if (!w) {
        QRectF content = frame_for_ ? frame_for_(pkg) : QRectF();
        if (content.isEmpty()) {
            QRectF v = MacScreen::visible();
            // Centres a 400 by 640 area: a visible centre of (960, 540) puts its corner at (760,
            // 220).
            content = QRectF(v.center().x() - 200, v.center().y() - 320, 400, 640);
        }
        QPixmap icon = this->icon(pkg);
        if (icon.isNull()) icon = qApp->windowIcon().pixmap(512);
        if (icon.isNull()) icon = QPixmap::fromImage(tarvel_icon_image(512));
        w = new WaitingWindow(pkg, names_.nameOf(pkg), icon, content, now_());
        connect(w, &WaitingWindow::closed, this, &ShellRequests::closed);
        // Starting an active timer would restart its interval, so requests in quick succession
        // could keep putting off the check.
        if (!clock_.isActive()) clock_.start(1000);
        // Has to be read before the insert below, after which the table is no longer empty.
        bool first = waiting_.isEmpty();
        waiting_.insert(pkg, w);
        dlog("shells: %s: waiting window shown\n", pkg.toUtf8().constData());
        // Only the first takes the focus: asks one after another must not
        // take it from the user each time.
        if (!first) {
            w->showBehind();
            return;
        }
    }
    w->bringForward();
}

void ShellRequests::early(const QString &project, const QStringList &requests) {
    if (requests.isEmpty() || !waiting_.isEmpty()) return;
    if (icons_.isEmpty()) icons_ = project + "/build/rootfs/data/local/tmp/tarvel-icons";
    // Labels are collected before any window is made, since show reads the name only on creation.
    // The hidden folder comes first, and addIfMissing keeps its label if both folders hold a
    // shell.
    for (const QString &folder : {project + "/shells.noindex", app_shells_dir()})
        for (const QString &pkg : requests) {
            QString shell = ShellBundles::findShell(folder, pkg);
            QString label = shell.isEmpty() ? QString() : bundle_info(shell).value("CFBundleName").toString();
            if (!label.isEmpty()) names_.addIfMissing(pkg, label);
        }
    for (const QString &pkg : requests) {
        // Requests beyond the limit are left out of pending_ too, so no app opens later without
        // having had a window.
        if (waiting_.size() >= kMostWaiting) break;
        pending_.removeAll(pkg);
        pending_.append(pkg);
        show(pkg);
    }
    dlog("shells: waiting windows before the boot for %s\n", joined(requests).toUtf8().constData());
}

void ShellRequests::withdraw(const QString &pkg) {
    pending_.removeAll(pkg);
    if (WaitingWindow *w = waiting_.value(pkg)) w->close();
}

void ShellRequests::closed(WaitingWindow *w) {
    // A window that is no longer the one registered for its package must not cancel the request of
    // its successor.
    if (waiting_.value(w->pkg()) != w) return;
    pending_.removeAll(w->pkg());
    dlog("shells: %s: its waiting window closed\n", w->pkg().toUtf8().constData());
    drop(w);
}

void ShellRequests::drop(WaitingWindow *w) {
    waiting_.remove(w->pkg());
    // This can run inside the window's own closed signal, where deleting it at once would destroy
    // an object still in use.
    w->deleteLater();
}

void ShellRequests::shown(const QString &pkg) {
    WaitingWindow *w = waiting_.value(pkg);
    if (!w) return;
    // Taken out of the table before dismiss, so that a closed signal sent from there finds no
    // match and is ignored. The window can still be asked for its start time below, as deleteLater
    // waits for the event loop.
    waiting_.remove(pkg);
    w->dismiss();
    dlog("shells: %s: its window in place of the waiting one (%.1f s)\n", pkg.toUtf8().constData(),
         now_() - w->since());
    w->deleteLater();
}

QRectF ShellRequests::waitingFrame(const QString &pkg) const {
    WaitingWindow *w = waiting_.value(pkg);
    return w ? w->visibleContent() : QRectF();
}
