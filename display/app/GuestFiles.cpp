/*
 * Opens, reads and writes files in a folder shared with the guest, through descriptors kept from
 * construction on. The constructor picks one of two modes: with a root descriptor, names are
 * resolved by open_in_root, which keeps links inside the root; without one, they are opened from
 * the folder's own descriptor and a link as the last component is not followed. stat and read
 * build on open, while makeDir and replace start from a fresh descriptor given by dirFd, which
 * they close themselves. Agent file names pass guest_name_ok before they reach the kernel.
 */
#include "display/app/GuestFiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

bool guest_name_ok(const QString &name) {
    if (name.isEmpty() || name.startsWith('/') || name.size() > 1024) return false;
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    // A doubled or trailing slash gives an empty part, so "a//b" and "a/" are refused as well as
    // "a/../b".
    for (const QString &part : name.split('/'))
        if (part.isEmpty() || part == "." || part == "..") return false;
    return true;
}

QString guest_root_of(const QString &host_path) {
    char real[PATH_MAX];
    if (!realpath(QFile::encodeName(host_path).constData(), real)) return QString();
    QString r = QFile::decodeName(real);
    // The added slash lets a path that ends in the temporary folder match too:
    // "/srv/g/data/local/tmp" is cut at 6 and gives "/srv/g". A cut at 0 would make the host's own
    // root the guest root, so it counts as none.
    int cut = (r + "/").indexOf("/data/local/tmp/");
    return cut > 0 ? r.left(cut) : QString();
}

namespace {

// rel resolved below the root descriptor as inside the guest. Without
// openat2 no link is followed at all, on the way or at the end.
int open_in_root(int root_fd, const QByteArray &rel, int flags, int mode) {
    open_how how = {};
    how.flags = (unsigned)flags;
    // openat2 fails with EINVAL when a mode comes without a creating flag, and callers pass 0644
    // by default.
    how.mode = (flags & O_CREAT) ? (unsigned)mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    int fd = (int)syscall(SYS_openat2, root_fd, rel.constData(), &how, sizeof how);
    // Only a kernel without openat2 leads to the walk below; any other failure is final, so a path
    // refused here is not tried a second way.
    if (fd >= 0 || errno != ENOSYS) return fd;
    QList<QByteArray> parts = rel.split('/');
    // A duplicate, because the walk closes each descriptor it leaves and root_fd must stay open.
    int at = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    for (qsizetype i = 0; at >= 0 && i + 1 < parts.size(); i++) {
        if (parts[i].isEmpty() || parts[i] == ".") continue;
        if (parts[i] == "..") {
            close(at);
            errno = EACCES;
            return -1;
        }
        int next = openat(at, parts[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, so the error of openat is kept across it.
        int err = errno;
        close(at);
        errno = err;
        at = next;
    }
    if (at < 0) return -1;
    // An empty last part, as after a trailing slash, means the folder reached so far.
    QByteArray last = parts.isEmpty() || parts.last().isEmpty() ? QByteArray(".") : parts.last();
    fd = openat(at, last.constData(), flags | O_NOFOLLOW, mode);
    int err = errno;
    close(at);
    errno = err;
    return fd;
}

} // namespace

GuestFiles::GuestFiles(const QString &dir, const QString &root) : dir_(dir) {
    char real[PATH_MAX];
    if (!root.isEmpty() && realpath(QFile::encodeName(dir).constData(), real)) {
        QByteArray d = real, r = QFile::encodeName(root);
        // The slash in the comparison keeps "/srv/g2/x" from counting as inside "/srv/g". The
        // folder is compared by its real path, so root must be a real path too.
        if (d.startsWith(r + "/")) {
            root_fd_ = ::open(r.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            in_root_ = d.mid(r.size() + 1);
        }
    }
    // Also the way out when the root could not be opened; at most one of the two descriptors is
    // ever set.
    if (root_fd_ < 0) dir_fd_ = ::open(QFile::encodeName(dir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

GuestFiles::~GuestFiles() {
    if (root_fd_ >= 0) close(root_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
}

int GuestFiles::open(const QString &name, int flags, int mode) const {
    if (!guest_name_ok(name)) {
        errno = EINVAL;
        return -1;
    }
    QByteArray n = QFile::encodeName(name);
    flags |= O_CLOEXEC;
    // Resolved as inside the guest: "/" and ".." stop at the root.
    if (root_fd_ >= 0) return open_in_root(root_fd_, in_root_ + "/" + n, flags, mode);
    if (dir_fd_ < 0) {
        errno = ENOENT;
        return -1;
    }
    return ::openat(dir_fd_, n.constData(), flags | O_NOFOLLOW, mode);
}

int GuestFiles::openGuest(const QByteArray &guest_path, int flags, int mode) const {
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
    // With both flags a link is opened itself instead of its target, and a FIFO or device is not
    // really opened, so fstat describes the name as it stands.
    int fd = open(name, O_PATH | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = fstat(fd, st) == 0;
    close(fd);
    return ok;
}

bool GuestFiles::read(const QString &name, QByteArray *out, qint64 max) const {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG check then turns
    // it away.
    int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max;
    out->clear();
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->append(buf, n);
        // Checked again while reading, since the file can grow after fstat. On failure out may
        // hold a part of the data.
        if (out->size() > max) ok = false;
    }
    close(fd);
    return ok;
}

// The caller owns the result in both modes, hence the duplicate when there is no root.
int GuestFiles::dirFd() const {
    if (root_fd_ < 0) return dir_fd_ >= 0 ? fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0) : -1;
    return open_in_root(root_fd_, in_root_, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

// Walks down one component at a time: for "a/b" it makes and opens "a" in the folder, then "b" in
// "a", closing each parent once its child is open. The caller closes the descriptor returned.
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
        if (!made && errno != EEXIST) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        // An existing name passed the EEXIST test above, so this open is what refuses a link or a
        // plain file. It is O_RDONLY because fchmod does not work on an O_PATH descriptor.
        int next = openat(fd, p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        close(fd);
        // The mode as asked, whatever the umask took away.
        if (next >= 0 && made) fchmod(next, (mode_t)mode);
        errno = err;
        fd = next;
    }
    return fd;
}

bool GuestFiles::replace(const QString &name, const QByteArray &data) const {
    // Only plain names are written: both names lie in the folder itself,
    // which is resolved inside the root like every other name.
    if (!guest_name_ok(name) || name.contains('/')) return false;
    QString tmp = name + ".new";
    int dfd = dirFd();
    if (dfd < 0) return false;
    QByteArray t = QFile::encodeName(tmp), n = QFile::encodeName(name);
    // Clears a leftover of an earlier run; O_EXCL below then fails if anything has taken the name
    // again, a link included.
    unlinkat(dfd, t.constData(), 0);
    int fd = openat(dfd, t.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (qsizetype off = 0; ok && off < data.size();) {
        ssize_t w = ::write(fd, data.constData() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        off += w > 0 ? w : 0;
    }
    // close stands first so that it runs after a failed write too, and its own error also stops
    // the rename.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (ok) ok = renameat(dfd, t.constData(), dfd, n.constData()) == 0;
    if (!ok) unlinkat(dfd, t.constData(), 0);
    close(dfd);
    return ok;
}
