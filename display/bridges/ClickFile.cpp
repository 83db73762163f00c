/*
 * Carries out commands that another program leaves in a file, one per line, on the app's guest
 * windows. Each call of click_file() polls: the file is read, removed, and its lines go to run(),
 * which finds the window by package. Clicks and swipes leave through the window manager's sender
 * in display coordinates, while scrolls go straight to the view in content coordinates. Swipes and
 * scrolls are spread over time by timers, so they are still under way when the call returns, and
 * the next line does not wait for them.
 */
#include "display/bridges/ClickFile.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/app/options.h"
#include "display/windows/BackButton.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/ViewInput.h"
#include "display/windows/WindowManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <vector>

namespace {

int num(const QString &s) {
    return lenient_int(s);
}

// The variable only has to exist; an empty value counts too. Clicks and swipes then leave the
// front task as it is.
bool no_front() {
    return qEnvironmentVariableIsSet("TARVEL_CLICK_NOFRONT");
}

} // namespace

void click_file(const QString &path, const WindowManager &windows) {
    // Made at the first call with a path and kept from then on; a different path in a later call
    // has no effect.
    static ClickFile *f = nullptr;
    if (path.isEmpty()) return;
    if (!f) f = new ClickFile(path, windows);
    f->poll();
}

void ClickFile::poll() {
    double now = media_time();
    // At most one look at the file per tenth of a second, however often the caller comes by.
    if (last_ >= 0 && now - last_ < 0.1) return;
    last_ = now;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return;
    QString text = QString::fromUtf8(f.readAll());
    f.close();
    // Removed before the lines run, so that the next poll does not repeat them.
    QFile::remove(path_);
    for (const QString &line : text.split('\n')) run(line);
}

// With several windows of one package, the last in the manager's order wins; null when there is
// none.
GuestWindow *ClickFile::windowOf(const QString &pkg) const {
    GuestWindow *last = nullptr;
    for (GuestWindow *w : windows_.windows())
        if (w->pkg() == pkg) last = w;
    return last;
}

void ClickFile::run(const QString &line) {
    // Splits at every single space, so a doubled space makes an empty field and shifts the rest.
    // An empty line still gives one field, which keeps f[0] valid.
    QStringList f = line.split(' ');
    const QString &cmd = f[0];
    // The counts include command and package: click takes x y, swipe takes x1 y1 x2 y2, scroll
    // takes x y, device, amount and an optional duration in milliseconds.
    if (cmd == "click" && f.size() >= 4) return click(f);
    if (cmd == "swipe" && f.size() >= 6) return swipe(f);
    if (cmd == "scroll" && f.size() >= 6) return scroll(f);
    if (f.size() < 2) return;
    GuestWindow *w = windowOf(f[1]);
    QByteArray pkg = f[1].toUtf8();
    // Unlike the other commands, this one reaches every window of the package. The exclusive or
    // flips only the full-screen bit and leaves the other state bits alone.
    if (cmd == "fullscreen") {
        for (GuestWindow *g : windows_.windows())
            if (g->pkg() == f[1] && g->window())
                g->window()->setWindowState(g->window()->windowState() ^ Qt::WindowFullScreen);
    } else if (cmd == "resetsize") {
        // Needs no open window, so it comes before the check for one.
        tarvel_reset_window_sizes(f[1]);
    } else if (cmd == "zoom" || (cmd == "mode" && f.size() >= 3) || cmd == "goback") {
        if (!w) {
            dlog("click-file: no window of %s\n", pkg.constData());
            return;
        }
        if (cmd == "zoom") {
            w->toggleZoom();
        } else if (cmd == "mode") {
            tarvel_set_window_mode(f[1], f[2]);
            w->declineTurn();
            w->applyMode(f[2]);
        } else if (BackButton *b = w->window() ? w->window()->findChild<BackButton *>() : nullptr) {
            // Presses the window's own back button where it has one; otherwise the window is told
            // to go back directly.
            b->click();
        } else {
            w->goBack();
        }
    }
}

void ClickFile::click(const QStringList &f) {
    GuestWindow *w = windowOf(f[1]);
    QByteArray pkg = f[1].toUtf8();
    if (!w) {
        dlog("click-file: no window of %s\n", pkg.constData());
        return;
    }
    // The numbers count from the window's area, whose origin is cut to whole pixels: with the area
    // at (100.6, 50), "10 20" becomes 110,70.
    int x = (int)w->area().x() + num(f[2]), y = (int)w->area().y() + num(f[3]);
    if (!no_front()) windows_.sender().front(w->task());
    dlog("click-file: %s (task %d; task %d in front) at %d,%d of the display%s\n", pkg.constData(), w->task(),
         windows_.sender().androidFront(), x, y,
         windows_.sender().inputHeld() ? ", held until it is in front" : "");
    // A touch command names its task; the plain input lines carry only a position.
    if (windows_.sender().taskInput()) {
        windows_.sender().command(QString::asprintf("touch %d D %d %d", w->task(), x, y));
        windows_.sender().command(QString::asprintf("touch %d U %d %d", w->task(), x, y));
        dlog("click-file: sent as a touch for task %d\n", w->task());
    } else {
        windows_.sender().input(QString::asprintf("D %d %d", x, y));
        windows_.sender().input(QString::asprintf("U %d %d", x, y));
    }
}

void ClickFile::swipe(const QStringList &f) {
    // A swipe exists only as touches for a task, so without task input the line is dropped with no
    // log entry.
    if (!windows_.sender().taskInput()) return;
    GuestWindow *w = windowOf(f[1]);
    QByteArray pkg = f[1].toUtf8();
    if (!w) {
        dlog("click-file: no window of %s\n", pkg.constData());
        return;
    }
    int ox = (int)w->area().x(), oy = (int)w->area().y();
    int x1 = ox + num(f[2]), y1 = oy + num(f[3]), x2 = ox + num(f[4]), y2 = oy + num(f[5]);
    if (!no_front()) windows_.sender().front(w->task());
    dlog("click-file: swipe in %s (task %d; task %d in front) %d,%d to %d,%d\n", pkg.constData(), w->task(),
         windows_.sender().androidFront(), x1, y1, x2, y2);
    int task = w->task();
    windows_.sender().command(QString::asprintf("touch %d D %d %d", task, x1, y1));
    // After the press come twelve moves 25 ms apart, the last on the end point at 300 ms, and the
    // release there at 325 ms. From x 100 to 220, the first move is at 110.
    for (int i = 1; i <= 13; i++) {
        int k = std::min(i, 12);
        int x = x1 + (x2 - x1) * k / 12, y = y1 + (y2 - y1) * k / 12;
        char c = i < 13 ? 'M' : 'U';
        // Task and position are copied, so the window may close meanwhile; the sender has to live
        // until the last timer fires.
        QTimer::singleShot(25 * i, Qt::PreciseTimer, qApp, [sender = &windows_.sender(), task, c, x, y] {
            sender->command(QString::asprintf("touch %d %c %d %d", task, c, x, y));
        });
    }
}

// Only computes the events, each with its time in seconds from the start; scroll() delivers them.
std::vector<ClickFile::Scroll> ClickFile::scrollEvents(bool trackpad, double amount, double ms, QPointF at) {
    std::vector<Scroll> s;
    auto add = [&](double t, int phase, int momentum, double delta) {
        ScrollInput e;
        e.precise = trackpad;
        e.phase = phase;
        e.momentum = momentum;
        e.dy = std::round(delta);
        e.at = at;
        s.push_back({t, e});
    };
    if (!trackpad) {
        // A wheel turns in whole notches: -3 over 60 ms gives three events of -1 at 0, 20 and 40
        // ms, and an amount below 1 gives none.
        int n = (int)std::fabs(amount);
        for (int k = 0; k < n; k++) add(ms * k / 1000, 0, 0, amount < 0 ? -1.0 : 1.0);
        return s;
    }
    // Phases as the Mac numbers them (1 began, 4 changed, 8 ended), the
    // momentum after the gesture with its own.
    double d = amount / 10;
    add(0, 1, 0, 0);
    // Ten equal steps fill the duration, one every 20 ms for 200 ms.
    for (int k = 1; k <= 10; k++) add(ms * k / 10000, 4, 0, d);
    add(ms / 1000 + 0.008, 8, 0, 0);
    double t = ms / 1000 + 0.02;
    add(t, 0, 1, d);
    // Each step keeps 85% of the one before. The fraction stays in d and only the event's value is
    // rounded: an amount of 200 starts at 20 and goes on with 17 and 14.
    for (int k = 0; k < 28; k++) {
        t += 0.016;
        d *= 0.85;
        add(t, 0, 4, d);
    }
    add(t + 0.016, 0, 8, 0);
    return s;
}

void ClickFile::scroll(const QStringList &f) {
    GuestWindow *w = windowOf(f[1]);
    // Becomes null by itself when the view is destroyed, which the timers check before they use
    // it.
    QPointer<GuestView> v = w ? w->window() : nullptr;
    QByteArray pkg = f[1].toUtf8();
    if (!v) {
        dlog("click-file: no real window of %s\n", pkg.constData());
        return;
    }
    // Any other word here means a wheel, which also has the shorter default duration.
    bool trackpad = f[4] == "trackpad";
    double amount = lenient_number(f[5]);
    double ms = f.size() > 6 ? lenient_number(f[6]) : trackpad ? 200 : 60;
    // The point in the content, as the view takes it.
    QPointF at(num(f[2]), num(f[3]));
    dlog("click-file: scroll in %s (task %d): %s %.0f\n", pkg.constData(), w->task(),
         f[4].toUtf8().constData(), amount);
    // Given straight to the view, with the phases that Qt's wheel events
    // cannot carry (a momentum's beginning and end).
    for (const Scroll &s : scrollEvents(trackpad, amount, ms, at)) {
        // All timers are started at once; only their delays put the events in order.
        QTimer::singleShot((int)std::lround(s.at * 1000), Qt::PreciseTimer, qApp, [v, e = s.input] {
            if (!v) return;
            if (log_verbose())
                dlog("scroll test: phase %lu momentum %lu precise %d dy %.2f\n", (unsigned long)e.phase,
                     (unsigned long)e.momentum, (int)e.precise, e.dy);
            v->input().scrollWheel(e);
        });
    }
}
