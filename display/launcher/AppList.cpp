/*
 * Turns the guest's list text into sorted entries, loads icons by package, and keeps the current
 * list along with labels of apps that left it. A new list passes through setApps, which saves
 * departing labels before the swap, so label can still answer for them.
 */
#include "display/launcher/AppList.h"

#include <QCollator>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

std::optional<QList<AppEntry>> apps_in(const QByteArray &utf8) {
    // A bare "end\n" is a complete, empty list. Otherwise "end" must be a line of its own: a text
    // cut after a label like "Weekend" does not pass.
    if (!utf8.endsWith("end\n") || !(utf8.size() == 4 || utf8.endsWith("\nend\n"))) return std::nullopt;
    QList<AppEntry> apps;
    for (const QString &line : QString::fromUtf8(utf8).split('\n')) {
        if (!line.startsWith("app ")) continue;
        qsizetype blank = line.indexOf(' ', 4);
        if (blank < 0) continue;
        // The label is everything after the first blank: "app a.b My App" gives "a.b" and "My
        // App".
        AppEntry e{line.mid(4, blank - 4), line.mid(blank + 1)};
        if (valid_package(e.pkg)) apps.append(e);
    }
    // The C locale collates byte by byte and has no numeric mode: take
    // English's order there, as a Mac always has a language.
    QLocale lang;
    if (lang.language() == QLocale::C) lang = QLocale(QLocale::English);
    QCollator order(lang);
    order.setNumericMode(true);
    order.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(apps.begin(), apps.end(),
                     [&](const AppEntry &a, const AppEntry &b) { return order.compare(a.label, b.label) < 0; });
    return apps;
}

QImage app_icon_in(const QString &icons_dir, const QString &pkg, qint64 max) {
    QByteArray png;
    if (!valid_package(pkg) || !guest_read(icons_dir + "/" + pkg + ".png", &png, max)) return QImage();
    return QImage::fromData(png, "PNG");
}

void AppList::setPlace(const QString &path, const QString &icons) {
    path_ = path;
    icons_ = icons;
}

QString AppList::tmpDir() const {
    if (path_.isEmpty()) return QString();
    return QFileInfo(path_).path();
}

void AppList::setApps(const QList<AppEntry> &apps) {
    QSet<QString> now;
    for (const AppEntry &a : apps) now.insert(a.pkg);
    for (const AppEntry &a : apps_)
        if (!now.contains(a.pkg)) {
            // A guest can list and drop apps without end: the oldest names go.
            if (former_.size() >= kFormerMax && !former_.contains(a.pkg)) former_.clear();
            // Must run before apps_ is replaced, as label looks there first.
            former_.insert(a.pkg, label(a.pkg));
        }
    for (const QString &pkg : now) former_.remove(pkg);
    apps_ = apps;
}

QString AppList::label(const QString &pkg) const {
    // Searched from the back so that the last duplicate wins.
    for (auto a = apps_.rbegin(); a != apps_.rend(); ++a)
        if (a->pkg == pkg) return a->label;
    return former_.value(pkg, pkg);
}
