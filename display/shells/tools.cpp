/*
 * Maps a tool's exact path to a function run in its place: it starts no process, returns when that
 * function does, and reports nothing back to the caller.
 */
#include "display/shells/tools.h"

#include "display/app/log.h"

namespace {

void record(const char *tool, const QStringList &args) {
    if (log_verbose())
        dlog("shells: recorded %s %s (nothing signs code here)\n", tool, args.join(' ').toUtf8().constData());
}

struct StandIn {
    const char *tool;
    void (*run)(const char *tool, const QStringList &args);
};
constexpr StandIn kStandIns[] = {
    {"/usr/bin/codesign", record},
};

} // namespace

void run_quietly(const QString &tool, const QStringList &args) {
    for (const StandIn &s : kStandIns)
        if (tool == QLatin1String(s.tool)) s.run(s.tool, args);
}
