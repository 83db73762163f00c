// Makes the system calls its arguments name, one per argument written as
// "nr" or "nr:a0:a1:...", and prints "nr=result" for each. An argument
// "name=text" sets the thread's name first (prctl PR_SET_NAME). A field
// "@text" passes a pointer to text.
#include "probe.h"

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    for (int i = 1; i < argc; i++) {
        if (tv_strncmp(argv[i], "name=", 5) == 0) {
            tv_sys2(LX_NR_prctl, 15, (i64)(argv[i] + 5));
            continue;
        }
        i64 v[7] = {0, 0, 0, 0, 0, 0, 0};
        char *p = argv[i];
        for (int k = 0; k < 7 && *p; k++) {
            char *field = p;
            while (*p && *p != ':') p++;
            if (*p == ':') *p++ = 0;
            v[k] = field[0] == '@' ? (i64)(field + 1) : tv_atol(field);
        }
        i64 r = tv_sys(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        tv_printf("%ld=%ld\n", v[0], r);
    }
    return 0;
}
