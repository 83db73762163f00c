#include "display/tick/tick.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/tasks/TaskModel.h"
#include "display/tick/Pasteboard.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"

#include <QApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QStringDecoder>

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TickSteps g_steps;
// Start-up's: the agent files (null: none), the sender and headless.
const GuestFiles *g_agent = nullptr;
GuestSender *g_sender = nullptr;
bool g_headless = false;

struct FileStamp {
    qint64 sec = 0, nsec = 0;
    bool operator==(const FileStamp &o) const { return sec == o.sec && nsec == o.nsec; }
};
FileStamp stamp_of(const struct stat &st) {
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

FileStamp g_tasks_stamp, g_ime_stamp;

// Clipboard state.
Pasteboard *g_board = nullptr;
long g_board_count = -1;
FileStamp g_clip_stamp;
// Android's clip file as it stood when the app started, until it changes
// (none: there was no file): the one version that is from before this run.
std::optional<FileStamp> g_clip_before;
QString g_clip_known;
QString g_mac_text, g_mac_html;
bool g_mac_has = false, g_mac_rich = false;

// Notification file read offset, and a line too long to take being skipped.
qint64 g_notify_off = 0;
bool g_notify_skipping = false;

constexpr qint64 kNotifyLine = 16383;
// A tick's share of the notification file: each post is a call to the
// server and an icon copy, and a file of a million lines must not hold up
// the windows.
constexpr int kNotifyLinesPerTick = 16;
constexpr double kNotifyTickBudget = 0.004;
constexpr qsizetype kHtmlMax = 262144;

bool valid_utf8(const QByteArray &b) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = d.decode(b); // the decoding happens here, not at the call
    return !d.hasError();
}

QString text_of(const QByteArray &b) {
    return valid_utf8(b) ? QString::fromUtf8(b) : QString();
}

// The tasks file: each complete version into the task model, whose windows
// follow it.
void tasks_step(TaskModel &tasks) {
    struct stat st;
    if (!g_agent->stat("tarvel-tasks.txt", &st) || stamp_of(st) == g_tasks_stamp) return;
    QByteArray raw;
    bool whole = g_agent->read("tarvel-tasks.txt", &raw);
    QString text = whole ? text_of(raw) : QString();
    if (text.isNull()) {
        // Told once per version of the file; a complete one later is taken.
        static FileStamp told;
        if (!(told == stamp_of(st)))
            dlog("tasks file: %s: left for the next one\n",
                 whole ? "not UTF-8 text" : "not readable as a file of at most 1 MiB");
        told = stamp_of(st);
        return;
    }
    if (tasks.take(text)) g_tasks_stamp = stamp_of(st);
}

void ime_step(WindowManager &windows) {
    ImeState &ime = windows.ime();
    struct stat st;
    if (!g_agent->stat("tarvel-ime.txt", &st)) {
        ime.present = false;
        return;
    }
    if (stamp_of(st) == g_ime_stamp && ime.present) return;
    g_ime_stamp = stamp_of(st);
    ime.present = true;
    QByteArray raw;
    if (!g_agent->read("tarvel-ime.txt", &raw, 65536)) return;
    int before = ime.focus;
    for (const QByteArray &full : raw.split('\n')) {
        QByteArray line = full.left(255);
        if (line.startsWith("focus")) {
            ime.focus = ime.type = 0;
            char pkg[128] = "";
            if (sscanf(line.constData(), "focus %d %d %127s", &ime.focus, &ime.type, pkg) >= 3) {
                ime.pkg = QString::fromUtf8(pkg);
                // It keys the app's settings: a package or nothing.
                if (!valid_package(ime.pkg)) {
                    dlog("ime: a bad package left out: %s\n", pkg);
                    ime.pkg.clear();
                }
            }
        } else if (line.startsWith("cursor")) {
            sscanf(line.constData(), "cursor %d %d %d", &ime.cursor[0], &ime.cursor[1], &ime.cursor[2]);
        }
    }
    // Android's text field lost focus: drop what the input method was composing.
    if (before != 0 && ime.focus == 0 && qGuiApp && QGuiApplication::inputMethod()) {
        QGuiApplication::inputMethod()->reset();
        for (GuestWindow *w : windows.windows())
            if (w->window()) w->window()->discardMarkedText();
    }
    if (log_verbose())
        dlog("ime: focus %d type %d cursor %d %d-%d\n", ime.focus, ime.type, ime.cursor[0], ime.cursor[1],
             ime.cursor[2]);
}

QByteArray mac_clip_line(bool rich) {
    QByteArray t = g_mac_text.toUtf8().toBase64();
    if (rich) return t + " " + g_mac_html.toUtf8().toBase64() + "\n";
    return t + "\n";
}

bool write_mac_clip(bool rich) {
    if (!g_agent->replace("tarvel-clip-mac.txt", mac_clip_line(rich))) return false;
    g_sender->command("clipfile");
    return true;
}

void clipboard_step(const WindowManager &windows) {
    if (!g_board) g_board = Pasteboard::make();
    const char *pkg_or_dash = "-";
    QByteArray app = clip_app(windows).toUtf8();
    if (!app.isEmpty()) pkg_or_dash = app.constData();

    // Android to the Mac.
    struct stat st;
    if (g_agent->stat("tarvel-clip.txt", &st) && !(stamp_of(st) == g_clip_stamp)) {
        g_clip_stamp = stamp_of(st);
        // A file made or written during the run is a copy made during the
        // run, the first one too.
        bool first = g_clip_before && stamp_of(st) == *g_clip_before;
        g_clip_before.reset();
        QByteArray raw;
        g_agent->read("tarvel-clip.txt", &raw, 16 << 20);
        QList<QByteArray> tok = raw.simplified().split(' ');
        QString text = unb64(tok.value(0)), html = tok.size() > 1 ? unb64(tok[1]) : QString();
        if (log_verbose())
            dlog("clipboard: Android's file changed (%lu characters%s%s)\n", (unsigned long)text.size(),
                 first ? ", from before this run" : "",
                 !text.isNull() && text == g_clip_known ? ", what both have" : "");
        if (!text.isNull() && !first && text != g_clip_known) {
            if (!html.isNull() && !tarvel_clip_rich(clip_app(windows))) {
                html = QString();
                if (log_verbose()) dlog("clipboard: HTML left out (rich text off for %s)\n", pkg_or_dash);
            }
            g_mac_text.clear();
            g_mac_html.clear();
            g_mac_has = false;
            g_board->put(text, html);
            g_clip_known = text;
            g_board_count = g_board->changeCount();
            if (log_verbose())
                dlog("clipboard: Android's (%lu characters%s) to the Mac\n", (unsigned long)text.size(),
                     html.isNull() ? "" : ", with HTML");
            return;
        }
    }

    // The Mac to Android.
    long count = g_board->changeCount();
    if (count != g_board_count) {
        bool first = g_board_count == -1;
        g_board_count = count;
        QString text = g_board->text();
        if (text.isNull()) return;
        if (first || text == g_clip_known) {
            g_clip_known = text;
            return;
        }
        g_clip_known = text;
        QString html = g_board->html();
        if (html.size() > kHtmlMax) {
            if (log_verbose())
                dlog("clipboard: HTML of %lu characters left out\n", (unsigned long)html.size());
            html = QString();
        }
        if (html.isEmpty()) html = QString();
        g_mac_text = text;
        g_mac_html = html;
        g_mac_has = true;
        bool rich = !html.isNull() && tarvel_clip_rich(clip_app(windows));
        g_mac_rich = rich;
        if (write_mac_clip(rich) && log_verbose())
            dlog("clipboard: the Mac's (%lu characters%s) to Android\n", (unsigned long)text.size(),
                 rich            ? ", with HTML"
                 : html.isNull() ? ""
                                 : ", its HTML left out");
        return;
    }

    // The rich setting changed for a clip already sent.
    if (g_mac_has && !g_mac_html.isNull() && tarvel_clip_rich(clip_app(windows)) != g_mac_rich) {
        g_mac_rich = !g_mac_rich;
        if (write_mac_clip(g_mac_rich) && log_verbose())
            dlog("clipboard: the Mac's again %s its HTML, for %s\n", g_mac_rich ? "with" : "without",
                 pkg_or_dash);
    }
}

void notify_step() {
    struct stat st;
    if (!g_agent->stat("tarvel-notify.txt", &st)) return;
    if (st.st_size < g_notify_off) {
        g_notify_off = 0;
        g_notify_skipping = false;
    }
    if (st.st_size == g_notify_off) return;
    if (g_steps.notifications_start) g_steps.notifications_start();
    int fd = g_agent->open("tarvel-notify.txt", O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat fst;
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || lseek(fd, g_notify_off, SEEK_SET) != g_notify_off) {
        close(fd);
        return;
    }
    static char buf[kNotifyLine + 1];
    double until = media_time() + kNotifyTickBudget;
    int taken = 0;
    bool enough = false;
    while (!enough) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        qint64 used = 0;
        while (used < n) {
            enough = taken >= kNotifyLinesPerTick || media_time() > until;
            if (enough) break;
            char *nl = (char *)memchr(buf + used, '\n', n - used);
            if (!nl) break;
            qint64 len = nl - (buf + used);
            if (!g_notify_skipping && g_steps.notification)
                g_steps.notification(QByteArray(buf + used, (qsizetype)len));
            g_notify_skipping = false;
            used += len + 1;
            taken++;
        }
        if (!enough && used == 0 && n == (ssize_t)sizeof buf) {
            // A line longer than any that is taken: skip to its end, so the
            // lines after it still come.
            if (!g_notify_skipping)
                dlog("notifications: a line of more than %lld bytes left out\n", kNotifyLine);
            g_notify_skipping = true;
            used = n;
        }
        g_notify_off += used;
        if (used < n) break; // an incomplete last line: read again later
        lseek(fd, g_notify_off, SEEK_SET);
    }
    close(fd);
}

} // namespace

QString unb64(const QByteArray &b64) {
    if (b64.isEmpty()) return QString();
    auto r = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return QString();
    if (!valid_utf8(*r)) return QString();
    return QString::fromUtf8(*r);
}

QString clip_app(const WindowManager &windows) {
    QWidget *active = QApplication::activeWindow();
    for (GuestWindow *w : windows.windows())
        if (w->hasWindow() && (QWidget *)w->window() == active) return w->pkg();
    if (!windows.ime().pkg.isEmpty()) return windows.ime().pkg;
    return QString();
}

void window_kinds_send(const char *reason) {
    if (!g_agent) return;
    QString text = tarvel_window_kinds_text();
    if (g_agent->replace("tarvel-solo.txt", text.toUtf8())) {
        g_sender->command("solo");
        dlog("window kinds (%s): %s\n", reason, QString(text).replace("\n", "; ").toUtf8().constData());
    } else {
        dlog("window kinds: %s not written\n", g_agent->path("tarvel-solo.txt").toUtf8().constData());
    }
}

void tick_steps(TickSteps steps) {
    g_steps = std::move(steps);
}

void tick_agent(const GuestFiles *agent, GuestSender &sender, bool headless) {
    g_agent = agent;
    g_sender = &sender;
    g_headless = headless;
    struct stat st;
    g_clip_before.reset();
    if (agent && agent->stat("tarvel-clip.txt", &st)) g_clip_before = stamp_of(st);
}

void tick(TaskModel &tasks, WindowManager &windows) {
    for (GuestWindow *w : windows.windows())
        if (w->dragging() && !left_button_down()) w->dragEnded();
    for (GuestWindow *w : windows.windows())
        if (w->resizing() && !left_button_down()) w->windowDidEndLiveResize();
    if (g_agent) {
        tasks_step(tasks);
        ime_step(windows);
        if (windows.ime().present && g_sender->hasCommands() &&
            (!g_headless || qEnvironmentVariableIsSet("TARVEL_CLIPBOARD_TEST")))
            clipboard_step(windows);
        if (g_sender->hasCommands()) notify_step();
    }
    if (g_steps.click_file) g_steps.click_file();
    if (g_steps.launcher) g_steps.launcher();
    double now = media_time();
    for (GuestWindow *w : QList<GuestWindow *>(windows.windows()))
        if (w->showBy() != 0 && now >= w->showBy()) w->showNow("nothing drawn yet");
    if (g_steps.layers) g_steps.layers();
}
