// Waits that a guest signal ends, printed as "name=result" lines:
//  - the race-free wait: SIGUSR1 kept blocked and already pending, then
//    ppoll, pselect6, epoll_pwait and epoll_pwait2 with a mask that lets it
//    through: each returns -EINTR at once, the handler runs, and the mask
//    outside the call is the old one;
//  - blocking reads of an eventfd and a timerfd, and sleeps, ended by the
//    interval timer's SIGALRM (a sleep reports the time it had left);
//  - a periodic interval timer's SIGALRM, counted over 200 ms.
#include "probe.h"

#define MS 1000000l
#define SIGUSR1 10
#define SIGALRM 14

static volatile int g_usr1, g_alrm;
static void on_usr1(int s) { (void)s, g_usr1++; }
static void on_alrm(int s) { (void)s, g_alrm++; }

static void handle(int sig, void (*fn)(int)) {
    u64 act[4] = {(u64)fn, 0, 0, 0};
    tv_sys(LX_NR_rt_sigaction, sig, (i64)act, 0, 8, 0, 0);
}
static i64 now(void) {
    i64 ts[2];
    tv_sys2(LX_NR_clock_gettime, 1, (i64)ts);
    return ts[0] * 1000000000 + ts[1];
}
static u64 blocked_now(void) {
    u64 old = 0;
    tv_sys(LX_NR_rt_sigprocmask, 0, 0, (i64)&old, 8, 0, 0);
    return old;
}
static void alarm_in(i64 ns, i64 every) {
    i64 v[4] = {every / 1000000000, every % 1000000000 / 1000, ns / 1000000000, ns % 1000000000 / 1000};
    tv_sys3(LX_NR_setitimer, 0, (i64)v, 0);
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)argc, (void)argv, (void)envp, (void)auxv;
    handle(SIGUSR1, on_usr1);
    handle(SIGALRM, on_alrm);
    u64 usr1 = 1ul << (SIGUSR1 - 1), none = 0;
    tv_sys(LX_NR_rt_sigprocmask, 0, (i64)&usr1, 0, 8, 0, 0);  // block SIGUSR1
    i64 pid = tv_sys0(LX_NR_getpid), tid = tv_sys0(LX_NR_gettid);
    int quiet = (int)tv_sys2(LX_NR_eventfd2, 0, 0x800);
    int ep = (int)tv_sys1(LX_NR_epoll_create1, 0);
    i64 five_s[2] = {5, 0};
    const char *names[] = {"ppoll", "pselect6", "epoll_pwait", "epoll_pwait2"};
    for (int k = 0; k < 4; k++) {
        tv_sys3(LX_NR_tgkill, pid, tid, SIGUSR1);
        int before = g_usr1;
        i64 t0 = now(), r = 0;
        i64 pfd[1] = {(u32)quiet | 1l << 32};
        u64 ev[2];
        u64 sigarg[2] = {(u64)&none, 8};
        if (k == 0) r = tv_sys(LX_NR_ppoll, (i64)pfd, 1, (i64)five_s, (i64)&none, 8, 0);
        if (k == 1) r = tv_sys(LX_NR_pselect6, 0, 0, 0, 0, (i64)five_s, (i64)sigarg);
        if (k == 2) r = tv_sys(LX_NR_epoll_pwait, ep, (i64)ev, 1, 5000, (i64)&none, 8);
        if (k == 3) r = tv_sys(LX_NR_epoll_pwait2, ep, (i64)ev, 1, (i64)five_s, (i64)&none, 8);
        tv_printf("%s=%ld handled=%d fast=%d mask-kept=%d\n", names[k], r, g_usr1 - before, now() - t0 < 2000 * MS,
                  blocked_now() == usr1);
    }
    tv_printf("epoll_pwait-bad-size=%ld\n", tv_sys(LX_NR_epoll_pwait, ep, 0, 1, 0, (i64)&none, 4));

    // The timer repeats, so that a blocking call still ends when an alarm
    // came before it blocked (a busy machine).
    u64 v;
    int block_efd = (int)tv_sys2(LX_NR_eventfd2, 0, 0);
    int seen = g_alrm;
    alarm_in(20 * MS, 20 * MS);
    i64 r = tv_sys3(LX_NR_read, block_efd, (i64)&v, 8);
    alarm_in(0, 0);
    tv_printf("eventfd-read=%ld alarmed=%d\n", r, g_alrm > seen);
    int tfd = (int)tv_sys2(LX_NR_timerfd_create, 1, 0);
    seen = g_alrm;
    alarm_in(20 * MS, 20 * MS);
    r = tv_sys3(LX_NR_read, tfd, (i64)&v, 8);
    alarm_in(0, 0);
    tv_printf("timerfd-read=%ld alarmed=%d\n", r, g_alrm > seen);
    i64 one_s[2] = {1, 0}, rem[2] = {-1, -1};
    seen = g_alrm;
    alarm_in(20 * MS, 20 * MS);
    r = tv_sys2(LX_NR_nanosleep, (i64)one_s, (i64)rem);
    alarm_in(0, 0);
    tv_printf("nanosleep=%ld alarmed=%d rem-ok=%d\n", r, g_alrm > seen, rem[0] == 0 && rem[1] > 500 * MS);
    rem[0] = rem[1] = -1;
    seen = g_alrm;
    alarm_in(20 * MS, 20 * MS);
    r = tv_sys(LX_NR_clock_nanosleep, 1, 0, (i64)one_s, (i64)rem, 0, 0);
    alarm_in(0, 0);
    tv_printf("clock_nanosleep=%ld alarmed=%d rem-ok=%d\n", r, g_alrm > seen, rem[0] == 0 && rem[1] > 500 * MS);

    // Every 10 ms for 200 ms, with the main thread in short sleeps.
    g_alrm = 0;
    i64 end = now() + 200 * MS, ms[2] = {0, 1 * MS};
    alarm_in(10 * MS, 10 * MS);
    while (now() < end) tv_sys2(LX_NR_nanosleep, (i64)ms, 0);
    alarm_in(0, 0);
    tv_printf("periodic-about-20=%d\n", g_alrm >= 8 && g_alrm <= 25);
    return 0;
}
