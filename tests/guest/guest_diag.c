/* What the runner's diagnostics report of a guest, one case per run:
     exit N          exit_group(N)
     chain N         abort with a chain of N frame records
     loop | fp0 | unmapped | odd   abort with a chain that loops, none, an
                     unreadable one, or a misaligned frame pointer
     stderr          replace descriptor 2 with a pipe, then abort
     segv            a store to an unmapped page with no handler
     block           a thread blocked on a futex, the main thread asleep:
                     prints "ready" and waits for the test's SIGUSR1
     abortdump       a thread blocked on a futex, then abort
     needle          two writes, the second holding "needle" */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static void *blocked(void *arg) {
    (void)arg;
    syscall(SYS_futex, &word, 0 /* FUTEX_WAIT */, 0, NULL, NULL, 0);
    return NULL;
}

static void start_blocked(void) {
    pthread_t t;
    pthread_create(&t, NULL, blocked, NULL);
    struct timespec nap = {0, 300000000};
    nanosleep(&nap, NULL);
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
        start_blocked();
        printf("ready\n");
        fflush(stdout);
        struct timespec nap = {60, 0};
        nanosleep(&nap, NULL);
        return 0;
    }
    if (!strcmp(c, "needle")) {
        write(1, "hay\n", 4);
        write(1, "xxneedlexx\n", 11);
        return 0;
    }
    if (!strcmp(c, "abortdump")) {
        start_blocked();
        abort();
    }
    return 3;
}
