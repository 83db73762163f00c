/*
 * Looks each type up in Qt's MIME database and gathers the patterns in the order of the list, each
 * one once; a single item that cannot be put into patterns lifts the restriction for the whole
 * list.
 */
#include "display/bridges/PickTypes.h"

#include <QMimeDatabase>
#include <QSet>

std::optional<QStringList> pick_patterns(const QString &types) {
    QMimeDatabase db;
    QStringList out;
    QSet<QString> seen;
    auto add = [&](const QMimeType &t) {
        for (const QString &g : t.globPatterns())
            if (!seen.contains(g)) {
                seen.insert(g);
                out << g;
            }
    };
    bool any = false;
    for (QString item : types.split(',')) {
        item = item.trimmed().toLower();
        if (item.isEmpty()) continue;
        any = true;
        static const QStringList families = {"image/*", "video/*", "audio/*", "text/*"};
        if (families.contains(item)) {
            QString prefix = item.left(item.size() - 1);
            for (const QMimeType &t : db.allMimeTypes())
                if (t.name().startsWith(prefix)) add(t);
            continue;
        }
        if (item.endsWith("/*") || item == "*") return std::nullopt;
        QMimeType t = db.mimeTypeForName(item);
        // Restricting the panel to the remaining types would hide files that the picker accepts.
        if (!t.isValid() || t.globPatterns().isEmpty()) return std::nullopt;
        add(t);
    }
    if (!any || out.isEmpty()) return std::nullopt;
    return out;
}
