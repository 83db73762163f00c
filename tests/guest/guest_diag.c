/* What the runner's diagnostics report of a guest, one case per run:
     exit N          exit_group(N)
     chain N         abort with a chain of N frame records
     loop | fp0 | unmapped | odd   abort with a chain that loops, none, an
                     unreadable one, or a misaligned frame pointer
     stderr          replace descriptor 2 with a pipe, then abort
     segv            a store to an unmapped page with no handler
     block           a thread blocked on a futex, one in epoll_wait on a
                     pipe, one in a read of a pipe, the main thread asleep:
                     prints "ready" and waits for the test's signals; a
                     wait that ends says so
     abortdump       a thread blocked on a futex, then abort
     needle          two writes, the second holding "needle"
     needlejava      a thread waiting for SIGQUIT in rt_sigtimedwait prints
                     "quit 3" when it comes; the main thread writes "needle"
                     and exits
     closes          closes a file (descriptor 40) and the Binder device (their
                     numbers printed), then descriptor 77, which is not
                     open, five times
     stackfault N [svc]   a thread on a stack of N MiB faults just below
                     its sp at the stack's guard, the stack full of one
                     address; with svc the fault is the system call's
     jump0 mapped|unmapped   a call through a null pointer with x28 at a
                     page holding "dart heap words", or at no page
     killthread block|spin SIG   sends SIG to a thread blocked on a futex or
                     spinning without system calls */
#define _GNU_SOURCE
#include "runner/linux/callnr.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* kill(getpid(), SIGABRT) made with fp as the frame pointer: the runner's
   report walks the chain from there. */
static void abort_with_fp(uint64_t fp) {
    register uint64_t x0 __asm__("x0") = (uint64_t)getpid();
    register uint64_t x1 __asm__("x1") = SIGABRT;
    register uint64_t x8 __asm__("x8") = SYS_kill;
    __asm__ volatile("mov x19, x29\n mov x29, %[fp]\n svc #0\n mov x29, x19"
                     : "+r"(x0)
                     : "r"(x1), "r"(x8), [fp] "r"(fp)
                     : "x19", "memory");
}

static uint64_t records[128][2];
static uint32_t word;

static int running;

/* A started thread says so; the starter waits for that and then a little,
   so that the thread is in its wait (or loop) on a loaded machine too. */
static void wait_running(void) {
    while (!__atomic_load_n(&running, __ATOMIC_ACQUIRE)) sched_yield();
    struct timespec nap = {0, 300000000};
    nanosleep(&nap, NULL);
}

/* A wait that should last for good ended: says which, and why. */
static void ended_early(const char *wait) {
    printf("the %s ended early: %s\n", wait, strerror(errno));
    fflush(stdout);
}

static void *blocked(void *arg) {
    (void)arg;
    __atomic_store_n(&running, 1, __ATOMIC_RELEASE);
    if (syscall(SYS_futex, &word, 0 /* FUTEX_WAIT */, 0, NULL, NULL, 0) != 0) ended_early("futex wait");
    return NULL;
}

/* Waits in epoll_wait for a pipe that is never written, registered with
   the data 0x1234. */
static void *epoll_blocked(void *arg) {
    (void)arg;
    int p[2];
    pipe(p);
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 0x1234};
    epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
    __atomic_store_n(&running, 1, __ATOMIC_RELEASE);
    if (epoll_wait(ep, &ev, 1, -1) != 1) ended_early("epoll wait");
    return NULL;
}

/* Waits in read for a pipe that is never written. */
static void *read_blocked(void *arg) {
    (void)arg;
    int p[2];
    char b;
    pipe(p);
    __atomic_store_n(&running, 1, __ATOMIC_RELEASE);
    if (read(p[0], &b, 1) != 1) ended_early("read");
    return NULL;
}

/* Starts a thread that runs fn and waits until it is in its wait. */
static void start_waiting(void *(*fn)(void *)) {
    pthread_t t;
    __atomic_store_n(&running, 0, __ATOMIC_RELEASE);
    pthread_create(&t, NULL, fn, NULL);
    wait_running();
}

/* Polls once, which makes it a thread that has waited for signals, says so
   on the pipe arg, then waits: a SIGQUIT sent after the poll stays pending
   for the wait. */
static void *quit_waiter(void *arg) {
    int *ready = arg;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    struct timespec none = {0, 0};
    sigtimedwait(&set, NULL, &none);
    write(ready[1], "r", 1);
    int s = sigwaitinfo(&set, NULL);
    char line[16];
    int n = snprintf(line, sizeof line, "quit %d\n", s);
    write(1, line, (size_t)n);
    return NULL;
}

static void *spin(void *arg) {
    __atomic_store_n(&running, 1, __ATOMIC_RELEASE);
    for (volatile uint64_t *n = arg;;) (*n)++;
    return NULL;
}

/* The stack from lo up is full of one address; sp moves to just above lo
   and a store lands in the guard page below it. */
static int fault_by_svc;

static void *fault_near_sp(void *arg) {
    uint64_t lo = (uint64_t)(uintptr_t)arg;
    volatile uint64_t marks[256];
    for (int i = 0; i < 256; i++) marks[i] = (uint64_t)(uintptr_t)&fault_near_sp;
    if (fault_by_svc)
        __asm__ volatile("mov sp, %0\n mov x8, %1\n svc #0\n" : : "r"(lo + 256), "i"(LX_NR_getpid) : "x0", "x8", "memory");
    __asm__ volatile("mov sp, %0\n sub x9, sp, #512\n str xzr, [x9]\n" : : "r"(lo + 256) : "x9", "memory");
    return (void *)(uintptr_t)marks[0];
}

static void jump_null(uint64_t x28) {
    void (*volatile fn)(void) = 0;
    void (*f)(void) = fn;
    __asm__ volatile("mov x28, %0\n blr %1\n" : : "r"(x28), "r"(f) : "x28", "x30", "memory");
}

int main(int argc, char **argv) {
    const char *c = argc > 1 ? argv[1] : "";
    uint64_t ra = (uint64_t)(uintptr_t)&main;
    if (!strcmp(c, "exit")) syscall(SYS_exit_group, atoi(argv[2]));
    if (!strcmp(c, "chain")) {
        int n = atoi(argv[2]);
        for (int i = 0; i < n; i++) {
            records[i][0] = i + 1 < n ? (uint64_t)(uintptr_t)records[i + 1] : 0;
            records[i][1] = ra + 4 * (uint64_t)i;
        }
        abort_with_fp((uint64_t)(uintptr_t)records[0]);
    }
    if (!strcmp(c, "loop")) {
        records[0][0] = (uint64_t)(uintptr_t)records[1];
        records[0][1] = ra;
        records[1][0] = (uint64_t)(uintptr_t)records[0];
        records[1][1] = ra + 4;
        abort_with_fp((uint64_t)(uintptr_t)records[0]);
    }
    if (!strcmp(c, "fp0")) abort_with_fp(0);
    if (!strcmp(c, "odd")) abort_with_fp((uint64_t)(uintptr_t)records[0] + 4);
    if (!strcmp(c, "unmapped")) {
        void *p = mmap(NULL, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(p, 65536);
        abort_with_fp((uint64_t)(uintptr_t)p);
    }
    if (!strcmp(c, "stderr")) {
        int p[2];
        pipe(p);
        dup2(p[1], 2);
        abort();
    }
    if (!strcmp(c, "segv")) {
        void *p = mmap(NULL, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *(volatile int *)p = 1;
    }
    if (!strcmp(c, "block")) {
        start_waiting(blocked);
        start_waiting(epoll_blocked);
        start_waiting(read_blocked);
        printf("ready\n");
        fflush(stdout);
        struct timespec nap = {60, 0};
        if (nanosleep(&nap, NULL) != 0) printf("the sleep ended early: %s\n", strerror(errno));
        fflush(stdout);
        return 0;
    }
    if (!strcmp(c, "needle")) {
        write(1, "hay\n", 4);
        write(1, "xxneedlexx\n", 11);
        return 0;
    }
    if (!strcmp(c, "needlejava")) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGQUIT);
        pthread_sigmask(SIG_BLOCK, &set, NULL);
        pthread_t t;
        int ready[2];
        char b;
        pipe(ready);
        pthread_create(&t, NULL, quit_waiter, ready);
        read(ready[0], &b, 1);
        write(1, "xxneedlexx\n", 11);
        return 0;
    }
    if (!strcmp(c, "closes")) {
        /* A number of its own: the loader opens and closes the low ones. */
        int f = open("/system/bin/guest_diag", O_RDONLY), plain = dup2(f, 40);
        close(f);
        int binder = open("/dev/binder", O_RDWR);
        printf("fds %d %d\n", plain, binder);
        fflush(stdout);
        close(plain);
        close(binder);
        for (int i = 0; i < 5; i++) close(77);
        return 0;
    }
    if (!strcmp(c, "stackfault")) {
        size_t guard = 65536, size = (size_t)atoi(argv[2]) << 20;
        fault_by_svc = argc > 3 && !strcmp(argv[3], "svc");
        char *m = mmap(NULL, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        mprotect(m, guard, PROT_NONE);
        pthread_attr_t a;
        pthread_attr_init(&a);
        pthread_attr_setstack(&a, m + guard, size);
        pthread_t t;
        pthread_create(&t, &a, fault_near_sp, m + guard);
        pthread_join(t, NULL);
        return 0;
    }
    if (!strcmp(c, "jump0")) {
        char *p = mmap(NULL, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        strcpy(p, "dart heap words");
        if (!strcmp(argv[2], "unmapped")) munmap(p, 65536);
        jump_null((uint64_t)(uintptr_t)p);
    }
    if (!strcmp(c, "killthread")) {
        static uint64_t count;
        pthread_t t;
        if (!strcmp(argv[2], "spin")) pthread_create(&t, NULL, spin, &count);
        else pthread_create(&t, NULL, blocked, NULL);
        wait_running();
        pthread_kill(t, atoi(argv[3]));
        struct timespec nap = {0, 300000000};
        nanosleep(&nap, NULL);
        return 0;
    }
    if (!strcmp(c, "abortdump")) {
        start_waiting(blocked);
        abort();
    }
    return 3;
}
