// The Mac tools that the shells run, through one table of what stands for
// each on this host.
#pragma once
#include <QString>
#include <QStringList>

// Runs a tool of the table quietly and waits for it; a tool that has no
// stand-in here is ignored, as one that cannot be started. Ad hoc code
// signing ("/usr/bin/codesign") means nothing on this host: its calls are
// only recorded (a log line with --verbose).
void run_quietly(const QString &tool, const QStringList &args);
