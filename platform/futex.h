// Waiting on a 32-bit word until it is woken: the address wait of the target
// host, here the kernel's futex. A private wait is woken only from the own
// process; a shared one by any process that maps the same memory. A private
// and a shared waiter on one word are woken by separate calls.
#pragma once
#include <cstdint>

// Waits while *addr holds expected. 0 when woken (possibly spuriously); -1
// with errno EAGAIN (the word did not hold expected), EINTR (a host signal)
// or EFAULT.
int tarvel_addr_wait(const void *addr, uint32_t expected, bool shared);
// The same with a relative timeout in nanoseconds; ETIMEDOUT when it passed.
int tarvel_addr_wait_for(const void *addr, uint32_t expected, bool shared, int64_t ns);
// Wakes up to n waiters (TARVEL_WAKE_ALL: every one); the number woken, or -1
// with errno.
constexpr int TARVEL_WAKE_ALL = 0x7fffffff;
int tarvel_addr_wake(const void *addr, bool shared, int n);

// A counting semaphore on one word, process-private. Waits return 0, or -1
// with EINTR when a host signal interrupted them (ETIMEDOUT for the timed one).
struct tarvel_sem {
    uint32_t count;
};
void tarvel_sem_signal(tarvel_sem *s);
int tarvel_sem_wait(tarvel_sem *s);
int tarvel_sem_wait_for(tarvel_sem *s, int64_t ns);
