// eventfd, timerfd, epoll, ppoll and pselect6 of one thread, printed as
// "name=result" lines. The test hands it descriptors: 60/61 a pipe's read and
// write ends, 62/63 a connected socket pair, 64 the host's null device. With
// the argument "timerfds" only the timerfd cases run.
#include "probe.h"

// Drives the event calls through raw syscalls and prints their results, so a refused call shows as
// a negative number and the run goes on. Durations are reduced to yes-or-no tests against a bound,
// which keeps the lines comparable between slow and fast machines. The groups make and close their
// own eventfds, timerfds and epoll descriptor, but epolls and polls share the pipe 60/61: epolls
// leaves two unread bytes in it, and polls drains them together with its own.
#define NONBLOCK 0x800
#define SEM 1
#define MS 1000000l
#define IN 1
#define OUT 4

static i64 sys(i64 nr, i64 a, i64 b, i64 c, i64 d) { return tv_sys(nr, a, b, c, d, 0, 0); }
static i64 rd8(int fd, u64 *v) { return sys(63, fd, (i64)v, 8, 0); }
static i64 wr8(int fd, u64 v) { return sys(64, fd, (i64)&v, 8, 0); }
static i64 now(void) {
    i64 ts[2];
    tv_sys2(LX_NR_clock_gettime, 1, (i64)ts);
    return ts[0] * 1000000000 + ts[1];
}
static void sleep_ns(i64 ns) {
    i64 ts[2] = {ns / 1000000000, ns % 1000000000};
    tv_sys2(LX_NR_nanosleep, (i64)ts, 0);
}
// The array holds the interval first and the first expiry second, the reverse of the parameters: a
// value of 5 ms with no interval becomes {0, 0, 0, 5000000}. A value of 0 disarms the timer.
static void settime(int fd, i64 flags, i64 value, i64 interval) {
    i64 its[4] = {interval / 1000000000, interval % 1000000000, value / 1000000000, value % 1000000000};
    sys(86, fd, flags, (i64)its, 0);
}

// pad puts data at byte 8 and makes an entry 16 bytes, the kernel's layout where epoll_event is
// not packed; on x86-64 an entry is 12 bytes.
struct ev {
    u32 events, pad;
    u64 data;
};
static i64 ctl(int ep, int op, int fd, u32 events, u64 data) {
    struct ev e = {events, 0, data};
    return sys(21, ep, op, fd, (i64)&e);
}
// Waits and prints the events as "events:data" pairs in order of data, then
// events.
static void show(const char *name, int ep, int max, i64 timeout_ms) {
    struct ev e[100];
    i64 n = tv_sys(LX_NR_epoll_pwait, ep, (i64)e, max, timeout_ms, 0, 0);
    // The kernel promises no order among ready descriptors, so an insertion sort fixes one. An
    // error leaves n negative: the loops are skipped and the number alone is printed.
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && (e[j].data < e[j - 1].data ||
                                  (e[j].data == e[j - 1].data && e[j].events < e[j - 1].events)); j--) {
            struct ev t = e[j];
            e[j] = e[j - 1];
            e[j - 1] = t;
        }
    tv_printf("%s=%ld", name, n);
    for (int i = 0; i < n && i < 4; i++) tv_printf(" %x:%lu", e[i].events, e[i].data);
    tv_puts("\n");
}

static void eventfds(void) {
    tv_printf("eventfd-bad-flag=%ld\n", tv_sys2(LX_NR_eventfd2, 0, 2));
    int e = (int)tv_sys2(LX_NR_eventfd2, 5, NONBLOCK);
    u64 v = 0;
    i64 r = rd8(e, &v);
    tv_printf("eventfd-init=%ld %lu\n", r, v);
    wr8(e, 3);
    wr8(e, 4);
    r = rd8(e, &v);
    tv_printf("eventfd-sum=%ld %lu\n", r, v);
    tv_printf("eventfd-empty=%ld\n", rd8(e, &v));
    tv_printf("eventfd-short-read=%ld\n", sys(63, e, (i64)&v, 4, 0));
    tv_printf("eventfd-short-write=%ld\n", sys(64, e, (i64)&v, 4, 0));
    tv_printf("eventfd-write-max=%ld\n", wr8(e, ~0ul));
    tv_printf("eventfd-write-zero=%ld\n", wr8(e, 0));
    // One struct pollfd packed into an i64: descriptor in bits 0-31, wanted events in 32-47,
    // returned events in 48-63. A counter of 0 is writable but not readable, so of the 5 asked
    // for, 4 comes back.
    i64 p[2] = {e | (long)(IN | OUT) << 32, 0};
    tv_printf("eventfd-poll-after-zero=%ld revents=%x\n", sys(73, (i64)p, 1, (i64)(i64[]){0, 0}, 0),
              (u32)(p[0] >> 48));
    for (int i = 0; i < 100000; i++) wr8(e, 1);
    r = rd8(e, &v);
    tv_printf("eventfd-many=%ld %lu\n", r, v);
    tv_sys1(LX_NR_close, e);

    int s = (int)tv_sys2(LX_NR_eventfd2, 3, NONBLOCK | SEM);
    for (int i = 0; i < 4; i++) {
        // Cleared in each round so that a failed read cannot show the previous value: with a count
        // of 3, rounds 0 to 2 read 1 and round 3 fails with v at 0.
        v = 0;
        r = rd8(s, &v);
        tv_printf("semaphore-%d=%ld %lu\n", i, r, v);
    }
    wr8(s, 2);
    rd8(s, &v);
    r = rd8(s, &v);
    tv_printf("semaphore-after-write=%ld %lu then %ld\n", r, v, rd8(s, &v));
    tv_sys1(LX_NR_close, s);

    int b = (int)tv_sys2(LX_NR_eventfd2, 0, 0);
    int one = 1;
    // b was created blocking with a count of 0, so the read below would hang the probe if this
    // call had no effect.
    sys(29, b, 0x5421, (i64)&one, 0);  // FIONBIO
    tv_printf("eventfd-fionbio=%ld\n", rd8(b, &v));
    tv_sys1(LX_NR_close, b);
}

static void timerfds(void) {
    int t = (int)tv_sys2(LX_NR_timerfd_create, 1, NONBLOCK);
    u64 v = 0;
    tv_printf("timerfd-unarmed-read=%ld\n", rd8(t, &v));
    i64 cur[4] = {9, 9, 9, 9};
    sys(87, t, (i64)cur, 0, 0);
    tv_printf("timerfd-unarmed-get=%ld.%ld %ld.%ld\n", cur[0], cur[1], cur[2], cur[3]);
    i64 bad[3][4] = {{0, 0, 0, 1000000000}, {0, 1000000000, 1, 0}, {0, 0, -1, 0}};
    for (int i = 0; i < 3; i++) tv_printf("timerfd-bad-%d=%ld\n", i, sys(86, t, 0, (i64)bad[i], 0));
    tv_printf("timerfd-settime-not-timerfd=%ld\n", sys(86, 60, 0, (i64)bad[0], 0));

    settime(t, 0, 5 * MS, 0);
    // The 2 s limit only bounds a timer that fails to fire. The raw ppoll writes the time left
    // back into ts, so the later poll that reuses it starts with a little less.
    i64 p[2] = {t | (long)IN << 32, 0}, ts[2] = {2, 0};
    tv_printf("timerfd-oneshot-poll=%ld\n", sys(73, (i64)p, 1, (i64)ts, 0));
    i64 r = rd8(t, &v);
    tv_printf("timerfd-oneshot=%ld %lu\n", r, v);
    sys(87, t, (i64)cur, 0, 0);
    tv_printf("timerfd-oneshot-after=%ld.%ld %ld.%ld\n", cur[0], cur[1], cur[2], cur[3]);

    // About one expiration per 10 ms passed (a busy machine may sleep longer).
    i64 set_at = now();
    settime(t, 0, 10 * MS, 10 * MS);
    sleep_ns(105 * MS);
    r = rd8(t, &v);
    // Counted from before the arming to after the read, so it is an upper bound for v. A sleep of
    // 105 ms gives v = 10; one stretched to 131 ms may give 13, still within periods.
    i64 periods = (now() - set_at) / (10 * MS);
    tv_printf("timerfd-periodic=%ld about-ten=%d\n", r, v >= 6 && (i64)v <= periods);
    i64 old[4];
    i64 nv[4] = {0, 0, 0, 0};
    sys(86, t, 0, (i64)nv, (i64)old);
    tv_printf("timerfd-old-interval=%ld.%ld left-ok=%d\n", old[0], old[1], old[2] == 0 && old[3] > 0 && old[3] <= 10 * MS);

    // An absolute time in the past fires at once.
    settime(t, 1, 1000000000, 0);
    i64 t0 = now();
    i64 pr = sys(73, (i64)p, 1, (i64)ts, 0);
    r = rd8(t, &v);
    tv_printf("timerfd-abs-past=%ld %ld %lu fast=%d\n", pr, r, v, now() - t0 < 900 * MS);
    tv_sys1(LX_NR_close, t);

    // A blocking read waits for the expiry.
    int bl = (int)tv_sys2(LX_NR_timerfd_create, 1, 0);
    t0 = now();
    settime(bl, 0, 3 * MS, 0);
    r = rd8(bl, &v);
    tv_printf("timerfd-blocking=%ld %lu waited=%d\n", r, v, now() - t0 >= 3 * MS);
    tv_sys1(LX_NR_close, bl);
}

static void epolls(void) {
    int ep = (int)tv_sys1(LX_NR_epoll_create1, 0);
    struct ev e[1];
    tv_printf("epoll-maxevents-0=%ld\n", tv_sys(LX_NR_epoll_pwait, ep, (i64)e, 0, 0, 0, 0));
    tv_printf("epoll-bad-epfd=%ld\n", ctl(60, 1, 62, IN, 1));
    // A pipe is no epoll descriptor. Readable and writable: one event with both.
    ctl(ep, 1, 62, IN | OUT, 7);
    show("epoll-socket-writable", ep, 10, 0);
    tv_write(63, "x", 1);
    show("epoll-socket-both", ep, 10, 0);
    ctl(ep, 2, 62, 0, 0);
    show("epoll-after-del", ep, 10, 0);
    // A character device the host cannot watch is always ready.
    ctl(ep, 1, 64, IN | OUT, 8);
    show("epoll-null-device", ep, 10, 0);
    ctl(ep, 2, 64, 0, 0);

    int efd = (int)tv_sys2(LX_NR_eventfd2, 0, NONBLOCK);
    ctl(ep, 1, efd, IN, 1);
    show("epoll-eventfd-quiet", ep, 10, 0);
    wr8(efd, 2);
    show("epoll-eventfd-readable", ep, 10, 0);
    ctl(ep, 3, efd, OUT, 2);
    show("epoll-eventfd-writable", ep, 10, 0);
    tv_sys1(LX_NR_close, efd);
    show("epoll-eventfd-closed", ep, 10, 0);

    int t = (int)tv_sys2(LX_NR_timerfd_create, 1, NONBLOCK);
    ctl(ep, 1, t, IN, 3);
    settime(t, 0, 2 * MS, 0);
    show("epoll-timerfd", ep, 10, 1000);
    tv_sys1(LX_NR_close, t);

    // Edge-triggered: once per write. One-shot: once until modified.
    ctl(ep, 1, 60, IN | (1u << 31), 4);
    // Nothing reads the pipe in this group, so data stays available throughout, and a wait without
    // events comes from the edge or one-shot mode, not from an empty pipe. Modifying the entry
    // rearms it, so no new write is needed.
    tv_write(61, "a", 1);
    show("epoll-edge-first", ep, 10, 0);
    show("epoll-edge-again", ep, 10, 0);
    tv_write(61, "b", 1);
    show("epoll-edge-new-data", ep, 10, 0);
    ctl(ep, 3, 60, IN | (1u << 30), 5);
    show("epoll-oneshot-first", ep, 10, 0);
    show("epoll-oneshot-again", ep, 10, 0);
    ctl(ep, 3, 60, IN | (1u << 30), 6);
    show("epoll-oneshot-rearmed", ep, 10, 0);
    ctl(ep, 2, 60, 0, 0);

    // By now the earlier entries have been deleted or their descriptors closed, so nothing can end
    // the wait before its timeout.
    i64 t0 = now();
    show("epoll-timeout-5ms", ep, 10, 5);
    tv_printf("epoll-timeout-waited=%d\n", now() - t0 >= 5 * MS);
    i64 half[2] = {0, 500000};
    t0 = now();
    struct ev e2[4];
    tv_printf("epoll-pwait2=%ld", tv_sys(LX_NR_epoll_pwait2, ep, (i64)e2, 4, (i64)half, 0, 0));
    tv_printf(" waited=%d\n", now() - t0 >= 500000);
    i64 badts[2] = {0, 1000000000};
    tv_printf("epoll-pwait2-bad=%ld\n", tv_sys(LX_NR_epoll_pwait2, ep, (i64)e2, 4, (i64)badts, 0, 0));

    // 80 ready descriptors: at most 64 per wait.
    int many[80];
    for (int i = 0; i < 80; i++) {
        many[i] = (int)tv_sys2(LX_NR_eventfd2, 1, NONBLOCK);
        ctl(ep, 1, many[i], IN, 100 + i);
    }
    struct ev big[100];
    tv_printf("epoll-at-most-64=%ld\n", tv_sys(LX_NR_epoll_pwait, ep, (i64)big, 100, 0, 0, 0));
    for (int i = 0; i < 80; i++) tv_sys1(LX_NR_close, many[i]);
    tv_sys1(LX_NR_close, ep);
}

static i64 ppoll1(int fd, int events, i64 *ts, int *revents) {
    // Casting fd to u32 keeps a negative one from overwriting the event bits. Descriptor 64 with
    // IN packs to 0x100000040; a readable answer makes it 0x1000100000040, whose top 16 bits give
    // 1.
    i64 p[1] = {(u32)fd | (long)events << 32};
    i64 r = sys(73, (i64)p, 1, (i64)ts, 0);
    *revents = (int)((u64)p[0] >> 48);
    return r;
}

static void polls(void) {
    int rev;
    i64 zero[2] = {0, 0};
    i64 r = ppoll1(64, IN, zero, &rev);
    tv_printf("ppoll-null-device=%ld %x\n", r, rev);
    r = ppoll1(30000, IN, zero, &rev);
    tv_printf("ppoll-private-range=%ld %x\n", r, rev);
    r = ppoll1(100, IN, zero, &rev);
    tv_printf("ppoll-closed=%ld %x\n", r, rev);
    int e = (int)tv_sys2(LX_NR_eventfd2, 0, NONBLOCK);
    r = ppoll1(e, OUT, zero, &rev);
    tv_printf("ppoll-eventfd-writable=%ld %x\n", r, rev);
    // A timeout below a millisecond is waited, not spun.
    i64 sub[2] = {0, 300000};
    i64 t0 = now();
    r = ppoll1(e, IN, sub, &rev);
    tv_printf("ppoll-300us=%ld waited=%d\n", r, now() - t0 >= 300000);
    // 2^32 ms: a timeout that does not wrap to nothing; the timer ends it.
    int t = (int)tv_sys2(LX_NR_timerfd_create, 1, NONBLOCK);
    i64 huge[2] = {4294967, 296000000};
    t0 = now();
    settime(t, 0, 50 * MS, 0);
    r = ppoll1(t, IN, huge, &rev);
    tv_printf("ppoll-huge-timeout=%ld %x waited=%d\n", r, rev, now() - t0 >= 50 * MS);
    tv_printf("ppoll-bad-timeout=%ld\n", ppoll1(60, IN, (i64[]){0, -1}, &rev));

    u64 set[64];
    tv_memset(set, 0, sizeof set);
    tv_printf("pselect-4097=%ld\n", tv_sys(LX_NR_pselect6, 4097, (i64)set, 0, 0, (i64)zero, 0));
    set[100 / 64] = 1ul << (100 % 64);
    tv_printf("pselect-closed=%ld\n", tv_sys(LX_NR_pselect6, 101, (i64)set, 0, 0, (i64)zero, 0));
    tv_write(61, "c", 1);
    // One-word sets cover descriptors 0 to 63, so e must be below 64. pselect6 overwrites the sets
    // with the ready descriptors, which is why rs is filled again before the next call.
    u64 rs[1] = {1ul << 60}, ws[1] = {1ul << (u32)e | 1ul << 61};
    i64 tmo[2] = {1, 0};
    r = tv_sys(LX_NR_pselect6, 64, (i64)rs, (i64)ws, 0, (i64)tmo, 0);
    tv_printf("pselect-ready=%ld read=%d write=%d,%d\n", r, rs[0] == 1ul << 60, (int)(ws[0] >> e & 1),
              (int)(ws[0] >> 61 & 1));
    // Empties the pipe: "a" and "b" from epolls and "c" from above, 3 bytes in all. One byte left
    // would make 60 readable and end the next pselect before its timeout.
    char drop[8];
    sys(63, 60, (i64)drop, 8, 0);
    rs[0] = 1ul << 60;
    // On a timeout the kernel clears the set and writes the time left, here zero, back into this
    // array.
    i64 short_tmo[2] = {0, 2 * MS};
    r = tv_sys(LX_NR_pselect6, 61, (i64)rs, 0, 0, (i64)short_tmo, 0);
    tv_printf("pselect-timeout=%ld set=%lu timeout=%ld.%ld\n", r, rs[0], short_tmo[0], short_tmo[1]);
    tv_sys1(LX_NR_close, e);
    tv_sys1(LX_NR_close, t);
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    if (argc > 1 && !tv_strcmp(argv[1], "timerfds")) {
        timerfds();
        return 0;
    }
    eventfds();
    timerfds();
    epolls();
    polls();
    return 0;
}
