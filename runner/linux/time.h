// Clocks, the vDSO and sleeps: the guest's sense of time.
#pragma once
#include "platform/clock.h"
#include "runner/linux/abi.h"

#include <cstddef>
#include <cstdint>

// The host clock behind a Linux clock id; ids the table does not know read
// real time.
tarvel_clock lx_clock(int64_t id);
int64_t lx_clock_ns(int64_t id);

// A Linux timespec as a wait takes it: seconds not negative, nanoseconds below
// one second.
inline bool lx_timespec_ok(const linux_timespec &t) { return t.sec >= 0 && t.nsec >= 0 && t.nsec < 1000000000; }
// Its length in nanoseconds, held below 2^62 so that sums cannot overflow.
inline int64_t lx_timespec_ns(const linux_timespec &t) {
    constexpr int64_t MAX_S = (1ll << 62) / 1000000000;
    return t.sec >= MAX_S ? MAX_S * 1000000000 : t.sec * 1000000000 + t.nsec;
}
inline linux_timespec lx_ns_timespec(int64_t ns) { return {ns / 1000000000, ns % 1000000000}; }

// Maps the built-in vDSO image for the guest; its address, or 0 without one.
uint64_t tarvel_vdso_map();

// A runner background thread serving an event queue: makes a private queue,
// registers the user event wake_id on it (cleared on delivery; 0 for none)
// and starts fn(queue) detached, with a stack of stack bytes (0: the
// default). The queue, or -1 when either cannot be made.
int tarvel_queue_thread(void *(*fn)(void *), uint64_t wake_id, size_t stack);

// Makes the sleep and precise-timer queues and the precise-timer thread when
// missing.
void precise_init();
// A precise wake-up of the word w after ns for the calling thread's timed
// wait: a ticket for precise_wake_cancel, or -1 when none could be armed.
int precise_wake_arm(const void *w, int64_t ns);
// Ends the wake-up of a wait that is over; once it returns, the word is not
// woken for it any more.
void precise_wake_cancel(int ticket);
// Sleeps ns nanoseconds on the host's deadline clock: 0, or -1 with errno
// (EINTR with the time left stored in *rem when rem is given).
int precise_sleep(int64_t ns, int64_t *rem);

// The vDSO's entry points: guest code calls them directly, guest arguments in
// x0 and x1, the result in x0.
extern "C" {
int64_t tarvel_vdso_clock_gettime(int64_t id, uint64_t ts);
int64_t tarvel_vdso_gettimeofday(uint64_t tv, uint64_t tz);
int64_t tarvel_vdso_clock_getres(int64_t id, uint64_t res);
}
