// The bundle launch: the display runs the bundle's launch script, waits
// until the script hands over a working directory, a log file, arguments and
// an environment through the display-launch file, and takes them over.
#pragma once
#include <QStringList>

#include <functional>

// Runs the hand-off with the arguments that followed --bundle-launch (they
// go to the script). Returns the handed-over arguments, or ends the program
// with the exit code the hand-off calls for. project_known runs once the
// script has named the project directory, before the wait for the hand-off.
QStringList bundle_launch(const QStringList &script_args,
                          const std::function<void(const QString &project)> &project_known = {});
// The fields of a display-launch file: NUL-separated, a NUL after the last
// one adding no field; a field that is not UTF-8 counts as empty.
QStringList launch_fields(const QByteArray &content);
