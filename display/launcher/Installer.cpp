/*
 * Turns APK paths and bundle paths into files in the staging folder and sends one install line for
 * each request. The public calls only hand work to queue_; copying, unpacking and the bookkeeping
 * in staged_ and used_ happen there, so these need no lock. Results travel back through post,
 * which runs send_ or status_ on the object's own thread. An install is entered in staged_ before
 * its line is posted, so that the answer, which comes back through answered and takeAnswer, finds
 * the files to remove. A bundle is walked twice: once to check sizes, once to unpack.
 */
#include "display/launcher/Installer.h"

#include "common/prefs/prefs.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/launcher/AppList.h"
#include "display/launcher/results.h"
#include "display/pause/SerialQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kStaging = "tarvel-install";
// The guest's view of the kStaging folder, so the two must change together. The closing slash is
// needed, as names are appended to it directly and takeAnswer cuts it off by length.
constexpr const char *kGuestStaging = "/data/local/tmp/tarvel-install/";
// What lies in the staging folder longer than this is an earlier run's
// whose answer never came.
constexpr time_t kStagedKept = 24 * 3600;
// The free space a bundle leaves on the disk for everything else.
constexpr qint64 kSpareBytes = 64 << 20;

// The length test refuses a name that is the extension alone: ".apk" has exactly 4 characters.
bool ends_apk(const QString &name) {
    return name.size() > 4 && name.endsWith(".apk", Qt::CaseInsensitive);
}

// Removes a staged file, or a bundle folder of files, inside the staging folder.
void remove_staged(int dir, const QByteArray &name) {
    // A plain file, or a symbolic link, goes with this first call. On Linux a folder fails it with
    // EISDIR, and only that case goes on to be emptied.
    if (unlinkat(dir, name.constData(), 0) == 0 || errno != EISDIR) return;
    int sub = openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    // closedir closes the descriptor it was given, so it gets a duplicate; sub is still needed for
    // the unlinkat calls. Only one level is emptied: a folder inside makes the final AT_REMOVEDIR
    // fail and everything around it stays.
    if (DIR *d = fdopendir(dup(sub))) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlinkat(sub, e->d_name, 0);
        closedir(d);
    }
    close(sub);
    unlinkat(dir, name.constData(), AT_REMOVEDIR);
}

bool exists_in(int dir, const QString &name) {
    struct stat st;
    return fstatat(dir, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes what has lain in the staging folder for more than a day.
void sweep_old(int dir) {
    // Names are collected first and removed after the walk, so that the folder does not change
    // under readdir. They are copied, as the entry readdir returns may be overwritten by the next
    // call.
    QList<QByteArray> old;
    time_t now = time(nullptr);
    if (DIR *d = fdopendir(dup(dir))) {
        while (dirent *e = readdir(d)) {
            struct stat st;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && now - st.st_mtime > kStagedKept)
                old << e->d_name;
        }
        closedir(d);
    }
    for (const QByteArray &n : old) remove_staged(dir, n);
}

QString damaged_text() {
    return TL("The file is damaged or not a valid APK");
}

// A bundle opened for one walk over its entries: the zip's central
// directory, the sizes it gives, entry names as plain data.
struct BundleReader {
    archive *a = archive_read_new();
    explicit BundleReader(const QString &path) {
        // The seekable reader works from the central directory, which gives the sizes before any
        // data is read. stageBundle's check ahead of unpacking rests on this.
        archive_read_support_format_zip_seekable(a);
        // A file that cannot be opened as a zip leaves a null. Callers must test it before
        // error(), which passes it straight to the library.
        if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 1 << 16) != ARCHIVE_OK) {
            archive_read_free(a);
            a = nullptr;
        }
    }
    ~BundleReader() {
        if (a) archive_read_free(a);
    }
    BundleReader(const BundleReader &) = delete;
    BundleReader &operator=(const BundleReader &) = delete;
    // The next entry; false at the end or on a fault (failed says which).
    bool next(archive_entry **e, bool *failed) {
        if (!a) {
            *failed = true;
            return false;
        }
        int r = archive_read_next_header(a, e);
        *failed = r != ARCHIVE_EOF && r < ARCHIVE_WARN;
        return r == ARCHIVE_OK || r == ARCHIVE_WARN;
    }
    QString error() const { return QString::fromUtf8(archive_error_string(a) ?: "unknown"); }
};

// Writes n bytes whole; 0 or an errno (ENOSPC for a write that took none).
int write_all(int fd, const char *p, size_t n) {
    for (size_t off = 0; off < n;) {
        ssize_t w = write(fd, p + off, n - off);
        // A signal before any byte was written is no error, and a short write just moves off
        // forward for the next round.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : ENOSPC;
        off += (size_t)w;
    }
    return 0;
}

QString entry_name(archive_entry *e) {
    // Falls back to the name's stored form when it has no UTF-8 one. With neither, the result is
    // empty, which bundle_entry_taken turns down.
    const char *n = archive_entry_pathname_utf8(e);
    if (!n) n = archive_entry_pathname(e);
    return QString::fromUtf8(n ? n : "");
}

// An entry's data into a new file of the folder, refused past its declared
// size; 0, ENOSPC, or EBADMSG for data that is not what the entry says.
int unpack_entry(archive *a, int dir, const QByteArray &name, qint64 size) {
    // O_EXCL makes an existing name an error instead of overwriting it. On a later failure the
    // partial file stays, and the caller removes the whole bundle folder.
    int out = openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return errno;
    static thread_local char buf[1 << 16];
    qint64 left = size;
    int err = 0;
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0) break;
        // Checked before the write, so no more than the declared size reaches the disk. With size
        // 100000 and a first read of 65536, left is 34464; a next read of 34465 bytes ends in
        // EBADMSG. Data that stops short is caught after the loop, where left is not 0.
        if (n < 0 || n > left) {
            err = EBADMSG;
            break;
        }
        left -= n;
        if ((err = write_all(out, buf, (size_t)n))) break;
    }
    if (!err && left != 0) err = EBADMSG;
    // The mode given to openat is cut by the process's umask; this sets the read bits for everyone
    // whatever the umask is.
    if (!err) fchmod(out, 0644);
    // Some file systems report a failed write only on close, so its error counts too, unless an
    // earlier one is already held.
    if (close(out) != 0 && !err) err = errno;
    return err;
}

// Copies a regular file into a new file of the folder; 0 or an errno.
int copy_into(const QString &src, int dir, const QByteArray &name) {
    int in = open(QFile::encodeName(src).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st;
    // Anything but a regular file is refused with EISDIR, be it a folder or a device. The caller
    // only tells ENOSPC apart from the rest.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return EISDIR;
    }
    // Clears a leftover of that name, which O_EXCL below would otherwise fail on. A symbolic link
    // is removed itself, not what it points to.
    unlinkat(dir, name.constData(), 0);
    int out = openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    static thread_local char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        if ((err = write_all(out, buf, (size_t)n))) break;
    }
    if (!err) fchmod(out, 0644);
    if (close(out) != 0 && !err) err = errno;
    close(in);
    if (err) unlinkat(dir, name.constData(), 0);
    return err;
}

} // namespace

// Spaces must go because the install line separates its paths by them: "My app (1).apk" becomes
// "My_app__1_.apk". Different files can end up with the same name, which freeName then sorts out.
QString staging_name(const QString &path) {
    QString name = QFileInfo(path).fileName();
    for (QChar &c : name) {
        char16_t u = c.unicode();
        bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                    u == '.';
        if (!keep) c = '_';
    }
    return name;
}

bool bundle_entry_taken(const QString &name) {
    // "base.apk" and "splits/config.apk" pass. "splits/a/b.apk" does not, as a slash is left after
    // the prefix is cut, and neither does "other/b.apk".
    QString rest = name.startsWith("splits/") ? name.mid(7) : name;
    return rest.size() > 4 && !rest.contains('/') && ends_apk(rest);
}

// Both limits are inclusive, and a negative free skips the disk check. With 1 GiB free (1073741824
// bytes), up to 1006632960 bytes are accepted, which leaves the 64 MiB of kSpareBytes. The caller
// tests isNull, so acceptance must stay a null string.
QString bundle_refusal(qint64 entries, qint64 bytes, qint64 free, const QString &tmp) {
    if (entries > kBundleEntriesMax || bytes > kBundleBytesMax) return damaged_text();
    if (free >= 0 && bytes > free - kSpareBytes) return no_space_text(tmp);
    return QString();
}

Installer::Installer(const GuestFiles *files, const AppList &list, std::function<void(const QString &)> send,
                     std::function<void(const QString &, int)> status)
    : files_(files), list_(list), send_(std::move(send)), status_(std::move(status)),
      queue_(std::make_unique<SerialQueue>("tarvel.install")) {}

// Members are destroyed in reverse order of declaration, which would take staged_ and used_ before
// queue_. Resetting the queue here makes it go while they still exist, as its blocks use them
// through this.
Installer::~Installer() {
    queue_.reset();
}

// Runs the block later in this object's thread, in the order posted. Qt drops blocks still waiting
// when the object is destroyed, so they may capture this.
void Installer::post(std::function<void()> block) {
    QMetaObject::invokeMethod(this, std::move(block), Qt::QueuedConnection);
}

void Installer::refuse(const QString &text) {
    post([this, text] { status_(text, 2); });
}

void Installer::installFiles(const QStringList &paths) {
    if (list_.path().isEmpty() || paths.isEmpty()) return;
    queue_->async([this, paths] { stageFiles(paths); });
}

void Installer::installBundle(const QString &path) {
    if (list_.path().isEmpty()) return;
    queue_->async([this, path] { stageBundle(path); });
}

// Takes the paths from the part before the first ": ". "install
// /data/local/tmp/tarvel-install/a.apk: Success" gives the words "install" and the path, and the
// first is dropped. The verdict is not looked at, so a failed install is cleared as well.
void Installer::answered(const QString &line) {
    QStringList words = line.section(": ", 0, 0).split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) return;
    words.removeFirst();
    queue_->async([this, words] { takeAnswer(words); });
}

void Installer::takeAnswer(const QStringList &paths) {
    int dir = files_->open(kStaging, O_RDONLY | O_DIRECTORY);
    if (dir < 0) return;
    for (const QString &p : paths) {
        if (!p.startsWith(kGuestStaging)) continue;
        // One matching path is enough to remove all names of that install. The line's other paths
        // then find no entry in staged_, and used_ keeps them from being taken for an earlier
        // run's.
        auto it = std::find_if(staged_.begin(), staged_.end(),
                               [&](const Staged &s) { return s.paths.contains(p); });
        if (it != staged_.end()) {
            for (const QString &n : it->names) remove_staged(dir, QFile::encodeName(n));
            staged_.erase(it);
            continue;
        }
        // An earlier run's install (the whole folder of a bundle's part);
        // one of this run's that was answered already is left alone.
        QString rel = p.mid((qsizetype)strlen(kGuestStaging));
        // For a bundle's part such as "bundle-70-1/part0.apk" this is "bundle-70-1", so the folder
        // goes as a whole; for a single file it is the file's name.
        QString entry = rel.section('/', 0, 0);
        if (guest_name_ok(rel) && rel.count('/') <= 1 && !used_.contains(entry))
            remove_staged(dir, QFile::encodeName(entry));
    }
    close(dir);
}

// Returns an open descriptor that the caller must close, or a negative value when the folder
// cannot be made.
int Installer::stagingDir() {
    int dir = files_->makeDir(kStaging, 0755);
    if (dir >= 0) sweep_old(dir);
    return dir;
}

// also holds the names picked earlier for the same install line, which enter used_ only once every
// copy has succeeded.
QString Installer::freeName(int dir, const QString &name, const QStringList &also) const {
    auto taken = [&](const QString &n) { return used_.contains(n) || also.contains(n) || exists_in(dir, n); };
    if (!taken(name)) return name;
    qsizetype dot = name.lastIndexOf('.');
    // The number goes before the extension so that the name still ends in ".apk": a taken
    // "game.apk" gives "game-2.apk", then "game-3.apk". A dot in first place does not count as the
    // start of an extension.
    QString stem = dot > 0 ? name.left(dot) : name, ext = dot > 0 ? name.mid(dot) : QString();
    for (int k = 2;; k++) {
        QString n = QString("%1-%2%3").arg(stem).arg(k).arg(ext);
        if (!taken(n)) return n;
    }
}

// All or nothing: the first file that cannot be copied removes those already staged, and no line
// is sent. Their names stay out of used_, so a new attempt may take them again.
void Installer::stageFiles(const QStringList &paths) {
    int dir = stagingDir();
    QStringList names, guest;
    QString line = "install";
    for (const QString &path : paths) {
        QString name = dir < 0 ? staging_name(path) : freeName(dir, staging_name(path), names);
        int err = dir < 0 ? errno : copy_into(path, dir, QFile::encodeName(name));
        if (err) {
            dlog("install: cannot copy %s: %s\n", QFile::encodeName(path).constData(), strerror(err));
            for (const QString &n : names) remove_staged(dir, QFile::encodeName(n));
            if (dir >= 0) close(dir);
            refuse(err == ENOSPC ? no_space_text(list_.tmpDir())
                                 : TL("Cannot read %1").arg(QFileInfo(path).fileName()));
            return;
        }
        names << name;
        guest << QString(kGuestStaging) + name;
        line += " " + guest.last();
    }
    close(dir);
    // Recorded before the line is posted. The answer can arrive only after sending, and takeAnswer
    // runs on this same queue, so it finds the entry.
    for (const QString &n : names) used_.insert(n);
    staged_.push_back({guest, names});
    post([this, line] { send_(line); });
}

void Installer::stageBundle(const QString &path) {
    QByteArray shown = QFile::encodeName(path);
    struct Chosen {
        qint64 index, size;
        QString name;
    };
    // The listing first: every size is known and checked before anything
    // is written.
    qint64 entries = 0, bytes = 0;
    // Each entry kept here has the index it holds among all entries, skipped ones included, so
    // that the second walk can find it by counting headers.
    QList<Chosen> chosen;
    bool failed = false;
    QString fault;
    {
        BundleReader r(path);
        archive_entry *e;
        while (r.a && entries <= kBundleEntriesMax && bytes <= kBundleBytesMax && r.next(&e, &failed)) {
            qint64 index = entries++;
            QString name = entry_name(e);
            if (archive_entry_filetype(e) != AE_IFREG || !bundle_entry_taken(name)) continue;
            if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0) {
                failed = true;
                break;
            }
            // The loop tests the running sums before each further entry, so the walk stops soon
            // after a limit is passed. bundle_refusal then sees the excess and refuses.
            bytes += archive_entry_size(e);
            chosen.append({index, archive_entry_size(e), name});
        }
        if (!r.a || failed) fault = r.a ? r.error() : QString("not a zip archive");
    }
    // What cannot be read as a zip at all holds no APK.
    if (entries == 0) failed = false;
    QString refusal = failed
                          ? damaged_text()
                          : bundle_refusal(entries, bytes, data_free_bytes(list_.tmpDir()), list_.tmpDir());
    if (!refusal.isNull()) {
        QString why = failed
                          ? QString("its listing cannot be read (%1)").arg(fault)
                          : QString("%1 entries or more, APKs of %2 bytes or more").arg(entries).arg(bytes);
        dlog("install: %s refused: %s\n", shown.constData(), why.toUtf8().constData());
        refuse(refusal);
        return;
    }
    if (chosen.isEmpty()) {
        dlog("install: no APK in %s (zipinfo status %d)\n", shown.constData(), fault.isEmpty() ? 0 : -1);
        refuse(TL("No APK found in %1").arg(QFileInfo(path).fileName()));
        return;
    }

    int dir = stagingDir();
    if (dir < 0) {
        dlog("install: cannot make the staging folder: %s\n", strerror(errno));
        refuse(TL("Cannot read %1").arg(QFileInfo(path).fileName()));
        return;
    }
    // The process id keeps runs apart and the counter keeps this run's bundles apart. An id can
    // come round again, so names that exist on the disk are passed over.
    QString name;
    do name = QString("bundle-%1-%2").arg(getpid()).arg(++bundles_);
    while (exists_in(dir, name));
    QByteArray n = QFile::encodeName(name);
    int sub = files_->makeDir(QString(kStaging) + "/" + name, 0755);
    QStringList guest;
    int err = sub < 0 ? errno : 0;
    {
        // A second reader is needed as the first has already moved past the entries. One forward
        // pass is enough, because chosen is in ascending index order.
        BundleReader r(path);
        archive_entry *e = nullptr;
        // The number of headers read so far, so e is entry c.index when this equals c.index + 1.
        // For chosen entries 0 and 3, one header is read for the first and three more for the
        // second.
        qint64 index = 0;
        for (const Chosen &c : chosen) {
            if (err) break;
            while (index <= c.index && r.next(&e, &failed)) index++;
            // The same entry as listed, or the file changed meanwhile.
            if (index <= c.index || !e || entry_name(e) != c.name || archive_entry_size(e) != c.size) {
                err = EBADMSG;
                break;
            }
            // An empty entry is no APK.
            if (c.size == 0) continue;
            // Parts get names of their own, so "base.apk" and "splits/base.apk" cannot clash and
            // no archive name reaches the disk or the install line. Counting by guest leaves no
            // gap for skipped empty entries.
            QByteArray part = QString("part%1.apk").arg(guest.size()).toUtf8();
            err = unpack_entry(r.a, sub, part, c.size);
            if (!err) guest << QString(kGuestStaging) + name + "/" + QString::fromUtf8(part);
        }
    }
    if (sub >= 0) close(sub);
    // One bad part spoils the bundle, so the folder goes with the parts already unpacked.
    if (err || guest.isEmpty()) remove_staged(dir, n);
    close(dir);
    if (err) {
        dlog("install: %s refused while unpacking: %s\n", shown.constData(), strerror(err));
        refuse(err == ENOSPC ? no_space_text(list_.tmpDir()) : damaged_text());
        return;
    }
    dlog("install: %s: %lu APKs of %lu entries taken (unzip status %d)\n", shown.constData(),
         (unsigned long)guest.size(), (unsigned long)chosen.size(), 0);
    if (guest.isEmpty()) return;
    // Only the folder's name is recorded, since remove_staged takes its parts along; the guest
    // paths are kept to match the answer.
    used_.insert(name);
    staged_.push_back({guest, {name}});
    QString line = "install " + guest.join(' ');
    post([this, line] { send_(line); });
}
