// dispatch: routes one guest system call through the table.
#include "runner/linux/calls.h"
#include "runner/linux/vfork.h"

#include <cstdio>

// Turns a trapped guest call, with its number in x8 and arguments in x0 to x5, into an lx_call and
// runs its table entry. A thread with vfork set offers the call to tarvel_vfork_call first, and
// only TARVEL_VF_NONE lets it go on to the table.
static uint8_t g_reports[512];

int64_t unimplemented(uint64_t nr, uint64_t x0, uint64_t x1, uint64_t x2) {
    g_counts.unimplemented++;
    if (nr < 512 && g_reports[nr] < 3) {
        g_reports[nr]++;
        // The count is raised before printing, so the third report of a number carries the
        // suppression note.
        fprintf(stderr, "tarvel: unimplemented linux syscall %ld (%#llx, %#llx, %#llx)%s\n", (long)nr,
                (unsigned long long)x0, (unsigned long long)x1, (unsigned long long)x2,
                g_reports[nr] == 3 ? " [further reports suppressed]" : "");
    }
    return -LX_ENOSYS;
}

int64_t tarvel_call_run(const lx_call &c) {
    const lx_entry *e = tarvel_call_entry(c.nr);
    if (e) {
        switch (e->cls) {
        case LX_HANDLED:
            return e->fn(c);
        case LX_QUIET:
            // Same answer as unimplemented, but neither counted nor reported.
            return -LX_ENOSYS;
        case LX_ACCEPT:
            return 0;
        case LX_UNIMPL:
            break;
        }
    }
    return unimplemented(c.nr, c.a[0], c.a[1], c.a[2]);
}

int64_t dispatch(tarvel_frame *f) {
    lx_call c{f->x[8], {f->x[0], f->x[1], f->x[2], f->x[3], f->x[4], f->x[5]}, f, tarvel_self()};
    if (c.t->vfork) {
        int64_t r = tarvel_vfork_call(c);
        if (r != TARVEL_VF_NONE) return r;
    }
    return tarvel_call_run(c);
}
