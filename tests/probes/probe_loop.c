// A loop of n getppid calls (first argument), through the gate, or with
// "svc" as the second argument as plain svc instructions.
#include "probe.h"

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    i64 n = argc > 1 ? tv_atol(argv[1]) : 1000000;
    int raw = argc > 2 && tv_strcmp(argv[2], "svc") == 0;
    i64 sum = 0;
    for (i64 i = 0; i < n; i++) sum += raw ? tv_svc(LX_NR_getppid, 0, 0, 0, 0, 0, 0) : tv_sys0(LX_NR_getppid);
    // Run directly there is no gate to leave through.
    if (raw) tv_svc(LX_NR_exit_group, sum == 0, 0, 0, 0, 0, 0);
    return sum == 0;
}
