// Sleeps and futex calls of one thread, each printed as "name=result"; a
// timed case adds " t=ok" when it took at least its time (and not far more),
// else " t=short" or " t=long" with the microseconds.
#include "probe.h"

#define MS 1000000l
// This flag is ORed into a futex command for a wait private to the process; the cases named
// "shared" leave it out.
#define PRIV 128
#define CLOCK_RT 256

static i64 now(int clock) {
    i64 ts[2];
    tv_sys2(LX_NR_clock_gettime, clock, (i64)ts);
    return ts[0] * 1000000000 + ts[1];
}

// Holds the monotonic start time of the current case, in nanoseconds. One slot is enough because
// the cases run one after another.
static i64 g_t0;
static void start(void) { g_t0 = now(1); }

// The system call is an argument here, so it has finished before the clock is read. With at_least
// at 2 ms, 1.5 ms prints "t=short 1500us", anything from 2 ms to 2002 ms is ok, and more is long.
static void report(const char *name, i64 r, i64 at_least) {
    i64 took = now(1) - g_t0;
    if (at_least < 0) {
        tv_printf("%s=%ld\n", name, r);
        return;
    }
    const char *verdict = took < at_least ? "short" : took > at_least + 2000 * MS ? "long" : "ok";
    // Only "ok" starts with 'o'. That line omits the microseconds, so its timing text is the same
    // from run to run.
    if (verdict[0] == 'o') tv_printf("%s=%ld t=ok\n", name, r);
    else tv_printf("%s=%ld t=%s %ldus\n", name, r, verdict, took / 1000);
}

// A null ts means no time limit, so such a wait must be one that returns by itself.
static i64 futex(volatile u32 *w, i64 op, i64 val, i64 *ts) { return tv_sys(LX_NR_futex, (i64)w, op, val, (i64)ts, 0, 0); }

// Splits nanoseconds into seconds and remainder: 2 ms becomes {0, 2000000}. ns must not be
// negative, or the remainder would be an invalid field.
static void at(i64 *ts, i64 ns) {
    ts[0] = ns / 1000000000;
    ts[1] = ns % 1000000000;
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)argc, (void)argv, (void)envp, (void)auxv;
    i64 ts[2];
    // Nanoseconds must lie in 0 to 999999999, so the first entry is one too large; the others have
    // a negative field.
    const i64 bad[][2] = {{0, 1000000000}, {-1, 0}, {0, -1}};
    for (int i = 0; i < 3; i++) {
        tv_printf("nanosleep-bad-%d=%ld\n", i, tv_sys2(LX_NR_nanosleep, (i64)bad[i], 0));
        tv_printf("clock_nanosleep-bad-%d=%ld\n", i, tv_sys(LX_NR_clock_nanosleep, 1, 0, (i64)bad[i], 0, 0, 0));
    }
    at(ts, 0);
    start();
    report("nanosleep-zero", tv_sys2(LX_NR_nanosleep, (i64)ts, 0), 0);
    at(ts, 2 * MS);
    start();
    report("nanosleep-2ms", tv_sys2(LX_NR_nanosleep, (i64)ts, 0), 2 * MS);
    // Flag 1 in the next call makes the time absolute, so zero is a deadline already past on the
    // monotonic clock.
    at(ts, 0);
    start();
    report("clock_nanosleep-abs-past", tv_sys(LX_NR_clock_nanosleep, 1, 1, (i64)ts, 0, 0, 0), 0);
    const int clocks[] = {0, 1, 7};
    const char *names[] = {"clock_nanosleep-abs-realtime", "clock_nanosleep-abs-monotonic",
                           "clock_nanosleep-abs-boottime"};
    for (int i = 0; i < 3; i++) {
        // The start is taken before the deadline is computed. In the other order, time lost
        // between the two could make a correct sleep look short.
        start();
        at(ts, now(clocks[i]) + 3 * MS);
        report(names[i], tv_sys(LX_NR_clock_nanosleep, clocks[i], 1, (i64)ts, 0, 0, 0), 3 * MS);
    }
    at(ts, 2 * MS);
    start();
    report("clock_nanosleep-rel-2ms", tv_sys(LX_NR_clock_nanosleep, 1, 0, (i64)ts, 0, 0, 0), 2 * MS);

    volatile u32 word = 1;
    // The word holds 1 but the call expects 0, so it returns at once instead of sleeping without a
    // limit.
    tv_printf("futex-eagain=%ld\n", futex(&word, 0 | PRIV, 0, 0));
    at(ts, 1 * MS);
    start();
    // The expected value now matches and no other thread wakes the word, so the relative timeout
    // has to end the wait.
    report("futex-wait-1ms", futex(&word, 0 | PRIV, 1, ts), 1 * MS);
    at(ts, 1 * MS);
    start();
    report("futex-wait-shared-1ms", futex(&word, 0, 1, ts), 1 * MS);
    at(ts, 0);
    start();
    report("futex-bitset-past", futex(&word, 9 | PRIV, 1, ts), 0);
    start();
    report("futex-bitset-past-rt", futex(&word, 9 | PRIV | CLOCK_RT, 1, ts), 0);
    start();
    at(ts, now(1) + 2 * MS);
    report("futex-bitset-2ms", futex(&word, 9 | PRIV, 1, ts), 2 * MS);
    start();
    at(ts, now(0) + 2 * MS);
    report("futex-bitset-rt-2ms", futex(&word, 9 | PRIV | CLOCK_RT, 1, ts), 2 * MS);
    tv_printf("futex-bad-timespec=%ld\n", futex(&word, 0 | PRIV, 1, (i64 *)bad[0]));
    tv_printf("futex-bitset-bad-timespec=%ld\n", futex(&word, 9 | PRIV, 1, (i64 *)bad[2]));
    tv_printf("futex-wake-none=%ld\n", futex(&word, 1 | PRIV, 1, 0));
    tv_printf("futex-wake-shared-none=%ld\n", futex(&word, 1, 0x7fffffff, 0));
    tv_printf("futex-requeue-none=%ld\n", futex(&word, 3 | PRIV, 1, 0));
    tv_printf("futex-cmp-requeue-none=%ld\n", futex(&word, 4 | PRIV, 1, 0));

    i64 tid = tv_sys0(LX_NR_gettid);
    // Zero means unlocked to the priority-inheritance commands; the kernel stores the owner's
    // thread id in the word when it grants the lock.
    word = 0;
    tv_printf("futex-lock-pi=%ld\n", futex(&word, 6 | PRIV, 0, 0));
    tv_printf("futex-lock-pi-holds-tid=%d\n", word == (u32)tid);
    tv_printf("futex-lock-pi-own=%ld\n", futex(&word, 6 | PRIV, 0, 0));
    tv_printf("futex-trylock-pi-own=%ld\n", futex(&word, 8 | PRIV, 0, 0));
    tv_printf("futex-unlock-pi=%ld\n", futex(&word, 7 | PRIV, 0, 0));
    tv_printf("futex-unlock-pi-clears=%d\n", word == 0);
    word = 0x40000000;  // owner died, no owner: taken, the bit dropped
    tv_printf("futex-trylock-pi-free=%ld\n", futex(&word, 8 | PRIV, 0, 0));
    tv_printf("futex-trylock-pi-word-is-tid=%d\n", word == (u32)tid);
    // Poses as a lock held by another thread, which relies on this thread's own id not being
    // 12345.
    word = 12345;
    tv_printf("futex-unlock-pi-other=%ld\n", futex(&word, 7 | PRIV, 0, 0));
    tv_printf("futex-trylock-pi-other=%ld\n", futex(&word, 8 | PRIV, 0, 0));
    start();
    // This command measures its absolute deadline on the realtime clock, while command 13 below
    // uses the monotonic one unless CLOCK_RT is set.
    at(ts, now(0) + 2 * MS);
    report("futex-lock-pi-timeout", futex(&word, 6 | PRIV, 0, ts), 2 * MS);
    // The top bit marks waiters and the low bits keep the owner, so the word compared is
    // 0x80003039.
    tv_printf("futex-lock-pi-sets-waiters=%d\n", word == (0x80000000u | 12345));
    start();
    at(ts, now(1) + 2 * MS);
    report("futex-lock-pi2-timeout", futex(&word, 13 | PRIV, 0, ts), 2 * MS);
    const int unsupported[] = {2, 5, 11, 12, 14};
    for (int i = 0; i < 5; i++) tv_printf("futex-cmd-%d=%ld\n", unsupported[i], futex(&word, unsupported[i], 0, 0));
    return 0;
}
