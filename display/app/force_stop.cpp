#include "display/app/force_stop.h"

#include "display/app/channels.h"
#include "display/app/globals.h"
#include "display/app/log.h"
#include "display/pause/runners.h"
#include "display/tick/tick.h"
#include "display/windows/GuestWindow.h"

#include <QFile>
#include <QSet>
#include <QTimer>

#include <csignal>

namespace {

QSet<QString> g_forcing;

QString initd_log_path() {
    QString e = qEnvironmentVariable("TARVEL_INITD_LOG");
    if (!e.isEmpty()) return e;
    for (const char *p : {"logs/initd.err", "build/ss-initd.err"})
        if (QFile::exists(p)) return p;
    return QString();
}

struct Logged {
    int pid;
    QByteArray spec; // the launch spec the daemon wrote for it, "zygote-N.spec"
};

// The package's processes that the init daemon's log names, each with the
// launch spec it was started with.
QList<Logged> logged_pids(const QString &pkg) {
    QList<Logged> out;
    QFile f(initd_log_path());
    if (f.fileName().isEmpty() || !f.open(QIODevice::ReadOnly)) return out;
    const qint64 tail = 4194304;
    if (f.size() > tail) f.seek(f.size() - tail);
    QString text = QString::fromLatin1(f.readAll());
    QString main = "started " + pkg + " as pid ", other = "started " + pkg + ":";
    for (const QString &line : text.split('\n')) {
        int o = line.indexOf(other);
        if (!line.contains(main) && !(o >= 0 && line.indexOf(" as pid ", o) >= 0)) continue;
        int at = line.indexOf(" as pid ");
        if (at < 0) continue;
        int pid = line.mid(at + 8).section(' ', 0, 0).section(',', 0, 0).toInt();
        int log = line.lastIndexOf(", log zygote-");
        QString err = log < 0 ? QString() : line.mid(log + 6).trimmed();
        if (!err.endsWith(".err")) continue;
        out.append({pid, (err.chopped(4) + ".spec").toLatin1()});
    }
    return out;
}

// A logged pid is the package's still when its runner runs the launch spec
// of that line: after the pid went to another process (another app, a
// system service) the log line no longer speaks for it.
bool still_runs(const Logged &l) {
    QByteArray spec = runner_spec(l.pid);
    return !spec.isEmpty() && spec.mid(spec.lastIndexOf('/') + 1) == l.spec;
}

} // namespace

void force_stop(const QString &pkg, int task, const char *reason, std::function<void()> done) {
    if (pkg.isEmpty()) return;
    if (g_forcing.contains(pkg)) {
        if (done) QTimer::singleShot(2000, done);
        return;
    }
    g_forcing.insert(pkg);
    dlog("force stop %s (%s)\n", pkg.toUtf8().constData(), reason);
    send_line(g_commands, "force-stop " + pkg);
    GuestWindow *w = window_of(task);
    QList<int> pids = w ? w->pids : QList<int>();
    QTimer::singleShot(2000, [pkg, pids, done] {
        // The window's pids are the tasks file's, taken 2 s ago; the log's
        // may be old, and count only while their runner still runs them.
        QList<int> candidates;
        for (int p : pids)
            if (!candidates.contains(p) && is_runner(p)) candidates << p;
        for (const Logged &l : logged_pids(pkg))
            if (!candidates.contains(l.pid) && still_runs(l)) candidates << l.pid;
        unsigned long killed = 0;
        for (int p : candidates)
            if (p > 1 && kill(p, 0) == 0 && kill(p, SIGKILL) == 0) killed++;
        dlog("force stop %s: %lu process(es) still there after 2 s, killed from the Mac\n",
             pkg.toUtf8().constData(), killed);
        if (done) done();
    });
    QTimer::singleShot(3500, [pkg] {
        g_forcing.remove(pkg);
        for (GuestWindow *w : QList<GuestWindow *>(g_windows)) {
            if (w->pkg != pkg || w->task < 0) continue;
            dlog("force stop %s: task %d's window still there: closed on the Mac's side\n",
                 pkg.toUtf8().constData(), w->task);
            g_dismissed.insert(w->task);
            send_line(g_commands, QString("close %1").arg(w->task));
            w->closeWindow();
            g_windows.removeAll(w);
            w->deleteLater();
        }
    });
}
