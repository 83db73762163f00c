// Waits, as a guest property reader does, for a word of the property area to
// change: maps the area file (first argument) shared and read-only, prints
// "ready", waits (futex, not private) on the word at the given byte offset
// (second argument) and prints "woke=<result> changed=<0|1> value=<text>",
// the value being the record's text after the word.
#include "probe.h"

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    if (argc < 3) return 2;
    i64 fd = tv_sys(LX_NR_openat, -100, (i64)argv[1], 0, 0, 0, 0); // openat, read-only
    if (fd < 0) {
        tv_printf("openat=%ld\n", fd);
        return 1;
    }
    i64 m = tv_sys(LX_NR_mmap, 0, 1 << 17, 1, 1, fd, 0); // mmap PROT_READ, MAP_SHARED
    if (m < 0 && m > -4096) {
        tv_printf("mmap=%ld\n", m);
        return 1;
    }
    volatile u32 *w = (volatile u32 *)(m + tv_atol(argv[2]));
    u32 seen = *w;
    tv_printf("ready\n");
    i64 limit[2] = {10, 0};
    i64 r = tv_sys(LX_NR_futex, (i64)w, 0, seen, (i64)limit, 0, 0);
    tv_printf("woke=%ld changed=%d value=%s\n", r, *w != seen, (const char *)(w + 1));
    return 0;
}
