// Host fault handling. A fault in runner code on guest memory during a system
// call becomes -EFAULT; any other fault ends the runner with 128 plus the
// signal number, as a guest that dies of the signal would.
#include "runner/linux/signal.h"

#include "runner/linux/syscall.h"
#include "runner/run/run.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>

void tarvel_signal_init() {}

void tarvel_on_fatal(int sig, void *info, void *uctx) {
    auto *si = (siginfo_t *)info;
    uint64_t addr = (uint64_t)(uintptr_t)si->si_addr;
    if ((sig == SIGSEGV || sig == SIGBUS) && tarvel_efault_resume(uctx, addr)) return;
    auto *uc = (ucontext_t *)uctx;
    char where[160];
    tarvel_describe_code(uc->uc_mcontext.pc, where, sizeof where);
    fprintf(stderr, "tarvel: fatal signal %d (code %d) at pc %s, address %#llx\n", sig, si->si_code, where,
            (unsigned long long)addr);
    _exit(128 + sig);
}

void tarvel_signal_at_exit(tarvel_frame *, int64_t) { tarvel_self()->deliver_sig.store(0); }
