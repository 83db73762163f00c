/*
 * Builds lists of shared items from text lines, one list per connection, and emits each finished
 * list with present. In line, begin opens an entry in pending_, item lines are admitted by fits
 * against what all entries hold together, and end takes the entry out before the signal goes. File
 * lines pass through fileItem, which leaves the item owning an open descriptor.
 */
#include "display/bridges/ShareList.h"

#include "display/app/log.h"
#include "display/bridges/Text64.h"
#include "display/guest/GuestFiles.h"

#include <QFile>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ShareList::ShareList(const GuestFiles *files, QObject *parent) : QObject(parent), files_(files) {}

bool ShareList::fileItem(const QByteArray &payload, ShareItem *item) const {
    QString path = share_from64(payload);
    QByteArray p = path.toUtf8().left(1024);
    int fd = -1;
    // If any condition fails, fd stays -1 and the checks below refuse the item. O_NONBLOCK keeps
    // the open of a FIFO from waiting for a writer before fstat can reject it.
    if (!path.isEmpty() && p.startsWith('/') && files_ && files_->hasRoot())
        fd = files_->openGuest(p, O_RDONLY | O_NONBLOCK);
    struct stat st;
    char real[PATH_MAX] = "";
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // The kernel names the file that was really opened, so the item's url does not depend on
        // the guest's spelling of the path.
        ssize_t n = readlink(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), real,
                             sizeof real - 1);
        ok = n > 0;
        if (ok) real[n] = 0;
    }
    if (!ok) {
        if (fd >= 0) close(fd);
        dlog("share: not a file in the guest: %s\n", path.isNull() ? "?" : path.toUtf8().constData());
        return false;
    }
    // Read from here on without the non-blocking flag a FIFO would need.
    fcntl(fd, F_SETFL, 0);
    item->kind = ShareItem::File;
    item->url = QUrl::fromLocalFile(QFile::decodeName(real));
    // From here the ShareFile closes the descriptor; on the failure path above it is closed by
    // hand.
    item->file = std::make_shared<ShareFile>(fd);
    return true;
}

bool ShareList::fits(int fd, qsizetype bytes) {
    int items = 0;
    qsizetype held = 0;
    for (const QList<ShareItem> &l : std::as_const(pending_)) {
        items += (int)l.size();
        for (const ShareItem &i : l)
            if (i.kind != ShareItem::File)
                held += i.kind == ShareItem::Text ? i.text.size() : i.url.toString().size();
    }
    // Files are asked about with 0 bytes and count only as items: with 511 waiting one more fits,
    // with 512 none does.
    if (items < kMaxItems && held + bytes <= kMaxBytes) return true;
    if (!told_.value(fd))
        dlog("share: %d item(s) of %lld bytes are waiting: more are left out\n", items, (long long)held);
    told_[fd] = true;
    return false;
}

void ShareList::line(int fd, const QByteArray &line) {
    static char kind[16], payload[12000], a[4096], b[1024];
    kind[0] = payload[0] = 0;
    if (sscanf(line.constData(), "share %15s %11999s %4095s %1023s", kind, payload, a, b) < 1) return;
    QByteArray k = kind;
    if (k == "begin") {
        // A second begin replaces the connection's unfinished list with an empty one.
        pending_.insert(fd, {});
        told_.remove(fd);
        return;
    }
    auto it = pending_.find(fd);
    if (it == pending_.end()) return;
    if (k == "end") {
        // Copied and erased before the signal, so that a receiver finds no trace of the list and
        // may safely cause a new begin.
        QList<ShareItem> items = *it;
        pending_.erase(it);
        told_.remove(fd);
        if (!items.isEmpty()) emit present(items);
        return;
    }
    ShareItem item;
    // In "share text QUJD" the word is found at 6, and 5 further on, at 11, the payload starts.
    if (k == "text") {
        // The whole rest of the line: a text is not limited to one word's length.
        QString text = share_from64(line.mid(line.indexOf("text", 6) + 5));
        if (text.isEmpty() || !fits(fd, text.size())) return;
        item.kind = ShareItem::Text;
        item.text = text;
    } else if (k == "url") {
        QString text = share_from64(payload);
        QUrl url(text);
        if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty() || !fits(fd, url.toString().size()))
            return;
        item.kind = ShareItem::Url;
        item.url = url;
    } else if (k == "file") {
        // Checked before the file is opened: each waiting file holds a descriptor.
        if (!fits(fd, 0) || !fileItem(payload, &item)) return;
    } else {
        return;
    }
    // The iterator still holds, as neither fits nor fileItem changes pending_.
    it->append(item);
}

void ShareList::closed(int fd) {
    pending_.remove(fd);
    told_.remove(fd);
}
