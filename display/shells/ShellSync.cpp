/*
 * Each pass compares the stamp of the guest's app list and the time of the icons folder with those
 * of the last complete read, and parses the list only when one differs. A complete list replaces
 * the listed packages and the names table, and the walk over the two shell folders then remakes
 * shells by it. A package not listed is noted with its time, and later passes look at it again
 * until it is listed or its time is up. Lost desktop entries are dropped last, since the walk may
 * itself have changed the folders.
 */
#include "display/shells/ShellSync.h"

#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/launcher/AppList.h"
#include "display/shells/DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 16 MiB (16777216 bytes). A larger list is not read, and the last complete one stays in force.
constexpr qint64 kListMax = 16 << 20;

// guest: a path in the guest root, looked at inside it.
qint64 mtime_ns(const QString &path, bool guest = false) {
    struct stat st;
    // -1 stands for a failed look, so a folder that appears or vanishes also counts as changed.
    if (guest ? !guest_stat(path, &st) : stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return (qint64)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

ShellSync::ShellSync(const QString &apps_path, const ShellBundles &bundles, NamesTable &names)
    : apps_path_(apps_path), bundles_(bundles), names_(names) {}

void ShellSync::pass(double now) {
    // A fresh list: a complete list read on this pass, because the list or
    // the icons changed.
    bool fresh = false;
    qint64 icons = mtime_ns(bundles_.icons(), true);
    const GuestFiles *files = guest_files_of(apps_path_);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below
    // then refuses it.
    int fd = files ? files->open(guest_name_of(apps_path_), O_RDONLY | O_NONBLOCK) : -1;
    QFile f;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kListMax &&
        f.open(fd, QIODevice::ReadOnly, QFile::AutoCloseHandle)) {
        // The QFile owns the descriptor now and closes it; the close further down is for one it
        // did not take.
        fd = -1;
        // The stamp of the very file read, should it be replaced meanwhile.
        FileStamp apps{(qint64)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, (quint64)st.st_ino,
                       (qint64)st.st_size};
        if (apps != apps_stamp_ || icons != icons_mtime_) {
            // The stamps are kept only with a complete list, so an incomplete one is read again at
            // the next pass.
            if (std::optional<QList<AppEntry>> list = apps_in(f.read(kListMax))) {
                apps_stamp_ = apps, icons_mtime_ = icons;
                QHash<QString, QString> table;
                listed_.clear();
                for (const AppEntry &e : *list) {
                    table.insert(e.pkg, e.label);
                    listed_.insert(e.pkg);
                }
                names_.replace(table);
                complete_ = fresh = true;
            }
        }
    }
    if (fd >= 0) close(fd);
    // Before the first complete list listed_ is empty and installed apps would look missing, hence
    // complete_. Without a fresh list, a walk is needed only while some package is noted as
    // missing.
    if (complete_ && (fresh || !missing_.isEmpty())) walk(now, fresh);
    dropLostEntries();
}

void ShellSync::walk(double now, bool fresh) {
    QSet<QString> gone;
    for (const QString &folder : {hidden_dir(), app_shells_dir()}) {
        QDir dir(folder);
        // The names are a snapshot, so shells made or removed in the loop do not disturb it.
        for (const QString &name :
             dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted)) {
            QString entry = dir.filePath(name);
            QString pkg = ShellBundles::packageOf(entry);
            if (pkg.isEmpty()) continue;
            if (listed_.contains(pkg)) {
                missing_.remove(pkg);
                if (!fresh) continue;
                QString made = bundles_.make(folder, pkg, names_.nameOf(pkg));
                // The shell now lives at the path that make gave; an entry under another path is
                // the old one.
                if (QDir::cleanPath(made) != QDir::cleanPath(entry)) ShellBundles::remove(entry);
                continue;
            }
            auto it = missing_.find(pkg);
            if (it == missing_.end()) {
                missing_.insert(pkg, now);
                dlog("shells: %s not in the app list\n", pkg.toUtf8().constData());
                continue;
            }
            if (gone.contains(pkg) || now - *it >= kMissingSeconds) {
                ShellBundles::remove(entry);
                gone.insert(pkg);
                dlog("shells: %s removed (its app is gone)\n", name.toUtf8().constData());
            }
        }
    }
    // Forgotten only after both folders: dropped earlier, a second shell of the same package would
    // be noted as newly missing and stay another minute.
    for (const QString &pkg : gone) missing_.remove(pkg);
}

void ShellSync::dropLostEntries() {
    const QString folders[2] = {hidden_dir(), app_shells_dir()};
    bool changed = false;
    for (int i = 0; i < 2; i++) {
        // Both times are taken even when the first differs, or the second would trigger another
        // cleanup at the next pass.
        qint64 t = mtime_ns(folders[i]);
        if (t != folders_mtime_[i]) changed = true;
        folders_mtime_[i] = t;
    }
    if (changed) DesktopEntries::drop_lost();
}
