/*
 * Turns options and environment variables into timers that act on the launcher and the guest
 * windows. The preview runs its own event loop and ends the program; the other hooks only schedule
 * and return, so their work happens once the caller's loop runs. Windows are looked up when a
 * timer fires, so one opened after scheduling still counts. The callbacks hold the launcher's
 * pointer and a reference to the window manager, so both must live as long as the timers can fire.
 */
#include "display/bridges/test_hooks.h"

#include "display/app/globals.h"
#include "display/app/log.h"
#include "display/app/options.h"
#include "display/launcher/Launcher.h"
#include "display/launcher/LauncherUI.h"
#include "display/look/palette.h"
#include "display/windows/FileDrops.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QMenuBar>
#include <QTimer>
#include <QUrl>

#include <cmath>

namespace {

// Rounded to the nearest millisecond, and a negative delay becomes 0: 0.25 gives 250, -1 gives 0.
int ms(double seconds) {
    return (int)std::lround(std::max(0.0, seconds) * 1000);
}

// "s" or "s:rest": the seconds and the rest (null without ":").
double seconds_of(const QString &v, QString *rest) {
    // Only the first colon splits: "2:a:b" gives 2 and "a:b". Callers tell a missing rest from a
    // given one by isNull.
    qsizetype colon = v.indexOf(':');
    if (rest) *rest = colon < 0 ? QString() : v.mid(colon + 1);
    return lenient_number(colon < 0 ? v : v.left(colon));
}

// Installed on the application, the filter sees events before their receivers do. It returns false
// on every path, so logging never swallows a key.
class KeyLog : public QObject {
  public:
    bool eventFilter(QObject *o, QEvent *e) override {
        // Key events also pass through objects that are not widgets, such as the native window;
        // skipping those makes the cast below valid.
        if (e->type() != QEvent::KeyPress || !o->isWidgetType()) return false;
        auto *w = static_cast<QWidget *>(o);
        QWidget *focus = QApplication::focusWidget();
        // Once per key: where it is first delivered, not again as it goes
        // up to the parents.
        if (focus ? w != focus : !w->isWindow()) return false;
        auto *k = static_cast<QKeyEvent *>(e);
        QWidget *key = QApplication::activeWindow();
        QString keyTitle = key ? key->windowTitle() : QString("none");
        // Without an active window there is no responder to name; with one but no focus widget,
        // the window itself is named.
        const char *responder =
            key ? (focus ? focus->metaObject()->className() : key->metaObject()->className()) : "-";
        QString eventTitle = w->window()->windowTitle();
        if (eventTitle.isEmpty()) eventTitle = "none";
        dlog("key %d: to the app (key window %s, responder %s, event's window %s)\n",
             (int)k->nativeScanCode(), keyTitle.toUtf8().constData(), responder,
             eventTitle.toUtf8().constData());
        return false;
    }
};

} // namespace

void launcher_preview(const DisplayOptions &opts, AppList &list, WindowManager &windows) {
    QAction *quit = new QAction("Quit Tarvel", qApp);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });
    auto *launcher = new Launcher(list, windows);
    launcher->setHeadless(opts.is_headless());
    if (opts.is_headless()) {
        // The headless run ends after three seconds, so a preview hook below with a longer delay
        // does not get to fire there.
        QTimer::singleShot(3000, qApp, [launcher, dir = opts.headless] {
            launcher->writePNG(dir + "/launcher.png");
            QCoreApplication::exit(0);
        });
    }
    QByteArray look = qgetenv("TARVEL_LAUNCHER_APPEARANCE");
    // Unset leaves the look as it is; "light" gives the light one, and any other value the dark
    // one.
    if (!look.isNull()) look_set_dark(look != "light");
    launcher->reload();
    // No menu bar of the screen here: the window carries the Quit key.
    launcher->makeUI()->window()->addAction(quit);
    // Four times a second the list is read again, the running marks are refreshed and results are
    // collected.
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, qApp, [launcher] {
        launcher->reload();
        launcher->ui()->refreshRunning();
        launcher->pollResults();
    });
    timer->start(250);
    auto ui = [launcher] { return launcher->makeUI(); };
    QString rest;
    QByteArray v;
    if (!(v = qgetenv("TARVEL_LAUNCHER_PREVIEW_CLICK")).isNull()) {
        double s = seconds_of(QString::fromUtf8(v), &rest);
        // A value without a colon names nothing to click, so no timer is set: "2:org.app" clicks
        // org.app after two seconds, "2" does nothing.
        if (!rest.isNull()) QTimer::singleShot(ms(s), qApp, [ui, rest] { ui()->clickForTest(rest); });
    }
    if (!(v = qgetenv("TARVEL_LAUNCHER_PREVIEW_MENU")).isNull())
        QTimer::singleShot(ms(seconds_of(QString::fromUtf8(v), nullptr)), qApp,
                           [ui] { ui()->openMoreMenuForTest(); });
    if (!(v = qgetenv("TARVEL_LAUNCHER_PREVIEW_INSTALL")).isNull()) {
        double s = seconds_of(QString::fromUtf8(v), &rest);
        // Here the rest is optional: a bare delay uses the fixed name.
        QString name = rest.isNull() ? QString("douyin.apk") : rest;
        QTimer::singleShot(ms(s), qApp, [ui, name] { ui()->installingForTest(name); });
    }
    if (!(v = qgetenv("TARVEL_LAUNCHER_PREVIEW_STOP")).isNull())
        QTimer::singleShot(ms(seconds_of(QString::fromUtf8(v), nullptr)), qApp,
                           [ui] { ui()->stopInstallForTest(); });
    if (!(v = qgetenv("TARVEL_LAUNCHER_PREVIEW_QUERY")).isNull()) {
        double s = seconds_of(QString::fromUtf8(v), &rest);
        // A bare delay sends an empty query.
        QString text = rest.isNull() ? QString("") : rest;
        QTimer::singleShot(ms(s), qApp, [ui, text] { ui()->queryForTest(text); });
    }
    if (opts.seconds > 0) QTimer::singleShot(ms(opts.seconds), qApp, [] { QCoreApplication::exit(0); });
    // exec returns the code given to exit, and app_end finishes the program with it.
    app_end(qApp->exec());
}

void test_hooks_key_log() {
    // Each call adds another filter, so calling this twice would log each key twice. The filter
    // has no parent and stays for the life of the process.
    qApp->installEventFilter(new KeyLog);
}

// A script gives an order by writing the file: "close org.app" presses the close button of that
// package's windows, and any other text is a package to force-stop. A new order can be written
// once the file has disappeared.
void test_hooks_force_stop(Launcher *launcher, const WindowManager &windows) {
    QString file = qEnvironmentVariable("TARVEL_FORCE_STOP_TEST");
    if (file.isEmpty()) return;
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, qApp, [&windows, file, launcher] {
        QFile f(file);
        // No file is the usual state between orders and needs no message.
        if (!f.open(QIODevice::ReadOnly)) return;
        QString text = QString::fromUtf8(f.readAll()).trimmed();
        f.close();
        // An empty file is left in place, since its writer may have created it and not yet written
        // the text.
        if (text.isEmpty()) return;
        // Removed before acting, so that the next poll does not carry out the same order again.
        QFile::remove(file);
        if (text.startsWith("close ")) {
            // 6 is the length of "close " with its space. The text was trimmed, so a bare "close"
            // does not match and is taken as a package name.
            QString pkg = text.mid(6);
            // Walks a copy of the list, because closing a window may change the manager's own list
            // during the loop.
            for (GuestWindow *w : QList<GuestWindow *>(windows.windows())) {
                if (w->pkg() != pkg) continue;
                dlog("test: task %d's close button\n", w->task());
                w->windowShouldClose();
            }
            return;
        }
        if (launcher) launcher->launcherForceStop(text, nullptr);
    });
    timer->start(500);
}

void test_hooks_timed(const DisplayOptions &opts, Launcher *launcher, WindowManager &windows) {
    if (!opts.launch.isEmpty()) {
        QString pkg = opts.launch;
        QTimer::singleShot(ms(opts.tap_after), qApp, [pkg, launcher] {
            // The launcher's window is asked for when the timer fires; no launcher, no window and
            // no such tile end in the same log line.
            LauncherUI *ui = launcher ? launcher->ui() : nullptr;
            if (!ui || !ui->clickForTest(pkg))
                dlog("--launch: %s is not in the launcher\n", pkg.toUtf8().constData());
        });
    }
    QString drop = qEnvironmentVariable("TARVEL_DROP_TEST");
    QStringList parts = drop.split(':');
    if (parts.size() >= 3) {
        double s = lenient_number(parts[0]);
        QString pkg = parts[1];
        // Joining puts back colons that belong to a path: "2:org.app:/a:b,/c" drops /a:b and /c
        // after two seconds. A comma always separates, so a path cannot contain one.
        QStringList paths = parts.mid(2).join(':').split(',');
        QTimer::singleShot(ms(s), qApp, [&windows, pkg, paths, apps = opts.apps] {
            QList<QUrl> urls;
            for (const QString &p : paths) urls << QUrl::fromLocalFile(p);
            for (GuestWindow *w : windows.windows())
                if (w->pkg() == pkg && w->task() >= 0) {
                    // Only the first window of the package that has a task gets the files, at the
                    // middle of its area: x 100 and width 400 give 300.
                    windows.drops().drop(windows.sender(), apps, w->task(),
                                         (int)(w->area().x() + w->area().width() / 2),
                                         (int)(w->area().y() + w->area().height() / 2), urls);
                    return;
                }
            dlog("drop test: no window of %s\n", pkg.toUtf8().constData());
        });
    }
    if (!opts.minimize_test.isEmpty()) {
        QStringList ab = opts.minimize_test.split(',');
        // The second number counts from the first: "5,10" minimizes at 5 s and restores at 15 s,
        // while "5" alone restores at 35 s. split returns at least one part, so ab[0] exists.
        double a = lenient_number(ab[0]), b = ab.size() > 1 ? lenient_number(ab[1]) : 30;
        QTimer::singleShot(ms(a), qApp, [&windows] {
            int n = 0;
            for (GuestWindow *w : windows.windows())
                if (w->hasWindow()) {
                    w->minimize();
                    n++;
                }
            dlog("--minimize-test: %d windows minimized\n", n);
        });
        QTimer::singleShot(ms(a + b), qApp, [&windows] {
            int n = 0;
            for (GuestWindow *w : windows.windows())
                if (w->hasWindow()) {
                    // Acts on the windows present now, which need not be those minimized earlier,
                    // so the two counts in the log can differ.
                    w->restore();
                    n++;
                }
            dlog("--minimize-test: %d windows restored\n", n);
        });
    }
    if (!opts.install.isEmpty()) {
        QStringList files = opts.install.split(',');
        QTimer::singleShot(ms(opts.install_after), qApp, [files, launcher] {
            if (launcher) launcher->installDropped(files);
        });
    }
    if (!opts.uninstall.isEmpty()) {
        QString pkg = opts.uninstall;
        // When a package is installed in the same run, the removal waits 40 s longer: an
        // install_after of 10 gives 50. This is a fixed delay; the end of the installation is not
        // checked.
        double after = opts.install_after + (opts.install.isEmpty() ? 0 : 40);
        QTimer::singleShot(ms(after), qApp, [pkg, launcher] {
            if (launcher) launcher->uninstallPackage(pkg);
        });
    }
}
