/* What the runner keeps of event descriptors across threads and fork, where
   it follows the target host rather than Linux: a blocking eventfd read that
   another thread's close ends with EBADF, and a fork child that has no epoll
   descriptor of its parent (but its eventfds, timerfds and a disarmed
   interval timer). Also epoll waits woken by another thread's write and by
   a child's end through its pidfd. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

static int g_efd;
static int g_read_result, g_read_errno;

static void *blocked_reader(void *arg) {
    (void)arg;
    uint64_t v;
    g_read_result = (int)read(g_efd, &v, 8);
    g_read_errno = errno;
    return NULL;
}

static void *late_writer(void *arg) {
    usleep(30000);
    eventfd_write(*(int *)arg, 5);
    return NULL;
}

int main(void) {
    g_efd = eventfd(0, 0);
    pthread_t t;
    pthread_create(&t, NULL, blocked_reader, NULL);
    usleep(50000);
    close(g_efd);
    pthread_join(t, NULL);
    printf("read while closed: %d %s\n", g_read_result, g_read_errno == EBADF ? "EBADF" : "other");

    int ep = epoll_create1(0), efd = eventfd(0, EFD_NONBLOCK);
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 9};
    epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
    pthread_create(&t, NULL, late_writer, &efd);
    struct epoll_event out = {0};
    int n = epoll_wait(ep, &out, 1, 5000);
    pthread_join(t, NULL);
    printf("woken by another thread: %d data=%llu\n", n, (unsigned long long)out.data.u64);

    int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
    struct itimerval it = {{0, 0}, {10, 0}};
    setitimer(ITIMER_REAL, &it, NULL);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        struct epoll_event e;
        int r = epoll_wait(ep, &e, 1, 0);
        printf("child epoll_wait: %d %s\n", r, r < 0 && errno == EBADF ? "EBADF" : "");
        uint64_t v = 0;
        eventfd_write(efd, 2);
        read(efd, &v, 8);
        printf("child eventfd: %llu\n", (unsigned long long)v);
        struct itimerspec its = {{0, 0}, {0, 3000000}};
        timerfd_settime(tfd, 0, &its, NULL);
        v = 0;
        read(tfd, &v, 8);
        printf("child timerfd: %llu\n", (unsigned long long)v);
        getitimer(ITIMER_REAL, &it);
        printf("child interval timer: %ld.%06ld\n", (long)it.it_value.tv_sec, (long)it.it_value.tv_usec);
        fflush(stdout);
        _exit(0);
    }
    // The child's end wakes an epoll wait on its pidfd.
    int pep = epoll_create1(0), pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    struct epoll_event pe = {.events = EPOLLIN, .data.u64 = 11}, pout = {0};
    epoll_ctl(pep, EPOLL_CTL_ADD, pfd, &pe);
    int pn = epoll_wait(pep, &pout, 1, 10000);
    int st;
    waitpid(pid, &st, 0);
    printf("parent epoll on the child's pidfd: %d data=%llu\n", pn, (unsigned long long)pout.data.u64);
    struct epoll_event e;
    eventfd_write(efd, 1);
    printf("parent epoll_wait: %d\n", epoll_wait(ep, &e, 1, 0));
    getitimer(ITIMER_REAL, &it);
    printf("parent interval timer armed: %d\n", it.it_value.tv_sec > 5);
    return 0;
}
