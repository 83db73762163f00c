// Guest processes: fork, vfork, execve and the wait calls. The first
// argument picks the case; every case prints what the parent saw.
//   fork N          fork; the child exits with N; wait4 of any child
//   fork-thread     a second thread forks; the child's gettid and getpid,
//                   its exit (93) on that thread
//   vfork-exit      vfork, the child exits with 3; two wait4 of any child
//   nohang          wait4 with WNOHANG and a running child, then SIGKILL for it
//   exec PATH ARG.. execve of PATH with these arguments
#include "probe.h"

static char stack[16384] __attribute__((aligned(16)));
static int ctid;
static volatile i64 fork_seen[3];

static i64 wait_any(int *status) { return tv_sys(260, -1, (i64)status, 0, 0, 0, 0); }

static int forking_thread(void *arg) {
    (void)arg;
    i64 pid = tv_clone(17, 0, 0, 0, 0, 0, 0);
    if (pid == 0) {
        i64 ok = tv_sys0(178) == tv_sys0(172);
        tv_sys1(93, ok ? 4 : 1);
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
        if (pid == 0) tv_sys1(94, (int)tv_atol(argv[2]));
        i64 w = wait_any(&st);
        tv_printf("child=%s status=%#x\n", w == pid ? "same" : "other", st);
        return 0;
    }
    if (!tv_strcmp(mode, "fork-thread")) {
        ctid = -1;
        tv_clone(0x3d0f00, stack + sizeof stack, 0, 0, &ctid, forking_thread, 0);
        while (ctid) tv_sys0(124);
        i64 w = wait_any(&st);
        tv_printf("child=%s status=%#x\n", w == fork_seen[0] ? "same" : "other", st);
        return 0;
    }
    if (!tv_strcmp(mode, "vfork-exit")) {
        i64 pid = tv_clone(0x4111, 0, 0, 0, 0, 0, 0);
        if (pid == 0) tv_sys1(93, 3);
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
            for (;;) tv_sys2(133, (i64)&none, 8);
        }
        i64 w = tv_sys(260, -1, (i64)&st, 1, 0, 0, 0);
        tv_printf("nohang=%ld status=%d\n", w, st);
        tv_printf("kill=%ld\n", tv_sys2(129, pid, 9));
        w = wait_any(&st);
        tv_printf("then=%s status=%#x\n", w == pid ? "same" : "other", st);
        return 0;
    }
    if (!tv_strcmp(mode, "exec")) {
        i64 r = tv_sys3(221, (i64)argv[2], (i64)(argv + 2), (i64)envp);
        tv_printf("execve=%ld\n", r);
        return 0;
    }
    return 2;
}
