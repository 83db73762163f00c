#include "runner/run/diag.h"

#include "runner/linux/code.h"
#include "runner/linux/proc.h"
#include "runner/linux/signal.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"
#include "runner/rewrite/rewrite.h"

#include <cstdio>
#include <cstdlib>

int g_stdio_mirror = -1;

void tarvel_stdio_mirror_set(int fd) {
    g_stdio_mirror = fd;
}

// A signal posted by another runner process comes first, then the mapping
// statistics when they are kept; dumps are not taken yet.
void tarvel_dump_handler(int, siginfo_t *, void *uc) {
    tarvel_note_sigtramp((uint64_t)__builtin_return_address(0));
    if (tarvel_sig_take_posted(uc)) return;
    if (ms_on()) tarvel_mapstats();
}

void tarvel_report_exit(int status) {
    if (ms_on()) tarvel_mapstats();
    if (!getenv("TARVEL_STATS")) return;
    const uint64_t *rw = tarvel_rw;
    fprintf(
        stderr,
        "[tarvel] exit=%d syscalls=%ld unimplemented=%ld | rewritten: svc=%ld mrs=%ld msr=%ld scs=%ld/%ld in "
        "%ld "
        "regions, %ld stub arenas (%ld in spare space) | low-window sites=%ld (exclusive-pair insns: %ld) | "
        "faults delivered to guest handlers=%ld\n"
        "[tarvel] translator: entered %llu times, %llu blocks from %llu guest insns (%.2fx size), %llu stub "
        "copies, %llu blocks invalidated (%llu cache flushes with nothing translated), %llu lookups past the "
        "home slot without the lock, %llu with it | ctr_el0 sites=%ld ic-ivau sites=%ld, sites with no room "
        "for "
        "a stub=%ld\n",
        status, (long)tarvel_syscall_count, (long)tarvel_unimplemented, (long)rw[RW_SVC], (long)rw[RW_MRS_TP],
        (long)rw[RW_MSR_TP], (long)rw[RW_SCS_PUSH], (long)rw[RW_SCS_POP], (long)rw[RW_RANGES],
        (long)rw[RW_ARENAS], (long)rw[RW_ARENAS_SPARE], (long)rw[RW_LOW_SITES], (long)rw[RW_LOW_EXCLUSIVE],
        (long)g_guest_faults, 0ull, 0ull, 0ull, 0.0, 0ull, 0ull, 0ull, 0ull, 0ull, (long)rw[RW_CTR],
        (long)rw[RW_IC_IVAU], (long)rw[RW_NO_ROOM]);
    uint64_t to_exec, to_write;
    tarvel_wx_stats(&to_exec, &to_write);
    fprintf(
        stderr,
        "[tarvel] writable+executable pages: switched to executable %ld times, back to writable %ld times\n",
        (long)to_exec, (long)to_write);
    tarvel_code_shared_stats();
    tarvel_synth_stats();
}
