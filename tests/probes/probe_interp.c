// Stands in for a dynamic linker: prints where it was loaded against what
// the auxiliary vector says, and the executable's entry.
#include "probe.h"

extern char __ehdr_start[];

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp;
    u64 base = 0, entry = 0, phdr = 0;
    for (u64 *a = auxv; a[0]; a += 2) {
        if (a[0] == 7) base = a[1];
        if (a[0] == 9) entry = a[1];
        if (a[0] == 3) phdr = a[1];
    }
    tv_printf("interp: base_matches=%d entry_set=%d phdr_set=%d argc=%d argv0=%s\n", base == (u64)__ehdr_start,
              entry != 0, phdr != 0, argc, argv[0]);
    return 0;
}
