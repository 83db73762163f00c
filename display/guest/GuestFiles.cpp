/*
 * Opens, reads, replaces and removes agent files below a guest root, resolving them from a
 * descriptor of that root instead of a host path. A trusted path is cut at its last
 * /data/local/tmp: what stands before it picks the GuestFiles kept for that root in a table under
 * a mutex, and what follows is the name handed to it. Names are checked by guest_name_ok, and
 * dirFd refuses a linked agent folder before anything in it is touched. A path that yields no
 * GuestFiles is opened as it stands by guest_open, while guest_read and guest_stat fail on it.
 */
#include "display/guest/GuestFiles.h"

#include "display/app/log.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr char kTmp[] = "data/local/tmp";

// rel resolved below the root descriptor as inside the guest. Without
// openat2 no link is followed at all, on the way or at the end.
int open_in_root(int root_fd, const QByteArray &rel, int flags, int mode, bool no_links = false) {
    open_how how = {};
    // Through unsigned, so that a flag in the top bit of the int would not be sign-extended into
    // the 64-bit field: openat2 rejects bits it does not know.
    how.flags = (unsigned)flags;
    // openat2 fails with EINVAL on a mode given without a creating flag, where open would ignore
    // it.
    how.mode = (flags & O_CREAT) ? (unsigned)mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | (no_links ? RESOLVE_NO_SYMLINKS : 0);
    int fd = (int)syscall(SYS_openat2, root_fd, rel.constData(), &how, sizeof how);
    // Any other error is the answer itself. The walk below is for kernels without the call and
    // must not retry a path that openat2 refused.
    if (fd >= 0 || errno != ENOSYS) return fd;
    QList<QByteArray> parts = rel.split('/');
    // A duplicate, because the walk closes each descriptor it leaves and root_fd has to stay open
    // for its owner.
    int at = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    for (qsizetype i = 0; at >= 0 && i + 1 < parts.size(); i++) {
        if (parts[i].isEmpty() || parts[i] == ".") continue;
        if (parts[i] == "..") {
            close(at);
            errno = EACCES;
            return -1;
        }
        int next = openat(at, parts[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, and the caller needs the reason why openat failed.
        int err = errno;
        close(at);
        errno = err;
        at = next;
    }
    if (at < 0) return -1;
    // An empty path, or one ending in "/", means the folder the walk has reached.
    QByteArray last = parts.isEmpty() || parts.last().isEmpty() ? QByteArray(".") : parts.last();
    fd = openat(at, last.constData(), flags | O_NOFOLLOW, mode);
    int err = errno;
    close(at);
    errno = err;
    return fd;
}

// Hands result back so that a failing caller can close and return in one statement with the first
// error still in errno. A negative fd is let pass.
int close_keeping_errno(int fd, int result) {
    int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    return result;
}

} // namespace

bool guest_name_ok(const QString &name) {
    if (name.isEmpty() || name.startsWith('/') || name.size() > 1024) return false;
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    // Splitting keeps empty parts, so "a//b" and "a/" are refused here along with "a/../b".
    for (const QString &part : name.split('/'))
        if (part.isEmpty() || part == "." || part == "..") return false;
    return true;
}

bool valid_package(const QString &pkg) {
    if (pkg.isEmpty() || pkg.size() > 255 || pkg.startsWith('.') || pkg.endsWith('.') || pkg.contains(".."))
        return false;
    return std::all_of(pkg.begin(), pkg.end(), [](QChar c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.';
    });
}

namespace {

// Where the last "/data/local/tmp" of a path begins that is followed by "/"
// or the end; -1 when there is none.
qsizetype tmp_at(const QString &p) {
    QString tail = "/" + QString(kTmp);
    // The search goes backwards past matches that only begin a longer name: in
    // "/srv/data/local/tmp/data/local/tmpx" the last match is followed by "x", so the one at 4 is
    // returned. At 0 it has to stop, since a start of -1 means the end of the string to
    // lastIndexOf and the loop would begin again.
    for (qsizetype at = p.lastIndexOf(tail); at >= 0; at = at > 0 ? p.lastIndexOf(tail, at - 1) : -1) {
        qsizetype end = at + tail.size();
        if (end == p.size() || p[end] == '/') return at;
    }
    return -1;
}

} // namespace

QString guest_root_of(const QString &trusted_path) {
    qsizetype at = tmp_at(trusted_path);
    if (at < 0) return QString();
    QString root = trusted_path.left(at);
    if (root.isEmpty()) return "/";
    // Made absolute, so that the key in the table of roots does not depend on the current folder
    // at a later call. No link is resolved by this.
    return QDir::isAbsolutePath(root) ? root : QDir::current().absoluteFilePath(root);
}

QString guest_name_of(const QString &trusted_path) {
    qsizetype at = tmp_at(trusted_path);
    if (at < 0) return QString();
    // For "/r/data/local/tmp/a/b" the match is at 2, so the cut is at 2 + 1 + 14 = 17 and leaves
    // "/a/b", which becomes "a/b" once the slashes are off.
    QString name = trusted_path.mid(at + 1 + (qsizetype)strlen(kTmp));
    while (name.startsWith('/')) name.remove(0, 1);
    while (name.endsWith('/')) name.chop(1);
    return name;
}

int guest_open(const QString &trusted_path, int flags, int mode) {
    // The agent folder itself has an empty name, which GuestFiles::open turns down with EINVAL.
    if (const GuestFiles *files = guest_files_of(trusted_path))
        return files->open(guest_name_of(trusted_path), flags, mode);
    return ::open(QFile::encodeName(trusted_path).constData(), flags | O_CLOEXEC, mode);
}

bool guest_read(const QString &trusted_path, QByteArray *out, qint64 max) {
    const GuestFiles *files = guest_files_of(trusted_path);
    // Cleared here too, since without a GuestFiles the read that would clear it is not reached.
    out->clear();
    return files && files->read(guest_name_of(trusted_path), out, max);
}

bool guest_stat(const QString &trusted_path, struct stat *st) {
    const GuestFiles *files = guest_files_of(trusted_path);
    return files && files->stat(guest_name_of(trusted_path), st);
}

const GuestFiles *guest_files_of(const QString &trusted_path) {
    static std::mutex lock;
    // Holds pointers, so that an object already handed out stays where it is when the table grows.
    static QHash<QString, GuestFiles *> roots;
    QString root = guest_root_of(trusted_path);
    if (root.isEmpty()) return nullptr;
    // Held over both the lookup and the making, so that two threads asking for a new root get the
    // same object.
    std::lock_guard<std::mutex> hold(lock);
    GuestFiles *&files = roots[root];
    // Kept for the run: callers on other threads hold the pointer. A root
    // that is not there yet is asked for again next time.
    if (!files) files = new GuestFiles(root);
    // Only an object with an open root leaves this function, so no caller can hold the one deleted
    // below. The entry goes with it, and the next call tries the root afresh.
    if (files->hasRoot()) return files;
    delete files;
    roots.remove(root);
    return nullptr;
}

GuestFiles::GuestFiles(const QString &root) : root_(root) {
    // O_PATH gives a place to resolve from without read permission on the folder. On failure the
    // descriptor stays negative, which is what hasRoot tests.
    root_fd_ = ::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

GuestFiles::~GuestFiles() {
    if (root_fd_ >= 0) close(root_fd_);
}

int GuestFiles::dirFd() const {
    if (root_fd_ < 0) {
        errno = ENOENT;
        return -1;
    }
    // A link anywhere on the way would take the agent files somewhere the
    // trusted side did not name: refused, not followed.
    int fd = open_in_root(root_fd_, kTmp, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, true);
    // exchange lets a single thread through, even when several meet the link at once.
    if (fd < 0 && errno == ELOOP && !told_link_.exchange(true))
        dlog("guest files: the guest's /data/local/tmp in %s is a link: refused, nothing is read or "
             "written there\n",
             QFile::encodeName(root_).constData());
    return fd;
}

int GuestFiles::open(const QString &name, int flags, int mode) const {
    if (!guest_name_ok(name)) {
        errno = EINVAL;
        return -1;
    }
    // Asked only whether the agent folder is a folder of its own. The name is not resolved from
    // this descriptor: RESOLVE_IN_ROOT would take it for "/", and a guest link to /data/x would be
    // looked for inside the agent folder.
    int dfd = dirFd();
    if (dfd < 0) return -1;
    close(dfd);
    // Resolved as inside the guest: "/" and ".." stop at the root.
    return open_in_root(root_fd_, QByteArray(kTmp) + "/" + QFile::encodeName(name), flags | O_CLOEXEC, mode);
}

int GuestFiles::openGuest(const QByteArray &guest_path, int flags, int mode) const {
    // Linux limits a path to 4096 bytes with its closing null. The loop below also catches a null
    // inside the path, which would cut it short in the system call.
    bool ok = guest_path.startsWith('/') && guest_path.size() <= 4095;
    for (char c : guest_path)
        if ((unsigned char)c < 0x20 || c == 0x7f) ok = false;
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    if (root_fd_ < 0) {
        errno = ENOENT;
        return -1;
    }
    return open_in_root(root_fd_, guest_path.mid(1), flags | O_CLOEXEC, mode);
}

bool GuestFiles::stat(const QString &name, struct stat *st) const {
    // O_PATH with O_NOFOLLOW opens the link itself, and it neither needs read permission nor waits
    // on a FIFO.
    int fd = open(name, O_PATH | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = fstat(fd, st) == 0;
    close(fd);
    return ok;
}

bool GuestFiles::read(const QString &name, QByteArray *out, qint64 max) const {
    out->clear();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. The kind of file is checked
    // afterwards on the descriptor, so a name exchanged in between makes no difference.
    int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max;
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->append(buf, n);
        // The file may grow while it is read.
        if (out->size() > max) ok = false;
    }
    close(fd);
    // The caller gets the whole file or nothing: a read error or a file grown past max leaves no
    // partial content.
    if (!ok) out->clear();
    return ok;
}

bool GuestFiles::readLines(const QString &name, QList<QByteArray> *lines, qint64 max) const {
    lines->clear();
    QByteArray raw;
    if (!read(name, &raw, max)) return false;
    // "a\nb\npart" has its last line feed at 3, so "a\nb" is split into two lines and "part" is
    // dropped. With no line feed at all the list is empty and the call still succeeds.
    qsizetype end = raw.lastIndexOf('\n');
    if (end < 0) return true;
    *lines = raw.left(end).split('\n');
    return true;
}

int GuestFiles::makeDir(const QString &name, int mode) const {
    if (!guest_name_ok(name)) {
        errno = EINVAL;
        return -1;
    }
    int fd = dirFd();
    for (const QString &part : name.split('/')) {
        if (fd < 0) return -1;
        QByteArray p = QFile::encodeName(part);
        bool made = mkdirat(fd, p.constData(), mode) == 0;
        // An existing name is accepted for now. The openat below then fails if it is a link or not
        // a folder.
        if (!made && errno != EEXIST) return close_keeping_errno(fd, -1);
        // Opened for reading and not with O_PATH, because fchmod does not work on an O_PATH
        // descriptor. Each step starts from the parent's descriptor, so folders already passed are
        // not looked up by name again.
        int next = openat(fd, p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close_keeping_errno(fd, 0);
        // The mode as asked, whatever the umask took away.
        if (next >= 0 && made) fchmod(next, (mode_t)mode);
        fd = next;
    }
    return fd;
}

bool GuestFiles::replace(const QString &name, const QByteArray &data) const {
    // Only plain names are written: both names lie in the folder itself,
    // whose descriptor was resolved inside the root without links.
    if (!guest_name_ok(name) || name.contains('/')) return false;
    int dfd = dirFd();
    if (dfd < 0) return false;
    QByteArray t = QFile::encodeName(name + ".new"), n = QFile::encodeName(name);
    // A leftover from an interrupted write would make O_EXCL fail. unlinkat takes away the name
    // itself, even when it is a link.
    unlinkat(dfd, t.constData(), 0);
    int fd = openat(dfd, t.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (qsizetype off = 0; ok && off < data.size();) {
        ssize_t w = ::write(fd, data.constData() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        off += w > 0 ? w : 0;
    }
    // close stands first so that it runs after a failed write too. Its own error counts, as some
    // file systems report a failed write only then.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    // The rename swaps the file in one step: a reader opening the name gets the old content or the
    // whole new one.
    if (ok) ok = renameat(dfd, t.constData(), dfd, n.constData()) == 0;
    if (!ok) unlinkat(dfd, t.constData(), 0);
    close(dfd);
    return ok;
}

bool GuestFiles::remove(const QString &name) const {
    if (!guest_name_ok(name)) return false;
    // "icons/a.png" gives the folder "icons" and the leaf "a.png". A plain name gives an empty
    // folder, for which the agent folder itself is opened.
    QString folder = name.section('/', 0, -2), leaf = name.section('/', -1);
    int dfd = folder.isEmpty() ? dirFd() : open(folder, O_PATH | O_DIRECTORY);
    if (dfd < 0) return false;
    // Without AT_REMOVEDIR unlinkat refuses a folder, so only files and links go.
    bool ok = unlinkat(dfd, QFile::encodeName(leaf).constData(), 0) == 0;
    return close_keeping_errno(dfd, ok);
}
