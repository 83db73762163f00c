// Host fault handling. A fault in runner code on guest memory during a system
// call becomes -EFAULT; any other fault ends the runner with 128 plus the
// signal number, as a guest that dies of the signal would.
#include "runner/linux/signal.h"

#include "runner/dbt/dbt.h"
#include "runner/linux/code.h"
#include "runner/linux/syscall.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/run.h"

#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void tarvel_signal_init() {}

void tarvel_on_fatal(int sig, void *info, void *uctx) {
    auto *si = (siginfo_t *)info;
    uint64_t addr = (uint64_t)(uintptr_t)si->si_addr;
    auto *uc = (ucontext_t *)uctx;
    uint64_t pc = uc->uc_mcontext.pc;
    bool access = sig == SIGSEGV || sig == SIGBUS;
    if (access && pc >= (1ull << 32)) {
        int r = tarvel_wx_fault(addr, pc);
        if (r == 1 || (r == 2 && tarvel_wx_store(uctx, addr))) return;
    }
    Dl_info di;
    bool host_code = dladdr((void *)(uintptr_t)pc, &di) && di.dli_fname;
    if (access && host_code && tarvel_efault_resume(uctx, addr)) return;
    static const bool low_null = getenv("TARVEL_REWRITE_NULL") != nullptr;
    if (access && !host_code && addr < (1ull << 32) && (addr >= 0x10000 || low_null)) {
        int r = tarvel_lowmem_fault(pc);
        if (r == 1) return;
        if (r == 2) {  // no room for a stub: the translator goes on at pc
            mcontext_t &m = uc->uc_mcontext;
            m.sp -= 0x90;
            ((uint64_t *)(uintptr_t)m.sp)[0] = m.regs[16];
            ((uint64_t *)(uintptr_t)m.sp)[1] = m.regs[17];
            m.regs[16] = pc;
            m.pc = (uint64_t)(uintptr_t)&dbt_indirect;
            return;
        }
    }
    char where[160];
    tarvel_describe_code(uc->uc_mcontext.pc, where, sizeof where);
    fprintf(stderr, "tarvel: fatal signal %d (code %d) at pc %s, address %#llx\n", sig, si->si_code, where,
            (unsigned long long)addr);
    _exit(128 + sig);
}

void tarvel_signal_at_exit(tarvel_frame *, int64_t) { tarvel_self()->deliver_sig.store(0); }
