/*
 * Keeps event queues on epoll: changes edit a queue's table of registrations, and a wait turns
 * epoll's events back into reports for them. g_lock guards the registry by descriptor number, the
 * list of live queues and their use counts; a queue's own lock guards its table and spill. Calls
 * that change, wait on or list a queue acquire it first and release it last, so a close in another
 * thread can't free it under them. A queue's lock may be taken under g_lock but not the other way
 * round, and neither is held while a wait sleeps.
 */
#include "platform/kq.h"

#include "platform/clock.h"
#include "platform/fd.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// One watched object: a descriptor (its read and write filters share one epoll
// registration), or a user event, timer or process with a helper descriptor.
struct part {
    bool on;
    uint16_t flags;
    uint64_t udata;
    // As the change gave it, for tarvel_kq_list to hand back; descriptors store 0.
    int64_t data;
};
struct knote {
    uint32_t gen;  // bumped when freed, so events of an old use are told apart
    bool used;
    bool always;  // a descriptor epoll refuses (a regular file): always ready
    int16_t kind;  // TARVEL_KQ_READ for descriptors, else the filter
    uint64_t ident;
    int helper;  // eventfd, timerfd or pidfd; -1 for descriptors
    uint32_t armed;  // the epoll events registered now, 0 = none
    part f[2];  // [0] read or the one filter, [1] write
};

// Also the most epoll events one pass collects. A descriptor can give two reports, so 64 events
// give up to 128: a caller with room for 64 gets half and the spill has room for the other half.
constexpr int SPILL = 64;

struct queue {
    queue *next;  // the list of live queues, under g_lock
    int fd;
    int refs;  // waiters and changers inside, under g_lock
    // Set under g_lock when the queue leaves the registry; from then on acquire can't reach it,
    // and the last user out frees it.
    bool closing;
    pthread_mutex_t lock;
    knote *v;
    int n, cap;
    // Slots with always set. While it is above 0 a wait must not sleep in epoll, which knows
    // nothing of them.
    int nalways;
    // Events split off beyond the caller's room, returned by the next wait.
    tarvel_kevent spill[SPILL];
    int nspill;
};

constexpr int MAXFD = 65536;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
queue *g_q[MAXFD];
queue *g_live;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// The key holds a slot index and not a pointer, since alloc may move the table. Slot 3 in
// generation 2 gives 0x200000003.
uint64_t key_of(const queue *q, const knote *k) { return (uint64_t)k->gen << 32 | (uint32_t)(k - q->v); }

// Returns null for an event whose registration was dropped after epoll had collected it, even when
// the slot is in use again, because the generation then differs.
knote *by_key(queue *q, uint64_t key) {
    uint32_t i = (uint32_t)key;
    if ((int)i >= q->n) return nullptr;
    knote *k = &q->v[i];
    return k->used && k->gen == (uint32_t)(key >> 32) ? k : nullptr;
}

// Its lock needs no destroying: in a fork child it may still look held by a
// thread the child lacks.
void free_queue(queue *q) {
    for (int i = 0; i < q->n; i++)
        if (q->v[i].used && q->v[i].helper >= 0) close(q->v[i].helper);
    free(q->v);
    free(q);
}

// The fork child has none of the parent's queues.
void fork_prepare() { pthread_mutex_lock(&g_lock); }
void fork_parent() { pthread_mutex_unlock(&g_lock); }
// Use counts are ignored here, as the threads that held them don't exist in the child. Descriptors
// are only closed, without EPOLL_CTL_DEL: the epoll set is shared with the parent, and a removal
// would take the registration from the parent too.
void fork_child() {
    while (queue *q = g_live) {
        g_live = q->next;
        g_q[q->fd] = nullptr;
        close(q->fd);
        free_queue(q);
    }
    pthread_mutex_init(&g_lock, nullptr);
}
void init_once() { pthread_atfork(fork_prepare, fork_parent, fork_child); }

queue *acquire(int fd) {
    if (fd < 0 || fd >= MAXFD) return nullptr;
    pthread_mutex_lock(&g_lock);
    queue *q = g_q[fd];
    if (q && !q->closing) q->refs++;
    else q = nullptr;
    pthread_mutex_unlock(&g_lock);
    return q;
}

void release(queue *q) {
    pthread_mutex_lock(&g_lock);
    // Decided under g_lock, so just one of several leaving users sees the count reach 0 on a
    // closing queue. The caller must have unlocked q->lock before, as q may be gone afterwards.
    bool last = --q->refs == 0 && q->closing;
    pthread_mutex_unlock(&g_lock);
    if (last) free_queue(q);
}

// Takes q out of the registry (under g_lock); freed when its last user leaves.
void retire_locked(queue *q) {
    g_q[q->fd] = nullptr;
    for (queue **p = &g_live; *p; p = &(*p)->next)
        if (*p == q) {
            *p = q->next;
            break;
        }
    q->closing = true;
    if (q->refs == 0) free_queue(q);
}

knote *find(queue *q, int16_t kind, uint64_t ident) {
    for (int i = 0; i < q->n; i++)
        if (q->v[i].used && q->v[i].kind == kind && q->v[i].ident == ident) return &q->v[i];
    return nullptr;
}

// Takes the first free slot or grows the table (16, 32, 64 and so on). Growing may move it, so a
// knote pointer from before the call must not be used after it. Null when memory runs out, with
// the table unchanged.
knote *alloc(queue *q, int16_t kind, uint64_t ident) {
    int i = 0;
    while (i < q->n && q->v[i].used) i++;
    if (i == q->n) {
        if (q->n == q->cap) {
            int cap = q->cap ? q->cap * 2 : 16;
            auto *v = (knote *)realloc(q->v, sizeof(knote) * cap);
            if (!v) return nullptr;
            // Slots must start zeroed: the search reads used, and the generation counts on from
            // the old value.
            memset(v + q->cap, 0, sizeof(knote) * (cap - q->cap));
            q->v = v;
            q->cap = cap;
        }
        q->n++;
    }
    knote *k = &q->v[i];
    uint32_t gen = k->gen + 1;
    memset(k, 0, sizeof *k);
    // The generation skips 0 when the counter wraps.
    k->gen = gen ? gen : 1;
    k->used = true;
    k->kind = kind;
    k->ident = ident;
    k->helper = -1;
    return k;
}

// Removes the helper from epoll before closing it: a close alone leaves the registration in place
// while another descriptor, such as a fork child's copy, still refers to the same open file. A
// slot marked always has armed at 0, so no removal is tried for it.
void drop(queue *q, knote *k) {
    if (k->helper >= 0) {
        epoll_ctl(q->fd, EPOLL_CTL_DEL, k->helper, nullptr);
        close(k->helper);
    } else if (k->armed) {
        epoll_ctl(q->fd, EPOLL_CTL_DEL, (int)k->ident, nullptr);
    }
    if (k->always) q->nalways--;
    k->used = false;
    k->gen++;
}

// The epoll events a descriptor's filters ask for. Edge and one-shot modes
// are the kernel's only when every filter on the descriptor asks for them;
// otherwise one-shot filters are removed by hand after they fired.
uint32_t mask_of(const knote *k) {
    uint32_t m = 0, et = EPOLLET, one = EPOLLONESHOT;
    for (int i = 0; i < 2; i++) {
        if (!k->f[i].on) continue;
        m |= i == 0 ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
        // One filter without the flag clears the mode for both. Reading with ONESHOT and writing
        // without it gives EPOLLIN, EPOLLRDHUP and EPOLLOUT but no EPOLLONESHOT, and fire_fd then
        // removes the read filter itself.
        if (!(k->f[i].flags & TARVEL_KQ_CLEAR)) et = 0;
        if (!(k->f[i].flags & TARVEL_KQ_ONESHOT)) one = 0;
    }
    return m ? m | et | one : 0;
}

// Brings a descriptor's epoll registration in line with its filters.
int rearm(queue *q, knote *k) {
    uint32_t m = mask_of(k);
    int fd = (int)k->ident;
    if (!m) {
        if (k->armed) epoll_ctl(q->fd, EPOLL_CTL_DEL, fd, nullptr);
        k->armed = 0;
        return 0;
    }
    if (k->always) return 0;
    epoll_event ev = {};
    ev.events = m;
    ev.data.u64 = key_of(q, k);
    int r = epoll_ctl(q->fd, k->armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    // The kernel drops a registration when its file is closed; a number used
    // again, or a stale one, is registered anew.
    if (r < 0 && errno == ENOENT) r = epoll_ctl(q->fd, EPOLL_CTL_ADD, fd, &ev);
    else if (r < 0 && errno == EEXIST) r = epoll_ctl(q->fd, EPOLL_CTL_MOD, fd, &ev);
    if (r < 0 && errno == EPERM) {
        // epoll refuses regular files and directories; they are always ready.
        k->always = true;
        q->nalways++;
        k->armed = 0;
        return 0;
    }
    if (r < 0) return -1;
    k->armed = m;
    return 0;
}

// Events already split off for a registration the caller now deletes.
void purge_spill(queue *q, int16_t filter, uint64_t ident) {
    // Compacts in place, so the events that stay keep their order.
    int keep = 0;
    for (int i = 0; i < q->nspill; i++)
        if (q->spill[i].filter != filter || q->spill[i].ident != ident) q->spill[keep++] = q->spill[i];
    q->nspill = keep;
}

int change_fd(queue *q, const tarvel_kevent &c) {
    int side = c.filter == TARVEL_KQ_WRITE;
    // Both filters of a descriptor live in one slot filed under TARVEL_KQ_READ, even when only
    // writing is watched.
    knote *k = find(q, TARVEL_KQ_READ, c.ident);
    if (c.flags & TARVEL_KQ_DELETE) {
        if (!k || !k->f[side].on) {
            errno = ENOENT;
            return -1;
        }
        purge_spill(q, c.filter, c.ident);
        k->f[side].on = false;
        if (!k->f[!side].on) {
            drop(q, k);
            return 0;
        }
        return rearm(q, k);
    }
    // The identifier is narrowed to an int for epoll, so larger values are refused here instead of
    // naming some other descriptor.
    if (c.ident >= INT_MAX) {
        errno = EBADF;
        return -1;
    }
    bool fresh = !k;
    if (fresh && !(k = alloc(q, TARVEL_KQ_READ, c.ident))) {
        errno = ENOMEM;
        return -1;
    }
    // Kept so that a failed change of an existing registration leaves its filter as it was; a
    // fresh slot is dropped instead.
    part saved = k->f[side];
    k->f[side] = {true, (uint16_t)(c.flags & (TARVEL_KQ_ONESHOT | TARVEL_KQ_CLEAR)), c.udata, 0};
    if (rearm(q, k) == 0) return 0;
    int e = errno;
    if (fresh) drop(q, k);
    else k->f[side] = saved;
    errno = e;
    return -1;
}

int helper_for(const tarvel_kevent &c) {
    int fd = -1;
    if (c.filter == TARVEL_KQ_USER) fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    else if (c.filter == TARVEL_KQ_TIMER) fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    else fd = (int)syscall(SYS_pidfd_open, (pid_t)c.ident, 0);
    if (fd < 0) return -1;
    // On success the original is already closed; on failure it is still open and must be closed
    // here.
    int p = tarvel_fd_to_private(fd);
    if (p < 0) close(fd);
    return p;
}

int arm_timer(int fd, int64_t ns, bool oneshot) {
    if (ns <= 0) ns = 1;  // a zero value would disarm it
    itimerspec its = {};
    // 1500000000 ns becomes 1 s and 500000000 ns. A periodic timer first fires after one full
    // period.
    its.it_value = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    if (!oneshot) its.it_interval = its.it_value;
    return timerfd_settime(fd, 0, &its, nullptr);
}

int change_other(queue *q, const tarvel_kevent &c) {
    knote *k = find(q, c.filter, c.ident);
    if (c.flags & TARVEL_KQ_DELETE) {
        if (!k) {
            errno = ENOENT;
            return -1;
        }
        purge_spill(q, c.filter, c.ident);
        drop(q, k);
        return 0;
    }
    // Without ADD a change only acts on an existing registration: it stops a timer or, further
    // down, triggers a user event.
    if (!(c.flags & TARVEL_KQ_ADD)) {
        if (!k) {
            errno = ENOENT;
            return -1;
        }
        if ((c.flags & TARVEL_KQ_DISABLE) && c.filter == TARVEL_KQ_TIMER) {
            // An all-zero time disarms the timer. The helper stays registered with epoll, so a
            // later ADD only has to arm it again.
            itimerspec off = {};
            return timerfd_settime(k->helper, 0, &off, nullptr);
        }
    } else if (!k) {
        int h = helper_for(c);
        if (h < 0) return -1;
        if (!(k = alloc(q, c.filter, c.ident))) {
            close(h);
            errno = ENOMEM;
            return -1;
        }
        k->helper = h;
        epoll_event ev = {};
        ev.events = EPOLLIN;
        // The key needs the slot's new generation, so the slot is allocated before the helper is
        // registered.
        ev.data.u64 = key_of(q, k);
        if (epoll_ctl(q->fd, EPOLL_CTL_ADD, h, &ev) < 0) {
            int e = errno;
            drop(q, k);
            errno = e;
            return -1;
        }
        k->armed = EPOLLIN;
    }
    if (c.flags & TARVEL_KQ_ADD) {
        uint16_t keep = TARVEL_KQ_ONESHOT | TARVEL_KQ_CLEAR;
        // A repeated ADD replaces flags, udata and data but keeps the helper and its epoll
        // registration.
        k->f[0] = {true, (uint16_t)(c.flags & keep), c.udata, c.data};
        if (c.filter == TARVEL_KQ_TIMER && arm_timer(k->helper, c.data, c.flags & TARVEL_KQ_ONESHOT) < 0) return -1;
    }
    if (c.filter == TARVEL_KQ_USER && (c.flags & TARVEL_KQ_TRIGGER)) {
        uint64_t one = 1;
        // EAGAIN means that the eventfd's counter is full; it is then readable already, so the
        // trigger is not lost.
        if (write(k->helper, &one, 8) < 0 && errno != EAGAIN) return -1;
    }
    return 0;
}

// Waits on the epoll set with a timeout in nanoseconds. epoll counts whole
// milliseconds (and its nanosecond form is missing here), so a finer timeout
// waits in ppoll for the set to become ready and then collects.
int epoll_ns(int ep, epoll_event *evs, int n, int64_t ns, const sigset_t *mask) {
    // 2000000 ns goes to epoll as 2 ms, while 1500000 ns takes the ppoll path. So does a time of
    // more than INT_MAX milliseconds.
    if (ns < 0 || (ns % 1000000 == 0 && ns / 1000000 <= INT_MAX)) {
        int ms = ns < 0 ? -1 : (int)(ns / 1000000);
        return mask ? epoll_pwait(ep, evs, n, ms, mask) : epoll_wait(ep, evs, n, ms);
    }
    pollfd p = {ep, POLLIN, 0};
    timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    int r = ppoll(&p, 1, &ts, mask);
    // Another waiter may have collected the events since ppoll returned; the result is then 0, and
    // tarvel_kq_wait goes round again if time is left.
    return r <= 0 ? r : epoll_wait(ep, evs, n, 0);
}

// Collects reports for one wait: first into the caller's array, then into the queue's spill. Used
// with q->lock held.
struct sink {
    tarvel_kevent *out;
    int n, got;
    queue *q;
    void put(const tarvel_kevent &e) {
        if (got < n) out[got++] = e;
        else if (q->nspill < SPILL) q->spill[q->nspill++] = e;
    }
};

// What is left to read from the current position: 70 for a 100-byte file at offset 30. It is 0 at
// or past the end and for anything but a regular file.
int64_t bytes_left(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 || st.st_size < at ? 0 : st.st_size - at;
}

// Reports a descriptor's filters for the epoll events ev.
void fire_fd(queue *q, knote *k, uint32_t ev, sink &s) {
    bool hand_oneshot = false;
    for (int side = 0; side < 2; side++) {
        part &p = k->f[side];
        // epoll reports EPOLLHUP and EPOLLERR without being asked, and they concern both filters,
        // so a hangup gives two reports when both are on.
        uint32_t want = side == 0 ? EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR : EPOLLOUT | EPOLLHUP | EPOLLERR;
        if (!p.on || !(ev & want)) continue;
        tarvel_kevent e = {k->ident, (int16_t)(side ? TARVEL_KQ_WRITE : TARVEL_KQ_READ), p.flags, 0, 0, p.udata};
        if (ev & (side == 0 ? EPOLLHUP | EPOLLRDHUP : EPOLLHUP | EPOLLERR)) e.flags |= TARVEL_KQ_EOF;
        if (ev & EPOLLERR) e.flags |= TARVEL_KQ_ERROR;
        if (k->always && side == 0) e.data = bytes_left((int)k->ident);
        s.put(e);
        if (p.flags & TARVEL_KQ_ONESHOT) {
            p.on = false;
            hand_oneshot = true;
        }
    }
    // The kernel disabled a one-shot registration as a whole; the other filter
    // is armed again.
    if (!hand_oneshot && !(k->armed & EPOLLONESHOT)) return;
    // If reading and writing are both one-shot and only reading fired, the read filter is off now
    // and rearm registers EPOLLOUT alone. With no filter left the slot is freed, and k must not be
    // used after that.
    if (!k->f[0].on && !k->f[1].on) drop(q, k);
    else rearm(q, k);
}

void fire_other(queue *q, knote *k, sink &s) {
    part &p = k->f[0];
    tarvel_kevent e = {k->ident, k->kind, p.flags, 0, 0, p.udata};
    if (k->kind == TARVEL_KQ_TIMER) {
        uint64_t n = 0;
        // The read returns the expirations since the last one and resets them, which also ends the
        // helper's readiness. A 10 ms timer left alone for 35 ms gives 3.
        if (read(k->helper, &n, 8) != 8) return;  // another waiter took it
        e.data = (int64_t)n;
    } else if (k->kind == TARVEL_KQ_USER) {
        // Without CLEAR the counter is left standing, so the helper stays readable and each later
        // wait reports the event again. With CLEAR the read resets it, and several triggers before
        // a wait give one report.
        if (p.flags & TARVEL_KQ_CLEAR) {
            uint64_t n;
            if (read(k->helper, &n, 8) != 8) return;
        }
    } else {
        e.flags |= TARVEL_KQ_EOF;
    }
    // A pidfd stays readable once its process has ended, so the registration must go or it would
    // be reported at every wait. The event e is a copy and outlives the slot.
    if ((p.flags & TARVEL_KQ_ONESHOT) || k->kind == TARVEL_KQ_PROC) drop(q, k);
    s.put(e);
}

void take_spill(queue *q, sink &s) {
    int i = 0;
    while (i < q->nspill && s.got < s.n) s.out[s.got++] = q->spill[i++];
    // Moves the events that found no room to the front, so they come out first next time.
    memmove(q->spill, q->spill + i, sizeof(tarvel_kevent) * (q->nspill - i));
    q->nspill -= i;
}

}  // namespace

void tarvel_kq_init() { pthread_once(&g_once, init_once); }

int tarvel_kq_open(bool priv) {
    tarvel_kq_init();
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    if (priv) {
        int p = tarvel_fd_to_private(fd);
        if (p < 0) {
            close(fd);
            return -1;
        }
        fd = p;
    }
    auto *q = (queue *)calloc(1, sizeof(queue));
    // The registry is indexed by descriptor number, so a number of MAXFD or more can't be served
    // and fails with EMFILE.
    if (fd >= MAXFD || !q) {
        close(fd);
        free(q);
        errno = fd >= MAXFD ? EMFILE : ENOMEM;
        return -1;
    }
    q->fd = fd;
    pthread_mutex_init(&q->lock, nullptr);
    pthread_mutex_lock(&g_lock);
    if (g_q[fd]) retire_locked(g_q[fd]);  // a queue closed behind this layer's back
    g_q[fd] = q;
    q->next = g_live;
    g_live = q;
    pthread_mutex_unlock(&g_lock);
    return fd;
}

int tarvel_kq_ctl(int kq, const tarvel_kevent *changes, int n) {
    queue *q = acquire(kq);
    if (!q) {
        errno = EBADF;
        return -1;
    }
    int r = 0;
    pthread_mutex_lock(&q->lock);
    // Stops at the first change that fails; the ones before it stay applied.
    for (int i = 0; i < n && r == 0; i++) {
        const tarvel_kevent &c = changes[i];
        if (c.filter == TARVEL_KQ_READ || c.filter == TARVEL_KQ_WRITE) r = change_fd(q, c);
        else if (c.filter >= TARVEL_KQ_USER && c.filter <= TARVEL_KQ_PROC) r = change_other(q, c);
        else errno = EINVAL, r = -1;
    }
    // Unlocking and releasing may change errno, for instance when the release frees the queue and
    // closes its helpers.
    int e = errno;
    pthread_mutex_unlock(&q->lock);
    release(q);
    errno = e;
    return r;
}

int tarvel_kq_wait(int kq, tarvel_kevent *out, int n, int64_t timeout_ns, const sigset_t *mask) {
    queue *q = acquire(kq);
    if (!q) {
        errno = EBADF;
        return -1;
    }
    if (n <= 0) {
        release(q);
        errno = EINVAL;
        return -1;
    }
    // A fixed end, so passes that yield nothing don't lengthen the wait. The 0 for an unlimited
    // wait is not read as a time.
    int64_t end = timeout_ns < 0 ? 0 : tarvel_deadline_now() + timeout_ns;
    sink s = {out, n, 0, q};
    int r = 0;
    for (;;) {
        pthread_mutex_lock(&q->lock);
        take_spill(q, s);
        bool always = q->nalways > 0;
        pthread_mutex_unlock(&q->lock);
        // Spilled events are handed out at once, without asking epoll for more.
        if (s.got) break;

        int64_t left = timeout_ns < 0 ? -1 : end - tarvel_deadline_now();
        if (left < 0 && timeout_ns >= 0) left = 0;
        epoll_event evs[SPILL];
        // Runs without q->lock, so other threads can change the queue meanwhile; by_key sorts out
        // events that have become stale. A ready file makes the timeout 0, which still collects
        // what epoll has.
        r = epoll_ns(q->fd, evs, n < SPILL ? n : SPILL, always ? 0 : left, mask);
        if (r < 0) break;
        pthread_mutex_lock(&q->lock);
        for (int i = 0; i < r; i++) {
            knote *k = by_key(q, evs[i].data.u64);
            if (!k) continue;
            if (k->kind == TARVEL_KQ_READ) fire_fd(q, k, evs[i].events, s);
            else fire_other(q, k, s);
        }
        // Always-ready descriptors come last and only fill the room left. The count is tested
        // again at each step because fire_fd may drop a one-shot slot.
        for (int i = 0; i < q->n && q->nalways && s.got < s.n; i++) {
            knote *k = &q->v[i];
            if (k->used && k->always) fire_fd(q, k, EPOLLIN | EPOLLOUT, s);
        }
        pthread_mutex_unlock(&q->lock);
        // r held epoll's event count; the result comes from s.got, and only a negative r means
        // failure.
        r = 0;
        // A pass may give nothing although epoll returned events, as when another waiter read the
        // timer first; it then waits again for the remaining time.
        if (s.got || timeout_ns == 0 || (timeout_ns > 0 && tarvel_deadline_now() >= end)) break;
    }
    int e = errno;
    release(q);
    errno = e;
    return r < 0 ? -1 : s.got;
}

int tarvel_kq_close(int kq) {
    // Must come before the close: once the number is free, another thread could get it for a new
    // queue, which would then be forgotten instead.
    tarvel_kq_forget_fd(kq);
    return close(kq);
}

bool tarvel_kq_is(int fd) {
    if (fd < 0 || fd >= MAXFD) return false;
    pthread_mutex_lock(&g_lock);
    bool is = g_q[fd] != nullptr;
    pthread_mutex_unlock(&g_lock);
    return is;
}

int tarvel_kq_list(int kq, tarvel_kevent *out, int n) {
    queue *q = acquire(kq);
    if (!q) {
        errno = EBADF;
        return -1;
    }
    int total = 0;
    pthread_mutex_lock(&q->lock);
    for (int i = 0; i < q->n; i++) {
        const knote &k = q->v[i];
        if (!k.used) continue;
        for (int side = 0; side < 2; side++) {
            if (!k.f[side].on) continue;
            int16_t filter = k.kind == TARVEL_KQ_READ && side ? (int16_t)TARVEL_KQ_WRITE : k.kind;
            // Counting goes on when out is full, so a result above n tells the caller how much
            // room is needed. With n = 0 it only counts.
            if (total < n) out[total] = {k.ident, filter, k.f[side].flags, 0, k.f[side].data, k.f[side].udata};
            total++;
        }
    }
    pthread_mutex_unlock(&q->lock);
    release(q);
    return total;
}

void tarvel_kq_forget_fd(int fd) {
    if (fd < 0) return;
    pthread_mutex_lock(&g_lock);
    if (fd < MAXFD && g_q[fd]) retire_locked(g_q[fd]);
    // Holding g_lock keeps the listed queues alive without a use count, since a queue leaves the
    // list only under that lock.
    for (queue *q = g_live; q; q = q->next) {
        pthread_mutex_lock(&q->lock);
        if (knote *k = find(q, TARVEL_KQ_READ, (uint64_t)fd)) {
            purge_spill(q, TARVEL_KQ_READ, k->ident);
            purge_spill(q, TARVEL_KQ_WRITE, k->ident);
            drop(q, k);
        }
        pthread_mutex_unlock(&q->lock);
    }
    pthread_mutex_unlock(&g_lock);
}
