// Interval timers: settings and what getitimer reports, as "name=result"
// lines. With the argument "alarm" it arms ITIMER_REAL for 50 ms and sleeps
// 30 s, so that the alarm ends it.
#include "probe.h"

static i64 setit(i64 which, const i64 *nv, i64 *old) { return tv_sys3(LX_NR_setitimer, which, (i64)nv, (i64)old); }
static i64 getit(i64 which, i64 *cur) { return tv_sys2(LX_NR_getitimer, which, (i64)cur); }

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    if (argc > 1 && !tv_strcmp(argv[1], "alarm")) {
        const i64 v[4] = {0, 0, 0, 50000};
        setit(0, v, 0);
        const i64 ts[2] = {30, 0};
        tv_sys2(LX_NR_nanosleep, (i64)ts, 0);
        tv_puts("still here\n");
        return 1;
    }
    // Ignored here: a timer that fires while the settings are looked at does
    // no harm.
    const u64 ignore[4] = {1, 0, 0, 0};
    tv_sys(LX_NR_rt_sigaction, 14, (i64)ignore, 0, 8, 0, 0);
    i64 cur[4];
    const i64 ten_s[4] = {0, 0, 10, 0}, bad_usec[4] = {0, 0, 0, 1000000}, neg[4] = {-1, 0, 1, 0};
    tv_printf("which-3=%ld\n", setit(3, ten_s, 0));
    tv_printf("get-which-3=%ld\n", getit(3, cur));
    tv_printf("usec-1e6=%ld\n", setit(0, bad_usec, 0));
    tv_printf("negative=%ld\n", setit(0, neg, 0));
    tv_printf("arm=%ld\n", setit(0, ten_s, 0));
    getit(0, cur);
    tv_printf("armed-left-ok=%d interval=%ld.%ld\n", cur[2] == 9 || (cur[2] == 10 && cur[3] == 0), cur[0], cur[1]);
    const i64 short_every[4] = {0, 20000, 0, 150000};  // 150 ms, then every 20 ms
    i64 old[4];
    tv_printf("rearm=%ld old-left-ok=%d\n", setit(0, short_every, old), old[2] == 9);
    getit(0, cur);
    tv_printf("short=%ld.%ld left-below-150ms=%d\n", cur[0], cur[1], cur[2] == 0 && cur[3] > 0 && cur[3] <= 150000);
    const i64 zero[4] = {0, 0, 0, 0};
    setit(0, zero, 0);
    getit(0, cur);
    tv_printf("disarmed=%ld.%ld %ld.%ld\n", cur[0], cur[1], cur[2], cur[3]);
    const i64 cpu[4] = {1, 2, 3, 4};
    tv_printf("virtual=%ld\n", setit(1, cpu, 0));
    getit(1, cur);
    tv_printf("virtual-kept=%ld.%ld %ld.%ld\n", cur[0], cur[1], cur[2], cur[3]);
    const i64 tiny[4] = {0, 0, 0, 0};
    setit(2, tiny, 0);
    getit(2, cur);
    tv_printf("prof-unset=%ld.%ld %ld.%ld\n", cur[0], cur[1], cur[2], cur[3]);
    return 0;
}
