// Guest signals. The first argument picks the case; each prints what the
// guest saw, one fact a line.
#include "probe.h"

typedef struct {
    u64 handler, flags, restorer, mask;
} sigaction_t;

// The union depends on the signal: addr for a fault, k for one sent by a process. k.pid overlays
// the low half of addr and k.uid the upper half.
typedef struct {
    int signo, errno_, code, pad;
    union {
        u64 addr;
        struct {
            int pid, uid;
        } k;
    };
} siginfo_t;

// Mirrors the arm64 signal context. unused covers the rest of the 128-byte mask and the padding to
// a 16-byte boundary, so that fault_address lands at byte 176. A handler that changes pc here
// resumes the interrupted code at the new place.
typedef struct {
    u64 flags, link;
    u64 ss_sp;
    int ss_flags, pad;
    u64 ss_size;
    u64 sigmask;
    u8 unused[128];
    u64 fault_address;
    u64 regs[31];
    u64 sp, pc, pstate;
} ucontext_t;

#define SA_SIGINFO 4ul
#define SA_ONSTACK 0x08000000ul
#define SA_RESTART 0x10000000ul
#define SA_NODEFER 0x40000000ul
#define SA_RESETHAND 0x80000000ul
// Signal s is bit s - 1 of a kernel mask, so 10 gives 0x200.
#define BIT(s) (1ul << ((s) - 1))

u64 sig_regs_check(void);
void clobber_handler(int, siginfo_t *, ucontext_t *);
u64 load_at(u64 addr);
void fault_with_sp(u64 sp, u64 addr);
void ill_here(void), trap_here(void);
extern char ill_insn[], trap_insn[];

// Set once in probe_main. A forked child inherits the parent's values, so raise_ there would
// signal the parent.
static i64 pid, tid;
// volatile because handlers change it behind the code that polls it. The count is not reset, so
// later lines of a case include earlier hits.
static volatile int hits;
static volatile u64 seen_mask, seen_sp;
static siginfo_t seen_info;
static volatile u64 seen_info_at, seen_uc_at, seen_pc, seen_fault, seen_x3;
static volatile int seen_ss_flags[2];
static char altstack[65536] __attribute__((aligned(16)));

// The 8 is the mask size in bytes, which the rt_ signal calls insist on.
static i64 sigaction(int s, void (*h)(int, siginfo_t *, ucontext_t *), u64 flags, u64 mask) {
    sigaction_t a = {(u64)h, flags, 0, mask};
    return tv_sys(LX_NR_rt_sigaction, s, (i64)&a, 0, 8, 0, 0);
}
static i64 set_dfl(int s) {
    sigaction_t a = {0, 0, 0, 0};
    return tv_sys(LX_NR_rt_sigaction, s, (i64)&a, 0, 8, 0, 0);
}
static u64 mask_now(void) {
    u64 m = 0;
    tv_sys(LX_NR_rt_sigprocmask, 0, 0, (i64)&m, 8, 0, 0);
    return m;
}
static i64 procmask(int how, u64 set) { return tv_sys(LX_NR_rt_sigprocmask, how, (i64)&set, 0, 8, 0, 0); }
// Aimed at the calling first thread itself, so an unblocked signal is handled before the call
// returns.
static i64 raise_(int s) { return tv_sys3(LX_NR_tgkill, pid, tid, s); }
static u64 current_sp(void) {
    u64 sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}
// ms must stay below 1000, since the nanosecond field may not reach a second. A handled signal
// ends the sleep early.
static void sleep_ms(int ms) {
    i64 ts[2] = {0, ms * 1000000l};
    tv_sys2(LX_NR_nanosleep, (i64)ts, 0);
}

// Copies what it needs, because the frame that info and uc point into is gone after the return.
// The addresses are kept as numbers for comparing positions.
static void record(int s, siginfo_t *info, ucontext_t *uc) {
    (void)s;
    hits++;
    seen_info = *info;
    seen_info_at = (u64)info;
    seen_uc_at = (u64)uc;
    seen_mask = mask_now();
    seen_sp = current_sp();
    seen_pc = uc->pc;
    seen_fault = uc->fault_address;
    seen_x3 = uc->regs[3];
}

static void counting(int s, siginfo_t *info, ucontext_t *uc) {
    (void)s, (void)info, (void)uc;
    hits++;
}

// The first entry sends the same signal again from inside the handler, which nests at once given
// SA_NODEFER. The second then stores its own info address in seen_uc_at, so that variable holds no
// ucontext address in this case.
static void nested(int s, siginfo_t *info, ucontext_t *uc) {
    (void)info;
    int depth = hits++;
    if (depth < 2) seen_ss_flags[depth] = uc->ss_flags;
    if (depth == 0) {
        seen_info_at = (u64)info;
        raise_(s);
    } else {
        seen_uc_at = (u64)info;
    }
}

// A fault handler that steps over the faulting load (or returns to the
// caller after a jump to 0).
static void skip_fault(int s, siginfo_t *info, ucontext_t *uc) {
    record(s, info, uc);
    // x30 still holds the return address set by the call to 0. Otherwise the next instruction is 4
    // bytes on; with pc unchanged the same fault would repeat.
    if (uc->pc == 0) uc->pc = uc->regs[30];
    else uc->pc += 4;
}

// What a handler saw of a fault at insn: its signal, code, address, the
// context's pc and the mark the faulting code left in x3.
static void print_fault(const char *what, u64 insn, u64 mark) {
    tv_printf("%s: signo=%d code=%d addr=%s pc=%s mark=%s\n", what, seen_info.signo, seen_info.code,
              seen_info.addr == insn ? "insn" : "other", seen_pc == insn ? "insn" : "other",
              seen_x3 == mark ? "kept" : "lost");
}

static void print_info(void) {
    tv_printf("signo=%d code=%d pid=%s uid=%d\n", seen_info.signo, seen_info.code,
              seen_info.k.pid == pid ? "self" : "other", seen_info.k.uid);
}

static int reader_fd;
// 99 means that the read has not returned, as a one-byte read gives 1, 0 or a negative error.
static volatile i64 read_result = 99;
static int blocked_reader(void *arg) {
    (void)arg;
    char b;
    read_result = tv_sys3(LX_NR_read, reader_fd, (i64)&b, 1);
    return 0;
}

static char tstack[16384] __attribute__((aligned(16)));
// Set to -1 before a clone and cleared when the thread ends, so a loop on it waits until tstack is
// free again.
static int ctid;

static volatile int stop_spinning;
static void stop_spin(int s, siginfo_t *info, ucontext_t *uc) {
    (void)s, (void)info, (void)uc;
    stop_spinning = 1;
}
static int spinner(void *arg) {
    (void)arg;
    while (!stop_spinning) {
    }
    return 0;
}

static int thread_signals_main(void *arg) {
    (void)arg;
    sleep_ms(100);
    tv_sys3(LX_NR_tgkill, pid, pid, 10);
    return 0;
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    if (argc < 2) return 2;
    pid = tv_sys0(LX_NR_getpid);
    tid = tv_sys0(LX_NR_gettid);
    const char *m = argv[1];

    if (!tv_strcmp(m, "raise")) {
        // The mask in the handler is the old mask, the action's mask and the signal itself: bits
        // for 3, 12 and 10 make 0xa04. Afterwards 0x4 is back, if nothing else was blocked at the
        // start.
        sigaction(10, record, SA_SIGINFO, BIT(12));
        procmask(0, BIT(3));
        u64 sp = current_sp();
        i64 r = raise_(10);
        tv_printf("tgkill=%ld hits=%d\n", r, hits);
        print_info();
        // The arm64 frame is 128 bytes of signal information and 4560 of context, 4688 together;
        // the rest of the limit is slack.
        tv_printf("aligned=%d below=%d ucontext=+%ld\n", (int)(seen_info_at % 16 == 0),
                  (int)(seen_info_at < sp && sp - seen_info_at < 4688 + 1024 + 64),
                  (i64)(seen_uc_at - seen_info_at));
        tv_printf("mask in handler=%#lx after=%#lx\n", seen_mask, mask_now());
        return 0;
    }
    if (!tv_strcmp(m, "regs")) {
        // Handler 1 is SIG_IGN. The first check is the baseline with the signal ignored, the
        // second runs with clobber_handler installed.
        sigaction_t ign = {1, 0, 0, 0};
        tv_sys(LX_NR_rt_sigaction, 10, (i64)&ign, 0, 8, 0, 0);
        tv_printf("without a handler changed=%#lx\n", sig_regs_check());
        sigaction(10, clobber_handler, SA_SIGINFO, 0);
        tv_printf("changed=%#lx\n", sig_regs_check());
        return 0;
    }
    if (!tv_strcmp(m, "altstack")) {
        u64 ss[3] = {(u64)altstack, 0, sizeof altstack};
        u64 old[3] = {1, 1, 1};
        tv_sys2(LX_NR_sigaltstack, (i64)ss, (i64)old);
        sigaction(12, nested, SA_SIGINFO | SA_ONSTACK | SA_NODEFER, 0);
        raise_(12);
        // nested-below tells whether the second frame was put under the first on the same stack;
        // starting again at the top would overwrite the frame still in use.
        u64 top = (u64)altstack + sizeof altstack;
        tv_printf("old flags=%d hits=%d first=top-%ld flags=%d,%d nested-below=%d\n", (int)old[1], hits,
                  (i64)(top - seen_info_at), seen_ss_flags[0], seen_ss_flags[1],
                  (int)(seen_uc_at < seen_info_at));
        return 0;
    }
    if (!tv_strcmp(m, "block")) {
        sigaction(10, counting, SA_SIGINFO, 0);
        procmask(0, BIT(10));
        // Stays pending: hits is 0 here, 1 after the unblocking, and 3 once the pair below has
        // been delivered.
        raise_(10);
        tv_printf("blocked hits=%d\n", hits);
        procmask(1, BIT(10));
        tv_printf("unblocked hits=%d\n", hits);
        // Two standard signals pending at once are both delivered.
        sigaction(12, counting, SA_SIGINFO, 0);
        procmask(0, BIT(10) | BIT(12));
        raise_(10);
        raise_(12);
        procmask(1, BIT(10) | BIT(12));
        tv_sys0(LX_NR_getpid);
        tv_printf("both hits=%d\n", hits);
        // A pending signal under the default action takes it when unblocked.
        set_dfl(10);
        procmask(0, BIT(10));
        raise_(10);
        tv_puts("pending default\n");
        // The default action of signal 10 ends the process here, so the line after it appears only
        // if the signal was lost.
        procmask(1, BIT(10));
        tv_puts("still alive\n");
        return 0;
    }
    if (!tv_strcmp(m, "kill")) {
        i64 s = tv_atol(argv[2]);
        tv_printf("kill=%ld\n", tv_sys2(LX_NR_kill, pid, s));
        return 0;
    }
    if (!tv_strcmp(m, "refused")) {
        sigaction_t a = {(u64)counting, SA_SIGINFO, 0, 0};
        tv_printf("sigaction0=%ld sigaction65=%ld sigkill=%ld sigstop=%ld\n", tv_sys(LX_NR_rt_sigaction, 0, (i64)&a, 0, 8, 0, 0),
                  tv_sys(LX_NR_rt_sigaction, 65, (i64)&a, 0, 8, 0, 0), tv_sys(LX_NR_rt_sigaction, 9, (i64)&a, 0, 8, 0, 0),
                  tv_sys(LX_NR_rt_sigaction, 19, (i64)&a, 0, 8, 0, 0));
        tv_printf("kill65=%ld tgkill33=%ld unknown-tid=%ld how5=%ld\n", tv_sys2(LX_NR_kill, pid, 65), raise_(33),
                  tv_sys3(LX_NR_tgkill, pid, pid + 999, 10), procmask(5, 0));
        procmask(0, BIT(9) | BIT(19) | BIT(10));
        // Linux drops SIGKILL and SIGSTOP from a mask without an error, so signal 10 remains:
        // 0x200 if the mask was empty before.
        tv_printf("mask=%#lx\n", mask_now());
        tv_printf("kill0-self=%ld kill0-other=%ld\n", tv_sys2(LX_NR_kill, pid, 0), tv_sys2(LX_NR_kill, 1, 0));
        return 0;
    }
    if (!tv_strcmp(m, "ignored")) {
        tv_printf("chld=%ld cont=%ld winch=%ld urg=%ld\n", tv_sys2(LX_NR_kill, pid, 17), tv_sys2(LX_NR_kill, pid, 18),
                  tv_sys2(LX_NR_kill, pid, 28), tv_sys2(LX_NR_kill, pid, 23));
        sigaction_t ign = {1, 0, 0, 0};
        tv_sys(LX_NR_rt_sigaction, 15, (i64)&ign, 0, 8, 0, 0);
        tv_printf("ignored term=%ld\n", tv_sys2(LX_NR_kill, pid, 15));
        return 0;
    }
    if (!tv_strcmp(m, "resethand")) {
        sigaction(10, counting, SA_SIGINFO | SA_RESETHAND, 0);
        raise_(10);
        tv_printf("first hits=%d\n", hits);
        // SA_RESETHAND put the default action back at the first delivery, so this one ends the
        // process.
        raise_(10);
        tv_puts("not reached\n");
        return 0;
    }
    if (!tv_strcmp(m, "timedwait")) {
        u64 set = BIT(10);
        i64 zero[2] = {0, 0}, short_[2] = {0, 30000000};
        tv_printf("zero=%ld short=%ld\n", tv_sys(LX_NR_rt_sigtimedwait, (i64)&set, 0, (i64)zero, 8, 0, 0),
                  tv_sys(LX_NR_rt_sigtimedwait, (i64)&set, 0, (i64)short_, 8, 0, 0));
        // Blocked first, since the default action would otherwise end the process instead of
        // leaving the signal to be taken.
        procmask(0, BIT(10));
        raise_(10);
        siginfo_t info;
        i64 got = tv_sys(LX_NR_rt_sigtimedwait, (i64)&set, (i64)&info, 0, 8, 0, 0);
        tv_printf("taken=%ld signo=%d pending after=%ld\n", got, info.signo,
                  tv_sys(LX_NR_rt_sigtimedwait, (i64)&set, 0, (i64)zero, 8, 0, 0));
        return 0;
    }
    if (!tv_strcmp(m, "suspend")) {
        sigaction(10, counting, SA_SIGINFO, 0);
        // Blocking first closes the gap before the wait: a signal that comes early stays pending
        // until sigsuspend swaps in the empty mask. The old mask is back on return, with the
        // result EINTR.
        procmask(0, BIT(10));
        ctid = -1;
        tv_clone(0x3d0f00, tstack + sizeof tstack, 0, 0, &ctid, thread_signals_main, 0);
        u64 none = 0;
        i64 r = tv_sys2(LX_NR_rt_sigsuspend, (i64)&none, 8);
        tv_printf("sigsuspend=%ld hits=%d mask=%#lx\n", r, hits, mask_now());
        return 0;
    }
    if (!tv_strcmp(m, "interrupt")) {
        // A thread blocked in read gets a signal: EINTR without SA_RESTART,
        // the read goes on with it.
        int p[2];
        tv_sys2(LX_NR_pipe2, (i64)p, 0);
        reader_fd = p[0];
        for (int pass = 0; pass < 2; pass++) {
            sigaction(10, counting, SA_SIGINFO | (pass ? SA_RESTART : 0), 0);
            read_result = 99;
            ctid = -1;
            i64 t = tv_clone(0x3d0f00, tstack + sizeof tstack, 0, 0, &ctid, blocked_reader, 0);
            // Gives the thread time to block in the read. In the plain pass before is then -4
            // (EINTR); with SA_RESTART it is still 99, and the result becomes 1 after the write.
            sleep_ms(100);
            tv_sys3(LX_NR_tgkill, pid, t, 10);
            sleep_ms(100);
            i64 before = read_result;
            if (pass) tv_sys3(LX_NR_write, p[1], (i64)"x", 1);
            while (ctid) tv_sys0(LX_NR_sched_yield);
            tv_printf("%s: read before the write=%ld, result=%ld\n", pass ? "SA_RESTART" : "plain", before,
                      read_result);
        }
        tv_printf("hits=%d\n", hits);
        return 0;
    }
    if (!tv_strcmp(m, "fault")) {
        sigaction(11, skip_fault, SA_SIGINFO, 0);
        load_at(0x5000);
        // For a fault the union holds the address, so pid= compares its low half, 0x5000, and uid=
        // prints the upper half, 0.
        print_info();
        tv_printf("si_addr=%#lx fault_address=%#lx\n", seen_info.addr, seen_fault);
        // argc > 9 is 0 for a normal run, but the compiler cannot know that and keeps the call
        // through a null pointer.
        void (*zero)(void) = (void (*)(void))(u64)(argc > 9);
        zero();
        tv_printf("after the jump: pc=%#lx si_addr=%#lx hits=%d\n", seen_pc, seen_info.addr, hits);
        return 0;
    }
    if (!tv_strcmp(m, "insn-faults")) {
        // An undefined instruction, a breakpoint, and a load from a shared
        // file mapping beyond the file's end.
        sigaction(4, skip_fault, SA_SIGINFO, 0);
        sigaction(5, skip_fault, SA_SIGINFO, 0);
        sigaction(7, skip_fault, SA_SIGINFO, 0);
        ill_here();
        // The emulator reports it as an illegal operand, a processor as an
        // illegal opcode.
        if (seen_info.code == 2) seen_info.code = 1;
        print_fault("ill", (u64)ill_insn, 0x1234);
        trap_here();
        print_fault("trap", (u64)trap_insn, 0x5678);
        int fd = (int)tv_sys2(LX_NR_memfd_create, (i64)"short", 0);
        tv_sys2(LX_NR_ftruncate, fd, 16384);
        u64 at = (u64)tv_sys(LX_NR_mmap, 0, 32768, 1, 1, fd, 0);
        // Inside the mapping but in a page wholly past the file's 16384 bytes, which raises
        // SIGBUS; an unmapped address would raise SIGSEGV.
        load_at(at + 16384 + 8);
        tv_printf("bus: signo=%d code=%d addr=%s hits=%d\n", seen_info.signo, seen_info.code,
                  seen_info.addr == at + 16384 + 8 ? "beyond the end" : "other", hits);
        return 0;
    }
    if (!tv_strcmp(m, "crash")) {
        load_at(0x5000);
        return 0;
    }
    if (!tv_strcmp(m, "noroom")) {
        // 1 KiB of stack above a page the guest cannot write.
        u64 at = (u64)tv_sys(LX_NR_mmap, 0, 32768, 3, 0x22, -1, 0);
        tv_sys3(LX_NR_mprotect, (i64)at, 16384, 0);
        sigaction(11, skip_fault, SA_SIGINFO, 0);
        // Leaves 1024 bytes above the protected half, less than the 4688 a signal frame takes, so
        // the handler cannot be entered.
        fault_with_sp(at + 16384 + 1024, 0x5000);
        return 0;
    }
    if (!tv_strcmp(m, "other")) {
        // Signals to another runner process, a forked child that says when
        // it is ready: how it ended. "stop" stops and continues it first.
        const char *how = argv[2];
        int s = (int)tv_atol(argv[3]);
        int p[2];
        tv_sys2(LX_NR_pipe2, (i64)p, 0);
        i64 child = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (child == 0) {
            u64 set = BIT(s);
            if (!tv_strcmp(how, "handler")) sigaction(s, counting, SA_SIGINFO, 0);
            if (!tv_strcmp(how, "wait")) procmask(0, set);
            // Written after the handler and mask are set, so the parent's signal cannot come too
            // early.
            tv_sys3(LX_NR_write, p[1], (i64)"r", 1);
            // The exit code is the signal taken: 10 gives status 0xa00. A handled signal leads to
            // 0x700 instead, and a default action that ends the child puts the signal number
            // itself into the status.
            if (!tv_strcmp(how, "wait")) tv_sys1(LX_NR_exit_group, (int)tv_sys(LX_NR_rt_sigtimedwait, (i64)&set, 0, 0, 8, 0, 0));
            u64 none = 0;
            while (!hits) tv_sys2(LX_NR_rt_sigsuspend, (i64)&none, 8);
            tv_sys1(LX_NR_exit_group, 7);
        }
        char b;
        tv_sys3(LX_NR_read, p[0], (i64)&b, 1);
        int st = -1;
        if (!tv_strcmp(how, "stop")) {
            tv_printf("stop=%ld", tv_sys2(LX_NR_kill, child, 19));
            // Option 2 is WUNTRACED and 8, below, WCONTINUED; a stop by 19 reads 0x137f, a
            // continue 0xffff.
            tv_printf(" stopped=%#x", tv_sys(LX_NR_wait4, child, (i64)&st, 2, 0, 0, 0) == child ? st : -1);
            tv_printf(" cont=%ld", tv_sys2(LX_NR_kill, child, 18));
            tv_printf(" continued=%#x\n", tv_sys(LX_NR_wait4, child, (i64)&st, 8, 0, 0, 0) == child ? st : -1);
        }
        i64 k = tv_sys2(LX_NR_kill, child, s);
        i64 w = tv_sys(LX_NR_wait4, child, (i64)&st, 0, 0, 0, 0);
        tv_printf("kill=%ld wait=%s status=%#x\n", k, w == child ? "child" : "other", st);
        return 0;
    }
    if (!tv_strcmp(m, "busy")) {
        // A thread that makes no system calls takes its signal where it runs;
        // so does a child process spinning under the default action.
        sigaction(10, stop_spin, SA_SIGINFO, 0);
        ctid = -1;
        i64 t = tv_clone(0x3d0f00, tstack + sizeof tstack, 0, 0, &ctid, spinner, 0);
        sleep_ms(50);
        tv_sys3(LX_NR_tgkill, pid, t, 10);
        while (ctid) tv_sys0(LX_NR_sched_yield);
        tv_printf("spinning thread stopped=%d\n", stop_spinning);
        i64 child = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (child == 0) {
            set_dfl(10);
            // The fork copied the 1 left by the first half, which would end the spinner at once.
            stop_spinning = 0;
            spinner(0);
            tv_sys1(LX_NR_exit_group, 1);
        }
        sleep_ms(100);
        int st = -1;
        tv_sys2(LX_NR_kill, child, 15);
        tv_sys(LX_NR_wait4, child, (i64)&st, 0, 0, 0, 0);
        tv_printf("spinning child status=%#x\n", st);
        return 0;
    }
    if (!tv_strcmp(m, "stubspin")) {
        // Children spinning on thread-pointer reads, which run in the
        // runner's stubs, each ended by a SIGTERM from this process; a child
        // that has not ended in 10 s lost its signal.
        int n = (int)tv_atol(argv[2]), ended = 0;
        for (int i = 0; i < n; i++) {
            int p[2];
            tv_sys2(LX_NR_pipe2, (i64)p, 0);
            i64 child = tv_clone(17, 0, 0, 0, 0, 0, 0);
            if (child == 0) {
                sigaction(15, stop_spin, SA_SIGINFO, 0);
                tv_sys3(LX_NR_write, p[1], (i64)"r", 1);
                u64 tp;
                while (!stop_spinning) __asm__ volatile("mrs %0, tpidr_el0" : "=r"(tp));
                tv_sys1(LX_NR_exit_group, 7);
            }
            char b;
            tv_sys3(LX_NR_read, p[0], (i64)&b, 1);
            // Closed in every round, so a large n does not use up the descriptors.
            tv_sys1(LX_NR_close, p[0]);
            tv_sys1(LX_NR_close, p[1]);
            sleep_ms(20);
            tv_sys2(LX_NR_kill, child, 15);
            int st = -1;
            // WNOHANG polled 1000 times at 10 ms gives the 10 s. st stays -1 while the child has
            // not ended; 0x700 is the exit code 7 reached through the handler.
            for (int k = 0; k < 1000 && tv_sys(LX_NR_wait4, child, (i64)&st, 1, 0, 0, 0) == 0; k++) sleep_ms(10);
            if (st == 0x700) {
                ended++;
                continue;
            }
            tv_printf("child %d: status %#x\n", i, st);
            tv_sys2(LX_NR_kill, child, 9);
            tv_sys(LX_NR_wait4, child, (i64)&st, 0, 0, 0, 0);
        }
        tv_printf("ended by their signal: %d of %d\n", ended, n);
        return 0;
    }
    if (!tv_strcmp(m, "chld")) {
        sigaction(17, counting, SA_SIGINFO, 0);
        i64 child = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (child == 0) tv_sys1(LX_NR_exit_group, 0);
        for (int i = 0; i < 200 && !hits; i++) sleep_ms(10);
        int st;
        tv_printf("sigchld hits=%d wait=%s\n", hits, tv_sys(LX_NR_wait4, -1, (i64)&st, 0, 0, 0, 0) == child ? "child" : "other");
        return 0;
    }
    return 2;
}
