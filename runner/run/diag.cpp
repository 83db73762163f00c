#include "runner/run/diag.h"

#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/code.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/proc.h"
#include "runner/linux/signal.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"
#include "runner/linux/syscall.h"
#include "runner/linux/thread.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int g_stdio_mirror = -1;

void tarvel_stdio_mirror_set(int fd) {
    g_stdio_mirror = fd;
}

namespace {

// Reports are formatted into a buffer of their own and written with one
// write: the dump runs in a signal handler that may have interrupted a
// thread holding the standard error stream's lock.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) report_write(fileno(stderr), buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

// An address: in host code known to the dynamic loader, "host code" and its
// symbol; else a guest module and offset, or the bare number.
void describe(uint64_t addr, char *out, size_t n) {
    // An address in a rewriter stub stands for the guest instruction it
    // replaced.
    if (tarvel_in_stub(addr))
        if (uint64_t site = tarvel_stub_site(addr)) addr = site;
    // Translated code stands for the guest instruction it came from.
    if (tarvel_dbt_owns(addr))
        if (uint64_t gpc = tarvel_dbt_guest_pc(addr, nullptr)) addr = gpc;
    Dl_info di;
    if (addr >= (1ull << 32) && !tarvel_guest_code_at(addr) && dladdr((void *)(uintptr_t)addr, &di) &&
        di.dli_fname) {
        snprintf(out, n, "host code %s", di.dli_sname ? di.dli_sname : "?");
        return;
    }
    tarvel_describe_code(addr, out, n);
}

bool read_u64s(uint64_t addr, uint64_t *out, int n) {
    return tarvel_vm_safe_read(out, (const void *)(uintptr_t)tarvel_g2h(addr), sizeof(uint64_t) * n);
}

const char *futex_op_name(uint64_t op) {
    switch (op & 0x7f) {
    case 0: return "WAIT";
    case 6: return "LOCK_PI";
    case 9: return "WAIT_BITSET";
    case 11: return "WAIT_REQUEUE_PI";
    default: return "other";
    }
}

void futex_describe(uint64_t word, uint64_t op, uint64_t val) {
    uint32_t now;
    if (!tarvel_vm_safe_read(&now, (const void *)(uintptr_t)tarvel_g2h(word), 4)) {
        say("    futex %s (op %#llx) at %#llx: the word cannot be read\n", futex_op_name(op), (unsigned long long)op,
            (unsigned long long)word);
        return;
    }
    bool wait = (op & 0x7f) == 0 || (op & 0x7f) == 9;
    say("    futex %s at %#llx: waits while it is %#x, it is %#x now%s\n", futex_op_name(op), (unsigned long long)word,
        (uint32_t)val, now, wait && now != (uint32_t)val ? "  <-- CHANGED since: a lost wake-up?" : "");
}

void poll_describe(uint64_t array, uint64_t count) {
    struct entry {
        int32_t fd;
        int16_t events, revents;
    } e[16];
    uint64_t n = count < 16 ? count : 16;
    if (n && !tarvel_vm_safe_read(e, (const void *)(uintptr_t)tarvel_g2h(array), n * sizeof e[0])) {
        say("    poll: the array cannot be read\n");
        return;
    }
    for (uint64_t i = 0; i < n; i++) {
        pollfd p = {e[i].fd, (short)(e[i].events | POLLIN), 0};
        int r = poll(&p, 1, 0);
        int bytes = -1;
        if (ioctl(e[i].fd, FIONREAD, &bytes) != 0) bytes = -1;
        say("    poll fd %d: asks %#x (Linux bits), host says now %s %#x, %d bytes to read%s\n", e[i].fd,
            (unsigned)(uint16_t)e[i].events, r > 0 ? "ready" : r < 0 ? "error" : "not ready", (unsigned)p.revents,
            bytes, r > 0 && (p.revents & 0x1d) ? "  <-- READY NOW" : "");
    }
}

// What a thread inside a system call waits for.
void call_describe(const tarvel_frame *f) {
    uint64_t nr = f->x[8];
    say("  in system call %llu\n", (unsigned long long)nr);
    if (nr == 98) futex_describe(f->x[0], f->x[1], f->x[2]);
    if (nr == 73) poll_describe(f->x[0], f->x[1]);
    if (nr == 22 || nr == 441) say("    epoll %d\n", (int)f->x[0]);
}

// One thread from its registers: where it is, and its stack. A pc in host
// code with a system-call frame goes on from the guest side of the call.
void dump_one(const char *name, uint64_t pc, uint64_t lr, uint64_t fp, tarvel_frame *call) {
    char where[300];
    Dl_info di;
    if (pc >= (1ull << 32) && !tarvel_guest_code_at(pc) && dladdr((void *)(uintptr_t)pc, &di) && di.dli_fname) {
        say("tarvel: [dump] %s is in host code %s, pc=%#llx\n", name, di.dli_sname ? di.dli_sname : "?",
            (unsigned long long)pc);
        if (!call) return;
        call_describe(call);
        pc = sys_pc(call);
        lr = tarvel_frame_save(call)->x30;
        fp = call->x29;
    } else {
        bool translated = tarvel_dbt_owns(pc) && tarvel_dbt_guest_pc(pc, nullptr);
        if (translated) pc = tarvel_dbt_guest_pc(pc, nullptr);
        describe(pc, where, sizeof where);
        say("tarvel: [dump] %s at guest pc=%#llx (%s)%s\n", name, (unsigned long long)pc, where,
            translated ? " [translated code]" : "");
    }
    tarvel_backtrace(pc, lr, fp);
}

bool registered(int32_t tid, tarvel_thread **out) {
    if (tid == g_main_tid.load() || tid == getpid()) {
        *out = g_lead ? g_lead : &g_main_thread;
        return true;
    }
    for (auto &e : g_reg)
        if (e.tid.load() == tid && e.rec.load()) {
            *out = e.rec.load();
            return true;
        }
    return false;
}

}  // namespace

void tarvel_backtrace(uint64_t pc, uint64_t lr, uint64_t fp) {
    char d[300];
    describe(pc, d, sizeof d);
    say("  guest stack:\n    #0 %s\n", d);
    describe(lr, d, sizeof d);
    say("    #1 %s\n", d);
    // Each frame record is {previous record, return address}; the chain is
    // followed while it is readable and grows towards the stack's base, so a
    // loop or a damaged record ends it.
    for (int i = 2; i < 40 && fp && fp % 8 == 0; i++) {
        uint64_t rec[2];
        if (!read_u64s(fp, rec, 2) || !rec[1]) break;
        describe(rec[1], d, sizeof d);
        say("    #%d %s\n", i, d);
        if (rec[0] <= fp) break;
        fp = rec[0];
    }
}

void tarvel_dump_thread(int32_t tid) {
    tarvel_thread *t;
    if (!registered(tid, &t)) {
        say("tarvel: thread %d is not a known guest thread\n", tid);
        return;
    }
    tarvel_frame *f = t->cur_frame;
    if (!f) {
        say("tarvel: thread %d \"%.16s\" is running guest code (no system-call frame to read)\n", tid, t->name);
        return;
    }
    char where[300];
    uint64_t pc = sys_pc(f);
    describe(pc, where, sizeof where);
    say("tarvel: thread %d \"%.16s\" is at %#llx (%s)\n", tid, t->name, (unsigned long long)pc, where);
    call_describe(f);
    tarvel_backtrace(pc, tarvel_frame_save(f)->x30, f->x29);
}

void tarvel_describe_self() {
    tarvel_thread *t = tarvel_self();
    say("tarvel: in guest thread %d \"%.16s\", started with sp=%#llx\n", tarvel_cur_tid(), t->name,
        (unsigned long long)t->init_sp);
    if (tarvel_frame *f = t->cur_frame) {
        char from[300];
        describe(tarvel_frame_save(f)->x30, from, sizeof from);
        say("tarvel: in system call %llu (%#llx, %#llx, %#llx, %#llx, %#llx, %#llx), called from %s\n",
            (unsigned long long)f->x[8], (unsigned long long)f->x[0], (unsigned long long)f->x[1],
            (unsigned long long)f->x[2], (unsigned long long)f->x[3], (unsigned long long)f->x[4],
            (unsigned long long)f->x[5], from);
    }
}

void tarvel_describe_region(const char *label, uint64_t addr) {
    tarvel_region r;
    uint64_t h = tarvel_g2h(addr);
    if (!tarvel_vm_region_at(h, &r) || h < r.start) {
        say("tarvel: %s %#llx: not mapped\n", label, (unsigned long long)addr);
        return;
    }
    say("tarvel: %s %#llx is in: %llx-%llx %c%c%c%c %08llx %s\n", label, (unsigned long long)addr,
        (unsigned long long)r.start, (unsigned long long)r.end, r.prot & PROT_READ ? 'r' : '-',
        r.prot & PROT_WRITE ? 'w' : '-', r.prot & PROT_EXEC ? 'x' : '-', r.shared ? 's' : 'p',
        (unsigned long long)r.offset, r.path);
}

// TARVEL_BT_ON: a guest write holding the text is reported with the
// writer's backtrace.
void tarvel_backtrace_on_text(const void *buf, uint64_t n) {
    static const char *text = getenv("TARVEL_BT_ON");
    if (!text || !*text) return;
    static const size_t len = strlen(text);
    if (n < len || !memmem(buf, n, text, len)) return;
    tarvel_thread *t = tarvel_self();
    say("tarvel: guest thread %d \"%.16s\" wrote \"%s\"\n", tarvel_cur_tid(), t->name, text);
    if (tarvel_frame *f = t->cur_frame) tarvel_backtrace(sys_pc(f), tarvel_frame_save(f)->x30, f->x29);
}

void tarvel_stderr_restore() {
    if (!g_err_path[0]) return;
    struct stat st;
    if (fstat(2, &st) == 0 && (uint64_t)st.st_dev == g_err_dev && (uint64_t)st.st_ino == g_err_ino) return;
    int fd = open(g_err_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    g_err_path[0] = 0;
    if (fd < 0) return;
    // The runner's reports go to the log; descriptor 2 stays the guest's.
    FILE *f = fdopen(fd, "a");
    if (!f) {
        close(fd);
        return;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    stderr = f;
    fprintf(stderr, "tarvel: (descriptor 2 was no longer the log this process started with: the report goes to "
                    "the log)\n");
}

// A signal posted by another runner process comes first, then the mapping
// statistics when they are kept, else the dump of the interrupted thread.
void tarvel_dump_handler(int, siginfo_t *, void *uc) {
    tarvel_note_sigtramp((uint64_t)__builtin_return_address(0));
    if (tarvel_sig_take_posted(uc)) return;
    if (ms_on()) {
        tarvel_mapstats();
        return;
    }
    auto *u = (ucontext_t *)uc;
    tarvel_thread *t = tarvel_self();
    char name[64];
    snprintf(name, sizeof name, "thread %d \"%.16s\" (signalled)", tarvel_cur_tid(), t->name);
    dump_one(name, u->uc_mcontext.pc, u->uc_mcontext.regs[30], u->uc_mcontext.regs[29], t->cur_frame);
    say("tarvel: [dump] translator: %llu blocks, %llu invalidated\n", (unsigned long long)tarvel_dbt_blocks(),
        (unsigned long long)tarvel_dbt[DBT_KILLED]);
    if (getenv("TARVEL_DUMP_JAVA")) tarvel_sig_post_all(3);
    if (!getenv("TARVEL_DUMP_ALL")) return;
    // Other threads are read from their system-call frames: this host gives
    // no way to read a running thread's registers from outside it.
    int32_t self = tarvel_cur_tid();
    for (auto &e : g_reg) {
        int32_t tid = e.tid.load();
        if (tid && tid != self) tarvel_dump_thread(tid);
    }
    if (self != g_main_tid.load()) tarvel_dump_thread(g_main_tid.load());
}

void tarvel_report_exit(int status) {
    if (ms_on()) tarvel_mapstats();
    if (!getenv("TARVEL_STATS")) return;
    const uint64_t *rw = tarvel_rw, *d = tarvel_dbt;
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
        (long)g_guest_faults, (unsigned long long)d[DBT_ENTRIES], (unsigned long long)d[DBT_BLOCKS],
        (unsigned long long)d[DBT_INSNS], d[DBT_INSNS] ? (double)d[DBT_WORDS] / (double)d[DBT_INSNS] : 0.0,
        (unsigned long long)d[DBT_STUBS], (unsigned long long)d[DBT_KILLED], (unsigned long long)d[DBT_EMPTY_FLUSH],
        (unsigned long long)tarvel_dbt_probe_hits(), (unsigned long long)d[DBT_LOCKED], (long)rw[RW_CTR],
        (long)rw[RW_IC_IVAU], (long)rw[RW_NO_ROOM]);
    uint64_t to_exec, to_write;
    tarvel_wx_stats(&to_exec, &to_write);
    fprintf(
        stderr,
        "[tarvel] writable+executable pages: switched to executable %ld times, back to writable %ld times\n",
        (long)to_exec, (long)to_write);
    tarvel_code_shared_stats();
    tarvel_synth_stats();
    fprintf(stderr, "[tarvel] threads started natively by a translated creator: %ld\n", tarvel_clone_native_count());
}
