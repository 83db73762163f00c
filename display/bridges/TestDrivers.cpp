/*
 * Carries out the command line's test jobs against the live windows: a click, a picture of one
 * window, recorded frames and a folder of headless window pictures. test_drivers_start turns the
 * options into Qt timers, whose callbacks call the tap, snapshot, recorder and headless functions.
 * Those read the window list afresh at each call, so a window that closed between two ticks is
 * simply not met. The tap and the snapshot take the first window of the list, the recorder and the
 * headless pictures walk all of it. The callbacks hold references to the scene and the window
 * manager, so both must live as long as the timers can fire.
 */
#include "display/bridges/TestDrivers.h"

#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/launcher/Launcher.h"
#include "display/scene/Compositor.h"
#include "display/scene/Scene.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QPainter>
#include <QSaveFile>
#include <QTimer>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

// The recorder's scene lines stand alone, without the app's prefix.
__attribute__((format(printf, 1, 2))) void rec_log(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) {
        // vsnprintf returns the length the whole line would have had, so the count is capped at
        // what the buffer holds: a line of 1500 bytes goes out as its first 1023, without its
        // newline.
        ssize_t w = write(2, buf, std::min<size_t>((size_t)n, sizeof buf - 1));
        (void)w;
    }
}

QColor rgbf(double r, double g, double b) {
    return QColor::fromRgbF((float)r, (float)g, (float)b);
}

// The test for root() also guards the recorder, which dereferences it for each window that passes
// here.
bool shown(const GuestWindow *w) {
    return w->showBy() == 0 && w->root();
}

} // namespace

// The margins are 24 pixels on every side, plus the 28 of the drawn title bar in the height: 48
// and 76 in all. The one added on top of them and the cleared low bit round up to an even size:
// 1080 x 2400 gives 1128 x 2476, and 1081 wide gives 1130.
QSize record_canvas(int w, int h) {
    return QSize((w + 49) & ~1, (h + 77) & ~1);
}

void tap_now(const WindowManager &windows, int x, int y) {
    GuestWindow *w = windows.windows().value(0);
    if (!w) {
        dlog("--tap: no window\n");
        return;
    }
    if (GuestView *v = w->window()) {
        // The tap is given in the app's own pixels and scaled to the view's: with an area 400 wide
        // shown 800 wide, x 100 lands at 200. The strip at the top of the view is added after the
        // scaling, since it is no part of the content. An empty area counts as 1 wide and high,
        // which keeps the division defined.
        QSize c = v->contentSize();
        double area_w = std::max(w->area().width(), 1.0), area_h = std::max(w->area().height(), 1.0);
        QPointF local(x * c.width() / area_w, y * c.height() / area_h + GuestView::strip());
        // sendEvent delivers before it returns, so the events may live on the stack and the press
        // is handled before the release. The release carries no held button, as Qt reports a real
        // one.
        for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(t, local, v->mapToGlobal(local), Qt::LeftButton,
                          t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(v, &e);
        }
        dlog("--tap: clicked %d,%d of task %d's window\n", x, y, w->task());
        return;
    }
    // Without a view of its own the window takes no mouse event, so the tap goes to the guest as a
    // down and an up line, in display coordinates: the area's origin plus the offset.
    int dx = (int)w->area().x() + x, dy = (int)w->area().y() + y;
    windows.sender().input(QString::asprintf("D %d %d", dx, dy));
    windows.sender().input(QString::asprintf("U %d %d", dx, dy));
    dlog("--tap: %d,%d of task %d (%s) is %d,%d on the display\n", x, y, w->task(),
         w->pkg().toUtf8().constData(), dx, dy);
}

void snapshot_now(const WindowManager &windows, const QString &path) {
    GuestWindow *w = windows.windows().value(0);
    GuestView *v = w ? w->window() : nullptr;
    if (!v) {
        dlog("--snapshot: no window\n");
        return;
    }
    long number = (long)v->winId();
    // The window's own picture, drawn here as it draws itself on the screen,
    // as the Mac's capture of one window gives it. What the screen holds at
    // the window's place is another thing: until a busy window manager has
    // mapped the window, until its first paint, or under another window, it
    // is not the window.
    QImage img = v->grab().toImage();
    // QSaveFile puts the picture in place at commit, so a failure in any step of the chain leaves
    // an earlier file at this path as it was.
    QSaveFile f(path);
    bool ok = !img.isNull() && f.open(QIODevice::WriteOnly) && img.save(&f, "PNG") && f.commit();
    dlog("--snapshot: screencapture of task %d's window (number %ld) into %s: status %d\n", w->task(), number,
         QFile::encodeName(path).constData(), ok ? 0 : 1);
}

void record_step(const Scene &scene, const WindowManager &windows, const QString &dir, const QString &gate,
                 long &frame) {
    // The gate is looked for at every step, so creating or removing the file starts and pauses the
    // recording. While it is missing the step returns before the frame number moves, and the
    // numbering has no gap. With no gate named, the pictures are made without the log lines.
    if (!gate.isEmpty()) {
        if (!QFile::exists(gate)) return;
        for (GuestWindow *w : windows.windows()) {
            if (!shown(w)) continue;
            QStringList pids;
            for (int p : w->pids()) pids << QString::number(p);
            rec_log("[rec %ld] task %d (%s) area %.0f,%.0f-%.0f,%.0f pids %s, %lu layers shown\n",
                    frame, w->task(), w->pkg().toUtf8().constData(), w->area().left(),
                    w->area().top() - w->caption(), w->area().right(), w->area().bottom(),
                    pids.join(',').toUtf8().constData(), (unsigned long)w->root()->sublayers.size());
        }
        for (uint32_t i = 0; i < scene.count(); i++) {
            const tarvel_scene_layer &r = scene.copy().layers[i];
            // A layer without a surface is a plain colour, so its colour is logged in place of the
            // buffer's size, owner and crop.
            if (r.surface)
                rec_log("[rec %ld]   %u: layer %lld surface %u %dx%d owner %d frame %d,%d-%d,%d crop "
                        "%.0f,%.0f-%.0f,%.0f alpha %.2f blend %d%s gen %u\n",
                        frame, i, (long long)r.id, r.surface, r.width, r.height, (int)r.owner_pid,
                        r.frame[0], r.frame[1], r.frame[2], r.frame[3], r.crop[0], r.crop[1], r.crop[2],
                        r.crop[3], r.alpha, r.blend, (r.client_target & 1) ? " CLIENT TARGET" : "",
                        r.generation);
            else
                rec_log(
                    "[rec %ld]   %u: layer %llu colour %.2f,%.2f,%.2f,%.2f frame %d,%d-%d,%d alpha %.2f\n",
                    frame, i, (unsigned long long)r.id, r.color[0], r.color[1], r.color[2], r.color[3],
                    r.frame[0], r.frame[1], r.frame[2], r.frame[3], r.alpha);
        }
    }
    // One window's rendered content, with the place of its top left corner on the display; the
    // caption's height is taken off the area's top.
    struct Shot {
        QImage img;
        QString pkg;
        QPointF at;
    };
    // All windows are rendered before a canvas is made: when none gives a picture, the step ends
    // without a file and without using up a number.
    QList<Shot> shots;
    for (GuestWindow *w : windows.windows()) {
        if (!shown(w)) continue;
        QImage img = render_image(*w->root());
        if (img.isNull()) continue;
        shots.append({img, w->pkg(), QPointF(w->area().x(), w->area().y() - w->caption())});
    }
    if (shots.isEmpty()) return;
    QSize size = record_canvas(scene.width(), scene.height());
    QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(rgbf(0.17, 0.18, 0.21));
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font("DejaVu Sans");
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    const QColor dots[3] = {rgbf(1, 0.37, 0.34), rgbf(1, 0.74, 0.18), rgbf(0.16, 0.79, 0.25)};
    // Drawn in the order of the window list, so a later window covers an earlier one. For a window
    // at 0,0 with a picture 400 wide, the bar runs from 24,24 to 424,52 and the picture starts at
    // 24,52.
    for (const Shot &s : shots) {
        double x = s.at.x(), y = s.at.y();
        QRectF bar(x + 24, y + 24, s.img.width(), 28);
        p.fillRect(bar, rgbf(0.88, 0.88, 0.9));
        for (int i = 0; i < 3; i++) {
            p.setPen(Qt::NoPen);
            p.setBrush(dots[i]);
            p.drawEllipse(QRectF(x + 34 + 18 * i, bar.y() + 8, 12, 12));
        }
        p.setPen(rgbf(0.2, 0.2, 0.2));
        // The text starts 72 pixels into the bar, clear of the three dots, which end 58 pixels in.
        // In a bar narrower than 72 its width is held at 0 instead of going negative.
        p.drawText(QRectF(x + 96, bar.y(), std::max(0.0, bar.width() - 72), 28),
                   Qt::AlignVCenter | Qt::AlignLeft, s.pkg);
        p.drawImage(QPointF(x + 24, bar.bottom()), s.img);
    }
    p.end();
    QDir().mkpath(dir);
    // The number is padded to five digits, so the names sort in frame order up to 99999.
    canvas.save(QString::asprintf("%s/frame-%05ld.png", QFile::encodeName(dir).constData(), frame),
                "PNG");
    frame++;
}

void headless_step(const WindowManager &windows, const QString &dir) {
    QDir().mkpath(dir);
    for (GuestWindow *w : windows.windows()) {
        // A root is enough here: unlike the recorder, this does not ask whether the window is
        // shown.
        if (!w->root()) continue;
        QImage img = render_image(*w->root());
        if (img.isNull()) continue;
        QString png = QString("%1/task-%2.png").arg(dir).arg(w->task());
        QSaveFile f(png);
        // When the picture can't be replaced, the window is skipped whole, so its description is
        // not renewed without it.
        if (!f.open(QIODevice::WriteOnly) || !img.save(&f, "PNG") || !f.commit()) continue;
        QPointF s = w->shownOrigin();
        // The shown origin counts as set once either coordinate is above zero; otherwise the
        // area's corner is reported.
        QPointF origin = s.x() > 0 || s.y() > 0 ? s : w->area().topLeft();
        QString txt = QString("%1/task-%2.txt").arg(dir).arg(w->task());
        QFile d(txt + ".new");
        QByteArray line = QString::asprintf("%d %d %d %d\n", (int)origin.x(), (int)origin.y(),
                                            (int)w->area().width(), (int)w->area().height())
                              .toUtf8();
        // Renamed over the old one: a reader finds the one or the other,
        // never none.
        if (d.open(QIODevice::WriteOnly | QIODevice::Truncate) && d.write(line) == line.size() && d.flush()) {
            // Closed before the rename, so the file that takes the final name is complete. If the
            // rename fails, the .new file is removed and the old description stays.
            d.close();
            if (rename(QFile::encodeName(d.fileName()).constData(), QFile::encodeName(txt).constData()) != 0)
                QFile::remove(d.fileName());
        }
        dlog("task %d (%s): %dx%d at (%d,%d) below a caption of %d, %lu layers -> %s\n", w->task(),
             w->pkg().toUtf8().constData(), img.width(), img.height(), (int)origin.x(), (int)origin.y(),
             w->caption(), (unsigned long)w->root()->sublayers.size(), QFile::encodeName(png).constData());
    }
}

void test_drivers_start(const DisplayOptions &opts, const Scene &scene, Launcher *launcher,
                        const WindowManager &windows) {
    // Recording and the periodic pictures run in headless mode alone; the tap and the snapshot
    // below work in either mode.
    if (opts.is_headless()) {
        if (!opts.record.isEmpty() && opts.record_fps > 0) {
            auto *t = new QTimer(qApp);
            // The frame count lives in the callback itself, which is why the lambda is mutable: it
            // starts at 0 and record_step moves it on through the reference.
            QObject::connect(t, &QTimer::timeout,
                             [&scene, &windows, dir = opts.record, gate = opts.record_gate, frame = 0L]() mutable {
                                 record_step(scene, windows, dir, gate, frame);
                             });
            // The interval is rounded to whole milliseconds: 30 frames a second becomes 33 ms.
            t->start((int)std::lround(1000 / opts.record_fps));
        }
        if (!opts.apps.isEmpty()) {
            auto *l = new QTimer(qApp);
            QObject::connect(l, &QTimer::timeout, [launcher, dir = opts.headless] {
                if (launcher) launcher->writePNG(dir + "/launcher.png");
            });
            l->start(5000);
        }
        auto *t = new QTimer(qApp);
        QObject::connect(t, &QTimer::timeout,
                         [&windows, dir = opts.headless] { headless_step(windows, dir); });
        t->start(5000);
    }
    // A negative tap_x means that no tap was asked for.
    if (opts.tap_x >= 0) {
        int x = opts.tap_x, y = opts.tap_y;
        QTimer::singleShot((int)std::lround(opts.tap_after * 1000), qApp,
                           [&windows, x, y] { tap_now(windows, x, y); });
    }
    if (!opts.snapshot.isEmpty()) {
        QString path = opts.snapshot;
        // Counted from tap_after even when there is no tap: with tap_after at 2 the picture is
        // taken after 5000 ms.
        QTimer::singleShot((int)std::lround((opts.tap_after + 3) * 1000), qApp,
                           [&windows, path] { snapshot_now(windows, path); });
    }
}
