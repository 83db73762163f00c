/* Time and events through glibc: clocks (through the vDSO when there is
   one), sleeps, eventfd, timerfd, epoll, poll and select, printed as lines
   that are the same on any Linux. With the argument "clocks" it only reads
   the clocks, many times. */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* Checks clocks against each other, then sleeps, then event descriptors, using nanosecond readings
   as the common unit. Results are mostly reduced to yes-or-no values or counts, so exact timing
   stays out of them. The eventfd and timerfd made along the way stay open and are reused by the
   final poll and select. */
static int64_t ns(clockid_t c) {
    struct timespec t;
    clock_gettime(c, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc > 1 && !strcmp(argv[1], "clocks")) {
        int64_t last = 0, back = 0;
        for (int i = 0; i < 1000; i++) {
            int64_t t = ns(CLOCK_MONOTONIC);
            back += t < last;
            last = t;
            struct timeval tv;
            gettimeofday(&tv, NULL);
        }
        printf("clocks backwards=%ld\n", (long)back);
        return 0;
    }
    struct timeval tv;
    gettimeofday(&tv, NULL);
    int64_t real = ns(CLOCK_REALTIME), tod = (int64_t)tv.tv_sec * 1000000000 + tv.tv_usec * 1000;
    printf("realtime-agrees=%d time-agrees=%d\n", real - tod < 1000000000 && tod - real < 1000000000,
           (int64_t)time(NULL) - real / 1000000000 <= 1);
    struct timespec res;
    clock_getres(CLOCK_MONOTONIC, &res);
    printf("res=%ld.%09ld\n", (long)res.tv_sec, res.tv_nsec);

    int64_t t0 = ns(CLOCK_MONOTONIC);
    struct timespec two_ms = {0, 2000000};
    nanosleep(&two_ms, NULL);
    usleep(1000);
    /* Only the lower bound is tested, 2 ms plus 1 ms, so oversleeping on a busy machine still
       passes. */
    printf("slept=%d\n", ns(CLOCK_MONOTONIC) - t0 >= 3000000);

    /* In semaphore mode each read takes 1 from the counter, so the loop adds up to 3 and ends when
       the non-blocking read finds zero. */
    int sem = eventfd(3, EFD_SEMAPHORE | EFD_NONBLOCK);
    eventfd_t v;
    int got = 0;
    while (eventfd_read(sem, &v) == 0) got += (int)v;
    printf("semaphore=%d\n", got);

    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    struct itimerspec its = {{0, 5000000}, {0, 5000000}};
    timerfd_settime(tfd, 0, &its, NULL);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 42};
    epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
    int ticks = 0;
    for (int i = 0; i < 3; i++) {
        struct epoll_event out;
        if (epoll_wait(ep, &out, 1, 1000) == 1 && out.data.u64 == 42) {
            uint64_t n;
            /* Reading resets the expiration count, so the next epoll_wait waits for a new tick. A
               late read may return more than 1, yet adds one tick. */
            if (read(tfd, &n, 8) == 8 && n >= 1) ticks++;
        }
    }
    printf("epoll-ticks=%d\n", ticks);

    struct pollfd p = {tfd, POLLIN, 0};
    /* The expiration is left unread here, so the timer is still readable for select. */
    printf("poll=%d\n", poll(&p, 1, 1000));
    fd_set rs, ws;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_SET(tfd, &rs);
    FD_SET(sem, &ws);
    struct timeval one = {1, 0};
    /* Both descriptors count: the timer is readable and the drained eventfd is writable, giving 2.
       The first argument must be the highest descriptor plus one. */
    printf("select=%d\n", select((tfd > sem ? tfd : sem) + 1, &rs, &ws, NULL, &one));
    return 0;
}
