/*
 * Works from open folder descriptors: pick_give() opens the pick folder, its "keep" or "tmp" part
 * and the new folder, and entries are then reached relative to these, so a path that changes
 * meanwhile does not lead the work elsewhere. Old folders are swept before the copying starts.
 * Each file then gets a cleaned and unused name, and the number of copies made decides which
 * answer the guest gets.
 */
#include "display/bridges/PickFiles.h"

#include "display/app/log.h"
#include "display/bridges/Text64.h"
#include "display/guest/GuestFiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kGuestFolder[] = "/data/local/tmp/tarvel-pick";
constexpr char kFolder[] = "tarvel-pick"; // in the agent folder
constexpr time_t kSweepAge = 86400;

bool exists_at(int dir, const QString &name) {
    struct stat st;
    // A link counts as taken even when it points nowhere, because the link itself is looked at.
    return fstatat(dir, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes an entry of dir, a folder with all it holds; links are removed,
// never followed.
void remove_at(int dir, const char *name) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            // From here d owns sub and closedir() closes it; only when fdopendir() fails is sub
            // closed by hand.
            if (DIR *d = fdopendir(sub)) {
                while (dirent *e = readdir(d))
                    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                        remove_at(sub, e->d_name);
                closedir(d);
            } else {
                close(sub);
            }
        }
        // Works only on an empty folder, so it has to follow the loop; if an entry could not be
        // removed, the folder stays.
        unlinkat(dir, name, AT_REMOVEDIR);
    } else {
        unlinkat(dir, name, 0);
    }
}

void sweep(int dir, const QByteArray &keep) {
    // A duplicate, because closedir() closes the descriptor it reads from and the caller goes on
    // using dir.
    int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    time_t now = time(nullptr);
    while (dirent *e = readdir(d)) {
        struct stat st;
        // keep is the folder of the hand-over under way, spared whatever its age.
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || keep == e->d_name) continue;
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && now - st.st_mtime > kSweepAge)
            remove_at(dir, e->d_name);
    }
    closedir(d);
}

QString free_name(int dir, const QString &name) {
    if (!exists_at(dir, name)) return name;
    QFileInfo n(name);
    QString stem = n.completeBaseName(), ext = n.suffix();
    // With "photo.png" taken this tries "photo 2.png", then "photo 3.png". Only the last suffix
    // counts, so "a.tar.gz" becomes "a.tar 2.gz"; a name without a suffix gets the number at its
    // end.
    for (int i = 2;; i++) {
        QString c = ext.isEmpty() || stem.isEmpty() ? QString("%1 %2").arg(name).arg(i)
                                                    : QString("%1 %2.%3").arg(stem).arg(i).arg(ext);
        if (!exists_at(dir, c)) return c;
    }
}

bool copy_file(const QString &from, int dir, const QString &name, QString *error) {
    int in = open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    QByteArray n = QFile::encodeName(name);
    int out =
        in < 0 ? -1 : openat(dir, n.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // 0 is the end of the file and the one good way out of the loop; a negative result is an
        // error.
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        // write() may take less than it is given, so this goes on from off until the whole block
        // is out.
        for (ssize_t off = 0; ok && off < r;) {
            ssize_t w = write(out, buf + off, r - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            off += w > 0 ? w : 0;
        }
    }
    if (!ok) *error = strerror(errno);
    if (out >= 0) {
        // The umask may have narrowed the mode given to openat(); this sets it in full, so that
        // other users can read the copy.
        if (ok) fchmod(out, 0644);
        // Some write errors show only at close(), so the copy counts as good only after it. A
        // failed copy is deleted just below and leaves its name free.
        if (close(out) != 0 && ok) {
            ok = false;
            *error = strerror(errno);
        }
        if (!ok) unlinkat(dir, n.constData(), 0);
    }
    if (in >= 0) close(in);
    return ok;
}

} // namespace

QString pick_copy_name(const QString &file_name) {
    QString n = file_name;
    n.replace('/', '_').replace('\n', '_');
    // The test for a dot also covers the special names: ".." becomes "_..", an ordinary file name.
    if (n.isEmpty() || n.startsWith('.')) n.prepend('_');
    return n;
}

QByteArray pick_give(const GuestFiles &files, const QStringList &paths, bool keep, const QString &name) {
    QString sub = keep ? "keep" : "tmp";
    QString folder = QString(kFolder) + "/" + sub;
    int top = files.makeDir(kFolder, 0755);
    int mid = files.makeDir(folder, 0755);
    int target = files.makeDir(folder + "/" + name, 0755);
    // Sets the full mode whatever the umask left, so that other users can enter all three levels.
    for (int fd : {top, mid, target})
        if (fd >= 0) fchmod(fd, 0755);
    if (target < 0) {
        dlog("pick: %s: %s\n", QFile::encodeName(files.path(folder + "/" + name)).constData(),
             strerror(errno));
        for (int fd : {top, mid})
            if (fd >= 0) close(fd);
        return "pick cancel\n";
    }
    if (!keep && mid >= 0) sweep(mid, QFile::encodeName(name));
    QByteArray out;
    int copied = 0;
    for (const QString &p : paths) {
        QFileInfo fi(p);
        // isFile() looks through links: a link to a file is copied as the file's content, while
        // folders are left out.
        if (!fi.exists() || !fi.isFile()) {
            dlog("pick: %s: not a file: left out\n", QFile::encodeName(p).constData());
            continue;
        }
        QString copy = free_name(target, pick_copy_name(fi.fileName()));
        QString error;
        if (!copy_file(p, target, copy, &error)) {
            dlog("pick: %s: %s\n", QFile::encodeName(p).constData(), error.toUtf8().constData());
            continue;
        }
        copied++;
        // The same copy by the path the guest knows: for name "n1" and copy "a.png", without keep,
        // "/data/local/tmp/tarvel-pick/tmp/n1/a.png".
        QString guest = QString(kGuestFolder) + "/" + sub + "/" + name + "/" + copy;
        out += "pick file " + to64(guest) + "\n";
    }
    if (copied > 0) {
        out += "pick done\n";
    } else {
        out = "pick cancel\n";
        // The folder is empty here, as each failed copy took its own remains away.
        if (mid >= 0) unlinkat(mid, QFile::encodeName(name).constData(), AT_REMOVEDIR);
    }
    dlog("pick: %d file(s) to the guest%s\n", copied, keep ? " (kept)" : "");
    for (int fd : {top, mid, target})
        if (fd >= 0) close(fd);
    return out;
}
