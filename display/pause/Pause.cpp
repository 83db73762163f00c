#include "display/pause/Pause.h"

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

constexpr int kMaxPaused = 4096;

} // namespace

// The runners stopped, in memory shared with the watcher process. Written
// only on the pause queue; the pids are in place before the count says so,
// and the count before any runner stops, so that whatever ends the app at
// any moment, every runner it stopped is continued.
struct PausedRunners {
    std::atomic<int> n;
    int pids[kMaxPaused];
};

namespace {

// What the exit and crash handlers continue: a signal handler reaches
// nothing but process-wide state, so the pause's record of the runners it
// stopped is named here too, once set up.
PausedRunners *g_stopped_at_exit = nullptr;

void continue_all(const PausedRunners *stopped) {
    if (!stopped) return;
    int n = stopped->n.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) kill(stopped->pids[i], SIGCONT);
}

void pause_exit(int sig) {
    continue_all(g_stopped_at_exit);
    _exit(128 + sig);
}

// A crash continues the runners too, then ends the app as the signal would.
void pause_crash(int sig) {
    continue_all(g_stopped_at_exit);
    signal(sig, SIG_DFL);
    raise(sig);
}

// A small process that outlives the app: when the app ends in a way that
// runs nothing of it (SIGKILL), it continues every runner the app stopped.
// The record is in memory shared with it; in the app's own when none can be
// shared.
PausedRunners *start_watcher() {
    void *m = mmap(nullptr, sizeof(PausedRunners), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return new PausedRunners{};
    auto *stopped = new (m) PausedRunners{};
    pid_t app = getpid();
    if (fork() != 0) return stopped;
    // Only calls safe in a child of a threaded process from here on.
    prctl(PR_SET_NAME, "tarvel-pausewatch");
    syscall(SYS_close_range, 3, ~0u, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    while (getppid() == app) sigwaitinfo(&set, nullptr);
    continue_all(stopped);
    _exit(0);
}

} // namespace

// Window events come here for every widget: the ones that can change
// whether a guest window is shown make the idle rule run again.
class Pause::WindowWatch : public QObject {
  public:
    explicit WindowWatch(Pause &pause) : pause_(pause) {}
    bool eventFilter(QObject *o, QEvent *e) override {
        switch (e->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Close:
        case QEvent::WindowStateChange:
            if (o->isWidgetType() && static_cast<QWidget *>(o)->isWindow())
                QTimer::singleShot(0, &pause_, [p = &pause_] { p->evaluate(); });
            break;
        default:
            break;
        }
        return false;
    }

  private:
    Pause &pause_;
};

QByteArray pause_root_for(const QString &option, const QString &scene) {
    if (!option.isEmpty()) return QFile::encodeName(option).left(1023);
    // The root as the command line names it, resolved as the host's own
    // path: the guest's links below it are not followed.
    QString root = guest_root_of(scene);
    char real[PATH_MAX];
    if (root.isEmpty() || !realpath(QFile::encodeName(root).constData(), real)) return QByteArray();
    return real;
}

Pause::Pause() = default;

Pause::~Pause() {
    if (windowWatch_ && qApp) qApp->removeEventFilter(windowWatch_.get());
}

int Pause::pausedCount() const {
    return stopped_ ? stopped_->n.load() : 0;
}

void Pause::setup(const QByteArray &root, double idle) {
    root_ = root;
    stopped_ = start_watcher();
    g_stopped_at_exit = stopped_;
    struct sigaction sa = {};
    sa.sa_handler = pause_exit;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    sa.sa_handler = pause_crash;
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(s, &sa, nullptr);
    queue_ = std::make_unique<SerialQueue>(
        "tarvel.pause",
        std::map<int, std::function<void()>>{{SIGUSR1, [this] { stopGuest("SIGUSR1"); }},
                                             {SIGUSR2, [this] { continueGuest("SIGUSR2"); }}});
    dlog("pause: guest root %s%s\n", root.constData(), idle > 0 ? "" : " (SIGUSR1/SIGUSR2 only)");
}

void Pause::stopGuest(const char *reason) {
    if (!stopped_ || stopped_->n.load() > 0) return;
    QList<int> pids = root_.isEmpty() ? QList<int>() : runners_of_root(root_, kMaxPaused);
    for (int i = 0; i < pids.size(); i++) stopped_->pids[i] = pids[i];
    stopped_->n.store((int)pids.size(), std::memory_order_release);
    for (int p : pids) kill(p, SIGSTOP);
    dlog("pause: %d runners stopped (%s)\n", (int)pids.size(), reason);
}

void Pause::continueGuest(const char *reason) {
    int n = pausedCount();
    if (n == 0) return;
    for (int i = 0; i < n; i++) kill(stopped_->pids[i], SIGCONT);
    stopped_->n.store(0, std::memory_order_release);
    dlog("pause: %d runners continued (%s)\n", n, reason);
}

void Pause::evaluate() {
    if (idle_ <= 0 || !queue_) return;
    if (windowShown_()) {
        windowSeen_ = true;
        idleTimer_->stop();
        if (pausedCount() > 0 || stopsQueued_ > 0)
            queue_->async([this] { continueGuest("an Android window is shown again"); });
        return;
    }
    if (!windowSeen_ || idleTimer_->isActive() || stopsQueued_ > 0 || pausedCount() > 0) return;
    idleTimer_->start((int)(idle_ * 1000));
    dlog("pause: every Android window closed; the guest stops in %.0f s unless one is shown\n", idle_);
}

// The countdown ran out with no window shown: the guest stops.
void Pause::idleOver() {
    if (windowShown_()) return;
    stopsQueued_++;
    queue_->async([this] {
        stopGuest("every Android window closed");
        QMetaObject::invokeMethod(
            this, [this] { stopsQueued_--; }, Qt::QueuedConnection);
    });
}

void Pause::watch(double idle, std::function<bool()> window_shown) {
    idle_ = idle;
    windowShown_ = std::move(window_shown);
    idleTimer_ = std::make_unique<QTimer>();
    idleTimer_->setSingleShot(true);
    connect(idleTimer_.get(), &QTimer::timeout, this, &Pause::idleOver);
    windowWatch_ = std::make_unique<WindowWatch>(*this);
    qApp->installEventFilter(windowWatch_.get());
    evaluateTimer_ = std::make_unique<QTimer>();
    connect(evaluateTimer_.get(), &QTimer::timeout, this, &Pause::evaluate);
    evaluateTimer_->start(2000);
}

void Pause::wakeForLauncher() {
    if (pausedCount() > 0 && queue_) queue_->sync([this] { continueGuest("the launcher"); });
}

void Pause::continueOnQueue(const char *reason, bool wait) {
    if (!queue_) return;
    auto go = [this, reason] { continueGuest(reason); };
    if (wait)
        queue_->sync(go);
    else
        queue_->async(go);
}
