/*
 * Turns two small text files of the guest into one WarmState, and that state into the texts shown.
 * warm_read takes the mode first, then the progress line of three fields: files done, files found
 * and process number. Whether the tool still runs is asked of the system through is_codewarm, not
 * taken from the file.
 */
#include "display/settings/WarmState.h"

#include "common/prefs/prefs.h"
#include "display/guest/GuestFiles.h"

#include <csignal>
#include <unistd.h>

namespace {

QString read_trimmed(const QString &path) {
    QByteArray text;
    guest_read(path, &text, 4096);
    return QString::fromUtf8(text).trimmed();
}

// The leading decimal digits of s, 0 when there are none.
int64_t leading(const QString &s) {
    int64_t v = 0;
    for (QChar c : s) {
        // Stopping at this bound keeps v * 10 + 9 within 64 bits. "12ab" gives 12, "-5" gives 0.
        if (c < '0' || c > '9' || v > INT64_MAX / 10 - 9) break;
        v = v * 10 + (c.unicode() - '0');
    }
    return v;
}

} // namespace

bool is_codewarm(int pid) {
    // Signal 0 only tests that the process can be signalled. Numbers below 1 are refused first, as
    // kill takes them for process groups.
    if (pid < 1 || kill(pid, 0) != 0) return false;
    char buf[4096];
    ssize_t n =
        readlink(QByteArray("/proc/" + QByteArray::number(pid) + "/exe").constData(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    QByteArray exe(buf, (qsizetype)n);
    // Linux adds this 10-character ending when the program's file was removed or replaced while it
    // runs.
    if (exe.endsWith(" (deleted)")) exe.chop(10);
    return exe.mid(exe.lastIndexOf('/') + 1) == "tarvel_codewarm";
}

WarmState warm_read(const QString &tmp, bool paused) {
    WarmState w;
    if (tmp.isEmpty()) return w;
    QString mode = read_trimmed(tmp + "/tarvel-warm-mode");
    if (mode == "always-copied") {
        w.state = 6;
        return w;
    }
    w.copied = mode == "copied";
    QStringList parts = read_trimmed(tmp + "/tarvel-warm.txt").split(' ');
    // An empty text still splits into one part, so a file without content ends here too.
    if (parts.size() < 3) {
        w.state = w.copied ? 1 : 4;
        return w;
    }
    w.done = leading(parts[0]);
    w.total = leading(parts[1]);
    // Capped before the cast, so that a huge number cannot wrap round to some other process.
    int pid = (int)std::min<int64_t>(leading(parts[2]), INT32_MAX);
    if (is_codewarm(pid)) {
        w.pid = pid;
        w.state = paused ? 3 : 2;
    } else if (w.total < 1) {
        w.state = w.copied ? 1 : 4;
    } else {
        // The tool has ended: 30 of 120 is unfinished, 120 of 120 is done.
        w.state = w.done < w.total ? 5 : 4;
    }
    return w;
}

int64_t warm_percent(const WarmState &w) {
    if (w.total <= 0) return 0;
    return (int64_t)((__int128)w.done * 100 / w.total);
}

QString warm_title(const WarmState &w) {
    switch (w.state) {
    case 0:
        return TL("Waiting for Android");
    case 1:
        return TL("Warm-up starts once Android is up");
    case 2:
        return TL("Warming up in the background");
    case 3:
        return TL("Warm-up paused");
    case 4:
        return w.copied ? TL("Warm-up done: restart to use it") : TL("Fully warmed up");
    case 5:
        return TL("Warm-up unfinished: it goes on next time");
    default:
        return TL("This version does not warm up");
    }
}

QString warm_detail(const WarmState &w) {
    if (w.state == 6)
        return TL("Code is copied into each process, so nothing to warm up; it uses more memory.");
    if (w.total <= 0)
        return TL(
            "Warming up lets Android's processes share the system's code, saving about 800 MB of memory. "
            "Tarvel works as usual meanwhile.");
    // The values are plain numbers without "%", so no arg call can mistake one for a later marker.
    // 30 of 120 reads 25%, 90 to go.
    return TL("%1 of %2 files warmed (%3%), %4 to go")
        .arg(w.done)
        .arg(w.total)
        .arg(warm_percent(w))
        .arg(w.total - w.done);
}
