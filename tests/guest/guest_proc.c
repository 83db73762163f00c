/* Threads, signals and processes through glibc, printed as lines that are the
   same on any Linux. The first argument picks the case:
     threads N     N threads created and joined, each counting under a mutex
                   and keeping a thread-local value of its own
     signals       handlers, masks, pthread_kill (also of a thread just
                   created), sigwait in a thread,
                   sigsuspend, alarm, a fault caught with siglongjmp
     spawn N PATH [K]  N children forked, at most K (1) at a time, each execs
                   PATH with "exit" and its number; the exit codes are summed
     join N        N threads, each created and joined before the next
     fork N        N children forked one at a time, each exiting at once
     raise N       N signals to the thread itself, each taken by a handler
     fork-busy N   N children forked while one thread signals the main
                   thread without pause and another starts threads; each
                   child starts a thread that signals its main thread once;
                   children that do not end in time are counted as stuck
     spin          threads spin in guest code and in system calls, one waits
                   for good; "spinning" once they run, then the main thread
                   spins too
     stuck-child   a child forked while another thread holds a lock waits
                   for that lock for good beside two spinning threads (its
                   pid is printed); how it ended is printed once it has
     orphan PATH   a child forked while threads signal and start waits until
                   its parent is gone, then starts a thread, posix_spawns
                   PATH with "exit 3" and takes a signal; says how they went
     children PATH children started by posix_spawn, vfork and fork, each
                   ending by exit, a fault or abort, as waitpid reports them
     spawn-missing posix_spawn of a program that does not exist
     kill-starting PATH N  N children each started by posix_spawn, vfork+exec
                   and fork+exec of PATH with "sleep 8", sent SIGKILL or
                   SIGTERM at once or a few milliseconds later, while the
                   child may still be starting: how many ended by the signal
                   (the first child that does not ends the count)
     sleep S       sleeps S seconds, then exits 0
     protect-share N S [leave]  N children, each changing the protection of
                   random 4 KiB pages of its own mapping and writing to them
                   (faults taken by a handler), count in a mapping shared
                   with the parent; after S seconds the parent stops them
                   and checks every count against the child's own, or with
                   "leave" goes without a word to them (their parent-death
                   signal ends them)
     exit K        exits with K; segv, abort: dies of SIGSEGV, of SIGABRT */
#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long counter;
static __thread long mine;

static void *count(void *arg) {
    mine = (long)arg;
    for (int i = 0; i < 10; i++) {
        pthread_mutex_lock(&lock);
        counter++;
        pthread_mutex_unlock(&lock);
    }
    return (void *)(mine == (long)arg ? mine : -1);
}

static int threads(int n) {
    pthread_t *t = calloc((size_t)n, sizeof *t);
    for (long i = 0; i < n; i++)
        if (pthread_create(&t[i], NULL, count, (void *)i) != 0) return printf("create %ld failed\n", i), 1;
    long sum = 0;
    for (int i = 0; i < n; i++) {
        void *r;
        pthread_join(t[i], &r);
        sum += (long)r;
    }
    printf("threads=%d counted=%ld own-values=%s\n", n, counter, sum == (long)n * (n - 1) / 2 ? "kept" : "mixed");
    return 0;
}

static volatile sig_atomic_t got_usr1, got_alrm, got_info_ok;
static sigjmp_buf fault_jump;

static void on_usr1(int s, siginfo_t *si, void *uc) {
    (void)uc;
    got_usr1++;
    got_info_ok = s == SIGUSR1 && si->si_signo == SIGUSR1 && si->si_pid == getpid();
}
static void on_alrm(int s) { (void)s, got_alrm++; }
static void on_segv(int s) { (void)s, siglongjmp(fault_jump, 1); }
static volatile int *volatile nowhere = (int *)16;

static void *waiter(void *arg) {
    sigset_t *set = arg;
    int s = 0;
    sigwait(set, &s);
    return (void *)(long)s;
}

static volatile sig_atomic_t sleeper_started;

// Says it is about to pause: a signal that came while the thread was still
// starting would be taken before pause and leave it waiting for good.
static void *sleeper(void *arg) {
    (void)arg;
    sleeper_started = 1;
    pause();
    return NULL;
}

// Waits, SIGUSR1 blocked but in sigsuspend, until the handler has run.
static void *suspender(void *arg) {
    sigset_t none;
    sigemptyset(&none);
    while (got_usr1 < (long)arg) sigsuspend(&none);
    return NULL;
}

static int signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_usr1;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, NULL);
    raise(SIGUSR1);
    printf("raise: handled=%d info=%d\n", (int)got_usr1, (int)got_info_ok);

    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    raise(SIGUSR1);
    printf("blocked: handled=%d\n", (int)got_usr1);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    printf("unblocked: handled=%d\n", (int)got_usr1);

    // A thread blocked in pause gets its own signal.
    pthread_t t;
    pthread_create(&t, NULL, sleeper, NULL);
    while (!sleeper_started) usleep(1000);
    usleep(50000);
    pthread_kill(t, SIGUSR1);
    pthread_join(t, NULL);
    printf("pthread_kill: handled=%d\n", (int)got_usr1);

    // A thread signalled the moment it exists, before it can have run.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pthread_create(&t, NULL, suspender, (void *)(long)(got_usr1 + 1));
    int e = pthread_kill(t, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_join(t, NULL);
    printf("pthread_kill at creation: %d handled=%d\n", e, (int)got_usr1);

    // sigwait in a thread, the signal blocked everywhere.
    sigset_t w;
    sigemptyset(&w);
    sigaddset(&w, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &w, &old);
    pthread_create(&t, NULL, waiter, &w);
    usleep(50000);
    kill(getpid(), SIGUSR2);
    void *r;
    pthread_join(t, &r);
    printf("sigwait: %ld\n", (long)r);
    pthread_sigmask(SIG_SETMASK, &old, NULL);

    signal(SIGALRM, on_alrm);
    sigset_t none;
    sigemptyset(&none);
    alarm(1);
    while (!got_alrm) sigsuspend(&none);
    printf("alarm: %d\n", (int)got_alrm);

    signal(SIGSEGV, on_segv);
    if (sigsetjmp(fault_jump, 1) == 0) {
        *nowhere = 1;
        printf("fault: not taken\n");
    } else {
        printf("fault: caught\n");
    }
    return 0;
}

static int spawn(int n, const char *path, int at_once) {
    long sum = 0, want = 0;
    int started = 0, running = 0;
    while (started < n || running) {
        if (started < n && running < at_once) {
            want += started % 7;
            pid_t pid = fork();
            if (pid < 0) return printf("fork %d: %s\n", started, strerror(errno)), 1;
            if (pid == 0) {
                char k[16];
                snprintf(k, sizeof k, "%d", started % 7);
                execl(path, path, "exit", k, (char *)NULL);
                _exit(100);
            }
            started++;
            running++;
            continue;
        }
        int st;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0 || !WIFEXITED(st)) return printf("child %d: status %#x\n", (int)pid, st), 1;
        running--;
        sum += WEXITSTATUS(st);
    }
    printf("spawned=%d sum=%s\n", n, sum == want ? "right" : "wrong");
    return 0;
}

static int join(int n) {
    long sum = 0;
    for (long i = 0; i < n; i++) {
        pthread_t t;
        void *r;
        if (pthread_create(&t, NULL, count, (void *)i) != 0) return printf("create %ld failed\n", i), 1;
        pthread_join(t, &r);
        sum += (long)r;
    }
    printf("joined=%d counted=%ld\n", n, counter);
    return sum == (long)n * (n - 1) / 2 ? 0 : 1;
}

static int forks(int n) {
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) _exit(i % 7);
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != i % 7)
            return printf("child %d: status %#x\n", i, st), 1;
    }
    printf("forked=%d\n", n);
    return 0;
}

static int raises(int n) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_usr1;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, NULL);
    for (int i = 0; i < n; i++) raise(SIGUSR1);
    printf("raised=%d handled=%d\n", n, (int)got_usr1);
    return 0;
}

static volatile int stop_signalling;
static pid_t main_tid;

// tgkill itself, not pthread_kill: glibc's lock in pthread_kill, held by a
// sender while another thread forks, stays held in the child.
static void signal_main(void) { syscall(SYS_tgkill, getpid(), main_tid, SIGUSR1); }

static void *signaller(void *arg) {
    (void)arg;
    while (!stop_signalling) signal_main();
    return NULL;
}

static void *nothing(void *arg) { return arg; }

static void *starter(void *arg) {
    (void)arg;
    while (!stop_signalling) {
        pthread_t t;
        if (pthread_create(&t, NULL, nothing, NULL) == 0) pthread_join(t, NULL);
    }
    return NULL;
}

static volatile int signalled_once;

static void *signal_once(void *arg) {
    (void)arg;
    signal_main();
    signalled_once = 1;
    return NULL;
}

static double seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// A child whose sender stays stuck gives up after twenty seconds.
static int forked_child(void) {
    main_tid = (pid_t)syscall(SYS_gettid);
    pthread_t t;
    if (pthread_create(&t, NULL, signal_once, NULL) != 0) return 2;
    for (double end = seconds() + 20; !signalled_once && seconds() < end;) usleep(1000);
    if (!signalled_once) return 3;
    pthread_join(t, NULL);
    return 0;
}

// A child that has not ended within forty seconds is killed. The signals
// cut the sleeps short: the clock bounds the wait.
static int waited(pid_t pid) {
    int st = 0;
    for (double end = seconds() + 40; seconds() < end;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 && errno != EINTR) return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return 3;
}

// SIGUSR1 handled, and the threads that signal the main thread and start
// threads of their own without pause (s and c): 0, or 1 when one could not
// start.
static int start_busy_threads(pthread_t *s, pthread_t *c) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_usr1;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGUSR1, &sa, NULL);
    main_tid = (pid_t)syscall(SYS_gettid);
    if (pthread_create(s, NULL, signaller, NULL) != 0 || pthread_create(c, NULL, starter, NULL) != 0)
        return printf("create failed\n"), 1;
    return 0;
}

static int fork_busy(int n) {
    pthread_t s, c;
    if (start_busy_threads(&s, &c)) return 1;
    int stuck = 0;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) _exit(forked_child());
        int r = pid < 0 ? -1 : waited(pid);
        if (r != 0 && r != 3) return printf("child %d: %d\n", i, r), 1;
        stuck += r == 3;
    }
    stop_signalling = 1;
    pthread_join(s, NULL);
    pthread_join(c, NULL);
    printf("forked=%d stuck=%d\n", n, stuck);
    return 0;
}

extern char **environ;

static void report(const char *how, pid_t pid) {
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) {
        printf("%s: no child (%s)\n", how, strerror(errno));
    } else if (WIFEXITED(st)) {
        printf("%s: exited %d\n", how, WEXITSTATUS(st));
    } else if (WIFSIGNALED(st)) {
        printf("%s: killed by signal %d\n", how, WTERMSIG(st));
    } else {
        printf("%s: status %#x\n", how, st);
    }
}

static pid_t spawned(const char *path, const char *what, const char *arg) {
    char *argv[] = {(char *)path, (char *)what, (char *)arg, NULL};
    pid_t pid;
    int e = posix_spawn(&pid, path, NULL, NULL, argv, environ);
    if (e) printf("posix_spawn %s: %s\n", what, strerror(e));
    return e ? -1 : pid;
}

static int children(const char *path) {
    report("posix_spawn, exit 3", spawned(path, "exit", "3"));
    report("posix_spawn, SIGSEGV", spawned(path, "segv", NULL));
    report("posix_spawn, abort", spawned(path, "abort", NULL));
    pid_t pid = vfork();
    if (pid == 0) {
        execl(path, path, "exit", "4", (char *)NULL);
        _exit(127);
    }
    report("vfork+exec, exit 4", pid);
    pid = vfork();
    if (pid == 0) _exit(5);
    report("vfork, _exit 5", pid);
    pid = fork();
    if (pid == 0) *nowhere = 1;
    report("fork, SIGSEGV", pid);
    pid = fork();
    if (pid == 0) abort();
    report("fork, abort", pid);
    return 0;
}

static volatile unsigned long spun;

static void *spin_in_guest(void *arg) {
    for (;;) spun++;
    return arg;
}

static void *spin_in_calls(void *arg) {
    for (;;) syscall(SYS_getppid);
    return arg;
}

static pthread_mutex_t held_lock = PTHREAD_MUTEX_INITIALIZER, wait_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
static volatile int lock_held, waiting;

static void *hold_for_good(void *arg) {
    pthread_mutex_lock(&held_lock);
    lock_held = 1;
    for (;;) pause();
    return arg;
}

static void *wait_for_good(void *arg) {
    pthread_mutex_lock(&wait_lock);
    waiting = 1;
    for (;;) pthread_cond_wait(&never, &wait_lock);
    return arg;
}

static int start_spinners(void) {
    pthread_t t;
    for (int i = 0; i < 2; i++)
        if (pthread_create(&t, NULL, spin_in_guest, NULL) != 0 || pthread_create(&t, NULL, spin_in_calls, NULL) != 0)
            return 1;
    return 0;
}

static int spin(void) {
    pthread_t t;
    if (start_spinners() || pthread_create(&t, NULL, wait_for_good, NULL) != 0) return printf("create failed\n"), 1;
    while (!waiting) usleep(1000);
    printf("spinning\n");
    for (;;) spun++;
}

// The child's lock is the one another thread of the parent held at the fork:
// it waits for good, as on Linux.
static int stuck_child(void) {
    pthread_t t;
    if (pthread_create(&t, NULL, hold_for_good, NULL) != 0) return printf("create failed\n"), 1;
    while (!lock_held) usleep(1000);
    pid_t pid = fork();
    if (pid == 0) {
        if (start_spinners()) _exit(2);
        printf("child %d stuck\n", (int)getpid());
        pthread_mutex_lock(&held_lock);
        _exit(3);
    }
    report("stuck child", pid);
    return 0;
}

static int orphan(const char *path) {
    pthread_t s, c;
    if (start_busy_threads(&s, &c)) return 1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return printf("fork: %s\n", strerror(errno)), 1;
    if (pid > 0) {
        for (;;) pause();
    }
    printf("child waits\n");
    for (double end = seconds() + 120; getppid() == parent;) {
        if (seconds() > end) return printf("orphan: the parent stays\n"), 1;
        usleep(10000);
    }
    got_usr1 = 0;
    pthread_t t;
    void *r = NULL;
    int joined = pthread_create(&t, NULL, nothing, (void *)7L) == 0 && pthread_join(t, &r) == 0 && r == (void *)7L;
    printf("orphan: thread %s\n", joined ? "joined" : "lost");
    report("orphan: posix_spawn, exit 3", spawned(path, "exit", "3"));
    raise(SIGUSR1);
    printf("orphan: signal %s\n", got_usr1 ? "handled" : "lost");
    return 0;
}

// A child started one of three ways, each execing PATH "sleep 8".
static pid_t started(int how, const char *path) {
    char *argv[] = {(char *)path, "sleep", "8", NULL};
    pid_t pid = -1;
    if (how == 0) {
        if (posix_spawn(&pid, path, NULL, NULL, argv, environ)) return -1;
        return pid;
    }
    pid = how == 1 ? vfork() : fork();
    if (pid == 0) {
        execv(path, argv);
        _exit(127);
    }
    return pid;
}

static int kill_starting(const char *path, int n) {
    static const char *ways[] = {"posix_spawn", "vfork+exec", "fork+exec"};
    static const int sigs[] = {SIGKILL, SIGTERM};
    for (int how = 0; how < 3; how++) {
        for (int k = 0; k < 2; k++) {
            int ended = 0;
            const char *why = "";
            for (int i = 0; i < n; i++) {
                pid_t pid = started(how, path);
                if (pid < 0) return printf("%s: cannot start\n", ways[how]), 1;
                // At once, or up to 38 ms later: while the child starts.
                if (i % 4) usleep(2000 * (i % 20));
                int sent = kill(pid, sigs[k]);
                int st = waited(pid);
                if (sent == 0 && st == 128 + sigs[k]) {
                    ended++;
                    continue;
                }
                why = sent ? " (the kill failed)" : " (the child ended otherwise)";
                break;
            }
            printf("%s, %s: %d of %d ended by it%s\n", ways[how], strsignal(sigs[k]), ended, n, why);
        }
    }
    return 0;
}

struct share_count {
    volatile unsigned long ops, final, hash;
};
static sigjmp_buf protect_jump;
static volatile sig_atomic_t protect_stop;
static void on_protect_fault(int s) { (void)s, siglongjmp(protect_jump, 1); }
static void on_protect_stop(int s) { (void)s, protect_stop = 1; }

static void protect_child(struct share_count *c, int i) {
    prctl(PR_SET_PDEATHSIG, SIGALRM);
    signal(SIGALRM, on_protect_stop);
    signal(SIGSEGV, on_protect_fault);
    signal(SIGBUS, on_protect_fault);
    size_t pages = 16 + (size_t)i;
    unsigned char *m = mmap(NULL, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    static const int prots[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE, PROT_WRITE};
    volatile unsigned long mine = 0, h = 0;  // kept across the fault handler's jumps
    unsigned seed = 1234 + (unsigned)i;
    while (!protect_stop) {
        size_t p = (size_t)rand_r(&seed) % pages;
        mprotect(m + p * 4096, 4096, prots[rand_r(&seed) % 4]);
        if (!sigsetjmp(protect_jump, 1)) m[p * 4096 + (mine & 4095)] = (unsigned char)mine;
        mine++;
        h = h * 31 + mine;
        c[i].ops = mine;
        c[i].hash = h;
    }
    c[i].final = mine;
    _exit(0);
}

static int protect_share(int n, int secs, int leave) {
    struct share_count *c = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    pid_t pids[16];
    if (n > 16) n = 16;
    for (int i = 0; i < n; i++)
        if ((pids[i] = fork()) == 0) protect_child(c, i);
    sleep((unsigned)secs);
    if (leave) return printf("the parent leaves\n"), 0;
    for (int i = 0; i < n; i++) kill(pids[i], SIGALRM);
    int bad = 0, idle = 0;
    for (int i = 0; i < n; i++) {
        if (waited(pids[i]) != 0) bad++;
        unsigned long h = 0;
        for (unsigned long k = 1; k <= c[i].final; k++) h = h * 31 + k;
        if (c[i].ops != c[i].final || c[i].hash != h) bad++;
        if (!c[i].final) idle++;
    }
    printf("%d children: %d counts wrong, %d made no change\n", n, bad, idle);
    return 0;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc > 2 && !strcmp(argv[1], "threads")) return threads(atoi(argv[2]));
    if (argc > 1 && !strcmp(argv[1], "signals")) return signals();
    if (argc > 3 && !strcmp(argv[1], "spawn")) return spawn(atoi(argv[2]), argv[3], argc > 4 ? atoi(argv[4]) : 1);
    if (argc > 2 && !strcmp(argv[1], "join")) return join(atoi(argv[2]));
    if (argc > 2 && !strcmp(argv[1], "fork")) return forks(atoi(argv[2]));
    if (argc > 2 && !strcmp(argv[1], "raise")) return raises(atoi(argv[2]));
    if (argc > 2 && !strcmp(argv[1], "fork-busy")) return fork_busy(atoi(argv[2]));
    if (argc > 2 && !strcmp(argv[1], "exit")) return atoi(argv[2]);
    if (argc > 2 && !strcmp(argv[1], "children")) return children(argv[2]);
    if (argc > 1 && !strcmp(argv[1], "spin")) return spin();
    if (argc > 1 && !strcmp(argv[1], "stuck-child")) return stuck_child();
    if (argc > 2 && !strcmp(argv[1], "orphan")) return orphan(argv[2]);
    if (argc > 3 && !strcmp(argv[1], "kill-starting")) return kill_starting(argv[2], atoi(argv[3]));
    if (argc > 3 && !strcmp(argv[1], "protect-share"))
        return protect_share(atoi(argv[2]), atoi(argv[3]), argc > 4 && !strcmp(argv[4], "leave"));
    if (argc > 2 && !strcmp(argv[1], "sleep")) return sleep((unsigned)atoi(argv[2])), 0;
    if (argc > 1 && !strcmp(argv[1], "spawn-missing")) return spawned("/nonexistent", "exit", "1") >= 0;
    if (argc > 1 && !strcmp(argv[1], "segv")) *nowhere = 1;
    if (argc > 1 && !strcmp(argv[1], "abort")) abort();
    return 2;
}
