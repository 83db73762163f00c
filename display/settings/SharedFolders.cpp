/*
 * Shortens paths for display and decides which picked folders may join the shared list. Each pick
 * is tested both as written and with its links resolved, against Tarvel's own folders, so a link
 * cannot hide an overlap.
 */
#include "display/settings/SharedFolders.h"

#include "common/prefs/prefs.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The path with every link resolved, as far as it exists.
QString resolved(const QString &path) {
    QString clean = QDir::cleanPath(path);
    QString tail;
    QString head = clean;
    // Climbs until a part exists, collecting the missing names in tail. If /tmp links to
    // /private/tmp and a is missing, /tmp/a/b becomes /private/tmp/a/b.
    while (!head.isEmpty() && head != "/") {
        QString real = QFileInfo(head).canonicalFilePath();
        if (!real.isEmpty()) return QDir::cleanPath(real + tail);
        tail = "/" + QFileInfo(head).fileName() + tail;
        head = QFileInfo(head).path();
    }
    return clean;
}

bool inside(const QString &path, const QString &folder) {
    // The added slash keeps /a/bc from counting as inside /a/b.
    return folder == "/" ? path != "/" : path.startsWith(folder + "/");
}

// The path and the folder are one, or one holds the other.
bool overlaps(const QString &path, const QString &folder) {
    return path == folder || inside(path, folder) || inside(folder, path);
}

} // namespace

QString tilde_path(const QString &path) {
    QString home = QDir::cleanPath(QDir::homePath());
    if (path == home) return "~";
    // The slash matters here too: with the home /Users/x, /Users/xy/a stays as it is.
    if (home != "/" && path.startsWith(home + "/")) return "~" + path.mid(home.size());
    return path;
}

// Saves nothing; the caller gets the new list and one message, that of the last refusal. Folders
// accepted before or after a refused one stay in.
SharedFolderAdd shared_folders_add(const QStringList &list, const QStringList &chosen,
                                   const QString &data_dir, const QString &guest_root) {
    SharedFolderAdd r{list, QString()};
    QStringList own;
    if (!data_dir.isEmpty()) own << resolved(data_dir + "/TarvelData");
    if (!guest_root.isEmpty()) own << resolved(guest_root);
    for (const QString &picked : chosen) {
        QString path = QDir::cleanPath(picked);
        QString real = resolved(path);
        QString reason;
        if (path.contains('\n') || path.contains('\r'))
            reason = TL("its path holds a line break");
        else if (path == "/" || real == "/")
            reason = TL("the whole disk cannot be shared");
        else
            for (const QString &o : own)
                if (overlaps(path, o) || overlaps(real, o)) reason = TL("it holds Tarvel's own data");
        if (!reason.isEmpty()) {
            r.message = TL("%1: %2").arg(tilde_path(path), reason);
            continue;
        }
        // Tested before the limit, so picking a shared folder again is silent even when 8 are
        // shared.
        if (r.list.contains(path)) continue;
        if (r.list.size() >= 8) {
            r.message = TL("At most 8 folders can be shared");
            break;
        }
        r.list << path;
    }
    return r;
}
