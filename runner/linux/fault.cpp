// Host faults: the fatal handler's triage, the hand-over of a guest fault to
// the guest's handler, the host side of rt_sigreturn and the crash report.
#include "platform/intr.h"
#include "platform/page.h"
#include "platform/slots.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/abi.h"
#include "runner/linux/code.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"
#include "runner/linux/peers.h"
#include "runner/linux/signal.h"
#include "runner/linux/syscall.h"
#include "runner/linux/thread.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/diag.h"
#include "runner/run/run.h"
#include "runner/run/settings.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The last fault given to a guest handler on this thread, for reports.
struct last_fault {
    uint64_t host_pc, guest_pc, addr, guest_addr, lr;
    uint64_t x[29];
    int32_t sig;
    uint64_t count;
};
thread_local last_fault t_last_fault;

int g_faults_mode = -1;  // TARVEL_FAULTS: -1 unread, 0 off, 1 on
uint64_t g_faults_only;

// The host record header of the context's extension area.
struct ctx_head {
    uint32_t magic, size;
};

bool in_host_image(uint64_t pc) {
    Dl_info di;
    return dladdr((void *)(uintptr_t)pc, &di) && di.dli_fname;
}

// The thread goes on in the translator at its pc, with x16 and x17 pushed as
// the translator's entry expects.
void enter_translator(ucontext_t *uc, bool kept) {
    mcontext_t &m = uc->uc_mcontext;
    uint64_t pc = m.pc;
    __atomic_fetch_add(&tarvel_dbt[DBT_ENTRIES], 1, __ATOMIC_RELAXED);
    bool say = g_settings.dbt_entries;
    static std::atomic<int> said;
    if (say && said.fetch_add(1) < 40) {
        char at[160], lr[160];
        tarvel_describe_code(pc, at, sizeof at);
        tarvel_describe_code(m.regs[30], lr, sizeof lr);
        fprintf(stderr, "tarvel: a thread enters the translator at %#llx (%s), lr=%#llx (%s)%s\n",
                (unsigned long long)pc, at, (unsigned long long)m.regs[30], lr, kept ? " [code kept as it is]" : "");
    }
    if (pc >= (1ull << 32)) tarvel_dbt_unleave(pc);
    tarvel_dbt_enter((uint64_t *)&m.sp, (uint64_t *)&m.regs[16], m.regs[17], (uint64_t *)&m.pc);
}

// Every byte of [lo, hi) is writable: the place of a signal frame, below the
// interrupted sp, is cleared by a fault-safe copy, as the frame is about to
// be written there. A walk of the host's region list costs milliseconds here
// (the emulator writes the list line by line), on every signal that
// interrupts guest code.
bool writable(uint64_t lo, uint64_t hi) {
    static const char zeros[sizeof(linux_sigframe) + 16] = {};
    return hi >= lo && hi - lo <= sizeof zeros && tarvel_vm_safe_write((void *)(uintptr_t)lo, zeros, hi - lo);
}

uint64_t guest_addr(uint64_t addr) {
    return addr >= tarvel_win_base && addr - tarvel_win_base < (1ull << 32) ? addr - tarvel_win_base : addr;
}

void faults_report(tarvel_thread *t, uint64_t pc, uint64_t addr) {
    if (g_faults_mode < 0) {
        const char *v = g_settings.faults;
        g_faults_mode = v != nullptr;
        g_faults_only = v ? strtoull(v, nullptr, 0) : 0;
    }
    if (!g_faults_mode || (g_faults_only != 1 && addr != g_faults_only)) return;
    char where[160];
    tarvel_describe_code(pc, where, sizeof where);
    fprintf(stderr, "tarvel: fault for the guest: thread %d \"%s\" pc=%#llx (%s) addr=%#llx\n", tarvel_cur_tid(),
            t->name, (unsigned long long)pc, where, (unsigned long long)addr);
    if (g_faults_only == 1) return;
    int n = t->nfaults < TARVEL_FAULT_RING ? t->nfaults : TARVEL_FAULT_RING;
    fprintf(stderr, "  this thread's last %u system calls (of %u):\n", (unsigned)n, (unsigned)t->nfaults);
    for (int i = t->nfaults - n; i < t->nfaults; i++) {
        const tarvel_fault_entry &e = t->faults[i % TARVEL_FAULT_RING];
        fprintf(stderr, "    %d(%#llx, %#llx, %#llx) = %#lx %s\n", e.nr, (unsigned long long)e.x0,
                (unsigned long long)e.x1, (unsigned long long)e.x2, (long)e.result, e.path);
    }
}

// mrs of CTR_EL0 where the host traps it: the value the guest is promised.
bool emulate_ctr_el0(ucontext_t *uc) {
    uint32_t insn;
    if (!tarvel_vm_safe_read(&insn, (const void *)(uintptr_t)uc->uc_mcontext.pc, 4)) return false;
    if (insn >> 5 != 0x6a9d801) return false;
    unsigned rt = insn & 31;
    if (rt != 31) uc->uc_mcontext.regs[rt] = 0x84448004;
    uc->uc_mcontext.pc += 4;
    return true;
}

// The guest signal a host fault signal stands for.
int guest_signal_of(int host) {
    switch (host) {
    case SIGBUS: return 7;
    case SIGILL: return 4;
    case SIGFPE: return 8;
    case SIGTRAP: return 5;
    case SIGSYS: return 31;
    default: return LX_SIGSEGV;
    }
}

// A jump to a tiny address (a call through a null pointer): where it came
// from, before the guest's handler or the crash report.
void jumped(ucontext_t *uc, uint64_t pc) {
    const mcontext_t &m = uc->uc_mcontext;
    char lr[160];
    tarvel_describe_code(m.regs[30], lr, sizeof lr);
    fprintf(stderr, "tarvel: guest jumped to %#llx; lr=%#llx (%s)\n", (unsigned long long)pc,
            (unsigned long long)m.regs[30], lr);
    tarvel_describe_self();
    tarvel_backtrace(pc, m.regs[30], m.regs[29]);
    if (g_settings.dart_peek) tarvel_dart_peek(m.regs[28], m.regs[29]);
}

// Ten instruction words from 16 bytes before pc, left out when unreadable.
void code_words(const char *whose, uint64_t pc) {
    uint32_t w[10];
    if (!pc || !tarvel_vm_safe_read(w, (const void *)(uintptr_t)tarvel_g2h(pc - 16), sizeof w)) return;
    char line[160];
    int n = snprintf(line, sizeof line, "  code from %s pc-16:", whose);
    for (int i = 0; i < 10; i++) n += snprintf(line + n, sizeof line - (size_t)n, " %08x", w[i]);
    fprintf(stderr, "%s\n", line);
}

[[noreturn]] void crash(int sig, ucontext_t *uc, uint64_t addr, bool runner_code) {
    uint64_t pc = uc->uc_mcontext.pc;
    tarvel_stderr_restore();
    tarvel_describe_self();
    // A fault next to sp is most often a stack run out: what fills the
    // stack names the recursion.
    uint64_t sp = uc->uc_mcontext.sp;
    if (addr + 4096 >= sp && addr <= sp + 4096) tarvel_stack_histogram(sp);
    bool stack_out = false;
    if (runner_code) {
        Dl_info di;
        const char *fn = dladdr((void *)(uintptr_t)pc, &di) && di.dli_sname ? di.dli_sname : "?";
        stack_out = !strcmp(fn, "tarvel_svc_entry");
        uint64_t base = (uint64_t)(uintptr_t)di.dli_fbase;
        fprintf(stderr, "tarvel: fault in runner function %s", fn);
        if (dladdr((void *)(uintptr_t)uc->uc_mcontext.regs[30], &di) && di.dli_sname)
            fprintf(stderr, ", called from %s", di.dli_sname);
        fprintf(stderr, "\ntarvel: runner loaded at %#llx; addr2line -f -e build/tarvel_run %#llx\n",
                (unsigned long long)base, (unsigned long long)(pc - base));
    }
    if (stack_out) {
        // The entry builds the register frame below the save area the stub
        // pushed; the save area holds the guest's link register.
        fprintf(stderr, "tarvel: the guest's stack ran out at a system call (the register frame goes on it)\n");
        uint64_t save = sp + sizeof(tarvel_frame), guest_lr = 0;
        tarvel_describe_region("above it", save);
        tarvel_vm_safe_read(&guest_lr, (const void *)(uintptr_t)(save + 8), 8);
        tarvel_backtrace(uc->uc_mcontext.regs[30], guest_lr, uc->uc_mcontext.regs[29]);
        fprintf(stderr, "tarvel: this thread was given %ld faults so far; the last one:\n",
                (long)t_last_fault.count);
        tarvel_last_fault_print();
    }
    char lr[160];
    tarvel_describe_code(uc->uc_mcontext.regs[30], lr, sizeof lr);
    fprintf(stderr, "tarvel: lr=%#llx (%s)\n", (unsigned long long)uc->uc_mcontext.regs[30], lr);
    fprintf(stderr, "tarvel: fatal signal %d at pc=%#llx%s fault addr=%#llx\n", sig, (unsigned long long)pc,
            runner_code ? " (runner code)" : "", (unsigned long long)addr);
    uint32_t insn;
    if (!runner_code && sig != SIGBUS && sig != SIGSEGV && tarvel_vm_safe_read(&insn, (const void *)(uintptr_t)pc, 4))
        fprintf(stderr, "  insn at pc: %#x\n", insn);
    // Addresses as the executable's and the interpreter's own files number
    // them, for the tools that read those files.
    for (const tarvel_image *img : {&g_exe, &g_interp})
        for (const char *which : {"pc", "lr"}) {
            uint64_t a = which[0] == 'p' ? pc : uc->uc_mcontext.regs[30];
            if (!runner_code && img->map_start && a >= img->map_start && a < img->map_end)
                fprintf(stderr, "  %s is in %s at vaddr %#llx\n", which, img->label,
                        (unsigned long long)(a - (uint64_t)img->bias));
        }
    for (int i = 0; i < 31; i++)
        fprintf(stderr, "  x%-2d=%#-18llx%s", i, (unsigned long long)uc->uc_mcontext.regs[i], i % 4 == 3 ? "\n" : "");
    fprintf(stderr, "\n  sp=%#llx\n", (unsigned long long)uc->uc_mcontext.sp);
    tarvel_describe_region("fault address", addr);
    if (runner_code) tarvel_dbt_describe(addr);
    if (tarvel_dbt_owns(pc)) tarvel_dbt_describe_pc(pc);
    // A fault in runner code is the guest's call: its stack begins at the call.
    tarvel_frame *f = tarvel_self()->cur_frame;
    if (!runner_code)
        tarvel_backtrace(pc, uc->uc_mcontext.regs[30], uc->uc_mcontext.regs[29]);
    else
        tarvel_call_backtrace(f);
    tarvel_report_exit(128 + sig);
    tarvel_die_of_signal(sig);
}

}  // namespace

void tarvel_last_fault_print() {
    const last_fault &f = t_last_fault;
    if (!f.count) return;
    char gpc[160], lr[160];
    tarvel_describe_code(f.guest_pc, gpc, sizeof gpc);
    tarvel_describe_code(f.lr, lr, sizeof lr);
    fprintf(stderr,
            "tarvel: this thread's last fault given to the guest (number %lu): signal %d, host pc %#llx%s -> guest pc "
            "%#llx (%s), address %#llx -> %#llx, lr %#llx (%s)\n",
            (unsigned long)f.count, f.sig, (unsigned long long)f.host_pc,
            tarvel_in_stub(f.host_pc)     ? " (in a stub)"
            : tarvel_dbt_owns(f.host_pc) ? " (translated code)"
                                         : "",
            (unsigned long long)f.guest_pc, gpc,
            (unsigned long long)f.addr, (unsigned long long)f.guest_addr, (unsigned long long)f.lr, lr);
    for (int i = 0; i < 28; i += 4)
        fprintf(stderr, "  x%-2d %#18llx  x%-2d %#18llx  x%-2d %#18llx  x%-2d %#18llx\n", i,
                (unsigned long long)f.x[i], i + 1, (unsigned long long)f.x[i + 1], i + 2,
                (unsigned long long)f.x[i + 2], i + 3, (unsigned long long)f.x[i + 3]);
    code_words("guest", f.guest_pc);
    code_words("host", f.host_pc);
}

namespace {

// The record with this magic in the host context's extension area, or null.
ctx_head *host_record(void *uctx, uint32_t magic) {
    auto *uc = (ucontext_t *)uctx;
    auto *p = (unsigned char *)uc->uc_mcontext.__reserved;
    for (size_t off = 0; off + sizeof(ctx_head) <= sizeof uc->uc_mcontext.__reserved;) {
        auto *h = (ctx_head *)(p + off);
        if (h->magic == magic) return h;
        if (h->magic == 0 || h->size == 0) break;
        off += h->size;
    }
    return nullptr;
}

}  // namespace

linux_fpsimd *tarvel_host_fpsimd(void *uctx) { return (linux_fpsimd *)host_record(uctx, LX_FPSIMD_MAGIC); }

// A host with the scalable vector registers restores them from their own
// record when it carries them, so the low 128 bits of every Z register are
// set too.
void tarvel_host_fp_store(void *uctx, uint32_t fpsr, uint32_t fpcr, const __uint128_t *v) {
    if (linux_fpsimd *fp = tarvel_host_fpsimd(uctx)) {
        fp->fpsr = fpsr;
        fp->fpcr = fpcr;
        memcpy(fp->v, v, sizeof fp->v);
    }
    ctx_head *sve = host_record(uctx, SVE_MAGIC);
    if (!sve) return;
    uint16_t vl;
    memcpy(&vl, (char *)sve + 8, 2);
    if (sve->size < 16 + 32u * vl || vl < 16) return;
    for (int i = 0; i < 32; i++) memcpy((char *)sve + 16 + (size_t)i * vl, &v[i], 16);
}

bool tarvel_host_frame(void *uctx, const linux_sigaction &act, const linux_siginfo &info, uint64_t pc,
                       uint64_t fault_addr) {
    tarvel_thread *t = tarvel_self();
    int sig = info.signo;
    auto *uc = (ucontext_t *)uctx;
    uint64_t sp = uc->uc_mcontext.sp;
    uint64_t base = t->altstack_base, size = t->altstack_size;
    bool on_alt = size && sp > base && sp <= base + size;
    // Translated code keeps scratch pairs in the 0x200 bytes below sp.
    bool translated = tarvel_dbt_owns(uc->uc_mcontext.pc);
    uint64_t top = (act.flags & LX_SA_ONSTACK) && size && !on_alt ? base + size : sp - (translated ? 0x200 : 0);
    uint64_t at = (top & ~15ull) - sizeof(linux_sigframe);
    if (!writable(at, top)) {
        fprintf(stderr,
                "tarvel: thread %d \"%s\": no room on its stack for the frame of signal %d (sp %#llx): the process "
                "ends, as on Linux\n",
                tarvel_cur_tid(), t->name, sig, (unsigned long long)sp);
        return false;
    }
    auto *fr = (linux_sigframe *)(uintptr_t)at;
    memset(fr, 0, LX_SIGFRAME_WRITTEN);
    fr->info = info;
    fr->uc_stack.sp = base;
    fr->uc_stack.flags = !size ? LX_SS_DISABLE : on_alt ? LX_SS_ONSTACK : 0;
    fr->uc_stack.size = size;
    fr->uc_sigmask = t->blocked.load();
    fr->fault_address = fault_addr;
    memcpy(fr->regs, uc->uc_mcontext.regs, sizeof fr->regs);
    if (translated) fr->regs[18] = tarvel_slots[TARVEL_SLOT_X18];
    fr->sp = sp;
    fr->pc = pc;
    fr->pstate = uc->uc_mcontext.pstate & 0xf0000000ull;
    fr->fpsimd.magic = LX_FPSIMD_MAGIC;
    fr->fpsimd.size = sizeof(linux_fpsimd);
    if (linux_fpsimd *fp = tarvel_host_fpsimd(uctx)) {
        fr->fpsimd.fpsr = fp->fpsr;
        fr->fpsimd.fpcr = fp->fpcr;
        memcpy(fr->fpsimd.v, fp->v, sizeof fp->v);
    }
    if (act.flags & LX_SA_RESETHAND) g_sigact[sig].handler = 0;
    uc->uc_mcontext.regs[0] = (uint64_t)sig;
    uc->uc_mcontext.regs[1] = at;
    uc->uc_mcontext.regs[2] = at + offsetof(linux_sigframe, uc_flags);
    uc->uc_mcontext.regs[30] = g_sigreturn_tramp;
    uc->uc_mcontext.sp = at;
    uc->uc_mcontext.pc = act.handler;
    if (tarvel_dbt_all())
        tarvel_dbt_enter((uint64_t *)&uc->uc_mcontext.sp, (uint64_t *)&uc->uc_mcontext.regs[16],
                         uc->uc_mcontext.regs[17], (uint64_t *)&uc->uc_mcontext.pc);
    return true;
}

bool tarvel_deliver_fault(void *uctx, int sig, uint64_t pc, uint64_t addr, int code) {
    linux_sigaction act = g_sigact[sig];
    if (act.handler < 2) return false;
    faults_report(tarvel_self(), pc, addr);
    linux_siginfo info = {};
    info.signo = sig;
    info.code = code;
    info.addr = addr;
    // The mask stays: a fault is taken whatever it blocks.
    return tarvel_host_frame(uctx, act, info, pc, addr);
}

namespace {
// The page a host signal handler returns through. Under the emulator it is
// no library's: without this, a thread caught on its way back from one host
// handler would look as if it ran guest code.
std::atomic<uint64_t> g_host_sigtramp;
}  // namespace

void tarvel_note_sigtramp(uint64_t ret) {
    g_host_sigtramp.store(ret & ~(uint64_t)(TARVEL_PAGE - 1), std::memory_order_relaxed);
}

bool tarvel_guest_code_at(uint64_t pc) {
    uint64_t tramp = g_host_sigtramp.load(std::memory_order_relaxed);
    return pc >= (1ull << 32) && !in_host_image(pc) && !tarvel_in_stub(pc) &&
           !(g_gate && pc - TARVEL_GATE_ADDR < 0x4000) && !(tramp && pc - tramp < TARVEL_PAGE);
}

void tarvel_on_fatal(int sig, void *info, void *uctx) {
    auto *si = (siginfo_t *)info;
    auto *uc = (ucontext_t *)uctx;
    uint64_t pc = uc->uc_mcontext.pc;
    uint64_t addr = (uint64_t)(uintptr_t)si->si_addr;
    if (sig == SIGUSR2) {
        tarvel_sig_kicked(uctx);
        return;
    }
    if (sig == SIGILL && pc >= (1ull << 32) && emulate_ctr_el0(uc)) return;
    // A pc off the 4-byte grid faults on its own fetch wherever it points:
    // nothing to emulate or translate, the fault is the guest's.
    bool memory = (sig == SIGSEGV || sig == SIGBUS) && !(pc & 3);
    if (memory && tarvel_dbt_fetch_fault(uctx)) return;
    if (memory && pc >= (1ull << 32)) {
        int r = tarvel_wx_fault(addr, pc);
        if (r == 1 || (r == 2 && tarvel_wx_store(uctx, addr))) return;
    }
    bool runner_code = in_host_image(pc);
    if (memory && runner_code && tarvel_efault_resume(uctx, addr)) return;
    if (!runner_code) {
        if (memory && pc < 0x10000) {
            jumped(uc, pc);
            if (tarvel_deliver_fault(uctx, LX_SIGSEGV, pc, pc, 1)) {
                g_counts.guest_faults++;
                return;
            }
            fprintf(stderr, "tarvel: and the guest has no SIGSEGV handler\n");
            crash(sig, uc, addr, false);
        }
        // Code at a low pc, and pristine code, run in the translator.
        if (memory && (pc < (1ull << 32) || (addr == pc && tarvel_pristine_code(pc)))) {
            enter_translator(uc, pc >= (1ull << 32));
            return;
        }
        bool low_null = g_settings.rewrite_null;
        if (memory && addr < (1ull << 32) && (addr >= 0x10000 || low_null)) {
            uint64_t at = tarvel_fault_pc(pc, addr, (const uint64_t *)uc->uc_mcontext.regs, uc->uc_mcontext.sp);
            if (at != pc) uc->uc_mcontext.pc = pc = at;
            int r = tarvel_lowmem_fault(pc);
            if (r == 1) return;
            if (r == 2) {  // no room for a stub: the translator goes on at pc
                enter_translator(uc, false);
                return;
            }
        }
        // A fault in a stub is the fault of the guest instruction it stands
        // for, and one in translated code the fault of the instruction it
        // was translated from.
        uint64_t gpc = pc;
        bool known = true;
        if (tarvel_in_stub(pc)) {
            gpc = tarvel_stub_site(pc);
            known = gpc != 0;
            if (gpc) tarvel_stub_unwind(pc, (uint64_t *)uc->uc_mcontext.regs, (uint64_t *)&uc->uc_mcontext.sp);
        }
        if (tarvel_dbt_owns(gpc)) {
            uint64_t host = gpc;
            gpc = tarvel_dbt_guest_pc(host, nullptr);
            known = tarvel_dbt_unwind(host, (uint64_t *)uc->uc_mcontext.regs, (uint64_t *)&uc->uc_mcontext.sp);
            if (known && memory && gpc < 0x10000) jumped(uc, gpc);
        }
        // A trap's address is its pc: the guest instruction's, not the copy's.
        uint64_t gaddr = addr == pc && gpc && gpc != pc ? gpc : guest_addr(addr);
        last_fault &lf = t_last_fault;
        lf.host_pc = pc;
        lf.guest_pc = gpc;
        lf.addr = addr;
        lf.guest_addr = gaddr;
        lf.lr = uc->uc_mcontext.regs[30];
        memcpy(lf.x, uc->uc_mcontext.regs, sizeof lf.x);
        lf.sig = sig;
        lf.count++;
        if (known && tarvel_deliver_fault(uctx, guest_signal_of(sig), gpc, gaddr, si->si_code)) {
            g_counts.guest_faults++;
            return;
        }
        if (sig == SIGSEGV || sig == SIGBUS)
            fprintf(stderr, "tarvel: guest fault at pc=%#llx addr=%#llx and the guest has no SIGSEGV handler\n",
                    (unsigned long long)pc, (unsigned long long)gaddr);
    }
    crash(sig, uc, addr, runner_code);
}
