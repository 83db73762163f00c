// The bundle launch: the display runs the bundle's launch script, waits
// until the script hands over a working directory, a log file, arguments and
// an environment through the display-launch file, and takes them over.
#pragma once
#include <QStringList>

// Runs the hand-off with the arguments that followed --bundle-launch (they
// go to the script). Returns the handed-over arguments, or ends the program
// with the exit code the hand-off calls for.
QStringList bundle_launch(const QStringList &script_args);
// The fields of a display-launch file: NUL-separated, a NUL after the last
// one adding no field; a field that is not UTF-8 counts as empty.
QStringList launch_fields(const QByteArray &content);
