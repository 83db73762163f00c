/*
 * Sleeps and wakes on a 32-bit word through the raw futex call, and builds a counting semaphore on
 * it. A signal raises the count before it wakes, and a waiter tries to take a unit before each
 * sleep, so a unit posted in between makes the wait fail with EAGAIN and is then taken.
 */
#include "platform/futex.h"

#include "platform/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

static long futex(const void *addr, int op, uint32_t val, const timespec *ts) {
    return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

static int wait_op(bool shared) { return shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE; }

int tarvel_addr_wait(const void *addr, uint32_t expected, bool shared) {
    return futex(addr, wait_op(shared), expected, nullptr) < 0 ? -1 : 0;
}

int tarvel_addr_wait_for(const void *addr, uint32_t expected, bool shared, int64_t ns) {
    if (ns <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    return futex(addr, wait_op(shared), expected, &ts) < 0 ? -1 : 0;
}

int tarvel_addr_wake(const void *addr, bool shared, int n) {
    return (int)futex(addr, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, (uint32_t)n, nullptr);
}

void tarvel_sem_signal(tarvel_sem *s) {
    __atomic_fetch_add(&s->count, 1, __ATOMIC_RELEASE);
    tarvel_addr_wake(&s->count, false, 1);
}

static bool sem_take(tarvel_sem *s) {
    uint32_t c = __atomic_load_n(&s->count, __ATOMIC_ACQUIRE);
    // A failed exchange reloads c, so the loop gives up only once it has seen the count at 0.
    while (c > 0)
        if (__atomic_compare_exchange_n(&s->count, &c, c - 1, true, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) return true;
    return false;
}

int tarvel_sem_wait(tarvel_sem *s) {
    while (!sem_take(s))
        if (tarvel_addr_wait(&s->count, 0, false) < 0 && errno != EAGAIN) return -1;
    return 0;
}

int tarvel_sem_wait_for(tarvel_sem *s, int64_t ns) {
    // The end is fixed once, so a retry after a lost race waits only for the time that remains.
    int64_t end = tarvel_deadline_now() + ns;
    while (!sem_take(s))
        if (tarvel_addr_wait_for(&s->count, 0, false, end - tarvel_deadline_now()) < 0 && errno != EAGAIN)
            return -1;
    return 0;
}
