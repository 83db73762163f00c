// The guest agent's app list "tarvel-apps.txt": one "app <package> <label>"
// line per installed app, the whole text ending with the line "end". The one
// reader of that format, for the launcher, the app shells and the waiting
// windows.
#pragma once
#include "display/guest/GuestFiles.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct AppEntry {
    QString pkg;
    QString label;
    bool operator==(const AppEntry &) const = default;
};

// The apps of a list text, sorted by label as the user's language sorts
// ("App 2" before "App 10"); nullopt when the text is not a complete list (it
// does not end with "end\n"). Lines that are not app lines, and app lines
// without a blank after the package or with a package that is not one, are
// left out.
std::optional<QList<AppEntry>> apps_in(const QByteArray &utf8);
