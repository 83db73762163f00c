// Reads every clock through the vDSO (found from AT_SYSINFO_EHDR) and through
// the system calls, and prints what it saw:
//   vdso=<soname or none>
//   clock <id> <vdso ns or -> <call ns>       for ids 0..11
//   res <id> <vdso s.ns> <call s.ns>
//   tod <vdso us> <call us>
// With the argument "vdso-only" no clock system call is made (a missing
// reading prints as -).
#include "probe.h"

typedef long (*clock_fn)(long, void *);
typedef long (*tod_fn)(void *, void *);

struct sym_table {
    const char *soname;
    u64 gettime, gettimeofday, getres;
};

static u64 dyn_value(const i64 *dyn, i64 tag) {
    for (; dyn[0]; dyn += 2)
        if (dyn[0] == tag) return (u64)dyn[1];
    return 0;
}

// The vDSO's symbols, looked up the way a dynamic loader would.
static void find_syms(u64 base, struct sym_table *t) {
    const u8 *eh = (const u8 *)base;
    u64 phoff = *(const u64 *)(eh + 32);
    int phnum = *(const unsigned short *)(eh + 56);
    const i64 *dyn = 0;
    for (int i = 0; i < phnum; i++) {
        const u8 *ph = eh + phoff + 56 * i;
        if (*(const u32 *)ph == 2) dyn = (const i64 *)(base + *(const u64 *)(ph + 16));
    }
    if (!dyn) return;
    const char *str = (const char *)(base + dyn_value(dyn, 5));
    const u8 *sym = (const u8 *)(base + dyn_value(dyn, 6));
    const u32 *hash = (const u32 *)(base + dyn_value(dyn, 4));
    t->soname = str + dyn_value(dyn, 14);
    for (u32 i = 0; i < hash[1]; i++) {
        const u8 *s = sym + 24 * i;
        const char *name = str + *(const u32 *)s;
        u64 f = base + *(const u64 *)(s + 8);
        if (!tv_strcmp(name, "__kernel_clock_gettime")) t->gettime = f;
        if (!tv_strcmp(name, "__kernel_gettimeofday")) t->gettimeofday = f;
        if (!tv_strcmp(name, "__kernel_clock_getres")) t->getres = f;
    }
}

static i64 ns_of(const i64 *ts) { return ts[0] * 1000000000 + ts[1]; }

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp;
    int vdso_only = argc > 1 && !tv_strcmp(argv[1], "vdso-only");
    struct sym_table t = {0, 0, 0, 0};
    for (u64 *a = auxv; a[0]; a += 2)
        if (a[0] == 33 && a[1]) find_syms(a[1], &t);
    tv_printf("vdso=%s\n", t.soname ? t.soname : "none");

    for (int id = 0; id <= 11; id++) {
        i64 v[2] = {0, 0}, s[2] = {0, 0};
        i64 vr = t.gettime ? ((clock_fn)t.gettime)(id, v) : -1;
        i64 sr = vdso_only ? -1 : tv_sys2(LX_NR_clock_gettime, id, (i64)s);
        if (vr == 0) tv_printf("clock %d %ld ", id, ns_of(v));
        else tv_printf("clock %d - ", id);
        if (sr == 0) tv_printf("%ld\n", ns_of(s));
        else tv_printf("-\n");
    }
    for (int id = 0; id <= 11; id += 11) {
        i64 v[2] = {-1, -1}, s[2] = {-1, -1};
        if (t.getres) ((clock_fn)t.getres)(id, v);
        if (!vdso_only) tv_sys2(LX_NR_clock_getres, id, (i64)s);
        tv_printf("res %d %ld.%ld %ld.%ld\n", id, v[0], v[1], s[0], s[1]);
    }
    i64 v[2] = {0, 0}, s[2] = {0, 0};
    if (t.gettimeofday) ((tod_fn)t.gettimeofday)(v, 0);
    if (!vdso_only) tv_sys2(LX_NR_gettimeofday, (i64)s, 0);
    tv_printf("tod %ld %ld\n", v[0] * 1000000 + v[1], s[0] * 1000000 + s[1]);
    return 0;
}
