// Waits on, or wakes, the first word of a file mapped shared from descriptor
// 50 (inherited from the test). Arguments: "wait" or "wake", then "private"
// to mark the futex calls private. Prints "wait=<result>" (a 1.5 s timeout) or
// "woke=<waiters woken>" (wakes until one waiter is woken or the wait is
// over). The waiter sets the second word to 1 just before it waits and to 2
// after, and the waker wakes from the first to the second, so that a slow
// start of either runner cannot keep them apart.
#include "probe.h"

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    if (argc < 2) return 2;
    i64 priv = argc > 2 && !tv_strcmp(argv[2], "private") ? 128 : 0;
    i64 p = tv_sys(LX_NR_mmap, 0, 16384, 3, 1, 50, 0);  // PROT_READ|PROT_WRITE, MAP_SHARED
    if (p < 0 && p > -4096) {
        tv_printf("mmap=%ld\n", p);
        return 1;
    }
    volatile u32 *word = (volatile u32 *)p;
    if (!tv_strcmp(argv[1], "wait")) {
        const i64 ts[2] = {1, 500000000};
        word[1] = 1;
        i64 r = tv_sys(LX_NR_futex, (i64)word, 0 | priv, 0, (i64)ts, 0, 0);
        word[1] = 2;
        tv_printf("wait=%ld\n", r);
        return 0;
    }
    const i64 pause[2] = {0, 2000000};
    for (int i = 0; i < 30000 && !word[1]; i++) tv_sys2(LX_NR_nanosleep, (i64)pause, 0);
    i64 woke = 0;
    for (int i = 0; i < 30000 && !woke && word[1] != 2; i++) {
        woke = tv_sys(LX_NR_futex, (i64)word, 1 | priv, 1, 0, 0, 0);
        if (!woke) tv_sys2(LX_NR_nanosleep, (i64)pause, 0);
    }
    tv_printf("woke=%ld\n", woke);
    return 0;
}
