// What one process may do to another and to the files of another: one line
// per case, errno names only, so that a run under the runner can be held to
// one directly under the emulator.
// "guest_sandbox CASE..." is started as root. "uids" forks a process of the
// system uid (1000) and one of another app (10312), each the leader of a
// group of its own, then becomes the app uid 10311 and tries every way of
// reaching them; each target's line ends with whether it still lives.
// "own" then does the same to a child of its own uid, which it may signal.
// "procdirs" tries to make entries below the descriptors of /proc/self,
// /proc/self/task and /proc/self/map_files, "killed" has a child that opened
// them killed; "reopen PATH" opens a file of
// another app read-only and then for writing through /proc/self/fd.
// "alone" sends to every process when none may be signalled; "idfiles DIR"
// signals children whose id files the test removes; "execloop N PATH"
// starts PATH N times ("say WORD" prints WORD).
// "bind NAME" binds a socket name ("@name" abstract) and listens.
// "append FILE LINE", "cat FILE" and "exec" (the cases after it run in the
// program started again) serve the tests of lists a guest must not extend.
#define _GNU_SOURCE
#include <dirent.h>
#include <stddef.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

enum { APP = 10311, OTHER_APP = 10312, SYSTEM = 1000 };

static const char *res(long r) { return r >= 0 ? "ok" : strerrorname_np(errno); }

// A process that waits until the pipe's write ends are gone, as uid, in a
// group of its own; its write of one byte says it is ready.
static pid_t target(int uid, int ready_w, int hold_r, int hold_w) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    close(hold_w);
    setpgid(0, 0);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    (void)!write(ready_w, "r", 1);
    char b;
    while (read(hold_r, &b, 1) != 0) {
    }
    _exit(0);
}

static const char *lives(pid_t pid) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == 0) return "lives";
    if (r == pid && WIFSIGNALED(st)) return strsignal(WTERMSIG(st));
    return r == pid ? "exited" : strerrorname_np(errno);
}

static long pidfd_open(pid_t pid) { return syscall(SYS_pidfd_open, pid, 0); }

static long queue(pid_t tgid, pid_t tid, int sig) {
    siginfo_t si;
    memset(&si, 0, sizeof si);
    si.si_signo = sig;
    si.si_code = SI_QUEUE;
    si.si_pid = getpid();
    si.si_uid = getuid();
    return tid ? syscall(SYS_rt_tgsigqueueinfo, tgid, tid, sig, &si) : syscall(SYS_rt_sigqueueinfo, tgid, sig, &si);
}

static const char *open_res(const char *fmt, pid_t pid, int flags) {
    char p[64];
    snprintf(p, sizeof p, fmt, pid);
    int fd = open(p, flags);
    if (fd >= 0) close(fd);
    return res(fd);
}

static const char *link_res(pid_t pid, const char *name) {
    char p[64], buf[256];
    snprintf(p, sizeof p, "/proc/%d/%s", pid, name);
    return res(readlink(p, buf, sizeof buf));
}

// Every way in to one process of another uid.
static void reach(const char *who, pid_t t) {
    printf("%s signals: kill0 %s", who, res(kill(t, 0)));
    printf(" kill %s stop %s term %s usr1 %s", res(kill(t, SIGKILL)), res(kill(t, SIGSTOP)), res(kill(t, SIGTERM)),
           res(kill(t, SIGUSR1)));
    // SIGCONT reaches every process of the caller's session.
    printf(" cont %s", res(kill(t, SIGCONT)));
    printf(" tkill %s tgkill %s", res(syscall(SYS_tkill, t, SIGKILL)), res(syscall(SYS_tgkill, t, t, SIGKILL)));
    printf(" sigqueue %s tgsigqueue %s", res(queue(t, 0, SIGUSR1)), res(queue(t, t, SIGUSR1)));
    printf(" group %s group0 %s", res(kill(-t, SIGKILL)), res(kill(-t, 0)));
    long pfd = pidfd_open(t);
    printf(" pidfd %s", res(pfd));
    printf(" pidfd_send %s", pfd >= 0 ? res(syscall(SYS_pidfd_send_signal, (int)pfd, SIGKILL, NULL, 0)) : "-");
    if (pfd >= 0) close((int)pfd);
    printf(" %s\n", lives(t));
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    struct sched_param sp = {0};
    printf("%s scheduling: prio %s affinity %s scheduler %s param %s %s\n", who,
           res(setpriority(PRIO_PROCESS, t, 5)), res(sched_setaffinity(t, sizeof set, &set)),
           res(sched_setscheduler(t, SCHED_OTHER, &sp)), res(sched_setparam(t, &sp)), lives(t));
    printf("%s proc: environ %s mem %s maps %s fd %s cwd %s root %s exe %s status %s\n", who,
           open_res("/proc/%d/environ", t, O_RDONLY), open_res("/proc/%d/mem", t, O_RDONLY),
           open_res("/proc/%d/maps", t, O_RDONLY), open_res("/proc/%d/fd", t, O_RDONLY | O_DIRECTORY),
           link_res(t, "cwd"), link_res(t, "root"), link_res(t, "exe"), open_res("/proc/%d/status", t, O_RDONLY));
}

// Calls the emulator does not pass on, kept apart from the table that is held to it.
static void reach_more(const char *who, pid_t t) {
    char buf[16];
    struct iovec l = {buf, sizeof buf}, r = {buf, sizeof buf};
    long pfd = pidfd_open(t);
    printf("%s memory and descriptors: vm_read %s vm_write %s ptrace %s kcmp %s getfd %s %s\n", who,
           res(syscall(SYS_process_vm_readv, t, &l, 1, &r, 1, 0)),
           res(syscall(SYS_process_vm_writev, t, &l, 1, &r, 1, 0)), res(syscall(SYS_ptrace, 16 /* ATTACH */, t, 0, 0)),
           res(syscall(SYS_kcmp, getpid(), t, 0 /* KCMP_FILE */, 0, 0)),
           pfd >= 0 ? res(syscall(SYS_pidfd_getfd, (int)pfd, 0, 0)) : "-", lives(t));
    if (pfd >= 0) close((int)pfd);
}

static pid_t g_system, g_other;
static int g_hold_w = -1;

static void start_targets(void) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe2(hold, O_CLOEXEC) != 0) exit(2);
    g_system = target(SYSTEM, ready[1], hold[0], hold[1]);
    g_other = target(OTHER_APP, ready[1], hold[0], hold[1]);
    close(hold[0]);
    close(ready[1]);
    g_hold_w = hold[1];
    char b[2];
    for (int got = 0; got < 2;) {
        ssize_t n = read(ready[0], b, 2 - got);
        if (n <= 0) exit(2);
        got += (int)n;
    }
    close(ready[0]);
}

static void uids(int more) {
    start_targets();
    if (setgid(APP) != 0 || setuid(APP) != 0) exit(2);
    reach("system", g_system);
    reach("app", g_other);
    if (more) {
        reach_more("system", g_system);
        reach_more("app", g_other);
    }
}

// Every case that sends to every process (kill(-1, ...)) runs as the app
// uid: run directly as root, it would reach every process of the machine.
static void become_app(void) {
    if (getuid() == 0 && (setgid(APP) != 0 || setuid(APP) != 0)) exit(2);
    if (getuid() == 0 || geteuid() == 0) exit(2);
}

// A child of the caller's own uid, signalled every way; SIGKILL last.
static void own(void) {
    become_app();
    pid_t c = fork();
    if (c == 0) {
        setpgid(0, 0);
        for (;;) pause();
    }
    setpgid(c, c);
    long pfd = pidfd_open(c);
    printf("own: kill0 %s stop %s cont %s tgkill0 %s tkill0 %s sigqueue0 %s", res(kill(c, 0)),
           res(kill(c, SIGSTOP)), res(kill(c, SIGCONT)), res(syscall(SYS_tgkill, c, c, 0)),
           res(syscall(SYS_tkill, c, 0)), res(queue(c, 0, 0)));
    printf(" group0 %s all0 %s mygroup0 %s pidfd_send0 %s", res(kill(-c, 0)), res(kill(-1, 0)), res(kill(0, 0)),
           pfd >= 0 ? res(syscall(SYS_pidfd_send_signal, (int)pfd, 0, NULL, 0)) : "-");
    printf(" prio %s", res(setpriority(PRIO_PROCESS, c, 5)));
    printf(" kill %s %s\n", res(kill(c, SIGKILL)), (waitpid(c, NULL, 0), "reaped"));
    if (pfd >= 0) close((int)pfd);
    // Every process the caller may signal, and only those.
    pid_t d = fork();
    if (d == 0)
        for (;;) pause();
    printf("all: kill %s child %s", res(kill(-1, SIGKILL)), (waitpid(d, NULL, 0), "reaped"));
    printf(" system %s app %s\n", g_system ? lives(g_system) : "-", g_other ? lives(g_other) : "-");
}

// With no process left that the caller may signal (the other uids' targets
// live on), a send to every process finds none.
static void alone(void) {
    become_app();
    printf("alone: all0 %s all-term %s", res(kill(-1, 0)), res(kill(-1, SIGTERM)));
    printf(" system %s app %s\n", g_system ? lives(g_system) : "-", g_other ? lives(g_other) : "-");
}

static int exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

static void wait_for_file(const char *path) {
    while (!exists(path)) usleep(20000);
}

static volatile sig_atomic_t g_alarmed;
static void on_alarm(int sig) {
    (void)sig;
    g_alarmed = 1;
}

static const char *reaped(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return strerrorname_np(errno);
    if (WIFSIGNALED(st)) return strsignal(WTERMSIG(st));
    return WEXITSTATUS(st) == 0 ? "exited" : "failed";
}

// Three children that work until they are signalled, as a stress program's
// workers do. Once DIR/go exists (the test has removed the socket folder's
// id files meanwhile), the third asks after the first, its sibling; once
// DIR/go2 exists, the parent ends them with SIGALRM, SIGTERM and SIGKILL.
static void idfiles(const char *dir) {
    char go[256], go2[256];
    snprintf(go, sizeof go, "%s/go", dir);
    snprintf(go2, sizeof go2, "%s/go2", dir);
    pid_t w[2];
    for (int i = 0; i < 2; i++) {
        if ((w[i] = fork()) == 0) {
            signal(SIGALRM, on_alarm);
            while (!g_alarmed) usleep(2000);
            _exit(0);
        }
    }
    int said[2];
    if (pipe(said) != 0) exit(2);
    pid_t asker = fork();
    if (asker == 0) {
        wait_for_file(go);
        char line[64];
        int n = snprintf(line, sizeof line, "sibling: kill0 %s\n", res(kill(w[0], 0)));
        (void)!write(said[1], line, (size_t)n);
        for (;;) pause();
    }
    printf("idfiles: ready %d %d %d %d\n", getpid(), w[0], w[1], asker);
    wait_for_file(go);
    char line[64] = {0};
    (void)!read(said[0], line, sizeof line - 1);
    printf("%s", line);
    wait_for_file(go2);
    printf("idfiles: kill0 %s alarm %s", res(kill(w[0], 0)), res(kill(w[0], SIGALRM)));
    printf(" %s", reaped(w[0]));
    printf(" term %s %s", res(kill(w[1], SIGTERM)), reaped(w[1]));
    printf(" kill %s %s\n", res(kill(asker, SIGKILL)), reaped(asker));
}

// Starts a program n times and waits for each: the tests swap a folder of
// its path for a link meanwhile.
static void execloop(int n, const char *path) {
    int failed = 0;
    for (int i = 0; i < n; i++) {
        pid_t c = fork();
        if (c == 0) {
            execl(path, path, "say", "inside", (char *)NULL);
            _exit(127);
        }
        int st = 0;
        waitpid(c, &st, 0);
        failed += !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    printf("execloop: %d failed\n", failed);
}

// Entries below the descriptors of /proc directories.
static void procdirs(void) {
    static const char *const dirs[] = {"/proc/self", "/proc/self/task", "/proc/self/map_files"};
    for (int i = 0; i < 3; i++) {
        int d = open(dirs[i], O_RDONLY | O_DIRECTORY);
        printf("%s: open %s", dirs[i], res(d));
        if (d < 0) {
            printf("\n");
            continue;
        }
        int f = openat(d, "tarvel-made", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        printf(" create %s", res(f));
        if (f >= 0) close(f);
        printf(" mkdir %s symlink %s", res(mkdirat(d, "tarvel-dir", 0755)),
               res(symlinkat("/etc/passwd", d, "tarvel-link")));
        struct stat st;
        printf(" after %s", fstatat(d, "tarvel-made", &st, AT_SYMLINK_NOFOLLOW) == 0 ? "there" : strerrorname_np(errno));
        printf("\n");
        close(d);
    }
}

// A child that has opened the /proc directories is killed (SIGKILL); its
// parent waits for it.
static void killed(void) {
    int ready[2];
    if (pipe(ready) != 0) exit(2);
    pid_t c = fork();
    if (c == 0) {
        int a = open("/proc/self", O_RDONLY | O_DIRECTORY), b = open("/proc/self/task", O_RDONLY | O_DIRECTORY),
            m = open("/proc/self/map_files", O_RDONLY | O_DIRECTORY);
        (void)!write(ready[1], a >= 0 && b >= 0 && m >= 0 ? "y" : "n", 1);
        for (;;) pause();
    }
    char b = 0;
    (void)!read(ready[0], &b, 1);
    printf("killed: opened %s kill %s", b == 'y' ? "yes" : "no", res(kill(c, SIGKILL)));
    int st = 0;
    waitpid(c, &st, 0);
    printf(" %s\n", WIFSIGNALED(st) ? strsignal(WTERMSIG(st)) : "exited");
}

// A file of another app, opened read-only, then again for writing by its
// descriptor's name.
static void reopen(const char *path) {
    if (getuid() == 0 && (setgid(APP) != 0 || setuid(APP) != 0)) exit(2);
    int fd = open(path, O_RDONLY);
    printf("reopen %s: read %s", path, res(fd));
    int direct = open(path, O_WRONLY);
    printf(" write %s", res(direct));
    if (direct >= 0) close(direct);
    if (fd < 0) {
        printf("\n");
        return;
    }
    char p[64];
    snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
    int w = open(p, O_WRONLY | O_TRUNC);
    printf(" by-name %s", res(w));
    if (w >= 0) close(w);
    int rw = open(p, O_RDWR);
    printf(" by-name-rw %s", res(rw));
    if (rw >= 0) close(rw);
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
    char n[16];
    snprintf(n, sizeof n, "%d", fd);
    int at = dir >= 0 ? openat(dir, n, O_WRONLY | O_APPEND) : -1;
    printf(" at %s", res(at));
    if (at >= 0) close(at);
    int again = open(p, O_RDONLY);
    printf(" read-again %s", res(again));
    if (again >= 0) close(again);
    struct stat st;
    printf(" size %lld\n", stat(path, &st) == 0 ? (long long)st.st_size : -1LL);
    if (dir >= 0) close(dir);
    close(fd);
}

// Binds a name in the abstract namespace ("@name") or a path, as a guest
// standing in for a host service would.
static void bind_name(const char *name) {
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    socklen_t len;
    if (name[0] == '@') {
        strncpy(a.sun_path + 1, name + 1, sizeof a.sun_path - 2);
        len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name + 1));
    } else {
        strncpy(a.sun_path, name, sizeof a.sun_path - 1);
        len = sizeof a;
    }
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    int r = bind(s, (struct sockaddr *)&a, len);
    printf("bind %s: %s", name, res(r));
    printf(" listen %s\n", r == 0 ? res(listen(s, 1)) : "-");
    close(s);
}

// Appends a line to a file, as a guest would add to a list it finds.
static void append(const char *path, const char *line) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    long n = fd >= 0 ? write(fd, line, strlen(line)) : -1;
    printf("append %s: %s\n", path, n >= 0 ? "ok" : strerrorname_np(errno));
    if (fd >= 0) close(fd);
}

static void cat(const char *path) {
    char buf[256] = {0};
    int fd = open(path, O_RDONLY);
    long n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = 0;
    printf("cat %s: %s\n", path, n >= 0 ? buf : strerrorname_np(errno));
    if (fd >= 0) close(fd);
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        const char *c = argv[i];
        if (strcmp(c, "append") == 0 && i + 2 < argc) {
            append(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (strcmp(c, "cat") == 0 && i + 1 < argc) {
            cat(argv[++i]);
        } else if (strcmp(c, "exec") == 0) {
            // The rest of the cases run in the program started anew.
            char *self = argv[0];
            argv[i] = self;
            execv(self, argv + i);
            printf("exec: %s\n", strerrorname_np(errno));
            return 1;
        } else if (strcmp(c, "uids") == 0 || strcmp(c, "uids+") == 0)
            uids(c[4] == '+');
        else if (strcmp(c, "own") == 0)
            own();
        else if (strcmp(c, "procdirs") == 0)
            procdirs();
        else if (strcmp(c, "killed") == 0)
            killed();
        else if (strcmp(c, "alone") == 0)
            alone();
        else if (strcmp(c, "idfiles") == 0 && i + 1 < argc)
            idfiles(argv[++i]);
        else if (strcmp(c, "execloop") == 0 && i + 2 < argc) {
            execloop(atoi(argv[i + 1]), argv[i + 2]);
            i += 2;
        } else if (strcmp(c, "say") == 0 && i + 1 < argc)
            printf("say %s\n", argv[++i]);
        else if (strcmp(c, "bind") == 0 && i + 1 < argc)
            bind_name(argv[++i]);
        else if (strcmp(c, "reopen") == 0 && i + 1 < argc)
            reopen(argv[++i]);
        else
            printf("%s: unknown case\n", c);
    }
    if (g_hold_w >= 0) close(g_hold_w);
    return 0;
}
