// Files dropped on a guest window: copied into a folder of their own under
// "tarvel-drop" in the guest's temporary folder, then named to the guest
// agent with the place of the drop. The copies are made here, byte by
// byte, inside the guest root: a dropped path is only ever data.
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/windows/FileDrops.h"
#include "display/windows/GuestView.h"
#include "display/windows/ViewInput.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps only URLs of local files, as the copy needs a path to open. The drag checks and the drop
// itself both use it, so they agree on what counts as a file.
QList<QUrl> dropped_files(const QMimeData *m) {
    QList<QUrl> out;
    if (!m || !m->hasUrls()) return out;
    for (const QUrl &u : m->urls())
        if (u.isLocalFile()) out << u;
    return out;
}

// Copies one file into the folder dfd under name; an error text, empty
// when it went well.
QString copy_into(int dfd, const QByteArray &from, const QByteArray &name) {
    // The path may have become a FIFO since the caller's stat, and O_NONBLOCK keeps the open from
    // waiting for a writer.
    int in = open(from.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return strerror(errno);
    // O_EXCL means that nothing is overwritten: of two dropped files with the same name the first
    // copy stays and the second returns an error.
    int out = openat(dfd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        close(in);
        return strerror(err);
    }
    QString error;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = strerror(errno);
        if (n <= 0) break;
        // A write may take less than it was given: after 40000 of 65536 bytes the next one starts
        // at 40000 with the 25536 left.
        for (ssize_t off = 0; off < n && error.isEmpty();) {
            ssize_t w = write(out, buf + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes sets no errno, so it is reported as a full disk. Going on without
            // an error would loop for ever.
            if (w <= 0) error = strerror(w < 0 ? errno : ENOSPC);
            off += w > 0 ? w : 0;
        }
        if (!error.isEmpty()) break;
    }
    // The mode given to openat was cut by the umask, and the guest's processes may run as other
    // users.
    fchmod(out, 0644);
    // A failed close can be the first sign of lost data. An earlier error is kept, since it is the
    // cause.
    if (close(out) != 0 && error.isEmpty()) error = strerror(errno);
    close(in);
    // A half-written copy is not left for the guest to find.
    if (!error.isEmpty()) unlinkat(dfd, name.constData(), 0);
    return error;
}

} // namespace

void FileDrops::drop(GuestSender &sender, const QString &apps, int task, int x, int y,
                     const QList<QUrl> &urls) {
    const GuestFiles *files = apps.isEmpty() ? nullptr : guest_files_of(apps);
    if (!files || task < 0 || urls.isEmpty()) return;
    // The process id and a running number give each drop its own folder: the third drop of process
    // 4321 goes to "4321-3".
    long n = ++count_;
    QString name = QString::asprintf("%d-%ld", (int)getpid(), n);
    // A pointer, because capturing the reference by value would copy the sender. The sender has to
    // live until the queued call below has run.
    GuestSender *to = &sender;
    // The copying runs on a pool thread so that large files do not hold up the window. The
    // GuestFiles pointer may go along, as guest_files_of keeps its objects for the run.
    QThreadPool::globalInstance()->start([=] {
        int copied = 0;
        int dfd = files->makeDir("tarvel-drop/" + name, 0755);
        if (dfd < 0)
            dlog("drop: %s: %s\n", QFile::encodeName(files->path("tarvel-drop/" + name)).constData(),
                 strerror(errno));
        for (const QUrl &u : urls) {
            if (dfd < 0) break;
            QByteArray path = QFile::encodeName(u.toLocalFile());
            struct stat st;
            // Only regular files: a folder is left out, and a pipe would never end.
            if (stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
                dlog("drop: %s: not a file: left out\n", path.constData());
                continue;
            }
            QByteArray leaf = QFile::encodeName(QFileInfo(u.toLocalFile()).fileName().replace('/', '_'));
            QString error = copy_into(dfd, path, leaf);
            if (error.isEmpty())
                copied++;
            else
                dlog("drop: %s: %s\n", path.constData(), error.toUtf8().constData());
        }
        if (dfd >= 0) close(dfd);
        // Back to the application's thread for the sender. This is queued after the last copy is
        // closed, so the agent is told of the folder when its files are complete.
        QMetaObject::invokeMethod(
            qApp,
            [=] {
                dlog("drop: %d file(s) on task %d at %d,%d (%s)\n", copied, task, x, y,
                     name.toUtf8().constData());
                if (copied > 0) {
                    // Drop 4321-3 on task 7 at 120,300 becomes "drop 7 120 300 4321-3". The agent
                    // gets the folder's name and not a host path.
                    to->command(QString::asprintf("drop %d %d %d ", task, x, y) + name);
                    return;
                }
                // Nothing was copied, so the drop's folder is taken away again. AT_REMOVEDIR
                // removes an empty folder only.
                int top = files->open("tarvel-drop", O_PATH | O_DIRECTORY | O_NOFOLLOW);
                if (top >= 0) {
                    unlinkat(top, QFile::encodeName(name).constData(), AT_REMOVEDIR);
                    close(top);
                }
            },
            Qt::QueuedConnection);
    });
}

// Wants a window bound to a task, since the drop line names the task that receives the files.
bool ViewInput::dropAccepted(const QMimeData *m) const {
    return sender_.taskInput() && view_.owner() && view_.owner()->task() >= 0 && !dropped_files(m).isEmpty();
}

void ViewInput::dragEnterEvent(QDragEnterEvent *e) {
    if (!dropAccepted(e->mimeData())) {
        e->ignore();
        return;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void ViewInput::dragMoveEvent(QDragMoveEvent *e) {
    // Checked at every move, so the drag is refused over parts of the view outside the guest's
    // picture and accepted again on return.
    if (!dropAccepted(e->mimeData()) || !view_.inContent(view_.viewPoint(e->position()))) {
        e->ignore();
        return;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void ViewInput::dropEvent(QDropEvent *e) {
    QList<QUrl> urls = dropped_files(e->mimeData());
    if (urls.isEmpty() || !view_.owner() || view_.owner()->task() < 0) {
        e->ignore();
        return;
    }
    // From the event's position to the view's point, then to Android's coordinates, which are cut
    // to whole pixels below.
    QPointF a = androidAt(view_.viewPoint(e->position()));
    drops_.drop(sender_, view_.owner()->appsPath(), view_.owner()->task(), (int)a.x(), (int)a.y(), urls);
    e->setDropAction(Qt::CopyAction);
    e->accept();
}
