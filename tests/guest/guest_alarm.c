/* Which thread takes ITIMER_REAL's SIGALRM: the main thread, unless it
   blocks the signal, another thread taking it then. One line a case: where
   the main thread and a second thread each wait (sleeping with a handler, or
   in sigwait with the signal blocked), and who took the alarm. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Who took the alarm first: 1 main's handler, 2 the second's handler, 3
   main's sigwait, 4 the second's. */
static volatile int g_who;
static volatile int g_kicked;
static pthread_t g_main;
static volatile int g_ready;

static void took(int who) { __sync_bool_compare_and_swap(&g_who, 0, who); }

static void on_alarm(int s) {
    (void)s;
    took(pthread_equal(pthread_self(), g_main) ? 1 : 2);
}

static void block(int on) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGALRM);
    pthread_sigmask(on ? SIG_BLOCK : SIG_UNBLOCK, &s, 0);
}

/* Waits as mode says until the alarm was taken somewhere or 3 s passed:
   "sleep" unblocked (the handler may run on it), "sigwait" with the signal
   blocked, "blocked" asleep with it blocked. */
static void wait_as(const char *mode, int is_main) {
    block(strcmp(mode, "sleep") != 0);
    if (!is_main) g_ready = 1;
    if (strcmp(mode, "sigwait") == 0) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGALRM);
        struct timespec t = {3, 0};
        int got = sigtimedwait(&s, 0, &t);
        if (got == SIGALRM && !g_kicked) took(is_main ? 3 : 4);
        return;
    }
    for (int i = 0; i < 300 && !g_who; i++) {
        struct timespec t = {0, 10000000};
        nanosleep(&t, 0);
    }
}

static void *second(void *arg) {
    wait_as(arg, 0);
    return 0;
}

static void one_case(const char *main_mode, const char *second_mode) {
    g_who = 0;
    g_ready = 0;
    g_kicked = 0;
    block(1);
    pthread_t t;
    pthread_create(&t, 0, second, (void *)second_mode);
    while (!g_ready) usleep(1000);
    usleep(20000);
    struct itimerval v = {{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &v, 0);
    wait_as(main_mode, 1);
    /* A second thread still in sigwait stops waiting. */
    for (int i = 0; i < 3000 && !g_who; i++) usleep(1000);
    g_kicked = 1;
    if (strcmp(second_mode, "sigwait") == 0 && g_who != 4) pthread_kill(t, SIGALRM);
    pthread_join(t, 0);
    static const char *const names[] = {"nobody", "main's handler", "second's handler", "main's sigwait",
                                        "second's sigwait"};
    printf("main %s, second %s: %s\n", main_mode, second_mode, names[g_who]);
    block(1);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGALRM);
    struct timespec z = {0, 0};
    while (sigtimedwait(&s, 0, &z) == SIGALRM) {
    }
}

int main(void) {
    setvbuf(stdout, 0, _IOLBF, 0);
    g_main = pthread_self();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    one_case("sleep", "sigwait");
    one_case("sleep", "sleep");
    one_case("blocked", "sleep");
    one_case("blocked", "sigwait");
    one_case("sigwait", "sleep");
    one_case("sigwait", "sigwait");
    return 0;
}
