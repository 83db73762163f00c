// Touches the lowest byte of the initial stack, then (with the argument
// "below") the byte under it, which must fault.
#include "probe.h"

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)auxv;
    // The last string's NUL is the stack mapping's last byte.
    const char *last = argv[argc - 1];
    for (int i = 0; envp[i]; i++) last = envp[i] > last ? envp[i] : last;
    u64 top = (u64)last + tv_strlen(last) + 1;
    volatile u8 *lo = (volatile u8 *)(top - (8ul << 20));
    u8 v = *lo;
    tv_printf("lowest byte readable (top %s)\n", top % 16384 == 0 ? "page aligned" : "not page aligned");
    if (argc > 1 && tv_strcmp(argv[1], "below") == 0) v += lo[-1];
    return v == 0xff;
}
