// The workspace of bundles.h for the Qt programs, in their strings.
#pragma once
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

struct RunningApp {
    int pid;
    QString bundle; // the ".app" folder
    QString id;     // its CFBundleIdentifier
};

// The bundle this process runs from; empty when none.
QString main_bundle();
// A bundle's Info.plist dictionary (empty when there is none).
QJsonObject bundle_info(const QString &bundle);
// The path with "." and ".." removed and, when it exists, its links resolved.
QString standardized_path(const QString &path);
// The running applications, in process id order, leaving out this process
// and processes that have ended.
QList<RunningApp> running_bundles();
// Opens a bundle: its executable with the arguments, in a session of its own.
bool open_bundle(const QString &bundle, const QStringList &args);
