// Linux futexes on the host's address wait. A word in a shared mapping is
// waited on shared, so that another process mapping the same memory can wake
// it; every other word privately. A wake that is not marked private reaches
// both kinds of waiter.
#include "runner/linux/futex.h"

#include "platform/futex.h"
#include "runner/linux/calls.h"
#include "runner/linux/space.h"
#include "runner/linux/time.h"

#include <atomic>
#include <cerrno>

namespace {

constexpr int WAIT = 0, WAKE = 1, REQUEUE = 3, CMP_REQUEUE = 4, LOCK_PI = 6, UNLOCK_PI = 7, TRYLOCK_PI = 8,
              WAIT_BITSET = 9, WAKE_BITSET = 10, LOCK_PI2 = 13;
constexpr uint64_t PRIVATE = 128, CLOCK_RT = 256;
constexpr uint32_t WAITERS = 0x80000000u, OWNER = 0x3fffffffu;
constexpr int64_t PRECISE_BELOW = 2000000000;
constexpr int64_t LX_EDEADLK = 35, LX_ETIMEDOUT = 110;

std::atomic<uint32_t> *word_at(uint64_t uaddr) { return tarvel_gptr<std::atomic<uint32_t>>(uaddr); }

bool shared_word(uint64_t uaddr, uint64_t op) {
    if (op & PRIVATE) return false;
    uint64_t h = tarvel_g2h(uaddr);
    return sm_overlaps(h, h + 4);
}

// A wake of up to n waiters (Linux wakes at least one): private ones first,
// then, unless the call is private, shared ones. The number woken.
int64_t wake(const void *w, bool priv, int64_t n) {
    int want = n < 1 ? 1 : n > TARVEL_WAKE_ALL ? TARVEL_WAKE_ALL : (int)n;
    int woken = tarvel_addr_wake(w, false, want);
    if (woken < 0) woken = 0;
    if (!priv && woken < want) {
        int more = tarvel_addr_wake(w, true, want - woken);
        if (more > 0) woken += more;
    }
    return woken;
}

// A deadline given as a guest timespec on a guest clock, as nanoseconds left
// (-EINVAL for a bad timespec).
int64_t left_until(uint64_t ts, tarvel_clock clock, int64_t *left) {
    linux_timespec t = *tarvel_gptr<linux_timespec>(ts);
    if (!lx_timespec_ok(t)) return -LX_EINVAL;
    *left = lx_timespec_ns(t) - tarvel_clock_ns(clock);
    return 0;
}

int64_t wait_result(int r) {
    if (r == 0) return 0;
    return errno == ETIMEDOUT ? -LX_ETIMEDOUT : lx_err();
}

int64_t futex_wait(const lx_call &c, int cmd) {
    auto *w = word_at(c.a[0]);
    uint32_t expected = (uint32_t)c.a[2];
    bool shared = shared_word(c.a[0], c.a[1]);
    int64_t left = -1;
    if (c.a[3]) {
        if (cmd == WAIT) {
            linux_timespec t = *tarvel_gptr<linux_timespec>(c.a[3]);
            if (!lx_timespec_ok(t)) return -LX_EINVAL;
            left = lx_timespec_ns(t);
        } else if (int64_t e = left_until(c.a[3], c.a[1] & CLOCK_RT ? TARVEL_CLOCK_REALTIME : TARVEL_CLOCK_UPTIME,
                                          &left)) {
            return e;
        }
    }
    if (w->load(std::memory_order_acquire) != expected) return -LX_EAGAIN;
    if (!c.a[3]) return wait_result(tarvel_addr_wait(w, expected, shared));
    if (left < 1) return -LX_ETIMEDOUT;
    return wait_result(futex_wait_timed(w, expected, shared, left));
}

int64_t lock_pi(const lx_call &c, int cmd) {
    auto *w = word_at(c.a[0]);
    bool shared = shared_word(c.a[0], c.a[1]);
    uint32_t tid = (uint32_t)tarvel_cur_tid();
    bool timed = c.a[3] && cmd != TRYLOCK_PI;
    tarvel_clock clock = cmd == LOCK_PI2 && !(c.a[1] & CLOCK_RT) ? TARVEL_CLOCK_UPTIME : TARVEL_CLOCK_REALTIME;
    int64_t left = 0;
    if (timed)
        if (int64_t e = left_until(c.a[3], clock, &left)) return e;
    int64_t deadline = tarvel_clock_ns(clock) + left;
    for (;;) {
        uint32_t v = w->load(std::memory_order_acquire);
        if (!(v & OWNER)) {
            if (w->compare_exchange_weak(v, (v & WAITERS) | tid, std::memory_order_acquire)) return 0;
            continue;
        }
        if ((v & OWNER) == tid) return -LX_EDEADLK;
        if (cmd == TRYLOCK_PI) return -LX_EAGAIN;
        if (!(v & WAITERS)) {
            if (!w->compare_exchange_weak(v, v | WAITERS, std::memory_order_relaxed)) continue;
            v |= WAITERS;
        }
        if (!timed) {
            tarvel_addr_wait(w, v, shared);
            continue;
        }
        left = deadline - tarvel_clock_ns(clock);
        if (left < 1) return -LX_ETIMEDOUT;
        if (futex_wait_timed(w, v, shared, left) < 0 && errno == ETIMEDOUT) return -LX_ETIMEDOUT;
    }
}

int64_t unlock_pi(const lx_call &c) {
    auto *w = word_at(c.a[0]);
    if ((w->load(std::memory_order_acquire) & OWNER) != (uint32_t)tarvel_cur_tid()) return -LX_EPERM;
    w->store(0, std::memory_order_release);
    wake(w, c.a[1] & PRIVATE, TARVEL_WAKE_ALL);
    return 0;
}

}  // namespace

int futex_wait_timed(const void *w, uint32_t expected, bool shared, int64_t ns) {
    // The start is taken before the timer is armed, so that the timer's
    // wake-up always comes after ns have passed since it.
    int64_t t0 = tarvel_deadline_now();
    int ticket = ns < PRECISE_BELOW ? precise_wake_arm(w, ns) : -1;
    int r = tarvel_addr_wait_for(w, expected, shared, ns);
    int e = errno;
    if (ticket >= 0) {
        precise_wake_cancel(ticket);
        // The timer's wake-up looks like any other: the clock tells them
        // apart, and the word. A waker changes the word before it wakes, so
        // a late wake-up that finds it changed is a wake, as Linux counts one
        // that reached the waiter before the waiter saw its time was up.
        bool changed = static_cast<const std::atomic<uint32_t> *>(w)->load(std::memory_order_acquire) != expected;
        if (r == 0 && !changed && tarvel_deadline_now() - t0 >= ns) {
            r = -1;
            e = ETIMEDOUT;
        }
    }
    errno = e;
    return r;
}

int64_t lx_futex(const lx_call &c) {
    int cmd = (int)(c.a[1] & 0x7f);
    bool priv = c.a[1] & PRIVATE;
    switch (cmd) {
    case WAIT:
    case WAIT_BITSET:
        return futex_wait(c, cmd);
    case WAKE:
    case WAKE_BITSET:
        return wake(word_at(c.a[0]), priv, (int32_t)c.a[2]);
    case REQUEUE:
    case CMP_REQUEUE:
        // Nothing is moved: every waiter is woken and looks at its word again.
        return wake(word_at(c.a[0]), priv, TARVEL_WAKE_ALL);
    case LOCK_PI:
    case TRYLOCK_PI:
    case LOCK_PI2:
        return lock_pi(c, cmd);
    case UNLOCK_PI:
        return unlock_pi(c);
    default:
        return -LX_ENOSYS;
    }
}
