/*
 * Keeps the launcher in step with Android through files in the guest's tmp folder, and sends the
 * user's wishes to the guest agent as text lines. tick drives the reading side: reload follows the
 * app list and pollResults reads what was added to the result file. Until Android's own list can
 * be used, reloadEarly shows the last session's cached one, and a start asked for meanwhile is put
 * off. launcher_early can make the Launcher ahead of time, and launcher_start then takes it over
 * or makes a new one. The UI is made only when first needed, so most methods test ui_ before using
 * it.
 */
#include "display/launcher/Launcher.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/launcher/Installer.h"
#include "display/launcher/LauncherUI.h"
#include "display/launcher/results.h"
#include "display/launcher/search.h"
#include "display/look/MenuText.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"
#include "platform/proc.h"

#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr const char *kResults = "tarvel-install.txt";
// The longest result line taken; a longer one is skipped to its end.
constexpr qsizetype kResultLineMax = 65536;

// Seconds since the display app's own process started, -1 when unknown.
double since_start() {
    int64_t start = tarvel_proc_start_us(getpid());
    if (start < 0) return -1;
    timeval now;
    gettimeofday(&now, nullptr);
    return ((int64_t)now.tv_sec * 1000000 + now.tv_usec - start) / 1e6;
}

// Whether the bytes end inside a UTF-8 character (its last bytes to come).
bool ends_inside_character(const QByteArray &b) {
    // Steps back over at most three continuation bytes to the lead byte, then compares how many
    // that lead calls for. The bytes E2 82 give cont 1 and need 2, so the character is unfinished;
    // E2 82 AC gives 2 and 2. Text without a lead byte counts as finished, so it is not held back
    // for ever.
    qsizetype i = b.size(), cont = 0;
    while (i > 0 && cont < 3 && ((uchar)b[i - 1] & 0xC0) == 0x80) {
        i--;
        cont++;
    }
    if (i == 0) return false;
    uchar lead = (uchar)b[i - 1];
    int need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    return cont < need;
}

QByteArray u8(const QString &s) {
    return s.toUtf8();
}

// A line for the guest agent, after a paused guest has been continued.
void send_woken(const LauncherAsks &asks, GuestSender &sender, const QString &line) {
    if (asks.wake) asks.wake();
    sender.command(line);
}

} // namespace

void NotificationClicks::showUnlessNotified(double request_time, const char *reason,
                                            const std::function<void()> &show) const {
    // An at_ of 0 stands for no click. The difference is taken both ways, as either event may be
    // noted first: with a click at 100, a request at 109 shows nothing and one at 110 shows the
    // launcher.
    if (at_ != 0 && std::abs(at_ - request_time) < 10) {
        dlog("%s just after a notification's click: no launcher\n", reason);
        return;
    }
    dlog("%s: the launcher shown\n", reason);
    if (show) show();
}

QString Launcher::appsName() const {
    return QFileInfo(list_.path()).fileName();
}

QImage Launcher::icon(const QString &pkg) const {
    if (list_.icons().isEmpty()) return QImage();
    return app_icon_in(list_.icons(), pkg);
}

void Launcher::writePNG(const QString &path) {
    if (ui_) ui_->writePNG(path);
}

void Launcher::showWindow() {
    if (ui_) ui_->show();
}

// reload may run on every tick, since it stops early when the list file's time has not changed.
// Results are polled at most about once a second, and takeStillPiece relies on that pause between
// polls.
void Launcher::tick() {
    reload();
    if (ui_) ui_->refreshRunning();
    double now = media_time();
    if (now - lastPoll_ > 1) {
        lastPoll_ = now;
        pollResults();
    }
}

Launcher *launcher_early(const QString &project, AppList &list, WindowManager &windows, LauncherAsks asks) {
    // A null result is ordinary: it means no early launcher, and launcher_start makes one later.
    if (tarvel_settings_dock_hidden_at_start() || qEnvironmentVariableIsSet("TARVEL_PREPARE")) return nullptr;
    QString tmp = project + "/build/rootfs/data/local/tmp";
    // Only looked at: opening a pipe left there would wait for its writer.
    struct stat cache;
    if (!guest_stat(tmp + "/tarvel-apps.txt.cache", &cache) || !S_ISREG(cache.st_mode) ||
        !tarvel_settings_launcher_cache())
        return nullptr;
    QString args = qEnvironmentVariable("TARVEL_DISPLAY_ARGS");
    // The search text is 11 characters with its space, so at + 11 is where the value begins:
    // "--headless out --x" gives "out". An option with no value after it leaves headless false.
    qsizetype at = args.indexOf("--headless ");
    bool headless = at >= 0 && !args.mid(at + 11).section(' ', 0, 0).isEmpty();
    // Must come before the constructor, which asks the list for its tmp folder and goes without
    // files_ and installer_ when there is none.
    list.setPlace(tmp + "/tarvel-apps.txt", tmp + "/tarvel-icons");
    auto *launcher = new Launcher(list, windows, std::move(asks));
    launcher->setHeadless(headless);
    // Set before reload, which then uses the cache even if a list file from an earlier session is
    // still there.
    launcher->setBeforeHandoff(true);
    launcher->reload();
    return launcher;
}

Launcher *launcher_start(Launcher *early, AppList &list, WindowManager &windows, const QString &apps,
                         const QString &icons, bool quiet, bool headless, LauncherAsks asks) {
    // Without a list there is nothing to start, so the early launcher, which may be null, is
    // handed back as it was.
    if (apps.isEmpty()) return early;
    list.setPlace(apps, icons);
    Launcher *launcher = early ? early : new Launcher(list, windows);
    // These come before reload, as reload may make the UI and makeUI passes the quiet and headless
    // settings on only at that moment.
    launcher->setAsks(std::move(asks));
    launcher->setQuiet(quiet);
    launcher->setHeadless(headless);
    launcher->reload();
    return launcher;
}

// Without a tmp folder files_ stays null and there is no installer_; reload, pollResults and the
// install calls then do nothing. The two callbacks read asks_ and ui_ when they run, so they
// follow a later setAsks and a UI made afterwards.
Launcher::Launcher(AppList &list, WindowManager &windows, LauncherAsks asks)
    : list_(list), windows_(windows), asks_(std::move(asks)) {
    search_prepare();
    QString dir = list_.tmpDir();
    files_ = dir.isEmpty() ? nullptr : guest_files_of(dir);
    if (files_) {
        installer_ = std::make_unique<Installer>(
            files_, list_,
            [this](const QString &line) {
                send_woken(asks_, windows_.sender(), line);
                dlog("launcher: %s\n", u8(line).constData());
            },
            [this](const QString &text, int kind) {
                if (ui_) ui_->showStatus(text, kind);
            });
    }
}

Launcher::~Launcher() {
    delete ui_;
}

void Launcher::setAsks(LauncherAsks asks) {
    asks_ = std::move(asks);
    // An existing UI holds asks of its own from makeUI, so it must be given the new ones too.
    if (ui_) ui_->setAsks(asks_);
}

LauncherUI *Launcher::makeUI() {
    if (!ui_) {
        ui_ = new LauncherUI(this, list_.icons(), headless_);
        ui_->setNoFirstShow(quiet_);
        ui_->setAsks(asks_);
    }
    return ui_;
}

void Launcher::waiting() {
    makeUI()->showWaiting();
}

void Launcher::startPackage(const QString &pkg) {
    // While the last session's list is shown and Android's own is not there, a start line would
    // come too early. The start is put off instead, either through open_later or in
    // pendingStarts_, which reload sends.
    if (cached_ && !list_.path().isEmpty() && (beforeHandoff_ || !QFile::exists(list_.path()))) {
        dlog("launcher: start %s asked before Android is up\n", u8(pkg).constData());
        if (headless_ || list_.icons().isEmpty() || !asks_.open_later) {
            // A package asked for twice is started once, in its latest place: A, B, A leaves B, A.
            pendingStarts_.removeAll(pkg);
            pendingStarts_ << pkg;
        } else {
            asks_.open_later(pkg, list_.label(pkg));
        }
        if (ui_) ui_->noteLaunching(pkg);
        return;
    }
    send_woken(asks_, windows_.sender(), "start " + pkg);
    GuestWindow *found = nullptr;
    // A window counts only once it has a view, as found->window() is used below. If several match,
    // the last one is brought forward.
    for (GuestWindow *w : windows_.windows())
        if (w->hasWindow() && w->pkg() == pkg) found = w;
    if (found) {
        if (found->windowMinimized()) found->restore();
        GuestView *v = found->window();
        v->raise();
        v->activateWindow();
        dlog("launcher: start %s (%s)\n", u8(pkg).constData(), "its window brought forward");
        return;
    }
    // With no window yet, the window manager is told to raise the one that this start will bring.
    windows_.raiseWhenMade(pkg);
    if (ui_) ui_->noteLaunching(pkg);
    dlog("launcher: start %s (%s)\n", u8(pkg).constData(), "a window to come");
}

// The cache is tried once in the launcher's life. If it is turned off, unreadable or empty, each
// later call shows the waiting view until the real list comes.
void Launcher::reloadEarly() {
    if (!cacheTried_) {
        cacheTried_ = true;
        QByteArray text;
        if (tarvel_settings_launcher_cache() && files_ &&
            files_->read(appsName() + ".cache", &text, 16 << 20)) {
            auto list = apps_in(text);
            if (list && !list->isEmpty()) {
                cached_ = true;
                // Kept so that reload can tell a real list that is still shorter than the cached
                // one.
                cacheCount_ = (quint64)list->size();
                list_.setApps(*list);
                makeUI();
                ui_->setStarting(true);
                ui_->setApps(list_.apps());
                dlog(
                    "launcher: %lu apps of the last session's list, Android still starting (%.2f s after the "
                    "app's start)\n",
                    (unsigned long)list_.apps().size(), since_start());
            }
        }
    }
    if (!cached_) waiting();
}

void Launcher::reload() {
    if (list_.path().isEmpty() || !files_) return;
    struct stat st;
    if (beforeHandoff_ || !files_->stat(appsName(), &st)) {
        reloadEarly();
        return;
    }
    // The time was read before the text. If the file is rewritten in between, the next tick sees
    // another time and reads again, so no change is missed.
    if (st.st_mtim.tv_sec == mtimeSec_ && st.st_mtim.tv_nsec == mtimeNsec_) return;
    QByteArray text;
    if (!files_->read(appsName(), &text, 16 << 20)) return;
    auto list = apps_in(text);
    if (!list) return;
    makeUI();
    // True only for the first real list after a cached one. It ends the starting state and begins
    // the 8 seconds counted below.
    if (ui_->starting()) {
        ui_->setStarting(false);
        realAt_ = media_time();
        dlog("launcher: Android's own list is there (%lu apps, %.2f s after the app's start)\n",
             (unsigned long)list->size(), since_start());
        // Copied and cleared first, as startPackage may add to pendingStarts_. cached_ is still
        // true here, but with beforeHandoff_ unset and the list file present startPackage sends
        // the line instead of putting it off again.
        QStringList starts = pendingStarts_;
        pendingStarts_.clear();
        for (const QString &p : starts) startPackage(p);
        ui_->refreshRunning();
    }
    // A first real list may still be incomplete. With 40 cached apps, a list of 12 leaves the 40
    // on show, and since its time is not recorded it is read again on the next tick. It is taken
    // once it has 40 apps or 8 seconds have passed. After that cached_ is false and every changed
    // list is taken.
    if (!cached_ || (quint64)list->size() >= cacheCount_ || media_time() - realAt_ >= 8) {
        cached_ = false;
        mtimeSec_ = st.st_mtim.tv_sec;
        mtimeNsec_ = st.st_mtim.tv_nsec;
        list_.setApps(*list);
        ui_->setApps(list_.apps());
        dlog("launcher: %lu apps\n", (unsigned long)list_.apps().size());
        QByteArray old;
        // The text is stored as read, so apps_in parses cache and list alike. An unchanged cache
        // is not written again.
        if (tarvel_settings_launcher_cache() &&
            (!files_->read(appsName() + ".cache", &old, 16 << 20) || old != text))
            files_->replace(appsName() + ".cache", text);
    }
}

// Each line is logged and each install answer reaches the installer, so that its staged files go.
// Only the last line of a batch is shown to the user, as several in a row would replace one
// another.
void Launcher::takeResultLine(const QByteArray &raw, bool last) {
    QString line = QString::fromUtf8(raw);
    if (line.isEmpty()) return;
    dlog("guest: %s\n", u8(line).constData());
    if (line.startsWith("install ") && installer_) installer_->answered(line);
    if (!last) return;
    QString text = friendly_result(line, list_);
    dlog("launcher says: %s\n", u8(text).constData());
    if (ui_) ui_->showStatus(text, line.contains(": Success") ? 1 : 2);
}

void Launcher::pollResults() {
    if (list_.path().isEmpty() || !files_) return;
    struct stat st;
    bool there = files_->stat(kResults, &st) && S_ISREG(st.st_mode);
    // The first poll only notes the file's size, so results left from before are not reported. If
    // there is no file yet, the mark is 0 and one made later is read from its beginning.
    if (!resultsStarted_) {
        resultsStarted_ = true;
        resultsSeen_ = there ? st.st_size : 0;
        return;
    }
    if (!there) return;
    // A file shorter than what was already read has been emptied or replaced. Reading starts over,
    // and the kept piece goes, as it belonged to the old content.
    if (st.st_size < resultsSeen_) {
        resultsSeen_ = 0;
        resultsTail_.clear();
        resultsSkipping_ = false;
    }
    if (st.st_size <= resultsSeen_) {
        takeStillPiece();
        return;
    }
    // The file may have been exchanged since the check above; O_NONBLOCK keeps the open from
    // waiting if a pipe is now in its place.
    int fd = files_->open(kResults, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    QByteArray chunk;
    if (lseek(fd, resultsSeen_, SEEK_SET) == resultsSeen_) {
        char buf[65536];
        // At most a few MiB a poll; the rest comes on the next.
        while (chunk.size() < (4 << 20)) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            chunk.append(buf, n);
        }
    }
    close(fd);
    // Advances by the bytes really read, not to st_size, so a read that was cut short or stopped
    // at the limit goes on from the right place.
    resultsSeen_ += chunk.size();
    // Whole lines now; the piece after the last line feed waits for one
    // more poll, as the agent may still be writing it.
    QByteArray text = resultsTail_ + chunk;
    // With the tail "install a: Suc" and the chunk "cess\nuninst", the line "install a: Success"
    // is taken and "uninst" becomes the new tail.
    qsizetype end = text.lastIndexOf('\n');
    if (end < 0) {
        resultsTail_ = text;
    } else {
        resultsTail_ = text.mid(end + 1);
        QList<QByteArray> lines = text.left(end).split('\n');
        // The text up to the first line feed is the rest of a line already given up, so it is
        // dropped and normal reading resumes after it.
        if (resultsSkipping_) {
            lines.removeFirst();
            resultsSkipping_ = false;
        }
        // Empty lines are passed over, so that a blank one at the end does not take the place of
        // the result to show. It stays -1 when all are empty.
        qsizetype lastFull = -1;
        for (qsizetype i = 0; i < lines.size(); i++)
            if (!lines[i].isEmpty()) lastFull = i;
        for (qsizetype i = 0; i < lines.size(); i++) takeResultLine(lines[i], i == lastFull);
    }
    // Bounds the memory a line without an end can take. While skipping, the tail may fill and be
    // cleared again until a line feed comes.
    if (resultsTail_.size() > kResultLineMax) {
        dlog("launcher: a result line of more than %lld bytes left out\n", (long long)kResultLineMax);
        resultsTail_.clear();
        resultsSkipping_ = true;
    }
}

void Launcher::takeStillPiece() {
    // A piece without its line feed that has not grown for a poll is a line
    // all the same, unless it ends inside a character: its end is still to
    // come.
    if (resultsTail_.isEmpty() || resultsSkipping_ || ends_inside_character(resultsTail_)) return;
    QByteArray piece = resultsTail_;
    // With the tail empty, a line feed that arrives later makes only an empty line, which
    // takeResultLine ignores.
    resultsTail_.clear();
    takeResultLine(piece, true);
}

// Each bundle is an install of its own, while all single APKs go into one line as parts of one
// app. Bundles are queued first: b.apk, x.xapk, c.apk gives x.xapk, then b.apk and c.apk together.
// The suffix is compared in lower case, so "B.APK" counts too.
void Launcher::installDropped(const QStringList &paths) {
    QStringList apks;
    for (const QString &p : paths) {
        QFileInfo f(p);
        // Files only: a folder named like an APK is no APK.
        if (!f.isFile()) continue;
        QString ext = f.suffix().toLower();
        if (ext == "apks" || ext == "xapk")
            installBundle(p);
        else if (ext == "apk")
            apks << p;
    }
    if (!apks.isEmpty()) installFiles(apks);
}

void Launcher::installFiles(const QStringList &paths) {
    if (installer_) installer_->installFiles(paths);
}

void Launcher::installBundle(const QString &path) {
    if (installer_) installer_->installBundle(path);
}

void Launcher::uninstallPackage(const QString &pkg) {
    send_woken(asks_, windows_.sender(), "uninstall " + pkg);
    dlog("launcher: uninstall %s\n", u8(pkg).constData());
}

QMenu *Launcher::dockMenu(QWidget *parent) {
    auto *menu = new QMenu("Tarvel", parent);
    for (const AppEntry &a : list_.apps()) {
        QAction *item = menu->addAction(menu_title(a.label));
        item->setData(a.pkg);
        QImage icon = this->icon(a.pkg);
        if (!icon.isNull())
            item->setIcon(QIcon(
                QPixmap::fromImage(icon.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation))));
        // A copy for the handler: the list may be replaced by reload while the menu is still open,
        // and a reference into it would then dangle.
        QString pkg = a.pkg;
        connect(item, &QAction::triggered, this, [this, pkg] { startPackage(pkg); });
    }
    return menu;
}

void Launcher::launcherOpen(const QString &pkg) {
    startPackage(pkg);
}

void Launcher::launcherUninstall(const QString &pkg) {
    uninstallPackage(pkg);
}

void Launcher::launcherClear(const QString &pkg, bool data) {
    QString line = QString("%1 %2").arg(data ? "clear-data" : "clear-cache", pkg);
    send_woken(asks_, windows_.sender(), line);
    dlog("launcher: %s\n", u8(line).constData());
}

void Launcher::launcherForceStop(const QString &pkg, std::function<void()> done) {
    if (asks_.wake) asks_.wake();
    // Stays -1 when no window belongs to the package; the stop is asked for all the same.
    int task = -1;
    for (GuestWindow *w : windows_.windows())
        if (w->pkg() == pkg) task = w->task();
    windows_.forceStop(pkg, task, "the launcher's menu", std::move(done));
}

void Launcher::launcherInstall(const QStringList &paths) {
    installDropped(paths);
}

void Launcher::launcherCancelInstall() {
    windows_.sender().command("install-cancel");
    dlog("launcher: install-cancel\n");
}

bool Launcher::launcherIsRunning(const QString &pkg) {
    for (GuestWindow *w : windows_.windows())
        if (w->hasWindow() && w->pkg() == pkg) return true;
    // Lets a preview mark packages as running without any window, as names separated by commas
    // without spaces.
    QByteArray running = qgetenv("TARVEL_LAUNCHER_PREVIEW_RUNNING");
    if (running.isNull()) return false;
    return QString::fromUtf8(running).split(',').contains(pkg);
}

int Launcher::launcherWindowCount() {
    int n = 0;
    for (GuestWindow *w : windows_.windows()) n += w->hasWindow();
    return n;
}
