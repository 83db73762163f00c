// Every register but x0 comes back from a call through the gate as it went
// in: x1-x15, x17-x30 (x18 included), NZCV and q0-q31. Prints "regs ok" or
// one line per register that changed.
#include "probe.h"

void regs_probe(u64 *out, const u64 *qin);
extern char regs_probe_ret[];

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)argc, (void)argv, (void)envp, (void)auxv;
    u64 q[64], out[96];
    for (int i = 0; i < 64; i++) q[i] = 0x9e3779b97f4a7c15ul * (u64)(i + 1);
    regs_probe(out, q);
    int bad = 0;
    for (int n = 1; n <= 30; n++) {
        u64 want = 0xc0de000000000000ul + (u64)n * 0x0101010101ul;
        if (n == 8) want = 172;
        if (n == 16) want = (u64)regs_probe_ret;
        if (n == 17) want = TV_GATE;
        if (out[n] != want) {
            tv_printf("x%d = %#lx, expected %#lx\n", n, out[n], want);
            bad++;
        }
    }
    if (out[31] != 0xa0000000ul) {
        tv_printf("nzcv = %#lx, expected 0xa0000000\n", out[31]);
        bad++;
    }
    for (int i = 0; i < 64; i++) {
        if (out[32 + i] != q[i]) {
            tv_printf("q%d word %d = %#lx, expected %#lx\n", i / 2, i % 2, out[32 + i], q[i]);
            bad++;
        }
    }
    tv_printf("x0 is pid: %d\n", (i64)out[0] == tv_sys0(LX_NR_getpid));
    if (!bad) tv_puts("regs ok\n");
    return bad ? 1 : 0;
}
