/*
 * Names shared items and writes them to disk. share_save settles a target path for each item, then
 * copies from the item's open descriptor or writes its bytes through a temporary file, and
 * collects the paths that succeeded. An item that fails leaves no partial file and does not stop
 * the others.
 */
#include "display/bridges/ShareItem.h"

#include "common/prefs/prefs.h"
#include "display/app/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ShareFile::~ShareFile() {
    if (fd_ >= 0) close(fd_);
}

namespace {

// A shared text's file name, and a link's without a host.
const char *const kTextName = "Shared Text.txt";
const char *const kLinkName = "Link";

QString escaped(const QString &s) {
    return s.toHtmlEscaped();
}

// Copies the whole open file into a new file at target.
bool copy_into(int from, const QString &target, QString *error) {
    QByteArray t = QFile::encodeName(target);
    // O_EXCL refuses whatever is already at the target, a link included, so a name taken since it
    // was chosen makes the copy fail instead of overwriting.
    int to = open(t.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (to < 0) {
        *error = strerror(errno);
        return false;
    }
    off_t at = 0;
    bool ok = true;
    char buf[65536];
    for (;;) {
        // Reading at an explicit offset leaves the descriptor's position alone, so the same item
        // can be saved again from its first byte.
        ssize_t n = pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t off = 0; ok && off < n;) {
            // write may take less than asked: if 40000 of 65536 bytes go, the next round writes
            // the other 25536.
            ssize_t w = write(to, buf + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            off += w > 0 ? w : 0;
        }
        if (!ok) break;
        at += n;
    }
    if (!ok) *error = strerror(errno);
    // The umask may have narrowed the mode given to open (077 makes it 0600); this sets it
    // exactly.
    if (ok) fchmod(to, 0644);
    // Some file systems report a failed write only at close, so an error here also discards the
    // file.
    if (close(to) != 0 && ok) {
        *error = strerror(errno);
        ok = false;
    }
    if (!ok) unlink(t.constData());
    return ok;
}

bool write_atomic(const QString &target, const QByteArray &data, QString *error) {
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) {
        *error = f.errorString();
        return false;
    }
    return true;
}

} // namespace

QString share_item_name(const ShareItem &item) {
    switch (item.kind) {
    case ShareItem::File:
        return QFileInfo(item.url.toLocalFile()).fileName();
    case ShareItem::Url:
        // A mailto link, for example, has no host and takes the translated kLinkName.
        return (item.url.host().isEmpty() ? TL(kLinkName) : item.url.host()) + ".webloc";
    case ShareItem::Text:
        break;
    }
    return TL(kTextName);
}

QString share_free_name(const QString &folder, const QString &name) {
    QDir dir(folder);
    QString first = dir.filePath(name);
    // exists() follows links and is false for a dangling one, so isSymLink is asked as well.
    if (!QFileInfo(first).exists() && !QFileInfo(first).isSymLink()) return first;
    QFileInfo n(name);
    QString stem = n.completeBaseName(), ext = n.suffix();
    // Qt sees ".profile" as an empty stem with the suffix "profile"; this turns it into ".profile
    // 2". By contrast, "a.tar.gz" becomes "a.tar 2.gz".
    if (name.startsWith('.') && stem.isEmpty()) stem = name, ext.clear();
    for (int i = 2;; i++) {
        QString candidate =
            ext.isEmpty() ? QString("%1 %2").arg(name).arg(i) : QString("%1 %2.%3").arg(stem).arg(i).arg(ext);
        QString p = dir.filePath(candidate);
        if (!QFileInfo(p).exists() && !QFileInfo(p).isSymLink()) return p;
    }
}

QByteArray share_webloc(const QUrl &url) {
    // The encoded address is escaped for XML as well: "a=1&b=2" is written as "a=1&amp;b=2".
    return QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                   "<plist "
                   "version=\"1.0\">\n<dict>\n\t<key>URL</key>\n\t<string>%1</string>\n</dict>\n</plist>\n")
        .arg(escaped(url.toString(QUrl::FullyEncoded)))
        .toUtf8();
}

QStringList share_save(const QList<ShareItem> &items, const QString &folder, const QString &name) {
    QStringList written;
    for (const ShareItem &item : items) {
        QString target;
        // A given name is the target of every item, so it suits a list of one.
        if (!name.isEmpty()) {
            target = QDir(folder).filePath(name);
            QFileInfo old(target);
            // A link to a folder is removed itself; the folder it points to keeps its contents.
            if (old.isDir() && !old.isSymLink())
                QDir(target).removeRecursively();
            else if (old.exists() || old.isSymLink())
                QFile::remove(target);
        } else {
            target = share_free_name(folder, share_item_name(item));
        }
        QString error;
        bool ok = false;
        switch (item.kind) {
        case ShareItem::File:
            // Without an open file the descriptor is -1, the read fails and the item is skipped.
            ok = copy_into(item.file ? item.file->fd() : -1, target, &error);
            break;
        case ShareItem::Url:
            ok = write_atomic(target, share_webloc(item.url), &error);
            break;
        case ShareItem::Text:
            ok = write_atomic(target, item.text.toUtf8(), &error);
            break;
        }
        if (ok)
            written << target;
        else
            dlog("share: could not save %s: %s\n", QFile::encodeName(target).constData(),
                 error.toUtf8().constData());
    }
    return written;
}
