/*
 * Keeps the app shells in step with the apps that run. AppShells ticks once a second on the main
 * thread: it starts a sync pass on the queue, lets waiting requests move on, opens missing shells
 * and posts which packages run. Work on bundles goes to the queue, and results come back through
 * queued calls, so syncing_ and opened_ are touched on the main thread only. ShellsHub stands in
 * front: it makes the requests on first use, and the controller with its notifications in start.
 */
#include "display/shells/AppShells.h"

#include "common/apps/DistributedNotes.h"
#include "common/apps/workspace.h"
#include "common/notify.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/log.h"
#include "display/app/options.h"
#include "display/launcher/AppList.h"
#include "display/shells/ShellRequests.h"

#include <QDir>
#include <QFileInfo>

using namespace PrefKey;

namespace {

QString note_name(const char *suffix) {
    return QString(TARVEL_NOTE_PREFIX) + suffix;
}

} // namespace

// The environment variable wins over the setting: a value that starts with "0" switches the shells
// off, any other, even an empty one, leaves them on. Without it only a stored boolean false
// switches them off.
bool app_shells_off() {
    if (qEnvironmentVariableIsSet("TARVEL_SHELLS"))
        return qEnvironmentVariable("TARVEL_SHELLS").startsWith("0");
    QJsonValue v = D().stored(TarvelAppShells);
    return v.isBool() && !v.toBool();
}

AppShells::AppShells(const QString &apps, const QString &icons, const QString &program, ShellsRunning running,
                     ShellsAct close, NamesTable &names, ShellRequests &requests, DistributedNotes &notes)
    : names_(names), notes_(notes), bundles_(program, icons,
               [] {
                   // Passed on only when this program runs from an .app bundle; otherwise the
                   // shells' builder gets an empty path.
                   QString b = main_bundle();
                   return b.endsWith(".app") ? b : QString();
               }()),
      sync_(apps, bundles_, names_), running_(std::move(running)), close_(std::move(close)),
      requests_(requests), own_bundle_(main_bundle()),
      queue_(std::make_unique<SerialQueue>("tarvel.shells")) {
    connect(&notes_, &DistributedNotes::posted, this,
            [this](const QString &name, const QString &, const QVariantMap &info) { note(name, info); });
    launchpadTest();
    connect(&timer_, &QTimer::timeout, this, &AppShells::tick);
    timer_.start(1000);
}

AppShells::~AppShells() = default;

// The variable reads seconds, packages, and optionally "keep", split by colons. "2:a.b,c.d" adds
// both packages after 2 s and removes them 20 s later, at 22 s; with ":keep" at the end they stay.
void AppShells::launchpadTest() {
    QStringList f = qEnvironmentVariable("TARVEL_LAUNCHPAD_TEST").split(':');
    if (f.size() < 2) return;
    int after = (int)(lenient_number(f[0]) * 1000);
    bool keep = f.size() > 2 && f[2] == "keep";
    for (const QString &pkg : f[1].split(',', Qt::SkipEmptyParts)) {
        QTimer::singleShot(after, this, [this, pkg] { setLaunchpad(pkg, true); });
        if (!keep) QTimer::singleShot(after + 20000, this, [this, pkg] { setLaunchpad(pkg, false); });
    }
}

void AppShells::setLaunchpad(const QString &pkg, bool on) {
    queue_->async([this, pkg, on] {
        QString dest = bundles_.setLaunchpad(pkg, on, names_.nameOf(pkg));
        dlog("shells: %s %s Launchpad (%s)\n", pkg.toUtf8().constData(), on ? "added to" : "removed from",
             dest.toUtf8().constData());
    });
}

void AppShells::tell(const QSet<QString> &packages) {
    notes_.post(note_name(TARVEL_NOTE_SHELLS_RUNNING),
                                       {{"packages", QStringList(packages.begin(), packages.end())}});
}

// Apps still waiting to open count as running, so that their shells are kept alive meanwhile.
QSet<QString> AppShells::runningNow() const {
    QSet<QString> set = running_ ? running_() : QSet<QString>();
    for (const QString &pkg : requests_.waitingPackages()) set.insert(pkg);
    return set;
}

// Several installations can hear the same notification. A shell names the bundle it belongs to in
// "host", and only that one answers; a note without a host, or a program outside an .app bundle,
// accepts it.
bool AppShells::forMe(const QVariantMap &info) const {
    QVariant host = info.value("host");
    if (host.typeId() != QMetaType::QString || host.toString().isEmpty()) return true;
    if (!own_bundle_.endsWith(".app")) return true;
    return standardized_path(host.toString()) == standardized_path(own_bundle_);
}

void AppShells::note(const QString &name, const QVariantMap &info) {
    QVariant pkgv = info.value("package");
    // The package goes into the guest's command lines and into paths.
    bool is_pkg = pkgv.typeId() == QMetaType::QString && valid_package(pkgv.toString());
    QString pkg = pkgv.toString();
    if (name == note_name(TARVEL_NOTE_SHELL_HELLO)) {
        // Answered once what came with it is taken: a shell's open follows
        // its hello at once, and waits on nothing.
        QMetaObject::invokeMethod(
            this, [this] { tell(runningNow()); }, Qt::QueuedConnection);
    } else if (name == note_name(TARVEL_NOTE_SHELL_OPEN)) {
        if (!is_pkg || !forMe(info)) return;
        dlog("shells: open %s\n", pkg.toUtf8().constData());
        requests_.asked(pkg);
    } else if (name == note_name(TARVEL_NOTE_SHELL_CLOSE)) {
        if (!is_pkg || !forMe(info)) return;
        dlog("shells: close %s\n", pkg.toUtf8().constData());
        // A request still waiting is dropped as well, or the app could open after its shell was
        // closed.
        requests_.withdraw(pkg);
        if (close_) close_(pkg);
    }
}

void AppShells::tick() {
    // A pass may take longer than a second. The flag keeps further ticks from piling passes up on
    // the queue, and is cleared back on the main thread.
    if (!syncing_) {
        syncing_ = true;
        queue_->async([this] {
            sync_.pass(media_time());
            QMetaObject::invokeMethod(
                this, [this] { syncing_ = false; }, Qt::QueuedConnection);
        });
    }
    if (requests_.checkReady()) requests_.sweep();
    QSet<QString> running = running_ ? running_() : QSet<QString>();
    openRunning(running);
    // Added only after openRunning: a waiting app is told of as running, but no shell is opened
    // for it here.
    for (const QString &pkg : requests_.waitingPackages()) running.insert(pkg);
    tell(running);
}

void AppShells::openRunning(const QSet<QString> &running) {
    if (running.isEmpty() || app_shells_off()) return;
    double now = media_time();
    QSet<QString> due;
    // A package not opened before counts as opened long ago and is due at once. One opened at 100
    // s is due again at 105 s.
    for (const QString &pkg : running)
        if (now - opened_.value(pkg, -1e9) >= kReopenAfter) due.insert(pkg);
    // Leaves before the look through the processes, which would otherwise be made each second for
    // nothing.
    if (due.isEmpty()) return;
    // One look through the processes for every shell of ours that runs: a
    // shell of the same app in another folder (another installation's, a
    // test's) is not this app's.
    QSet<QString> shells;
    // Links are resolved on both sides of the comparison. A folder that does not exist gives an
    // empty path, which the isEmpty test below keeps from matching.
    const QStringList ours = {QDir(app_shells_dir()).canonicalPath(), QDir(hidden_dir()).canonicalPath()};
    for (const RunningApp &a : running_bundles()) {
        QString in = QFileInfo(QFileInfo(a.bundle).canonicalFilePath()).path();
        if (!in.isEmpty() && ours.contains(in)) shells.insert(a.id);
    }
    for (const QString &pkg : due) {
        // No time is noted for a shell that already runs, so once it ends it can be opened again
        // without a fresh wait.
        if (shells.contains(bundle_id(pkg))) continue;
        // Noted before the build is queued, so that the ticks during a slow build do not ask for
        // the same shell again.
        opened_.insert(pkg, now);
        queue_->async([this, pkg] {
            QString folder = app_shells_dir();
            // A shell the user has in the shells folder is built in place there; any other goes to
            // the hidden folder.
            if (ShellBundles::findShell(folder, pkg).isEmpty()) {
                folder = hidden_dir();
                QDir().mkpath(folder);
            }
            QString bundle = bundles_.make(folder, pkg, names_.nameOf(pkg));
            QMetaObject::invokeMethod(
                this, [bundle] { open_bundle(bundle, {"--attach"}); }, Qt::QueuedConnection);
        });
    }
}

ShellsHub::ShellsHub() = default;

ShellsHub::~ShellsHub() = default;

ShellRequests &ShellsHub::requests() {
    // Made on first use, since early and openLater may come before start. A frame function that
    // was set earlier is handed over here.
    if (!requests_) {
        requests_ = std::make_unique<ShellRequests>(names_);
        if (frame_for_) requests_->setFrameFor(frame_for_);
    }
    return *requests_;
}

void ShellsHub::start(const QString &apps, const QString &icons, const QString &program, ShellsRunning running,
                      ShellsAct open, ShellsAct close) {
    // A second start changes nothing.
    if (shells_) return;
    QStringList asked = asked_at_launch();
    ShellRequests &r = requests();
    r.setAppList(apps);
    r.setIcons(icons);
    r.setOpen(std::move(open));
    D().remove(TarvelStartedByShellAt);
    if (!asked.isEmpty()) {
        D().set(TarvelStartHiddenOnce, true);
        dlog("shells: started for %s\n", asked.join(", ").toUtf8().constData());
        // Asked only now that the app list, the icons and the open callback are in place.
        for (const QString &pkg : asked) r.asked(pkg);
    }
    // Made before the controller, which keeps a reference to it.
    notes_ = std::make_unique<DistributedNotes>();
    shells_ = std::make_unique<AppShells>(apps, icons, program, std::move(running), std::move(close), names_, r,
                                          *notes_);
}

void ShellsHub::settingsThere() {
    requests().setSettingsThere(true);
}

// Kept for requests made later, and passed on at once to those that exist.
void ShellsHub::setFrameFor(ShellsFrameFor frame_for) {
    frame_for_ = std::move(frame_for);
    if (requests_) requests_->setFrameFor(frame_for_);
}

// Does nothing before start, as there is no queue to run it on.
void ShellsHub::setLaunchpad(const QString &pkg, bool on) {
    if (shells_) shells_->setLaunchpad(pkg, on);
}

void ShellsHub::early(const QString &project) {
    requests().early(project, asked_at_launch());
}

void ShellsHub::openLater(const QString &pkg, const QString &label) {
    if (!label.isEmpty()) names_.addIfMissing(pkg, label);
    requests().asked(pkg);
}

// Looking does not create the requests: without them the frame is empty.
QRectF ShellsHub::waitingFrame(const QString &pkg) const {
    return requests_ ? requests_->waitingFrame(pkg) : QRectF();
}

void ShellsHub::shown(const QString &pkg) {
    if (requests_) requests_->shown(pkg);
}

// Only the shells folder counts; a shell in the hidden folder is not in Launchpad.
bool app_shells_in_launchpad(const QString &pkg) {
    return !ShellBundles::findShell(app_shells_dir(), pkg).isEmpty();
}

bool app_shells_started_for_apps() {
    return !asked_at_launch().isEmpty();
}
