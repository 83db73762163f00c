/* Wake-ups between two threads, for the figures:
     pingpong N: N round trips through two futex words ("pingpong N in S s");
     epoll N:    N eventfd writes by one thread, each timed until another
                 thread's epoll_wait returns ("epoll N median U us p99 V us"). */
#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Measures how long one thread takes to wake another, with main on one side and a single helper
   thread on the other. The two take strict turns: each futex word is a flag that post raises and
   wait_for sleeps on and then lowers, so at most one post per word is pending. The round count,
   descriptors and send times pass through globals, which main sets up before it starts the helper. */
static long g_n;
static uint32_t g_ping, g_pong;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* The kernel sleeps only if the word is still 0, so a post that lands between the load and the
   call is not lost, and the loop covers early returns. */
static void wait_for(uint32_t *w) {
    while (!__atomic_load_n(w, __ATOMIC_ACQUIRE)) syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
    __atomic_store_n(w, 0, __ATOMIC_RELAXED);
}

static void post(uint32_t *w) {
    __atomic_store_n(w, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static void *ponger(void *arg) {
    (void)arg;
    for (long i = 0; i < g_n; i++) {
        wait_for(&g_ping);
        post(&g_pong);
    }
    return NULL;
}

static int g_efd, g_ep;
static double *g_sent;
static uint32_t g_taken;

static void *writer(void *arg) {
    (void)arg;
    for (long i = 0; i < g_n; i++) {
        g_sent[i] = now();
        eventfd_write(g_efd, 1);
        wait_for(&g_taken);
    }
    return NULL;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    g_n = atol(argv[2]);
    pthread_t t;
    if (!strcmp(argv[1], "pingpong")) {
        pthread_create(&t, NULL, ponger, NULL);
        double t0 = now();
        for (long i = 0; i < g_n; i++) {
            post(&g_ping);
            wait_for(&g_pong);
        }
        double took = now() - t0;
        pthread_join(t, NULL);
        printf("pingpong %ld in %.3f s\n", g_n, took);
        return 0;
    }
    g_efd = eventfd(0, EFD_NONBLOCK);
    g_ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN};
    epoll_ctl(g_ep, EPOLL_CTL_ADD, g_efd, &ev);
    g_sent = calloc(g_n, sizeof(double));
    double *lat = calloc(g_n, sizeof(double));
    pthread_create(&t, NULL, writer, NULL);
    for (long i = 0; i < g_n; i++) {
        struct epoll_event out;
        while (epoll_wait(g_ep, &out, 1, -1) != 1) {
        }
        lat[i] = now() - g_sent[i];
        eventfd_t v;
        /* Emptying the counter must come before the post: epoll is level-triggered here and would
           otherwise report the old event again in the next round. */
        eventfd_read(g_efd, &v);
        post(&g_taken);
    }
    pthread_join(t, NULL);
    qsort(lat, g_n, sizeof(double), by_value);
    /* Indexes into the sorted times: 1000 rounds give lat[500] and lat[990]. */
    printf("epoll %ld median %.1f us p99 %.1f us\n", g_n, lat[g_n / 2] * 1e6, lat[g_n * 99 / 100] * 1e6);
    return 0;
}
