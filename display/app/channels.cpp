/*
 * Writes lines to the guest's channels and keeps the hold on input in globals. front_task sends
 * its request and may set g_hold_until; until then send_input collects lines in g_held, and the
 * timer or the first later line flushes them.
 */
#include "display/app/channels.h"

#include "display/app/globals.h"
#include "display/app/log.h"

#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <cstring>

bool g_task_input = false;
int g_front_task = -1;
double g_front_at = 0;
int g_android_front = -1;
double g_hold_until = 0;
static QStringList g_held;

void send_line(int fd, const QString &line) {
    if (fd < 0) return;
    QByteArray b = (line + "\n").toUtf8();
    if (write(fd, b.constData(), b.size()) >= 0) return;
    // Saved at once, since the calls before the log line may change errno.
    int err = errno;
    static double last_report = -10;
    double now = media_time();
    if (g_verbose || now - last_report >= 1) {
        last_report = now;
        dlog("a command not sent (%s): %s\n", strerror(err), line.section(' ', 0, 0).toUtf8().constData());
    }
}

void flush_held() {
    QStringList lines;
    lines.swap(g_held);
    for (const QString &l : lines) send_line(g_input, l);
}

bool input_held() {
    return media_time() < g_hold_until;
}

void send_input(const QString &line) {
    if (input_held()) {
        g_held << line;
        return;
    }
    // Lines still queued after the deadline go out before the new one, which keeps their order.
    if (!g_held.isEmpty()) flush_held();
    send_line(g_input, line);
}

void hold_input_until(double when) {
    g_hold_until = when;
    int ms = int((when - media_time()) * 1000 + 0.999);
    // A later hold moves the deadline; this flush then does nothing.
    QTimer::singleShot(ms > 0 ? ms : 0, [] {
        if (media_time() >= g_hold_until) flush_held();
    });
}

void front_task(int task) {
    if (task < 0) return;
    double now = media_time();
    // Asking again for the same task is pointless while Android shows it, or within 0.5 s of the
    // last request.
    if (task == g_front_task && (task == g_android_front || now - g_front_at < 0.5)) return;
    g_front_task = task;
    g_front_at = now;
    send_line(g_commands, QString("front %1").arg(task));
    if (task != g_android_front && !g_task_input) hold_input_until(now + 0.6);
}
