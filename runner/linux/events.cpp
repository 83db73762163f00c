// Event descriptors. An eventfd is a host pipe whose read end is the guest's
// descriptor and whose write end is hidden in the private range; its counter
// is the sum of the 8-byte values queued in the pipe. A timerfd is such a
// pipe plus a timer record served by one thread. An epoll descriptor is an
// event queue of the host layer; poll, ppoll and pselect6 go to the host's
// poll.
#include "runner/linux/events.h"

#include "platform/fd.h"
#include "platform/kq.h"
#include "runner/bpf/bpf.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"
#include "runner/linux/signal.h"
#include "runner/linux/time.h"
#include "runner/run/settings.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int NFD = TARVEL_FD_TABLE;
constexpr uint64_t EFD_SEMAPHORE = 1, NONBLOCK = 0x800, CLOEXEC = 0x80000;

// An eventfd's entry in the descriptor table holds its hidden write end + 1;
// its blocking and semaphore modes are kept here.
std::atomic<uint8_t> g_evfd_block[NFD], g_evfd_sem[NFD];

struct timerfd_rec {
    int32_t w1;       // write end + 1, 0 = no timerfd
    uint8_t nonblock;
    uint8_t clock;    // the Linux clock id given at creation
    int64_t expiry;   // on the deadline clock, 0 = disarmed
    int64_t interval; // 0 = one-shot
    uint64_t pending; // expirations not yet read
};
timerfd_rec g_tfd[NFD];
int g_tfd_hi;  // one above the highest timerfd ever made
pthread_mutex_t g_tfd_lock = PTHREAD_MUTEX_INITIALIZER;
int g_tfd_kq = -1;
constexpr uint64_t TFD_TIMER_ID = 1, TFD_WAKE_ID = 2;

// Reads of one eventfd are serialised (a semaphore read puts back what it did
// not take); the locks are shared by descriptor number.
pthread_mutex_t g_evfd_lock[16] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER};
pthread_mutex_t *evfd_lock(int fd) { return &g_evfd_lock[fd & 15]; }

bool in_table(int fd) { return fd >= 0 && fd < NFD && tarvel_guest_fd(fd); }
int evfd_w(int fd) { return tarvel_fd_value(fd, TARVEL_FD_EVENTFD) - 1; }

// The pipe of an eventfd or timerfd: the read end is the guest's (host
// non-blocking; blocking is done here), the write end private. 0, or minus
// errno.
int64_t make_pipe(int *rd, int *wr, bool cloexec) {
    int p[2];
    if (pipe2(p, O_NONBLOCK) != 0) return lx_err();
    if (!tarvel_guest_fd(p[0])) {
        close(p[0]);
        close(p[1]);
        return -LX_EMFILE;
    }
    int w = tarvel_fd_to_private(p[1]);
    if (w < 0) {
        close(p[0]);
        close(p[1]);
        return -LX_EMFILE;
    }
    if (cloexec) fcntl(p[0], F_SETFD, FD_CLOEXEC);
    *rd = p[0];
    *wr = w;
    return 0;
}

// Empties a pipe of queued 8-byte values; their sum, and whether any came.
uint64_t drain(int rd, bool *any) {
    uint64_t sum = 0;
    *any = false;
    for (;;) {
        uint64_t buf[512];
        ssize_t n = read(rd, buf, sizeof buf);
        if (n <= 0) break;
        *any = true;
        for (ssize_t i = 0; i < n / 8; i++) sum += buf[i];
        if (n < (ssize_t)sizeof buf) break;
    }
    return sum;
}

// Waits until fd is readable: 0, or minus errno (-EINTR for a signal).
int64_t wait_readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, -1) < 0 ? lx_err() : 0;
}

// A guest buffer of 8 bytes, written once before any state changes, so that a
// bad pointer fails the call without losing a count.
void touch8(uint64_t buf) { *tarvel_gptr<volatile uint64_t>(buf) = 0; }

int64_t eventfd_read(int fd, uint64_t buf) {
    touch8(buf);
    for (;;) {
        int w = evfd_w(fd);
        if (w < 0) return -LX_EBADF;
        pthread_mutex_lock(evfd_lock(fd));
        bool any;
        uint64_t sum = drain(fd, &any), value = sum;
        if (any && g_evfd_sem[fd].load(std::memory_order_relaxed) && sum > 1) {
            value = 1;
            uint64_t rest = sum - 1;
            (void)!write(w, &rest, 8);
        }
        pthread_mutex_unlock(evfd_lock(fd));
        if (any) {
            *tarvel_gptr<uint64_t>(buf) = value;
            return 8;
        }
        if (!g_evfd_block[fd].load(std::memory_order_relaxed)) return -LX_EAGAIN;
        if (int64_t e = wait_readable(fd)) return e;
    }
}

int64_t eventfd_write(int fd, uint64_t buf, uint64_t n) {
    if (n < 8) return -LX_EINVAL;
    uint64_t v = *tarvel_gptr<uint64_t>(buf);
    if (v == ~0ull) return -LX_EINVAL;
    if (v == 0) return 8;  // adds nothing, wakes nobody
    int w = evfd_w(fd);
    if (w < 0) return -LX_EBADF;
    while (write(w, &v, 8) != 8) {
        if (errno != EAGAIN) return lx_err();
        // A full pipe: the queued values are folded into this one.
        pthread_mutex_lock(evfd_lock(fd));
        bool any;
        v += drain(fd, &any);
        pthread_mutex_unlock(evfd_lock(fd));
    }
    return 8;
}

// Timerfds.

bool is_timerfd_locked(int fd) { return in_table(fd) && g_tfd[fd].w1; }

// Counts the expirations of a timer up to now (under the lock); the first
// one makes the pipe readable with one byte.
void tfd_advance(timerfd_rec &t, int64_t now) {
    if (!t.w1 || !t.expiry || t.expiry > now) return;
    uint64_t n = 1;
    if (t.interval) {
        n = (uint64_t)((now - t.expiry) / t.interval) + 1;
        t.expiry += (int64_t)n * t.interval;
    } else {
        t.expiry = 0;
    }
    if (!t.pending) {
        char zero = 0;
        (void)!write(t.w1 - 1, &zero, 1);
    }
    t.pending += n;
}

// The timer thread's round over every timer; the earliest expiry still set,
// 0 for none.
int64_t tfd_scan(int64_t now) {
    int64_t earliest = 0;
    for (int fd = 0; fd < g_tfd_hi; fd++) {
        timerfd_rec &t = g_tfd[fd];
        tfd_advance(t, now);
        if (t.w1 && t.expiry && (!earliest || t.expiry < earliest)) earliest = t.expiry;
    }
    return earliest;
}

void *tfd_thread(void *arg) {
    int kq = (int)(intptr_t)arg;
    for (;;) {
        pthread_mutex_lock(&g_tfd_lock);
        int64_t now = tarvel_deadline_now(), earliest = tfd_scan(now);
        pthread_mutex_unlock(&g_tfd_lock);
        if (earliest) {
            int64_t d = earliest - now;
            tarvel_kevent t = {TFD_TIMER_ID, TARVEL_KQ_TIMER, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 0, d > 0 ? d : 1, 0};
            tarvel_kq_ctl(kq, &t, 1);
        }
        tarvel_kevent ev;
        if (tarvel_kq_wait(kq, &ev, 1, -1) < 0 && errno != EINTR) return nullptr;
    }
}

// Starts the timer thread (with its queue) when it is not running.
void tfd_start() {
    if (g_tfd_kq < 0) g_tfd_kq = tarvel_queue_thread(tfd_thread, TFD_WAKE_ID, 0);
}

// A fork child has locks of its own, however the parent's threads held
// them. In place from the start: a timerfd_gettime of any number takes the
// timerfd lock before any timerfd is made.
void locks_fork_child() {
    pthread_mutex_init(&g_tfd_lock, nullptr);
    for (auto &l : g_evfd_lock) pthread_mutex_init(&l, nullptr);
}
[[maybe_unused]] const int g_fork_safe = pthread_atfork(nullptr, nullptr, locks_fork_child);

// A fork child has the parent's timerfds but not its timer thread. This
// runs after the queue layer's own child handler, which closes the parent's
// queues.
void tfd_fork_child() {
    g_tfd_kq = -1;
    for (int fd = 0; fd < g_tfd_hi; fd++)
        if (g_tfd[fd].w1) {
            tfd_start();
            break;
        }
}

void events_once() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        tarvel_kq_init();
        pthread_atfork(nullptr, nullptr, tfd_fork_child);
    });
}

void tfd_wake() {
    tarvel_kevent wake = {TFD_WAKE_ID, TARVEL_KQ_USER, TARVEL_KQ_TRIGGER, 0, 0, 0};
    if (g_tfd_kq >= 0) tarvel_kq_ctl(g_tfd_kq, &wake, 1);
}

// The guest's view of a timer (under the lock), brought up to date first, so
// that a timer thread that has not run yet is not seen.
linux_itimerspec tfd_get(timerfd_rec &t) {
    int64_t now = tarvel_deadline_now();
    tfd_advance(t, now);
    int64_t left = t.expiry ? t.expiry - now : 0;
    if (t.expiry && left < 1) left = 1;
    return {lx_ns_timespec(t.interval), lx_ns_timespec(left)};
}

int64_t timerfd_read(int fd, uint64_t buf) {
    touch8(buf);
    for (;;) {
        pthread_mutex_lock(&g_tfd_lock);
        if (!is_timerfd_locked(fd)) {
            pthread_mutex_unlock(&g_tfd_lock);
            return -LX_EBADF;
        }
        timerfd_rec &t = g_tfd[fd];
        tfd_advance(t, tarvel_deadline_now());
        if (t.pending) {
            bool any;
            drain(fd, &any);
            uint64_t n = t.pending;
            t.pending = 0;
            pthread_mutex_unlock(&g_tfd_lock);
            *tarvel_gptr<uint64_t>(buf) = n;
            return 8;
        }
        bool nonblock = t.nonblock;
        pthread_mutex_unlock(&g_tfd_lock);
        if (nonblock) return -LX_EAGAIN;
        // A guest signal ends the wait like any other blocking read.
        if (int64_t e = wait_readable(fd)) return e;
    }
}

// Polling.

// The host's poll over a guest array, timeout in ns (-1: none), with the
// host's POLLNVAL on character devices taken as ready, unless
// TARVEL_POLL_CHR begins with "0".
int host_poll(pollfd *fds, int n, int64_t ns) {
    timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    int r = ppoll(fds, (nfds_t)n, ns < 0 ? nullptr : &ts, nullptr);
    static int chr = -1;
    if (chr < 0) {
        const char *v = g_settings.poll_chr;
        chr = !(v && v[0] == '0');
    }
    if (r <= 0 || !chr) return r;
    for (int i = 0; i < n; i++) {
        struct stat st;
        if (fds[i].fd >= 0 && (fds[i].revents & POLLNVAL) && fstat(fds[i].fd, &st) == 0 && S_ISCHR(st.st_mode))
            fds[i].revents = (short)(fds[i].events & (POLLIN | POLLOUT | POLLRDNORM));
    }
    return r;
}

// A pollfd array for n entries, with a mark per entry: on the stack when it
// fits, else from the heap.
struct poll_array {
    pollfd buf[32];
    uint8_t mark_buf[32];
    pollfd *p;
    uint8_t *mark;
    explicit poll_array(uint64_t n)
        : p(n <= 32 ? buf : (pollfd *)malloc(sizeof(pollfd) * n)),
          mark(n <= 32 ? mark_buf : (uint8_t *)calloc(n, 1)) {
        if (n <= 32) memset(mark_buf, 0, sizeof mark_buf);
    }
    ~poll_array() {
        if (p != buf) free(p);
        if (mark != mark_buf) free(mark);
    }
    bool ok() const { return p && mark; }
};

// Polls guest descriptors: descriptors in the runner's private range are no
// guest descriptors (POLLNVAL), and an eventfd is always writable, as its
// writes never block. Either makes the call return at once.
int64_t guest_poll(poll_array &a, int n, int64_t ns) {
    pollfd *fds = a.p;
    int now = 0;
    for (int i = 0; i < n; i++) {
        if (fds[i].fd < 0) continue;
        if (!tarvel_guest_fd(fds[i].fd)) {
            fds[i].fd = -1;  // the host skips it
            a.mark[i] = 1;
            now++;
        } else if ((fds[i].events & POLLOUT) && evfd_w(fds[i].fd) >= 0) {
            a.mark[i] = 2;
            now++;
        }
    }
    int r = host_poll(fds, n, now ? 0 : ns);
    if (r < 0) return lx_err();
    if (!now) return r;
    r = 0;
    for (int i = 0; i < n; i++) {
        if (a.mark[i] == 1) fds[i].revents = POLLNVAL;
        if (a.mark[i] == 2) fds[i].revents |= POLLOUT;
        r += fds[i].revents != 0;
    }
    return r;
}

// A poll (of at most 32 entries) with descriptors among them whose kind
// keeps its own readiness (the sound card's, by the card's clock, with the
// null device behind them), the others ready by the host's; the wait lasts
// until either is ready or the time is up.
int64_t own_ready_poll(poll_array &a, int n, int64_t ns) {
    pollfd *fds = a.p;
    int64_t end = ns < 0 ? -1 : tarvel_deadline_now() + ns;
    int kept[32];
    for (;;) {
        int ready = 0;
        int64_t wait = -1;
        for (int i = 0; i < n; i++) {
            kept[i] = -1;
            int32_t v;
            const tarvel_fd_ops *ops = tarvel_fd_ops_of(fds[i].fd, &v);
            if (!ops || !ops->poll) continue;
            int64_t in;
            short want = (short)(fds[i].events & ops->poll(fds[i].fd, v, &in));
            if (in == 0 && want) ready++;
            else if (in > 0 && (wait < 0 || in < wait)) wait = in;
            kept[i] = fds[i].fd;
            fds[i].fd = -1;  // the host does not poll the null device
            fds[i].revents = in == 0 ? want : 0;
        }
        int64_t left = end < 0 ? -1 : std::max<int64_t>(0, end - tarvel_deadline_now());
        int64_t t = ready ? 0 : wait < 0 ? left : left < 0 ? wait : std::min(wait, left);
        short own_revents[32];
        for (int i = 0; i < n; i++) own_revents[i] = fds[i].revents;
        int64_t r = guest_poll(a, n, t);
        for (int i = 0; i < n; i++)
            if (kept[i] >= 0) {
                fds[i].fd = kept[i];
                fds[i].revents = own_revents[i];
            }
        if (r < 0) return r;
        if (r + ready > 0 || t == left) return r + ready;
    }
}

// The signal mask a wait call names (at sigmask, of size bytes), in force
// for the rest of the call. -EINVAL for a size other than 8; -EINTR when a
// signal the mask lets through is already due, so that the race-free wait of
// a program that keeps the signal blocked outside the call wakes for it.
int64_t mask_for_wait(const lx_call &c, uint64_t sigmask, uint64_t size) {
    if (!sigmask) return 0;
    if (size != 8) return -LX_EINVAL;
    tarvel_sig_mask_for_call(*tarvel_gptr<const uint64_t>(sigmask));
    return c.t->deliver_sig.load(std::memory_order_acquire) ? -LX_EINTR : 0;
}

}  // namespace

bool tarvel_eventfd_is(int fd) { return evfd_w(fd) >= 0; }

void tarvel_eventfd_set_blocking(int fd, bool blocking) {
    if (in_table(fd)) g_evfd_block[fd].store(blocking);
}

// What the generic calls do with the descriptors of these kinds.
namespace {

int64_t evfd_read(int fd, int32_t, void *buf, uint64_t n) {
    return n < 8 ? -LX_EINVAL : eventfd_read(fd, (uint64_t)(uintptr_t)buf);
}

int64_t evfd_write(int fd, int32_t, const void *buf, uint64_t n) {
    return eventfd_write(fd, (uint64_t)(uintptr_t)buf, n);
}

int64_t evfd_getfl(int fd, int32_t) { return g_evfd_block[fd].load() ? 0x20002 : 0x20802; }

int64_t evfd_setfl(int fd, int32_t, uint64_t lx_flags) {
    tarvel_eventfd_set_blocking(fd, !(lx_flags & NONBLOCK));
    return 0;
}

// The hidden write end goes with the guest's descriptor.
void evfd_close(int, int32_t value) {
    tarvel_kq_forget_fd(value - 1);
    close(value - 1);
}

int64_t tfd_read(int fd, int32_t, void *buf, uint64_t n) {
    return n < 8 ? -LX_EINVAL : timerfd_read(fd, (uint64_t)(uintptr_t)buf);
}

void tfd_close(int fd, int32_t) {
    pthread_mutex_lock(&g_tfd_lock);
    if (in_table(fd) && g_tfd[fd].w1) {
        close(g_tfd[fd].w1 - 1);
        g_tfd[fd] = {};
    }
    pthread_mutex_unlock(&g_tfd_lock);
}

}  // namespace

const tarvel_fd_ops tarvel_eventfd_fd_ops = {
    .kind = TARVEL_FD_EVENTFD,
    .name = "eventfd",
    .read = evfd_read,
    .write = evfd_write,
    .getfl = evfd_getfl,
    .setfl = evfd_setfl,
    .close = evfd_close,
};

const tarvel_fd_ops tarvel_timerfd_fd_ops = {
    .kind = TARVEL_FD_TIMERFD,
    .name = "timerfd",
    .read = tfd_read,
    .close = tfd_close,
};

int64_t lx_eventfd2(const lx_call &c) {
    uint64_t flags = c.a[1];
    if (flags & ~(EFD_SEMAPHORE | NONBLOCK | CLOEXEC)) return -LX_EINVAL;
    events_once();
    int rd, wr;
    if (int64_t e = make_pipe(&rd, &wr, flags & CLOEXEC)) return e;
    g_evfd_block[rd].store(!(flags & NONBLOCK));
    g_evfd_sem[rd].store(flags & EFD_SEMAPHORE);
    tarvel_fd_set(rd, TARVEL_FD_EVENTFD, wr + 1);
    uint64_t init = (uint32_t)c.a[0];
    if (init) (void)!write(wr, &init, 8);
    return rd;
}

int64_t lx_timerfd_create(const lx_call &c) {
    uint64_t flags = c.a[1];
    events_once();
    int rd, wr;
    if (int64_t e = make_pipe(&rd, &wr, flags & CLOEXEC)) return e;
    pthread_mutex_lock(&g_tfd_lock);
    tfd_start();
    g_tfd[rd] = {wr + 1, (uint8_t)(flags & NONBLOCK ? 1 : 0), (uint8_t)c.a[0], 0, 0, 0};
    if (rd >= g_tfd_hi) g_tfd_hi = rd + 1;
    pthread_mutex_unlock(&g_tfd_lock);
    tarvel_fd_set(rd, TARVEL_FD_TIMERFD, wr + 1);
    return rd;
}

int64_t lx_timerfd_settime(const lx_call &c) {
    int fd = (int)c.a[0];
    uint64_t flags = c.a[1];
    if (tarvel_fd_kind_of(fd) != TARVEL_FD_TIMERFD) return -LX_EINVAL;
    linux_itimerspec nv = *tarvel_gptr<linux_itimerspec>(c.a[2]);
    if (!lx_timespec_ok(nv.value) || !lx_timespec_ok(nv.interval)) return -LX_EINVAL;
    int64_t value = lx_timespec_ns(nv.value), interval = lx_timespec_ns(nv.interval);
    if (tarvel_call_traced())
        fprintf(stderr, "[sys] %d timerfd_settime(%d): flags %ld value %lld.%09ld interval %lld.%09ld; monotonic now %lld\n",
                tarvel_cur_tid(), fd, (long)flags, (long long)nv.value.sec, (long)nv.value.nsec,
                (long long)nv.interval.sec, (long)nv.interval.nsec, (long long)tarvel_deadline_now());
    pthread_mutex_lock(&g_tfd_lock);
    if (!is_timerfd_locked(fd)) {
        pthread_mutex_unlock(&g_tfd_lock);
        return -LX_EINVAL;
    }
    timerfd_rec &t = g_tfd[fd];
    linux_itimerspec old = tfd_get(t);
    bool any;
    drain(fd, &any);
    t.interval = interval;
    t.pending = 0;
    if (!value) {
        t.expiry = 0;
    } else {
        if (flags & 1) value -= lx_clock_ns(t.clock);  // TFD_TIMER_ABSTIME
        t.expiry = tarvel_deadline_now() + (value > 0 ? value : 0);
    }
    pthread_mutex_unlock(&g_tfd_lock);
    tfd_wake();
    if (c.a[3]) *tarvel_gptr<linux_itimerspec>(c.a[3]) = old;
    return 0;
}

int64_t lx_timerfd_gettime(const lx_call &c) {
    int fd = (int)c.a[0];
    pthread_mutex_lock(&g_tfd_lock);
    if (!is_timerfd_locked(fd)) {
        pthread_mutex_unlock(&g_tfd_lock);
        return -LX_EINVAL;
    }
    linux_itimerspec cur = tfd_get(g_tfd[fd]);
    pthread_mutex_unlock(&g_tfd_lock);
    *tarvel_gptr<linux_itimerspec>(c.a[1]) = cur;
    return 0;
}

// epoll.

namespace {

// The guest descriptors each epoll descriptor holds, as Linux counts them:
// the host queue keeps only what asks for reading or writing, and takes a
// second add as a change. A set stays with its number once made.
struct ep_members {
    std::atomic<uint64_t> w[NFD / 64];
};
std::atomic<ep_members *> g_ep[NFD];
std::atomic<int> g_ep_top;  // one above the highest number that has a set
// The descriptors added to some set since they were last closed: a close of
// any other looks at no set.
ep_members g_in_some;

ep_members *members(int epfd) {
    return in_table(epfd) ? g_ep[epfd].load(std::memory_order_acquire) : nullptr;
}

// A new epoll descriptor's set, empty: 0, or -ENOMEM.
int64_t members_fresh(int epfd) {
    ep_members *m = g_ep[epfd].load(std::memory_order_acquire);
    if (!m) {
        m = new (std::nothrow) ep_members();
        if (!m) return -LX_ENOMEM;
        ep_members *none = nullptr;
        if (!g_ep[epfd].compare_exchange_strong(none, m)) {
            delete m;
            m = none;
        }
    }
    for (auto &w : m->w) w.store(0, std::memory_order_relaxed);
    for (int top = g_ep_top.load(std::memory_order_relaxed); top <= epfd;)
        if (g_ep_top.compare_exchange_weak(top, epfd + 1)) break;
    return 0;
}

// Whether fd can be watched: -EBADF when it is not open, -EPERM for a
// regular file or directory, which Linux never polls (the runner's own kinds
// behind such files, synthesized /proc files, poll).
int64_t pollable(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -LX_EBADF;
    if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
    return tarvel_fd_kind_of(fd) == TARVEL_FD_PLAIN ? -LX_EPERM : 0;
}

// Changes fd's membership for op: 0, -EEXIST or -ENOENT.
int64_t member_change(ep_members *m, int fd, uint64_t op) {
    uint64_t bit = 1ull << (fd % 64);
    std::atomic<uint64_t> &w = m->w[fd / 64];
    if (op == 1) {
        g_in_some.w[fd / 64].fetch_or(bit);
        return w.fetch_or(bit) & bit ? -LX_EEXIST : 0;
    }
    if (!(w.load() & bit)) return -LX_ENOENT;
    if (op == 2) w.fetch_and(~bit);
    return 0;
}

}  // namespace

void tarvel_epoll_closed(int fd) {
    if (!in_table(fd)) return;
    uint64_t bit = 1ull << (fd % 64);
    if (!(g_in_some.w[fd / 64].fetch_and(~bit) & bit)) return;
    int top = g_ep_top.load(std::memory_order_acquire);
    for (int e = 0; e < top; e++)
        if (ep_members *m = g_ep[e].load(std::memory_order_acquire))
            m->w[fd / 64].fetch_and(~bit);
}

int64_t lx_epoll_create1(const lx_call &c) {
    if (c.a[0] & ~CLOEXEC) return -LX_EINVAL;
    int fd = tarvel_kq_open(false);
    if (fd < 0) return lx_err();
    if (!tarvel_guest_fd(fd)) {
        tarvel_kq_close(fd);
        return -LX_EMFILE;
    }
    if (int64_t e = members_fresh(fd)) {
        tarvel_kq_close(fd);
        return e;
    }
    return fd;
}

int64_t lx_epoll_ctl(const lx_call &c) {
    int epfd = (int)c.a[0], fd = (int)c.a[2];
    uint64_t op = c.a[1];
    if (!tarvel_guest_fd(epfd) || !tarvel_guest_fd(fd)) return -LX_EBADF;
    bool queue = tarvel_kq_is(epfd);
    if (!queue && fcntl(epfd, F_GETFD) < 0) return -LX_EBADF;
    // bpf ring buffers and pinned objects are taken and never become ready.
    if (tarvel_bpf_ringbuf(fd) || tarvel_bpf_file(fd)) return queue ? 0 : -LX_EINVAL;
    if (int64_t e = pollable(fd)) return e;
    ep_members *m = members(epfd);
    if (fd == epfd || !m || !queue || op < 1 || op > 3) return -LX_EINVAL;
    if (int64_t e = member_change(m, fd, op)) return e;
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    if (op == 1 && ops && ops->epoll_added) ops->epoll_added(fd, v);
    // An eventfd is writable at its hidden write end, which stands in for it.
    int wfd = evfd_w(fd) >= 0 ? evfd_w(fd) : fd;
    if (op == 2 || op == 3) {  // EPOLL_CTL_DEL, EPOLL_CTL_MOD
        tarvel_kevent del[2] = {{(uint64_t)fd, TARVEL_KQ_READ, TARVEL_KQ_DELETE, 0, 0, 0},
                                {(uint64_t)wfd, TARVEL_KQ_WRITE, TARVEL_KQ_DELETE, 0, 0, 0}};
        tarvel_kq_ctl(epfd, &del[0], 1);
        tarvel_kq_ctl(epfd, &del[1], 1);
        if (op == 2) return 0;
    }
    linux_epoll_event ev = *tarvel_gptr<linux_epoll_event>(c.a[3]);
    uint16_t flags = TARVEL_KQ_ADD;
    if (ev.events & (1u << 30)) flags |= TARVEL_KQ_ONESHOT;
    if (ev.events & (1u << 31)) flags |= TARVEL_KQ_CLEAR;
    tarvel_kevent add[2];
    int n = 0;
    if (ev.events & 1) add[n++] = {(uint64_t)fd, TARVEL_KQ_READ, flags, 0, 0, ev.data};
    if (ev.events & 4) add[n++] = {(uint64_t)wfd, TARVEL_KQ_WRITE, flags, 0, 0, ev.data};
    if (!n || tarvel_kq_ctl(epfd, add, n) == 0) return 0;
    int64_t e = lx_err();
    if (op == 1) member_change(m, fd, 2);
    return e;
}

// The host queue reports reading and writing of one descriptor apart; Linux
// gives one event with both. An eventfd's write side is its hidden write end.
static uint64_t event_source(const tarvel_kevent &k) {
    if (k.filter != TARVEL_KQ_READ) return k.ident;
    int w = evfd_w((int)k.ident);
    return w >= 0 ? (uint64_t)w : k.ident;
}

static int64_t epoll_wait_ns(uint64_t epfd, uint64_t events, int64_t maxevents, int64_t ns) {
    if (maxevents < 1) return -LX_EINVAL;
    if (!tarvel_guest_fd((int)epfd)) return -LX_EBADF;
    tarvel_kevent ev[64];
    int n = tarvel_kq_wait((int)epfd, ev, maxevents < 64 ? (int)maxevents : 64, ns);
    if (n < 0) return lx_err();
    auto *out = tarvel_gptr<linux_epoll_event>(events);
    uint64_t source[64];
    int got = 0;
    for (int i = 0; i < n; i++) {
        uint32_t e = ev[i].filter == TARVEL_KQ_READ ? 1 : 4;
        if (ev[i].flags & TARVEL_KQ_EOF) e |= 0x10;    // EPOLLHUP
        if (ev[i].flags & TARVEL_KQ_ERROR) e |= 0x8;   // EPOLLERR
        uint64_t from = event_source(ev[i]);
        int j = 0;
        while (j < got && source[j] != from) j++;
        if (j < got) {
            out[j].events |= e;
            continue;
        }
        source[got] = from;
        out[got++] = {e, 0, ev[i].udata};
    }
    return got;
}

int64_t lx_epoll_pwait(const lx_call &c) {
    int64_t ms = (int32_t)c.a[3];
    if (int64_t e = mask_for_wait(c, c.a[4], c.a[5])) return e;
    return epoll_wait_ns(c.a[0], c.a[1], (int32_t)c.a[2], ms < 0 ? -1 : ms * 1000000);
}

int64_t lx_epoll_pwait2(const lx_call &c) {
    int64_t ns = -1;
    if (c.a[3]) {
        linux_timespec t = *tarvel_gptr<linux_timespec>(c.a[3]);
        if (!lx_timespec_ok(t)) return -LX_EINVAL;
        ns = lx_timespec_ns(t);
    }
    if (int64_t e = mask_for_wait(c, c.a[4], c.a[5])) return e;
    return epoll_wait_ns(c.a[0], c.a[1], (int32_t)c.a[2], ns);
}

// poll and select.

int64_t lx_ppoll(const lx_call &c) {
    uint64_t n = c.a[1];
    if (n > (uint64_t)NFD) return -LX_EINVAL;
    int64_t ns = -1;
    if (c.a[2]) {
        linux_timespec t = *tarvel_gptr<linux_timespec>(c.a[2]);
        if (!lx_timespec_ok(t)) return -LX_EINVAL;
        ns = lx_timespec_ns(t);
    }
    if (int64_t e = mask_for_wait(c, c.a[3], c.a[4])) return e;
    auto *g = tarvel_gptr<linux_pollfd>(c.a[0]);
    poll_array a(n);
    if (!a.ok()) return -LX_ENOMEM;
    bool own = false;
    for (uint64_t i = 0; i < n; i++) {
        a.p[i] = {g[i].fd, g[i].events, 0};
        int32_t v;
        const tarvel_fd_ops *ops = n <= 32 ? tarvel_fd_ops_of(g[i].fd, &v) : nullptr;
        own |= ops && ops->poll;
    }
    int64_t r = own ? own_ready_poll(a, (int)n, ns) : guest_poll(a, (int)n, ns);
    if (r >= 0)
        for (uint64_t i = 0; i < n; i++) g[i].revents = a.p[i].revents;
    return r;
}

int64_t lx_pselect6(const lx_call &c) {
    uint64_t nfds = c.a[0];
    if (nfds > 4096) return -LX_EINVAL;
    uint64_t *sets[3] = {tarvel_gptr<uint64_t>(c.a[1]), tarvel_gptr<uint64_t>(c.a[2]), tarvel_gptr<uint64_t>(c.a[3])};
    for (int k = 0; k < 3; k++)
        if (!c.a[1 + k]) sets[k] = nullptr;
    int64_t ns = -1;
    linux_timespec *tp = c.a[4] ? tarvel_gptr<linux_timespec>(c.a[4]) : nullptr;
    if (tp) {
        if (!lx_timespec_ok(*tp)) return -LX_EINVAL;
        ns = lx_timespec_ns(*tp);
    }
    if (c.a[5]) {
        auto *m = tarvel_gptr<const uint64_t>(c.a[5]);  // {mask pointer, its size}
        if (int64_t e = mask_for_wait(c, m[0], m[1])) return e;
    }
    const short asked[3] = {POLLIN, POLLOUT, POLLPRI};
    poll_array a(nfds);
    if (!a.ok()) return -LX_ENOMEM;
    pollfd *fds = a.p;
    int n = 0;
    for (uint64_t d = 0; d < nfds; d++) {
        short ev = 0;
        for (int k = 0; k < 3; k++)
            if (sets[k] && (sets[k][d / 64] >> (d % 64) & 1)) ev |= asked[k];
        if (ev) fds[n++] = {(int)d, ev, 0};
    }
    int64_t r = guest_poll(a, n, ns);
    if (r < 0) return r;
    for (int i = 0; i < n; i++)
        if (fds[i].revents & POLLNVAL) return -LX_EBADF;
    for (int k = 0; k < 3; k++)
        if (sets[k]) memset(sets[k], 0, (nfds + 63) / 64 * 8);
    int64_t count = 0;
    for (int i = 0; i < n; i++) {
        const pollfd &p = fds[i];
        bool hit[3] = {(p.events & POLLIN) && (p.revents & (POLLIN | POLLERR | POLLHUP)),
                       (p.events & POLLOUT) && (p.revents & (POLLOUT | POLLERR)),
                       (p.events & POLLPRI) && (p.revents & POLLPRI)};
        for (int k = 0; k < 3; k++)
            if (hit[k] && sets[k]) {
                sets[k][p.fd / 64] |= 1ull << (p.fd % 64);
                count++;
            }
    }
    if (tp && !count) *tp = {0, 0};
    return count;
}
