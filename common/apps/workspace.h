// The Mac workspace as this host stands it in: application bundles kept as
// folders ("X.app/Contents/Info.plist", "X.app/Contents/MacOS/<executable>"),
// the running applications found by their executables in /proc (the
// programs of bundles are native, so /proc/PID/exe names them), and bundles
// opened by starting their executable in a session of its own.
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

// The bundle of an executable "<X.app>/Contents/MacOS/<name>"; empty when the
// path is not one (a replaced executable's " (deleted)" is no part of it).
QString bundle_of_executable(const QString &exe);
// The bundle this process runs from; empty when none.
QString main_bundle();
// A bundle's Info.plist dictionary (empty when there is none).
QJsonObject bundle_info(const QString &bundle);
// The path of a bundle's executable, from its CFBundleExecutable; empty
// when the plist names none.
QString bundle_executable(const QString &bundle);
// The path with "." and ".." removed and, when it exists, its links resolved.
QString standardized_path(const QString &path);

// The running applications, in process id order, leaving out this process
// and processes that have ended.
QList<RunningApp> running_bundles();
// Those whose bundle has this identifier.
QList<RunningApp> running_apps(const QString &bundle_id);

// Starts a program in a session of its own, not as this process's child
// (nobody waits for it), with the environment of this process and every
// signal at its default. error gets the reason when it cannot be started.
bool spawn_detached(const QString &program, const QStringList &args, QString *error = nullptr);
// Opens a bundle: its executable with the arguments, as spawn_detached.
bool open_bundle(const QString &bundle, const QStringList &args, QString *error = nullptr);
