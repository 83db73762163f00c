// Interval timers. ITIMER_REAL runs on the thread "tarvel-itimer", which
// sends SIGALRM at each expiry; the two CPU-time timers are kept and reported
// but never run.
#include "platform/clock.h"
#include "platform/kq.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/signal.h"
#include "runner/linux/state.h"
#include "runner/linux/thread.h"
#include "runner/linux/time.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

pthread_mutex_t g_itimer_lock = PTHREAD_MUTEX_INITIALIZER;
int64_t g_itimer_at;     // next ITIMER_REAL expiry on the deadline clock, 0 = disarmed
int64_t g_itimer_every;  // its interval, 0 = one-shot
struct {
    int64_t value, interval;
} g_itimer_cpu[2];       // ITIMER_VIRTUAL, ITIMER_PROF
int g_itimer_kq = -1;

constexpr uint64_t WAKE_ID = 1;

void fork_child() {
    pthread_mutex_init(&g_itimer_lock, nullptr);
    g_itimer_at = g_itimer_every = 0;
    g_itimer_cpu[0] = g_itimer_cpu[1] = {0, 0};
    g_itimer_kq = -1;  // the queue layer closed it
}
// In place from the start: a fork while another thread holds the lock (a
// getitimer, with no timer ever set) leaves the child a lock of its own.
[[maybe_unused]] const int g_fork_safe = pthread_atfork(nullptr, nullptr, fork_child);

// The guest's SIGALRM, for the whole process: the main thread takes it
// unless it blocks it (a sigwait for it does not count as blocking), as on
// Linux, where the thread group's leader is the timer's target; otherwise
// the process's rule picks a thread.
void alarm_fire() {
    constexpr int ALRM = 14;
    uint64_t bit = lx_sigbit(ALRM);
    const tarvel_thread *lead = g_lead;
    bool waits = lead->waiting_sig.load() == 2 && (lead->sig_want.load() & bit);
    if (!tarvel_lead_exited() && (!(lead->blocked.load() & bit) || waits) &&
        tarvel_sig_to_thread(g_proc.main_tid.load(), ALRM))
        return;
    tarvel_sig_to_process(ALRM);
}

void *itimer_thread(void *arg) {
    int kq = (int)(intptr_t)arg;
    pthread_setname_np(pthread_self(), "tarvel-itimer");
    for (;;) {
        pthread_mutex_lock(&g_itimer_lock);
        int64_t now = tarvel_deadline_now(), wait = -1;
        bool fire = g_itimer_at && now >= g_itimer_at;
        if (fire) g_itimer_at = g_itimer_every ? now + g_itimer_every : 0;
        else if (g_itimer_at) wait = g_itimer_at - now;
        pthread_mutex_unlock(&g_itimer_lock);
        if (fire) {
            alarm_fire();
            continue;
        }
        tarvel_kevent ev;
        if (tarvel_kq_wait(kq, &ev, 1, wait) < 0 && errno != EINTR) break;
    }
    return nullptr;
}

// Starts the timer thread on first need (under the lock); false when it
// cannot be started.
bool thread_ready() {
    if (g_itimer_kq >= 0) return true;
    g_itimer_kq = tarvel_queue_thread(itimer_thread, WAKE_ID, 0);
    return g_itimer_kq >= 0;
}

linux_timeval to_timeval(int64_t ns) {
    linux_timeval tv = {ns / 1000000000, ns % 1000000000 / 1000};
    if (ns > 0 && tv.sec == 0 && tv.usec == 0) tv.usec = 1;  // armed never reads as disarmed
    return tv;
}

bool timeval_ok(const linux_timeval &tv) { return tv.sec >= 0 && tv.usec >= 0 && tv.usec <= 999999; }
int64_t timeval_ns(const linux_timeval &tv) {
    constexpr int64_t MAX_S = (1ll << 62) / 1000000000;
    return tv.sec >= MAX_S ? MAX_S * 1000000000 : tv.sec * 1000000000 + tv.usec * 1000;
}

// The setting of a timer (under the lock).
linux_itimerval itimer_get(uint64_t which) {
    int64_t interval, value;
    if (which == 0) {
        interval = g_itimer_every;
        int64_t left = g_itimer_at - tarvel_deadline_now();
        value = !g_itimer_at ? 0 : left > 0 ? left : 1000;
    } else {
        interval = g_itimer_cpu[which - 1].interval;
        value = g_itimer_cpu[which - 1].value;
    }
    return {to_timeval(interval), to_timeval(value)};
}

}  // namespace

int64_t lx_getitimer(const lx_call &c) {
    if (c.a[0] > 2) return -LX_EINVAL;
    pthread_mutex_lock(&g_itimer_lock);
    linux_itimerval v = itimer_get(c.a[0]);
    pthread_mutex_unlock(&g_itimer_lock);
    *tarvel_gptr<linux_itimerval>(c.a[1]) = v;
    return 0;
}

int64_t lx_setitimer(const lx_call &c) {
    uint64_t which = c.a[0];
    if (which > 2) return -LX_EINVAL;
    linux_itimerval nv = {};
    if (c.a[1]) nv = *tarvel_gptr<linux_itimerval>(c.a[1]);
    if (!timeval_ok(nv.interval) || !timeval_ok(nv.value)) return -LX_EINVAL;
    int64_t value = timeval_ns(nv.value), interval = timeval_ns(nv.interval);

    pthread_mutex_lock(&g_itimer_lock);
    linux_itimerval old = itimer_get(which);
    if (which == 0) {
        g_itimer_at = value ? tarvel_deadline_now() + value : 0;
        g_itimer_every = value ? interval : 0;
        if ((value || g_itimer_kq >= 0) && thread_ready()) {
            tarvel_kevent wake = {WAKE_ID, TARVEL_KQ_USER, TARVEL_KQ_TRIGGER, 0, 0, 0};
            tarvel_kq_ctl(g_itimer_kq, &wake, 1);
        }
    } else {
        g_itimer_cpu[which - 1] = {value, value ? interval : 0};
    }
    pthread_mutex_unlock(&g_itimer_lock);
    if (c.a[2]) *tarvel_gptr<linux_itimerval>(c.a[2]) = old;
    return 0;
}
