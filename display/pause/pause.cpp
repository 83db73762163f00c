#include "display/pause/pause.h"

#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/pause/SerialQueue.h"
#include "display/pause/runners.h"

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace {

SerialQueue *g_pause_q = nullptr;
// The idle time in seconds; 0 or less: no idle pause (the signals still work).
double g_idle_pause = 0;

constexpr int kMaxPaused = 4096;
QByteArray g_root;

// The runners stopped, in memory shared with the watcher process. Written
// only on the pause queue; the pids are in place before the count says so,
// and the count before any runner stops, so that whatever ends the app at
// any moment, every runner it stopped is continued.
struct Stopped {
    std::atomic<int> n;
    int pids[kMaxPaused];
};
Stopped g_unshared;
Stopped *g_stopped = &g_unshared;

bool g_window_seen = false;
// Whether an Android window is on the screen or minimized, from pause_watch.
std::function<bool()> g_window_shown;
QTimer *g_idle_timer = nullptr;
// Idle stops queued and not yet run (main thread): until one has run nothing
// is stopped, yet no new countdown may start, and a window shown meanwhile
// must still continue what it is about to stop.
int g_stops_queued = 0;

void continue_all() {
    int n = g_stopped->n.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) kill(g_stopped->pids[i], SIGCONT);
}

void pause_exit(int sig) {
    continue_all();
    _exit(128 + sig);
}

// A crash continues the runners too, then ends the app as the signal would.
void pause_crash(int sig) {
    continue_all();
    signal(sig, SIG_DFL);
    raise(sig);
}

// A small process that outlives the app: when the app ends in a way that
// runs nothing of it (SIGKILL), it continues every runner the app stopped.
void start_watcher() {
    void *m = mmap(nullptr, sizeof(Stopped), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    g_stopped = new (m) Stopped{};
    pid_t app = getpid();
    if (fork() != 0) return;
    // Only calls safe in a child of a threaded process from here on.
    prctl(PR_SET_NAME, "tarvel-pausewatch");
    syscall(SYS_close_range, 3, ~0u, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    while (getppid() == app) sigwaitinfo(&set, nullptr);
    continue_all();
    _exit(0);
}

// Window events come here for every widget: the ones that can change
// whether a guest window is shown make the idle rule run again.
class WindowWatch : public QObject {
  public:
    bool eventFilter(QObject *o, QEvent *e) override {
        switch (e->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Close:
        case QEvent::WindowStateChange:
            if (o->isWidgetType() && static_cast<QWidget *>(o)->isWindow())
                QTimer::singleShot(0, [] { pause_evaluate(); });
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

QByteArray pause_root_for(const QString &option, const QString &scene) {
    if (!option.isEmpty()) return QFile::encodeName(option).left(1023);
    // The root as the command line names it, resolved as the host's own
    // path: the guest's links below it are not followed.
    QString root = guest_root_of(scene);
    char real[PATH_MAX];
    if (root.isEmpty() || !realpath(QFile::encodeName(root).constData(), real)) return QByteArray();
    return real;
}

QByteArray pause_root() {
    return g_root;
}

int paused_count() {
    return g_stopped->n.load();
}

void pause_setup(const QByteArray &root, double idle) {
    g_root = root;
    start_watcher();
    struct sigaction sa = {};
    sa.sa_handler = pause_exit;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    sa.sa_handler = pause_crash;
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(s, &sa, nullptr);
    g_pause_q = new SerialQueue("tarvel.pause", {{SIGUSR1, [] { pause_guest("SIGUSR1"); }},
                                                 {SIGUSR2, [] { pause_continue("SIGUSR2"); }}});
    dlog("pause: guest root %s%s\n", root.constData(), idle > 0 ? "" : " (SIGUSR1/SIGUSR2 only)");
}

void pause_guest(const char *reason) {
    if (g_stopped->n.load() > 0) return;
    QList<int> pids = g_root.isEmpty() ? QList<int>() : runners_of_root(g_root, kMaxPaused);
    for (int i = 0; i < pids.size(); i++) g_stopped->pids[i] = pids[i];
    g_stopped->n.store((int)pids.size(), std::memory_order_release);
    for (int p : pids) kill(p, SIGSTOP);
    dlog("pause: %d runners stopped (%s)\n", (int)pids.size(), reason);
}

void pause_continue(const char *reason) {
    int n = g_stopped->n.load();
    if (n == 0) return;
    for (int i = 0; i < n; i++) kill(g_stopped->pids[i], SIGCONT);
    g_stopped->n.store(0, std::memory_order_release);
    dlog("pause: %d runners continued (%s)\n", n, reason);
}

void pause_evaluate() {
    if (g_idle_pause <= 0 || !g_pause_q) return;
    if (g_window_shown()) {
        g_window_seen = true;
        if (g_idle_timer) {
            g_idle_timer->stop();
            g_idle_timer->deleteLater();
            g_idle_timer = nullptr;
        }
        if (g_stopped->n.load() > 0 || g_stops_queued > 0)
            g_pause_q->async([] { pause_continue("an Android window is shown again"); });
        return;
    }
    if (!g_window_seen || g_idle_timer || g_stops_queued > 0 || g_stopped->n.load() > 0) return;
    g_idle_timer = new QTimer;
    g_idle_timer->setSingleShot(true);
    QObject::connect(g_idle_timer, &QTimer::timeout, [] {
        g_idle_timer->deleteLater();
        g_idle_timer = nullptr;
        if (g_window_shown()) return;
        g_stops_queued++;
        g_pause_q->async([] {
            pause_guest("every Android window closed");
            QMetaObject::invokeMethod(
                qApp, [] { g_stops_queued--; }, Qt::QueuedConnection);
        });
    });
    g_idle_timer->start((int)(g_idle_pause * 1000));
    dlog("pause: every Android window closed; the guest stops in %.0f s unless one is shown\n", g_idle_pause);
}

void pause_watch(double idle, std::function<bool()> window_shown) {
    g_idle_pause = idle;
    g_window_shown = std::move(window_shown);
    qApp->installEventFilter(new WindowWatch);
    auto *t = new QTimer;
    QObject::connect(t, &QTimer::timeout, [] { pause_evaluate(); });
    t->start(2000);
}

void pause_wake_for_launcher() {
    if (g_stopped->n.load() > 0 && g_pause_q) g_pause_q->sync([] { pause_continue("the launcher"); });
}

void pause_continue_on_queue(const char *reason, bool wait) {
    if (!g_pause_q) return;
    auto go = [reason] { pause_continue(reason); };
    if (wait)
        g_pause_q->sync(go);
    else
        g_pause_q->async(go);
}
