// The start-up floor of a runner process, run directly under the emulator: it
// reserves a 4 GiB window where the runner reserves its low window, and
// exits; with "wait" it first reads one byte from its standard input, so that
// its resident size can be read meanwhile; with "fork N" it forks N children
// one at a time, each exiting at once, and waits for each. Raw svc only:
// there is no gate.
#include "probe.h"

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    // mmap(64 GiB, 4 GiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE), as a hint.
    i64 at = tv_svc(LX_NR_mmap, 64ll << 30, 4ll << 30, 0, 0x4022, -1, 0);
    if (argc > 1 && tv_strcmp(argv[1], "wait") == 0) {
        char b;
        tv_svc(LX_NR_read, 0, (i64)&b, 1, 0, 0, 0);
    }
    if (argc > 2 && tv_strcmp(argv[1], "fork") == 0)
        for (i64 i = 0, n = tv_atol(argv[2]); i < n; i++) {
            i64 pid = tv_svc(LX_NR_clone, 17, 0, 0, 0, 0, 0);  // clone(SIGCHLD): a fork
            if (pid == 0) tv_svc(LX_NR_exit_group, 0, 0, 0, 0, 0, 0);
            if (pid < 0 || tv_svc(LX_NR_wait4, pid, 0, 0, 0, 0, 0) != pid) tv_svc(LX_NR_exit_group, 1, 0, 0, 0, 0, 0);
        }
    tv_svc(LX_NR_exit_group, at < 0 && at > -4096, 0, 0, 0, 0, 0);
    return 0;
}
