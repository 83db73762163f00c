// Guest processes: fork, vfork, execve and the wait calls. The first
// argument picks the case; every case prints what the parent saw.
//   fork N          fork; the child exits with N; wait4 of any child
//   fork-thread     a second thread forks; the child's gettid and getpid,
//                   its exit (93) on that thread
//   vfork-exit      vfork, the child exits with 3; two wait4 of any child
//   nohang          wait4 with WNOHANG and a running child, then SIGKILL for it
//   exec PATH ARG.. execve of PATH with these arguments
//   vfork-exec      vfork; the child moves a pipe onto 1, makes 7 (close-on-exec)
//                   and 8, and execs "fds"; the parent reads the pipe
//   vfork-missing   vfork; execve of a missing file in the child, which exits 5
//   fds             whether the descriptors 1, 7 and 8 are open
//   waitid          waitid through a pidfd, with WNOWAIT, and its refusals
//   pdeath-kill     a grandchild with SIGKILL as its parent-death signal:
//                   whether it outlives its parent
//   vfork-ids U G   vfork; the child sets gid G and uid U and execs probe_info,
//                   the parent then says its own ids
//   pdeath          the parent-death signal (PR_GET_PDEATHSIG)
#include "probe.h"

static char stack[16384] __attribute__((aligned(16)));
static int ctid;
static volatile i64 fork_seen[3];

static i64 wait_any(int *status) { return tv_sys(LX_NR_wait4, -1, (i64)status, 0, 0, 0, 0); }

typedef struct {
    int signo, errno_, code, pad, pid, uid, status;
    char rest[100];
} chld_info;

static i64 waitid(int idtype, i64 id, chld_info *info, int options) {
    return tv_sys(LX_NR_waitid, idtype, id, (i64)info, options, 0, 0);
}

static void sleep_s(int s) {
    i64 ts[2] = {s, 0};
    tv_sys2(LX_NR_nanosleep, (i64)ts, 0);
}

static int forking_thread(void *arg) {
    (void)arg;
    i64 pid = tv_clone(17, 0, 0, 0, 0, 0, 0);
    if (pid == 0) {
        i64 ok = tv_sys0(LX_NR_gettid) == tv_sys0(LX_NR_getpid);
        tv_sys1(LX_NR_exit, ok ? 4 : 1);
    }
    fork_seen[0] = pid;
    return 0;
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)auxv;
    if (argc < 2) return 2;
    const char *mode = argv[1];
    int st = -1;
    if (!tv_strcmp(mode, "fork")) {
        i64 pid = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (pid == 0) tv_sys1(LX_NR_exit_group, (int)tv_atol(argv[2]));
        i64 w = wait_any(&st);
        tv_printf("child=%s status=%#x\n", w == pid ? "same" : "other", st);
        return 0;
    }
    if (!tv_strcmp(mode, "fork-thread")) {
        ctid = -1;
        tv_clone(0x3d0f00, stack + sizeof stack, 0, 0, &ctid, forking_thread, 0);
        while (ctid) tv_sys0(LX_NR_sched_yield);
        i64 w = wait_any(&st);
        tv_printf("child=%s status=%#x\n", w == fork_seen[0] ? "same" : "other", st);
        return 0;
    }
    if (!tv_strcmp(mode, "vfork-exit")) {
        i64 pid = tv_clone(0x4111, 0, 0, 0, 0, 0, 0);
        if (pid == 0) tv_sys1(LX_NR_exit, 3);
        i64 w = wait_any(&st);
        i64 again = wait_any(0);
        tv_printf("pid>=4190000:%d waited=%s status=%#x again=%ld\n", pid >= 4190000, w == pid ? "same" : "other", st,
                  again);
        return 0;
    }
    if (!tv_strcmp(mode, "nohang")) {
        i64 pid = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (pid == 0) {
            u64 none = 0;
            for (;;) tv_sys2(LX_NR_rt_sigsuspend, (i64)&none, 8);
        }
        i64 w = tv_sys(LX_NR_wait4, -1, (i64)&st, 1, 0, 0, 0);
        tv_printf("nohang=%ld status=%d\n", w, st);
        tv_printf("kill=%ld\n", tv_sys2(LX_NR_kill, pid, 9));
        w = wait_any(&st);
        tv_printf("then=%s status=%#x\n", w == pid ? "same" : "other", st);
        return 0;
    }
    if (!tv_strcmp(mode, "pdeath")) {
        int sig = -1;
        tv_sys2(LX_NR_prctl, 2, (i64)&sig);
        tv_printf("pdeathsig=%d\n", sig);
        return 0;
    }
    if (!tv_strcmp(mode, "fds")) {
        for (int d = 1; d < 10; d++)
            if (d == 1 || d == 7 || d == 8) tv_printf("%d:%s ", d, tv_sys3(LX_NR_fcntl, d, 1, 0) >= 0 ? "open" : "closed");
        tv_puts("\n");
        return 0;
    }
    if (!tv_strcmp(mode, "vfork-exec")) {
        int p[2];
        tv_sys2(LX_NR_pipe2, (i64)p, 0);
        i64 pid = tv_clone(0x4111, 0, 0, 0, 0, 0, 0);
        if (pid == 0) {
            tv_sys3(LX_NR_dup3, p[1], 1, 0);
            tv_sys1(LX_NR_close, p[0]);
            tv_sys1(LX_NR_close, p[1]);
            tv_sys3(LX_NR_dup3, 1, 7, 0x80000);
            tv_sys3(LX_NR_dup3, 1, 8, 0);
            char *args[] = {"probe_proc", "fds", 0};
            tv_sys3(LX_NR_execve, (i64)"/system/bin/probe_proc", (i64)args, (i64)envp);
            tv_sys1(LX_NR_exit, 1);
        }
        tv_sys1(LX_NR_close, p[1]);
        char buf[256];
        i64 n = 0, r;
        while ((r = tv_sys3(LX_NR_read, p[0], (i64)buf + n, (i64)(sizeof buf - 1 - n))) > 0) n += r;
        buf[n] = 0;
        i64 w = wait_any(&st);
        tv_printf("child said: %s", buf);
        tv_printf("waited=%s status=%#x\n", w == pid ? "same" : "other", st);
        return 0;
    }
    if (!tv_strcmp(mode, "vfork-missing")) {
        i64 pid = tv_clone(0x4111, 0, 0, 0, 0, 0, 0);
        if (pid == 0) {
            char *args[] = {"x", 0};
            i64 r = tv_sys3(LX_NR_execve, (i64)"/system/bin/missing", (i64)args, (i64)envp);
            tv_sys1(LX_NR_exit, r == -2 ? 5 : 1);
        }
        i64 w = wait_any(&st);
        tv_printf("waited=%s status=%#x\n", w == pid ? "same" : "other", st);
        return 0;
    }
    if (!tv_strcmp(mode, "waitid")) {
        i64 pid = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (pid == 0) tv_sys1(LX_NR_exit_group, 5);
        int fd = (int)tv_sys2(LX_NR_pidfd_open, pid, 0);
        chld_info info;
        i64 r = waitid(3, fd, &info, 4 | 0x1000000);  // P_PIDFD, WEXITED | WNOWAIT
        tv_printf("nowait=%ld signo=%d code=%d status=%d pid=%s uid=%s\n", r, info.signo, info.code, info.status,
                  info.pid == pid ? "same" : "other", info.uid == tv_sys0(LX_NR_getuid) ? "own" : "other");
        r = waitid(3, fd, &info, 4);
        tv_printf("reaped=%ld code=%d status=%d\n", r, info.code, info.status);
        tv_printf("again=%ld unknown=%ld\n", waitid(1, pid, &info, 4), waitid(3, 999, &info, 4));
        pid = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (pid == 0) {
            u64 none = 0;
            for (;;) tv_sys2(LX_NR_rt_sigsuspend, (i64)&none, 8);
        }
        info.signo = -1;
        r = waitid(0, 0, &info, 4 | 1);  // P_ALL, WEXITED | WNOHANG
        tv_printf("nohang=%ld signo=%d\n", r, info.signo);
        tv_sys2(LX_NR_kill, pid, 9);
        r = waitid(1, pid, &info, 4);
        tv_printf("killed=%ld code=%d status=%d\n", r, info.code, info.status);
        return 0;
    }
    if (!tv_strcmp(mode, "pdeath-kill")) {
        int out[2], ready[2];
        tv_sys2(LX_NR_pipe2, (i64)out, 0);
        tv_sys2(LX_NR_pipe2, (i64)ready, 0);
        i64 parent = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (parent == 0) {
            if (tv_clone(17, 0, 0, 0, 0, 0, 0) == 0) {
                tv_sys2(LX_NR_prctl, 1, 9);  // PR_SET_PDEATHSIG
                tv_sys3(LX_NR_write, ready[1], (i64)"r", 1);
                sleep_s(20);
                tv_sys3(LX_NR_write, out[1], (i64)"survived", 8);
                tv_sys1(LX_NR_exit_group, 0);
            }
            char b;
            tv_sys3(LX_NR_read, ready[0], (i64)&b, 1);
            tv_sys1(LX_NR_exit_group, 0);
        }
        tv_sys1(LX_NR_close, out[1]);
        wait_any(&st);
        char buf[16];
        i64 n = tv_sys3(LX_NR_read, out[0], (i64)buf, sizeof buf - 1);
        buf[n > 0 ? n : 0] = 0;
        tv_printf("grandchild: %s\n", n == 0 ? "gone with its parent" : buf);
        return 0;
    }
    if (!tv_strcmp(mode, "vfork-ids")) {
        i64 pid = tv_clone(0x4111, 0, 0, 0, 0, 0, 0);
        if (pid == 0) {
            i64 g = tv_sys1(LX_NR_setgid, tv_atol(argv[3]));
            i64 u = tv_sys1(LX_NR_setuid, tv_atol(argv[2]));
            tv_printf("child: setgid=%ld setuid=%ld\n", g, u);
            char *args[] = {"probe_info", 0};
            tv_sys3(LX_NR_execve, (i64)"/system/bin/probe_info", (i64)args, (i64)envp);
            tv_sys1(LX_NR_exit, 1);
        }
        wait_any(&st);
        tv_printf("parent: uid=%ld gid=%ld status=%#x\n", tv_sys0(LX_NR_getuid), tv_sys0(LX_NR_getgid), st);
        return 0;
    }
    if (!tv_strcmp(mode, "exec")) {
        i64 r = tv_sys3(LX_NR_execve, (i64)argv[2], (i64)(argv + 2), (i64)envp);
        tv_printf("execve=%ld\n", r);
        return 0;
    }
    return 2;
}
