// Memory figures. "loop n": n times map 64 KiB, touch each 4 KiB of it and
// unmap it. "sparse m": map m MiB, touch one byte per MiB, print "ready" and
// wait for a byte on standard input. With "svc" last, plain svc instructions
// (run directly under the emulator).
#include "probe.h"

static int g_raw;
static i64 sys(i64 nr, i64 a, i64 b, i64 c, i64 d, i64 e, i64 f) {
    return g_raw ? tv_svc(nr, a, b, c, d, e, f) : tv_sys(nr, a, b, c, d, e, f);
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    g_raw = argc > 1 && tv_strcmp(argv[argc - 1], "svc") == 0;
    int bad = 0;
    if (argc > 2 && tv_strcmp(argv[1], "loop") == 0) {
        i64 n = tv_atol(argv[2]);
        for (i64 i = 0; i < n; i++) {
            i64 p = sys(222, 0, 64 * 1024, 3, 0x22, -1, 0);
            if (p < 0)
                bad = 1;
            else
                for (i64 off = 0; off < 64 * 1024; off += 4096) *(volatile char *)(p + off) = 1;
            if (sys(215, p, 64 * 1024, 0, 0, 0, 0) != 0) bad = 1;
        }
    } else if (argc > 2 && tv_strcmp(argv[1], "sparse") == 0) {
        i64 len = tv_atol(argv[2]) << 20;
        i64 p = len ? sys(222, 0, len, 3, 0x4022, -1, 0) : 0;
        if (p < 0)
            bad = 1;
        else
            for (i64 off = 0; off < len; off += 1l << 20) *(volatile char *)(p + off) = 1;
        sys(64, 1, (i64) "ready\n", 6, 0, 0, 0);
        char c;
        sys(63, 0, (i64)&c, 1, 0, 0, 0);
    }
    if (g_raw) tv_svc(LX_NR_exit_group, bad, 0, 0, 0, 0, 0);
    return bad;
}
