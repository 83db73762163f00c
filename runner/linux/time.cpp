// Clocks, the vDSO and sleeps.
#include "runner/linux/time.h"

#include "platform/futex.h"
#include "platform/icache.h"
#include "platform/kq.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/calls.h"
#include "runner/linux/signal.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"
#include "runner/linux/thread.h"
#include "runner/run/settings.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern const uint8_t tarvel_vdso_image[];
extern const size_t tarvel_vdso_image_size;

tarvel_clock lx_clock(int64_t id) {
    static const tarvel_clock k[] = {
        TARVEL_CLOCK_REALTIME,     // CLOCK_REALTIME
        TARVEL_CLOCK_UPTIME,       // CLOCK_MONOTONIC
        TARVEL_CLOCK_PROCESS_CPU,  // CLOCK_PROCESS_CPUTIME_ID
        TARVEL_CLOCK_THREAD_CPU,   // CLOCK_THREAD_CPUTIME_ID
        TARVEL_CLOCK_UPTIME,       // CLOCK_MONOTONIC_RAW
        TARVEL_CLOCK_REALTIME,     // CLOCK_REALTIME_COARSE
        TARVEL_CLOCK_UPTIME,       // CLOCK_MONOTONIC_COARSE
        TARVEL_CLOCK_BOOT,         // CLOCK_BOOTTIME
        TARVEL_CLOCK_REALTIME,     // CLOCK_REALTIME_ALARM
        TARVEL_CLOCK_BOOT,         // CLOCK_BOOTTIME_ALARM
    };
    return id >= 0 && id < (int64_t)(sizeof k / sizeof k[0]) ? k[id] : TARVEL_CLOCK_REALTIME;
}

int64_t lx_clock_ns(int64_t id) { return tarvel_clock_ns(lx_clock(id)); }

// The clock calls, shared by the vDSO and the system calls.

static int64_t clock_read(int64_t id, uint64_t ts) {
    timespec t;
    if (clock_gettime(tarvel_clock_id(lx_clock(id)), &t) != 0) return lx_err();
    *tarvel_gptr<linux_timespec>(ts) = {t.tv_sec, t.tv_nsec};
    return 0;
}

static int64_t time_of_day(uint64_t tv) {
    if (!tv) return 0;
    timeval t;
    gettimeofday(&t, nullptr);
    *tarvel_gptr<linux_timeval>(tv) = {t.tv_sec, t.tv_usec};
    return 0;
}

// Every clock answers a resolution of one nanosecond.
static int64_t resolution(uint64_t res) {
    if (res) *tarvel_gptr<linux_timespec>(res) = {0, 1};
    return 0;
}

// Reached from the vDSO's entry stubs (vdso.S), which keep the guest's x18.
extern "C" {
int64_t tarvel_vdso_clock_gettime_c(int64_t id, uint64_t ts) { return clock_read(id, ts); }
int64_t tarvel_vdso_gettimeofday_c(uint64_t tv, uint64_t) { return time_of_day(tv); }
int64_t tarvel_vdso_clock_getres_c(int64_t, uint64_t res) { return resolution(res); }
}

int64_t lx_clock_gettime(const lx_call &c) { return clock_read((int64_t)c.a[0], c.a[1]); }
int64_t lx_gettimeofday(const lx_call &c) { return time_of_day(c.a[0]); }
int64_t lx_clock_getres(const lx_call &c) { return resolution(c.a[1]); }

uint64_t tarvel_vdso_map() {
    if (g_settings.no_vdso || g_settings.dbt_all) return 0;
    uint64_t len = tarvel_page_up(tarvel_vdso_image_size);
    auto *p = (uint8_t *)tarvel_vm_map_aligned(len, TARVEL_PAGE, PROT_READ | PROT_WRITE);
    if (!p) return 0;
    memcpy(p, tarvel_vdso_image, tarvel_vdso_image_size);
    // The image's slot words carry placeholders 0x54415256454c0001 to ...03;
    // each becomes the address of its runner function.
    const uint64_t fn[3] = {(uint64_t)(uintptr_t)&tarvel_vdso_clock_gettime,
                            (uint64_t)(uintptr_t)&tarvel_vdso_gettimeofday,
                            (uint64_t)(uintptr_t)&tarvel_vdso_clock_getres};
    int found = 0;
    for (uint64_t off = 0; off + 8 <= tarvel_vdso_image_size; off += 8) {
        uint64_t v;
        memcpy(&v, p + off, 8);
        uint64_t slot = v - 0x54415256454c0001ull;
        if (slot > 2) continue;
        memcpy(p + off, &fn[slot], 8);
        found++;
    }
    if (found != 3 || mprotect(p, len, PROT_READ | PROT_EXEC) != 0) {
        munmap(p, len);
        return 0;
    }
    tarvel_icache_invalidate((uint64_t)(uintptr_t)p, len);
    tarvel_exec_note((uint64_t)(uintptr_t)p, (uint64_t)(uintptr_t)p + len);
    for (uint64_t f : fn) tarvel_dbt_native(f);
    return (uint64_t)(uintptr_t)p;
}

// Sleeps and the precise futex timer. A sleep waits on a queue that never
// holds an event, with its time left as the timeout; a timed futex wait
// shorter than 2 s gets a nanosecond timer on the precise-timer queue, whose
// thread wakes the word when it fires.

static pthread_mutex_t g_precise_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_sleep_kq = -1;
static std::atomic<int> g_ftimer_kq{-1};

// The timed wait a precise timer belongs to. A timer that fires as its wait
// ends must not wake the word for the thread's next wait: the timer thread
// wakes only while the ticket named by the timer is still held for that wait.
struct wake_ticket {
    const void *word;  // null = free
    uint32_t gen;
};
static pthread_mutex_t g_ticket_lock = PTHREAD_MUTEX_INITIALIZER;
static wake_ticket g_tickets[TARVEL_MAX_THREADS];

static void *ftimer_thread(void *arg) {
    int kq = (int)(intptr_t)arg;
    tarvel_kevent ev[16];
    for (;;) {
        int n = tarvel_kq_wait(kq, ev, 16, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        pthread_mutex_lock(&g_ticket_lock);
        for (int i = 0; i < n; i++) {
            const wake_ticket &t = g_tickets[(uint32_t)(ev[i].udata >> 32) % TARVEL_MAX_THREADS];
            if (!t.word || t.gen != (uint32_t)ev[i].udata) continue;
            tarvel_addr_wake(t.word, false, TARVEL_WAKE_ALL);
            tarvel_addr_wake(t.word, true, TARVEL_WAKE_ALL);
        }
        pthread_mutex_unlock(&g_ticket_lock);
    }
    int mine = kq;
    g_ftimer_kq.compare_exchange_strong(mine, -1);
    return nullptr;
}

int tarvel_queue_thread(void *(*fn)(void *), uint64_t wake_id, size_t stack) {
    int kq = tarvel_kq_open(true);
    if (kq < 0) return -1;
    tarvel_kevent wake = {wake_id, TARVEL_KQ_USER, TARVEL_KQ_ADD | TARVEL_KQ_CLEAR, 0, 0, 0};
    if ((!wake_id || tarvel_kq_ctl(kq, &wake, 1) == 0) && tarvel_start_background(fn, (void *)(intptr_t)kq, stack))
        return kq;
    tarvel_kq_close(kq);
    return -1;
}

// A fork child has none of the queues (the queue layer closed them) and none
// of the threads.
static void precise_fork_child() {
    pthread_mutex_init(&g_precise_lock, nullptr);
    pthread_mutex_init(&g_ticket_lock, nullptr);
    memset(g_tickets, 0, sizeof g_tickets);
    g_sleep_kq = -1;
    g_ftimer_kq.store(-1);
}

void precise_init() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, precise_fork_child); });
    pthread_mutex_lock(&g_precise_lock);
    if (g_sleep_kq < 0) g_sleep_kq = tarvel_kq_open(true);
    if (g_ftimer_kq.load() < 0) g_ftimer_kq.store(tarvel_queue_thread(ftimer_thread, 0, 64 * 1024));
    pthread_mutex_unlock(&g_precise_lock);
}

int precise_wake_arm(const void *w, int64_t ns) {
    if (g_ftimer_kq.load() < 0) precise_init();
    int kq = g_ftimer_kq.load();
    if (kq < 0) return -1;
    int32_t tid = tarvel_cur_tid();
    int slot = -1;
    uint32_t gen = 0;
    pthread_mutex_lock(&g_ticket_lock);
    for (int i = 0; i < TARVEL_MAX_THREADS && slot < 0; i++) {
        int s = (int)(((uint32_t)tid + i) % TARVEL_MAX_THREADS);
        if (g_tickets[s].word) continue;
        slot = s;
        g_tickets[s].word = w;
        gen = ++g_tickets[s].gen;
    }
    pthread_mutex_unlock(&g_ticket_lock);
    if (slot < 0) return -1;
    tarvel_kevent timer = {(uint64_t)tid, TARVEL_KQ_TIMER, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 0, ns,
                           (uint64_t)slot << 32 | gen};
    if (tarvel_kq_ctl(kq, &timer, 1) == 0) return slot;
    precise_wake_cancel(slot);
    return -1;
}

void precise_wake_cancel(int ticket) {
    int kq = g_ftimer_kq.load();
    // Stopped rather than deleted: the thread's next timed wait arms it again.
    tarvel_kevent timer = {(uint64_t)tarvel_cur_tid(), TARVEL_KQ_TIMER, TARVEL_KQ_DISABLE, 0, 0, 0};
    if (kq >= 0) tarvel_kq_ctl(kq, &timer, 1);
    pthread_mutex_lock(&g_ticket_lock);
    g_tickets[ticket].word = nullptr;
    pthread_mutex_unlock(&g_ticket_lock);
}

int precise_sleep(int64_t ns, int64_t *rem) {
    if (ns <= 0) return 0;
    int64_t deadline = tarvel_deadline_now() + ns;
    for (int round = 0;; round++) {
        if (g_sleep_kq < 0) precise_init();
        int kq = g_sleep_kq;
        int64_t left = deadline - tarvel_deadline_now();
        if (left <= 0) return 0;
        int r;
        if (kq >= 0) {
            tarvel_kevent ev;
            r = tarvel_kq_wait(kq, &ev, 1, left);
        } else {
            timespec ts = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
            r = nanosleep(&ts, nullptr);
        }
        if (r >= 0) continue;
        if (errno == EBADF && kq >= 0 && round < 3) {
            pthread_mutex_lock(&g_precise_lock);
            if (g_sleep_kq == kq) g_sleep_kq = -1;
            pthread_mutex_unlock(&g_precise_lock);
            continue;
        }
        if (errno == EINTR) {
            left = deadline - tarvel_deadline_now();
            if (rem) *rem = left > 0 ? left : 0;
            errno = EINTR;
            return -1;
        }
        left = deadline - tarvel_deadline_now();
        if (left <= 0) return 0;
        timespec ts = {(time_t)(left / 1000000000), (long)(left % 1000000000)}, tr;
        r = nanosleep(&ts, &tr);
        if (r < 0 && rem) *rem = (int64_t)tr.tv_sec * 1000000000 + tr.tv_nsec;
        return r;
    }
}

// A guest sleep: -EINTR with the time left written to rem (when given).
// Only a guest signal ends it early: a host signal that brings none (a
// late kick, a dump request) lets it sleep on for the time left.
static int64_t guest_sleep(int64_t ns, uint64_t rem) {
    int64_t left = ns;
    for (;;) {
        if (precise_sleep(left, &left) == 0) return 0;
        if (errno != EINTR) return lx_err();
        if (tarvel_signal_due(tarvel_self())) break;
    }
    if (rem) *tarvel_gptr<linux_timespec>(rem) = lx_ns_timespec(left);
    return -LX_EINTR;
}

int64_t lx_nanosleep(const lx_call &c) {
    linux_timespec req = *tarvel_gptr<linux_timespec>(c.a[0]);
    if (!lx_timespec_ok(req)) return -LX_EINVAL;
    return guest_sleep(lx_timespec_ns(req), c.a[1]);
}

int64_t lx_clock_nanosleep(const lx_call &c) {
    linux_timespec req = *tarvel_gptr<linux_timespec>(c.a[2]);
    if (!lx_timespec_ok(req)) return -LX_EINVAL;
    int64_t ns = lx_timespec_ns(req);
    if (!(c.a[1] & 1)) return guest_sleep(ns, c.a[3]);
    // TIMER_ABSTIME: the time left on the named clock; the sleep is not resumed
    // and leaves rem alone.
    ns -= lx_clock_ns((int64_t)c.a[0]);
    return ns <= 0 ? 0 : guest_sleep(ns, 0);
}
