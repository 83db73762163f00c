#include "display/windows/ForceStop.h"

#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/pause/runners.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <sys/pidfd.h>
#include <unistd.h>

namespace {

QString initd_log_path() {
    QString e = qEnvironmentVariable("TARVEL_INITD_LOG");
    if (!e.isEmpty()) return e;
    for (const char *p : {"logs/initd.err", "build/ss-initd.err"})
        if (QFile::exists(p)) return p;
    return QString();
}

// What the init daemon's log says of a package: the launch specs it was
// started with, and the pids of its app start lines.
struct Logged {
    QSet<QByteArray> specs;
    QList<int> pids;
};

bool is_package(const QString &name, const QString &pkg) {
    return name == pkg || name.startsWith(pkg + ":");
}

// Each app start line names its process, its pid and its log, whose launch
// spec lies beside it ("log zygote-3.err": "zygote-3.spec"). The daemon
// numbers its specs afresh at each start, so the latest line that names a
// spec says whose it is.
Logged logged(const QString &pkg) {
    Logged out;
    QFile f(initd_log_path());
    if (f.fileName().isEmpty() || !f.open(QIODevice::ReadOnly)) return out;
    const qint64 tail = 4194304;
    if (f.size() > tail) f.seek(f.size() - tail);
    QString text = QString::fromLatin1(f.readAll());
    QHash<QByteArray, QString> owner;
    for (const QString &line : text.split('\n')) {
        qsizetype at = line.indexOf(" as pid ");
        qsizetype from = at < 0 ? -1 : line.lastIndexOf("started ", at);
        qsizetype log = line.lastIndexOf(", log ");
        if (from < 0 || log < at) continue;
        QString name = line.mid(from + 8, at - from - 8);
        int pid = line.mid(at + 8).section(' ', 0, 0).section(',', 0, 0).toInt();
        QString err = line.mid(log + 6).trimmed();
        if (!err.endsWith(".err") || err.contains('/')) continue;
        owner[(err.chopped(4) + ".spec").toLatin1()] = name;
        if (is_package(name, pkg) && !out.pids.contains(pid)) out.pids << pid;
    }
    for (auto it = owner.cbegin(); it != owner.cend(); ++it)
        if (is_package(it.value(), pkg)) out.specs.insert(it.key());
    return out;
}

// A process that a force stop of the package may kill: a runner of this
// guest root that runs one of the package's launch specs. Neither the
// tasks file nor an old log line speaks for another root's runner or a
// system service's.
bool packages_runner(int pid, const QByteArray &root, const QSet<QByteArray> &specs) {
    if (pid <= 1 || !runner_in_root(pid, root)) return false;
    QByteArray spec = runner_spec(pid);
    return specs.contains(spec.mid(spec.lastIndexOf('/') + 1));
}

// A candidate held by a pidfd, taken while it is the package's runner: a
// pid given to another process during the wait is never signalled.
struct Held {
    int pid, fd;
};

QList<Held> hold(const QList<int> &pids, const QByteArray &root, const QSet<QByteArray> &specs) {
    QList<Held> out;
    for (int p : pids) {
        if (p <= 1 || std::any_of(out.begin(), out.end(), [p](const Held &h) { return h.pid == p; }))
            continue;
        int fd = pidfd_open(p, 0);
        if (fd < 0) continue;
        // Still alive after the look: what was looked at was this process.
        if (packages_runner(p, root, specs) && pidfd_send_signal(fd, 0, nullptr, 0) == 0)
            out.append({p, fd});
        else
            close(fd);
    }
    return out;
}

} // namespace

void ForceStop::stop(const QByteArray &root, const QString &pkg, const QList<int> &task_pids,
                     const char *reason, std::function<void()> done,
                     std::function<void(const QString &pkg)> close_left) {
    if (pkg.isEmpty()) return;
    if (forcing_.contains(pkg)) {
        if (done) QTimer::singleShot(2000, done);
        return;
    }
    forcing_.insert(pkg);
    dlog("force stop %s (%s)\n", pkg.toUtf8().constData(), reason);
    sender_.command("force-stop " + pkg);
    Logged log = logged(pkg);
    QList<Held> held = hold(task_pids + log.pids, root, log.specs);
    QTimer::singleShot(2000, [pkg, root, held, specs = log.specs, done] {
        unsigned long killed = 0;
        for (const Held &h : held) {
            if (packages_runner(h.pid, root, specs) && pidfd_send_signal(h.fd, SIGKILL, nullptr, 0) == 0)
                killed++;
            close(h.fd);
        }
        dlog("force stop %s: %lu process(es) still there after 2 s, killed from the Mac\n",
             pkg.toUtf8().constData(), killed);
        if (done) done();
    });
    // The held runners are let go at the kill above in any case; the end
    // goes with this object.
    QTimer::singleShot(3500, this, [this, pkg, close_left] {
        forcing_.remove(pkg);
        if (close_left) close_left(pkg);
    });
}
