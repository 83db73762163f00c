/*
 * Turns a pick line into a file panel, a scripted answer or a hand-over to Android, and a url line
 * into an opened link or a refusal. A pick keeps a duplicate of the asking descriptor in a record
 * filed under the original number until its panel ends. The panel's end frees the record and
 * passes the duplicate to a pool job, which writes one answer and closes it. If the connection
 * goes first, the record is marked and the duplicate is closed without an answer.
 */
#include "display/bridges/HostPick.h"

#include "common/prefs/prefs.h"
#include "display/app/log.h"
#include "display/bridges/PickFiles.h"
#include "display/bridges/PickTypes.h"
#include "display/bridges/PointerSocket.h"
#include "display/bridges/Text64.h"
#include "display/guest/GuestFiles.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QPushButton>
#include <QThreadPool>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A field that is empty or begins with a hyphen counts as absent, so callers need only test for an
// empty string.
QString token(const char *t) {
    if (!t[0] || t[0] == '-') return QString();
    QString s = share_from64(t);
    return s.isNull() ? QString() : s;
}

void on_pool(std::function<void()> fn) {
    QThreadPool::globalInstance()->start(std::move(fn));
}

} // namespace

QWidget *tarvel_pick_window(const WindowManager &windows, int task, const QString &pkg) {
    for (GuestWindow *w : windows.windows())
        if (w->task() == task && w->window() && w->window()->isVisible()) return w->window();
    GuestWindow *key = windows.keyGuestWindow();
    // An empty package must not match here, or a pick without one would land on a window that has
    // none either.
    if (key && key->window() && key->window()->isVisible() && !pkg.isEmpty() && key->pkg() == pkg)
        return key->window();
    for (GuestWindow *w : windows.windows())
        if (!pkg.isEmpty() && w->pkg() == pkg && w->window() && w->window()->isVisible()) return w->window();
    return nullptr;
}

HostPick::HostPick(const GuestFiles *files, const WindowManager &windows, bool offscreen, QObject *parent)
    : QObject(parent), files_(files), windows_(windows), offscreen_(offscreen) {}

// Takes over fd: it is closed on failure too, so the caller must not use it afterwards. A negative
// fd is ignored.
void HostPick::answer(int fd, const QByteArray &text) {
    if (fd < 0) return;
    qsizetype off = 0;
    const char *why = nullptr;
    while (off < text.size()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a signal that ends the
        // process. MSG_DONTWAIT makes a full socket return EAGAIN, which leaves the waiting to the
        // bounded poll below. A short send is normal: if 10 of 30 bytes go, the next round sends
        // the other 20.
        ssize_t w = send(fd, text.constData() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p = {fd, POLLOUT, 0};
            // The five seconds start again each time the socket is full, so a slow reader can hold
            // the pool thread for longer in total.
            if (poll(&p, 1, 5000) == 1 && !(p.revents & (POLLERR | POLLHUP))) continue;
            why = p.revents & POLLHUP ? "closed" : "it was not taken for 5 s";
            break;
        }
        if (w <= 0) {
            why = w == 0 || errno == EPIPE ? "closed" : strerror(errno);
            break;
        }
        off += w;
    }
    if (why) dlog("pick: the answer did not go (%s)\n", why);
    close(fd);
}

void HostPick::answerLater(int conn, const QByteArray &text) {
    on_pool([conn, text] { answer(conn, text); });
}

void HostPick::give(int conn, const QStringList &paths, bool keep) {
    // The name is made before the job starts because count_ has no lock. Process number, count and
    // time, as in 4321-2-1700000000, keep two picks within one second apart.
    QString name = QString("%1-%2-%3").arg(getpid()).arg(++count_).arg((long)time(nullptr));
    const GuestFiles *files = files_;
    on_pool([files, conn, paths, keep, name] {
        QByteArray text = files ? pick_give(*files, paths, keep, name) : QByteArray("pick cancel\n");
        answer(conn, text);
    });
}

void HostPick::line(int fd, const QByteArray &line) {
    static char kind[16], types64[4096], pkg64[1024];
    int most = 1, task = -1;
    // The optional fields must start out empty: sscanf leaves them untouched when the line is
    // short, and the static buffers still hold the previous line's text.
    kind[0] = types64[0] = pkg64[0] = 0;
    if (sscanf(line.constData(), "pick %15s %d %d %4095s %1023s", kind, &most, &task, types64, pkg64) < 3)
        return;
    // One pick per connection: a second line while the first is open is dropped without an answer.
    if (picks_.contains(fd)) return;
    QString k = QString::fromLatin1(kind), types = token(types64), pkg = token(pkg64);
    bool keep = k == "document", pictures = k == "images" || k == "pick";
    auto *p = new Pick;
    // The duplicate keeps the socket usable after the caller closes fd, whose number the system
    // may then give to another connection.
    p->conn = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    picks_.insert(fd, p);
    QByteArray count = most == 1  ? QByteArray("one")
                       : most > 1 ? "up to " + QByteArray::number(most)
                                  : "any number";
    dlog("pick: %s for %s (task %d), %s, types '%s'\n", kind, pkg.toUtf8().constData(), task,
         count.constData(), types.toUtf8().constData());
    QWidget *window = offscreen_ ? nullptr : tarvel_pick_window(windows_, task, pkg);
    QString test = qEnvironmentVariable("TARVEL_PICK_TEST");
    // The test value wins even when a panel could be shown. Without it, only an offscreen pick is
    // answered at once; otherwise the panel opens, without a parent if no window was found.
    QString answer_now = !test.isEmpty() ? test : (!window && offscreen_) ? QString("android") : "";
    if (answer_now.isEmpty()) {
        showPanel(fd, p, window, most, keep, types, pkg, pictures);
        return;
    }
    picks_.remove(fd);
    int conn = p->conn;
    delete p;
    if (answer_now == "cancel" || answer_now == "android") {
        dlog("pick: answered %s (TARVEL_PICK_TEST or offscreen)\n", answer_now.toUtf8().constData());
        answerLater(conn, "pick " + answer_now.toUtf8() + "\n");
        return;
    }
    // Other test values are comma-separated paths: "/a.png,/b.png" gives two, and empty parts are
    // skipped.
    QStringList paths;
    for (const QString &s : answer_now.split(','))
        if (!s.isEmpty()) paths << s;
    give(conn, paths, keep);
}

void HostPick::showPanel(int fd, Pick *p, QWidget *window, int most, bool keep, const QString &types,
                         const QString &pkg, bool pictures) {
    auto *d = new QFileDialog(window);
    // The button below is added to the dialog's own grid layout, which a native dialog would not
    // show.
    d->setOption(QFileDialog::DontUseNativeDialog);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setObjectName("tarvel-pick-panel");
    d->setFileMode(most == 1 ? QFileDialog::ExistingFile : QFileDialog::ExistingFiles);
    d->setDirectory(QDir::homePath());
    if (auto patterns = pick_patterns(types))
        d->setNameFilter(
            QString("%1 (%2)").arg(pictures ? TL("Pictures") : TL("Files"), patterns->join(' ')));
    d->setLabelText(QFileDialog::Accept, TL("Choose"));
    QString title = window && !window->windowTitle().isEmpty() ? window->windowTitle() : pkg;
    QString word = pictures ? TL("pictures") : TL("files");
    // Both values go in with one arg call, so a window title that itself contains "%2" is not
    // filled in a second time.
    QString message = title.isEmpty() ? TL("Choose %1").arg(word) : TL("Choose %2 for “%1”").arg(title, word);
    if (most > 1) message += TL(" (up to %1)").arg(most);
    d->setWindowTitle(message);
    auto *android = new QPushButton(TL("Use Android's Picker…"));
    android->setObjectName("tarvel-use-android");
    android->setAutoDefault(false);
    if (auto *grid = qobject_cast<QGridLayout *>(d->layout()))
        grid->addWidget(android, grid->rowCount(), 0, 1, grid->columnCount(), Qt::AlignHCenter);
    connect(android, &QPushButton::clicked, d, [p, d] {
        // Set before reject(), which runs finish at once; finish reads the flag and deletes p, so
        // p must not be touched after that call.
        p->android = true;
        d->reject();
    });
    p->panel = d;
    // Once, when the panel is done, or when it went with its window (the
    // task went): deleted that way it is never finished, and the pick would
    // stay open, the connection's later picks all ignored.
    auto ended = std::make_shared<bool>(false);
    // Both connections below hold their own copy of this lambda, so the flag is shared through a
    // pointer. A dialog that finishes normally is destroyed later, and that second call must
    // return before it touches the freed p.
    auto finish = [this, fd, p, most, keep, ended](QStringList chosen, bool went) {
        if (*ended) return;
        *ended = true;
        if (went) dlog("pick: the panel went with its window\n");
        p->panel = nullptr;
        int conn = p->conn;
        bool android = p->android, gone = p->closed;
        // When the connection has gone, closed() already took the entry. The number may by now
        // belong to a newer connection, whose pick a removal here would lose.
        if (!gone) picks_.remove(fd);
        delete p;
        if (gone) {
            close(conn);
            return;
        }
        if (!chosen.isEmpty()) {
            // With a limit of 3 and 5 files chosen, the first 3 go. A limit of zero or less means
            // any number, and nothing is cut.
            if (most > 0 && chosen.size() > most) {
                dlog("pick: %lu chosen, the app takes %d: the first %d go\n", (unsigned long)chosen.size(),
                     most, most);
                chosen = chosen.mid(0, most);
            }
            give(conn, chosen, keep);
            return;
        }
        const char *word = android ? "android" : "cancel";
        dlog("pick: %s\n", word);
        answerLater(conn, QByteArray("pick ") + word + "\n");
    };
    connect(d, &QFileDialog::finished, this, [d, finish](int result) {
        finish(result == QDialog::Accepted ? d->selectedFiles() : QStringList(), false);
    });
    // By the time this signal comes the file dialog part of d is already gone, so nothing is read
    // from d and the pick counts as cancelled.
    connect(d, &QObject::destroyed, this, [finish] { finish(QStringList(), true); });
    if (window) {
        window->raise();
        window->activateWindow();
        d->setWindowModality(Qt::WindowModal);
    }
    d->open();
}

void HostPick::closed(int fd) {
    // Taken out of the table before reject(), which runs finish synchronously and deletes p. The
    // closed mark must be set first, or finish would try to answer.
    Pick *p = picks_.take(fd);
    if (!p) return;
    p->closed = true;
    if (p->panel) {
        dlog("pick: the app went: the panel is taken away\n");
        p->panel->reject();
    } else {
        close(p->conn);
        delete p;
    }
}

void tarvel_url_line(int fd, const QByteArray &line, bool offscreen) {
    static char link64[16384], pkg64[1024], mode[8];
    link64[0] = pkg64[0] = mode[0] = 0;
    // Only the link is required; a missing package or mode stays empty.
    if (sscanf(line.constData(), "url %16383s %1023s %7s", link64, pkg64, mode) < 1) return;
    QString link = share_from64(link64), pkg = token(pkg64);
    QUrl url(link);
    QString scheme = url.scheme().toLower();
    const char *reason = nullptr;
    QByteArray test = qgetenv("TARVEL_URL_TEST");
    // The scheme is tested first, so neither the "mac" mode nor the test variable lets anything
    // but http and https through. Text without a scheme ends here too.
    if (scheme != "http" && scheme != "https")
        reason = "not a web link";
    else if (strcmp(mode, "mac") != 0 && !tarvel_links_on_mac())
        reason = "the settings keep links in Android";
    else if (test.isEmpty() && offscreen)
        reason = "offscreen";
    PointerSocket::reply(fd, reason ? "url android\n" : "url mac\n");
    dlog("url: %s from %s: %s\n", url.host().isEmpty() ? "?" : url.host().toUtf8().constData(),
         pkg.isEmpty() ? "?" : pkg.toUtf8().constData(), reason ? reason : "to the Mac's browser");
    if (reason) return;
    // An absolute path names the file the links are written to, for tests.
    if (test.startsWith('/')) {
        QFile f(QFile::decodeName(test));
        // Appending gathers successive links, one a line, each followed by its package or a
        // hyphen.
        if (f.open(QIODevice::Append))
            f.write(url.toString(QUrl::FullyEncoded).toUtf8() + " " + (pkg.isEmpty() ? "-" : pkg.toUtf8()) +
                    "\n");
        return;
    }
    QDesktopServices::openUrl(url);
}
