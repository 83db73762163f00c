// Exits with the status given as its first argument (by exit_group, or by
// exit when the second argument is "thread").
#include "probe.h"

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    int code = argc > 1 ? (int)tv_atol(argv[1]) : 0;
    if (argc > 2 && tv_strcmp(argv[2], "thread") == 0) tv_sys1(LX_NR_exit, code);
    return code;
}
