// Prints the gate page's words; with the argument "store", writes to it.
#include "probe.h"

// Reads the page at TV_GATE as 32-bit words and prints thirteen of them, but the 8-byte values at
// 0x14, 0x120 and 0x128 just as comparisons. The zero scans start at 0x1c and 0x130, right behind
// those values. The optional store comes last, after everything is printed.
int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    const u32 *g = (const u32 *)TV_GATE;
    static const unsigned offs[] = {0x0, 0x4, 0x8, 0xc, 0x10, 0x100, 0x104, 0x108, 0x10c, 0x110, 0x114, 0x118, 0x11c};
    for (unsigned i = 0; i < sizeof offs / sizeof offs[0]; i++) tv_printf("%#x: %#x\n", offs[i], g[offs[i] / 4]);
    u64 e1, e2, d;
    tv_memcpy(&e1, (const char *)g + 0x14, 8);
    tv_memcpy(&e2, (const char *)g + 0x120, 8);
    tv_memcpy(&d, (const char *)g + 0x128, 8);
    tv_printf("entries equal: %d nonzero: %d dbt nonzero: %d\n", e1 == e2, e1 != 0, d != 0);
    int zero = 1;
    for (unsigned o = 0x130; o < 16384; o += 4) zero &= g[o / 4] == 0;
    for (unsigned o = 0x1c; o < 0x100; o += 4) zero &= g[o / 4] == 0;
    tv_printf("rest zero: %d\n", zero);
    if (argc > 1 && tv_strcmp(argv[1], "store") == 0) *(volatile u32 *)TV_GATE = 0;
    return 0;
}
