// tarvel_display: shows every Android task of the guest in a window of its
// own, composed from the layer list that the guest's composer publishes.
// One program, five ways of running, chosen by the arguments: the bundle
// launch, the stand-alone answers (--screen-info, --write-icon), frame buffer
// mode (--fb) and window mode (--window).
#include "common/prefs/PrefsEvents.h"
#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/globals.h"
#include "display/app/handoff.h"
#include "display/app/icon.h"
#include "display/app/log.h"
#include "display/app/one_copy.h"
#include "display/app/options.h"
#include "display/bridges/ClickFile.h"
#include "display/bridges/Notifier.h"
#include "display/bridges/PointerSocket.h"
#include "display/bridges/SessionNotes.h"
#include "display/bridges/bridges.h"
#include "display/bridges/test_hooks.h"
#include "display/fb/fb_mode.h"
#include "display/guest/GuestFiles.h"
#include "display/launcher/Launcher.h"
#include "display/launcher/LauncherUI.h"
#include "display/menu/MainMenu.h"
#include "display/pause/SerialQueue.h"
#include "display/pause/Pause.h"
#include "display/pause/vsync.h"
#include "display/scene/Scene.h"
#include "display/settings/AndroidFiles.h"
#include "display/settings/DeviceMenu.h"
#include "display/settings/HostDevices.h"
#include "display/settings/SettingsController.h"
#include "display/settings/settings.h"
#include "display/shells/app_shells.h"
#include "display/tasks/TaskModel.h"
#include "display/tick/LayerStep.h"
#include "display/tick/tick.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/MacScreen.h"
#include "display/windows/ViewInput.h"
#include "display/windows/WindowManager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/signalfd.h>
#include <unistd.h>

// SIGINFO ("the app was opened again") has no Linux twin: SIGPWR stands in.
constexpr int kOpenedAgainSignal = SIGPWR;

namespace {

// What QApplication is made with: it keeps a reference to the count and the
// array for its whole life, which is the process's (it is never deleted), and
// takes none of the program's own arguments.
int g_argc = 1;
char *g_argv0[2] = {nullptr, nullptr};

// The capabilities' objects, made by start-up and handed to whoever needs
// them: the run's app list, the launcher (with an app list file, or the
// early one) and what it asks of the others, the notifications' clicks
// that it heeds, the app shells, the host's devices that the settings and
// the Devices menus show, the settings once started.
struct Capabilities {
    Capabilities() {
        launcher_asks.settings = [this] { showSettings(); };
    }
    Capabilities(const Capabilities &) = delete;
    Capabilities &operator=(const Capabilities &) = delete;
    // The settings window, once the settings are started.
    void showSettings() {
        if (settings) settings->show();
    }

    AppList apps;
    Launcher *launcher = nullptr;
    LauncherAsks launcher_asks;
    bool launcher_quiet = false;
    NotificationClicks notification_clicks;
    ShellsHub shells;
    HostDevices devices;
    SettingsController *settings = nullptr;
};

bool x_server_answers() {
    int screen;
    xcb_connection_t *c = xcb_connect(nullptr, &screen);
    bool ok = c && !xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    return ok;
}

// Qt's X11 platform, unless there is no X server or nothing is to be shown.
// Made once, by the first mode that needs it; Qt keeps the one
// (QCoreApplication::instance()).
void make_app(bool offscreen) {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        if (!offscreen && !x_server_answers()) {
            dlog("no X server answers: nothing is shown on screen\n");
            offscreen = true;
        }
        if (offscreen) qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    auto *app = new QApplication(g_argc, g_argv0);
    app->setQuitOnLastWindowClosed(false);
}

int screen_info() {
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if ((platform.isEmpty() || platform == "xcb") && !x_server_answers()) {
        fprintf(stderr, "tarvel_display: no screen\n");
        return 1;
    }
    make_app(false);
    QScreen *s = QGuiApplication::primaryScreen();
    if (!s) {
        fprintf(stderr, "tarvel_display: no screen\n");
        return 1;
    }
    double scale = s->devicePixelRatio();
    int w = (int)(s->geometry().width() * scale) & ~1, h = (int)(s->geometry().height() * scale) & ~1;
    printf("%dx%d %d %g\n", w, h, (int)std::lround(160 * scale), 1 / scale);
    return 0;
}

int write_icons(const QString &dir) {
    make_app(true);
    QDir().mkpath(dir);
    for (int t : {16, 32, 64, 128, 256, 512}) {
        for (int two = 1; two <= 2; two++) {
            QString name = two == 1 ? QString::asprintf("icon_%dx%d.png", t, t)
                                    : QString::asprintf("icon_%dx%d@2x.png", t, t);
            QSaveFile f(dir + "/" + name);
            if (f.open(QIODevice::WriteOnly) && tarvel_icon_image(t * two).save(&f, "PNG")) f.commit();
        }
    }
    return 0;
}

bool bundle_has_icon() {
    char real[PATH_MAX];
    if (!realpath("/proc/self/exe", real)) return false;
    QFile plist(QFileInfo(QString::fromLocal8Bit(real)).path() + "/../Info.plist");
    return plist.open(QIODevice::ReadOnly) && plist.readAll().contains("CFBundleIconFile");
}

// The app was opened again: a stopped guest goes on.
void watch_opened_again(Capabilities &caps, Pause &pause) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kOpenedAgainSignal);
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return;
    auto *n = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(n, &QSocketNotifier::activated, [fd, &caps, &pause] {
        signalfd_siginfo si;
        while (read(fd, &si, sizeof si) == (ssize_t)sizeof si) {
        }
        pause.continueOnQueue("Tarvel opened again", false);
        double at = media_time();
        QTimer::singleShot(400, [at, &caps] {
            caps.notification_clicks.showUnlessNotified(at, "opened again", [&caps] {
                if (!caps.launcher) return;
                caps.launcher->showWindow();
                if (caps.launcher->ui()) caps.launcher->ui()->window()->activateWindow();
            });
        });
    });
}

void observe_settings(WindowManager &windows, Tick &tick) {
    PrefsEvents *e = PrefsEvents::instance();
    QObject::connect(e, &PrefsEvents::windowKindChanged, [&tick] { tick.sendWindowKinds("changed"); });
    QObject::connect(e, &PrefsEvents::mouseModeChanged, [&windows] {
        for (GuestWindow *w : QList<GuestWindow *>(windows.windows()))
            if (w->window()) w->window()->input().mouseModeChanged();
    });
    QObject::connect(e, &PrefsEvents::windowSizesReset, [&windows](const QString &pkg) {
        for (GuestWindow *w : QList<GuestWindow *>(windows.windows()))
            if (pkg.isNull() || w->pkg() == pkg) w->sizesReset();
    });
}

// Where a package's window would appear: its first size, centred in the
// visible frame (Mac coordinates).
QRectF shell_frame_for(const AndroidDisplay &display, const QString &pkg) {
    QRectF v = MacScreen::present() ? MacScreen::visible() : QRectF(0, 0, 1440, 900);
    QSizeF size = window_size_of(display, pkg, tarvel_window_mode(pkg) != "phone");
    double w = std::min(size.width(), v.width()), h = std::min(size.height(), v.height() - 28);
    return QRectF(v.center().x() - w / 2, v.center().y() - h / 2, w, h);
}

// The shell program that app shells copy: in the bundle's resources, else
// beside the display app.
QString shell_program() {
    QString dir = QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).path();
    QString in_bundle = QDir::cleanPath(dir + "/../Resources/bin/tarvel_shell");
    return QFileInfo::exists(in_bundle) ? in_bundle : dir + "/tarvel_shell";
}

// What the app shells do for the launcher: its Launchpad items, and the
// starts asked before Android is up.
void offer_shells_to_launcher(Capabilities &caps) {
    LauncherAsks &asks = caps.launcher_asks;
    ShellsHub &shells = caps.shells;
    asks.in_launchpad = app_shells_in_launchpad;
    asks.set_launchpad = [&shells](const QString &pkg, bool on) { shells.setLaunchpad(pkg, on); };
    asks.shells_dir = [] { return app_shells_dir(); };
    asks.open_later = [&shells](const QString &pkg, const QString &label) { shells.openLater(pkg, label); };
    if (caps.launcher) caps.launcher->setAsks(asks);
}

// Started to open apps that their shells asked for: the launcher keeps out
// of sight, and the settings know it.
void quiet_for_shells(const DisplayOptions &opts, Capabilities &caps) {
    if (opts.is_headless() || opts.apps.isEmpty() || !app_shells_started_for_apps()) return;
    caps.launcher_quiet = true;
    tarvel_settings_apps_only(true);
}

// The app shells, with an app list and its icons, when not headless.
void start_app_shells(const DisplayOptions &opts, WindowManager &windows, Capabilities &caps) {
    if (opts.is_headless() || !caps.launcher || opts.icons.isEmpty()) return;
    offer_shells_to_launcher(caps);
    caps.shells.setFrameFor([&windows](const QString &pkg) { return shell_frame_for(windows.display(), pkg); });
    auto running = [&windows] {
        QSet<QString> set;
        for (GuestWindow *w : windows.windows())
            if (w->hasWindow() && !w->pkg().isEmpty()) set.insert(w->pkg());
        return set;
    };
    auto open = [&caps](const QString &pkg) { caps.launcher->startPackage(pkg); };
    auto close = [&windows](const QString &pkg) {
        for (GuestWindow *w : QList<GuestWindow *>(windows.windows()))
            if (w->hasWindow() && w->pkg() == pkg) w->window()->close();
    };
    caps.shells.start(opts.apps, opts.icons, shell_program(), running, open, close);
}

// The settings, the status item and the global shortcut (window mode, not
// headless, with the app list, whose folder is the guest's temporary one);
// the status item's badge is the notifier's.
void start_settings(const DisplayOptions &opts, Capabilities &caps, const Notifier &notifier) {
    if (opts.is_headless() || opts.apps.isEmpty()) return;
    caps.settings = tarvel_settings_start(
        caps.devices, caps.apps.tmpDir(),
        [&caps] {
            if (caps.launcher) caps.launcher->makeUI()->show();
        },
        [&caps] {
            if (caps.launcher && caps.launcher->ui()) caps.launcher->ui()->hide();
        },
        [&notifier] { return notifier.badge(); });
    if (caps.settings) caps.shells.settingsThere();
}

// The application: the command line's options, made once and handed to
// every part that needs them, and what start-up makes from them.
struct DisplayApp {
    DisplayApp(const DisplayOptions &options, Pause &pause)
        : opts(options), scene(opts.keep_caption), pause(pause) {}
    [[noreturn]] void windowMode(TaskModel &tasks, WindowManager &windows, Capabilities &caps);

    const DisplayOptions opts;
    Scene scene;
    Pause &pause;
    // The agent files of the guest root that the tasks file names; null
    // without --tasks or when it names none.
    const GuestFiles *agent = nullptr;
    // The media time once the scene was set up: where --seconds and the
    // notifications of this run count from.
    double started_at = 0;
    // The bridges between the guest and the desktop, for the window mode.
    std::unique_ptr<Bridges> bridges;
    // The heartbeat of the window mode, with its timer.
    std::unique_ptr<Tick> tick;
    // The main menu of the window mode, when not headless.
    std::unique_ptr<MainMenu> menu;
};

void DisplayApp::windowMode(TaskModel &tasks, WindowManager &windows, Capabilities &caps) {
    auto open_channel = [](const QString &p) {
        return p.isEmpty() ? -1 : guest_open(p, O_RDWR | O_NONBLOCK);
    };
    int input = open_channel(opts.input);
    windows.sender().setChannels(open_channel(opts.commands), input);
    caps.launcher_quiet = launcher_hidden_at_start();
    quiet_for_shells(opts, caps);
    windows.setAsks({[&caps](const QString &pkg) { return caps.apps.label(pkg); },
                     [&caps](const QString &pkg) { return caps.shells.waitingFrame(pkg); },
                     [&caps](const QString &pkg) { caps.shells.shown(pkg); }, opts.is_headless(), opts.apps});
    bridges = std::make_unique<Bridges>(opts, caps.apps, windows, pause, caps.notification_clicks, started_at);
    Notifier &notifier = bridges->notifier();
    TickSteps steps{[&notifier] { notifier.setup(); }, [&notifier](const QByteArray &line) { notifier.line(line); },
                    [&windows, path = opts.click_file] { click_file(path, windows); },
                    [&caps] {
                        if (caps.launcher) caps.launcher->tick();
                    },
                    [this, &windows] { layer_step(scene, windows); }};
    if (!opts.tasks.isEmpty()) {
        agent = guest_files_of(opts.tasks);
        if (!agent)
            dlog("no guest root in %s: the agent files are left alone\n", opts.tasks.toUtf8().constData());
    }
    tick = std::make_unique<Tick>(tasks, windows, agent, opts.is_headless(), std::move(steps));
    bridges->listen(agent);
    observe_settings(windows, *tick);
    if (!opts.is_headless())
        menu = std::make_unique<MainMenu>(
            windows,
            MainMenuAsks{[&caps] { caps.showSettings(); },
                         [&caps] { open_android_files(caps.settings ? caps.settings->tmp() : QString()); },
                         [&caps] { return tarvel_sound_menu(caps.devices); },
                         [&caps] { return tarvel_mic_menu(caps.devices); },
                         [&caps] { return tarvel_camera_menu(caps.devices); }});
    double idle = opts.idle_pause;
    if (!opts.is_headless() && !opts.apps.isEmpty()) idle = tarvel_settings_idle_pause(opts.idle_pause);
    // The pause is set up when a guest root was found.
    if (!opts.is_headless() && idle > 0 && !pause.root().isEmpty())
        pause.watch(idle, [&windows] { return windows.anyShown(); });
    if (log_verbose()) test_hooks_key_log();
    caps.launcher = launcher_start(caps.launcher, caps.apps, windows, opts.apps, opts.icons,
                                   caps.launcher_quiet, opts.is_headless(), caps.launcher_asks);
    start_app_shells(opts, windows, caps);
    start_settings(opts, caps, notifier);
    tick->sendWindowKinds("the start");
    test_hooks_force_stop(caps.launcher, windows);
    test_hooks_timed(opts, caps.launcher, windows);
    if (opts.tasks.isEmpty()) {
        windows.openWhole(opts.title, scene.root());
        scene.root()->position = QPointF(0, 0);
    }
    // The session bus's notifications between the host programs, for the
    // rest of the run (this function does not return).
    SessionNotes notes;
    bridges->start(agent, scene, caps.launcher, notes);
    QObject::connect(tick.get(), &Tick::stepped, [seconds = opts.seconds, started = started_at] {
        // exit, not quit: quit asks every window to close, and a task window
        // refuses (it asks Android instead).
        if (seconds > 0 && media_time() - started > seconds) QCoreApplication::exit(0);
    });
    tick->start();
    int rc = QApplication::exec();
    pause.continueOnQueue("the app ends", true);
    app_end(rc);
}

} // namespace

int main(int argc, char **argv) {
    // Taken by the pause queue and the main loop through descriptors; blocked
    // before any thread is made, so that no thread takes them otherwise.
    block_signals({SIGUSR1, SIGUSR2, kOpenedAgainSignal});
    // The guest's tasks and their windows, for the whole run: the early
    // launcher starts apps too.
    TaskModel tasks;
    GuestSender sender;
    QObject::connect(&tasks, &TaskModel::frontRead, [&sender](int task) { sender.setAndroidFront(task); });
    WindowManager windows(tasks, sender);
    // The idle pause, set up once the guest root is known.
    Pause pause;
    Capabilities caps;
    caps.launcher_asks.wake = [&pause] { pause.wakeForLauncher(); };
    g_argv0[0] = argv[0];
    QStringList args;
    for (int i = 1; i < argc; i++) args << QString::fromLocal8Bit(argv[i]);

    if (args.isEmpty()) {
        char exe[1024];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0 && QByteArray(exe, (qsizetype)n).contains(".app/Contents/MacOS/"))
            args << "--bundle-launch";
    }
    if (!args.isEmpty() && args[0] == "--bundle-launch") {
        QByteArray display_args = qgetenv("TARVEL_DISPLAY_ARGS");
        bool quiet = qEnvironmentVariableIsSet("TARVEL_PREPARE") || display_args.contains("--headless");
        make_app(quiet);
        // Opened again while a copy of the bundle runs: that one is told,
        // and no launch script runs for a second one.
        // (The lock's descriptor stays open for the process's life.)
        pid_t running = 0;
        int one_copy = bundle_lock_take(&running);
        if (one_copy < 0 && running > 0) {
            kill(running, kOpenedAgainSignal);
            dlog("opened again: Tarvel runs already (pid %d), which is told so\n", (int)running);
            return 0;
        }
        if (app_shells_started_for_apps()) qputenv("TARVEL_FOR_SHELLS", "1");
        args = bundle_launch(args.mid(1), [quiet, &windows, &caps](const QString &project) {
            if (!quiet) caps.shells.early(project);
            offer_shells_to_launcher(caps);
            // Apps that their shells asked for open without the launcher.
            if (!app_shells_started_for_apps())
                caps.launcher = launcher_early(project, caps.apps, windows, caps.launcher_asks);
        });
        if (caps.launcher) caps.launcher->setBeforeHandoff(false);
    }
    if (args.size() == 1 && args[0] == "--screen-info") return screen_info();
    DisplayApp app(parse_options(args), pause);
    const DisplayOptions &opts = app.opts;
    // Made before the hand-off, the launcher took --headless from the
    // launch's environment: from here on the command line's holds.
    if (caps.launcher) caps.launcher->setHeadless(opts.is_headless());
    if (args.size() == 2 && args[0] == "--write-icon") return write_icons(args[1]);

    // Common start of the window and frame buffer modes.
    log_set_verbose(opts.verbose);
    // A guest root that a display app serves already: that one is told it
    // was opened again, and this one ends before it shows anything.
    if (opts.window && !opts.tasks.isEmpty())
        if (int serving = PointerSocket::servedBy(PointerSocket::rootOfTasks(opts.tasks))) {
            kill(serving, kOpenedAgainSignal);
            dlog("opened again: a display app serves this guest root already (pid %d), which is told so\n",
                 serving);
            return 0;
        }
    if (qEnvironmentVariableIsSet("TARVEL_LAUNCHER_PREVIEW") && !opts.apps.isEmpty()) {
        make_app(opts.is_headless());
        caps.apps.setPlace(opts.apps, opts.icons);
        launcher_preview(opts, caps.apps, windows);
    }
    if (opts.usage_error()) {
        fputs(TARVEL_DISPLAY_USAGE, stderr);
        return 2;
    }
    make_app(opts.is_headless() || !opts.fb.isEmpty());
    if (!opts.is_headless() && !bundle_has_icon())
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(tarvel_icon_image(512))));

    // The refreshes for the guest's composer, for the rest of the run.
    VsyncFeed vsync;
    if (!opts.vsync.isEmpty()) vsync.start(opts.vsync);
    QByteArray root = pause_root_for(opts.pause_root, opts.scene);
    if (root.isEmpty())
        dlog("pause: no guest root found from %s\n", QFile::encodeName(opts.scene).constData());
    else
        pause.setup(root, opts.idle_pause);
    windows.setRunnerRoot(pause.root());
    watch_opened_again(caps, pause);
    app.scene.mapWait(opts.scene);
    windows.setDisplay({app.scene.width(), app.scene.height(), opts.zoom});
    app.started_at = media_time();
    if (!opts.fb.isEmpty()) fb_mode(app.scene, opts.fb, opts.seconds, app.started_at);
    app.windowMode(tasks, windows, caps);
}
