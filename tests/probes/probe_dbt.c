// What guest code sees of the translator: the same as natively. The first
// argument picks the case; each prints its facts, one a line.
//   rules   each instruction class's result
//   excl    8 threads adding through exclusives
//   blocks  50,000 blocks run twice
//   jit     a function rewritten in writable and executable memory
//   low     code copied into the low window, calling native code and the vDSO
//           (low calls), or native code that starts a thread (low thread)
//   fault   faults in translated code reach the handler with the guest pc
//   crash   the same fault with no handler
//   fork    a child runs code the parent never ran
//   async   signals to a thread spinning in x18 and exclusive sequences
#include "probe.h"

void rules_check(u64 *out);
void excl_add(u64 *counter, u64 n);
u64 blocks_run(u64 x);
void low_code(u64 *out, u64 native_fn, u64 clock_fn);
extern char low_code_end[];
u64 fault_x18(u64 addr), fault_plain(u64 addr);
extern char fault_x18_at[], fault_plain_at[];
u64 spin(volatile u64 *stop, u64 *ctr);

#define THREAD 0x3d0f00ul

typedef struct {
    u64 handler, flags, restorer, mask;
} sigaction_t;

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

typedef struct {
    int signo, errno_, code, pad;
    u64 addr;
} siginfo_t;

static i64 sigaction(int s, void (*h)(int, siginfo_t *, ucontext_t *)) {
    sigaction_t a = {(u64)h, 4 /* SA_SIGINFO */, 0, 0};
    return tv_sys(LX_NR_rt_sigaction, s, (i64)&a, 0, 8, 0, 0);
}

static void sleep_ms(int ms) {
    i64 ts[2] = {0, ms * 1000000l};
    tv_sys2(LX_NR_nanosleep, (i64)ts, 0);
}

static void *map(u64 at, u64 len, int prot) {
    return (void *)tv_sys(LX_NR_mmap, (i64)at, (i64)len, prot, at ? 0x32 : 0x22, -1, 0);
}

static char stacks[8][16384] __attribute__((aligned(16)));
static int ctids[8];

static u64 counter;
static int excl_thread(void *arg) {
    excl_add(&counter, (u64)arg);
    return 0;
}

static void wait_threads(int n) {
    for (int i = 0; i < n; i++)
        while (*(volatile int *)&ctids[i]) sleep_ms(5);
}

static u64 native_five(void) { return 5; }

// Called from window code: it runs translated, and so does its clone.
static u64 native_thread(void) {
    ctids[0] = -1;
    tv_clone(THREAD, stacks[0] + sizeof stacks[0], 0, 0, &ctids[0], excl_thread, (void *)100ul);
    wait_threads(1);
    return 5;
}

static volatile u64 seen_pc, seen_addr, seen_x16, seen_x17;
static volatile int hits;
static void skip_fault(int s, siginfo_t *info, ucontext_t *uc) {
    (void)s;
    seen_pc = uc->pc;
    seen_addr = info->addr;
    seen_x16 = uc->regs[16];
    seen_x17 = uc->regs[17];
    uc->pc += 4;
}

static void busy_handler(int s, siginfo_t *info, ucontext_t *uc) {
    (void)s, (void)info, (void)uc;
    // A deep frame: memory just below the interrupted stack is written over.
    volatile char deep[8192];
    for (u64 i = 0; i < sizeof deep; i += 64) deep[i] = (char)i;
    hits++;
}

static volatile u64 stop;
static u64 spin_ctr;
static volatile i64 spin_result = -1;
static int spin_thread(void *arg) {
    (void)arg;
    spin_result = (i64)spin(&stop, &spin_ctr);
    return 0;
}

static u64 find_clock(u64 *auxv) {
    u64 base = 0;
    for (u64 *a = auxv; a[0]; a += 2)
        if (a[0] == 33) base = a[1];
    if (!base) return 0;
    const u8 *eh = (const u8 *)base;
    const i64 *dyn = 0;
    for (int i = 0; i < *(const unsigned short *)(eh + 56); i++) {
        const u8 *ph = eh + *(const u64 *)(eh + 32) + 56 * i;
        if (*(const u32 *)ph == 2) dyn = (const i64 *)(base + *(const u64 *)(ph + 16));
    }
    u64 str = 0, sym = 0, hash = 0;
    for (; dyn && dyn[0]; dyn += 2) {
        if (dyn[0] == 5) str = base + (u64)dyn[1];
        if (dyn[0] == 6) sym = base + (u64)dyn[1];
        if (dyn[0] == 4) hash = base + (u64)dyn[1];
    }
    for (u32 i = 0; hash && i < ((const u32 *)hash)[1]; i++) {
        const u8 *s = (const u8 *)sym + 24 * i;
        if (!tv_strcmp((const char *)str + *(const u32 *)s, "__kernel_clock_gettime"))
            return base + *(const u64 *)(s + 8);
    }
    return 0;
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp;
    const char *c = argc > 1 ? argv[1] : "";
    if (!tv_strcmp(c, "rules")) {
        u64 o[32] = {0};
        rules_check(o);
        tv_printf("adrp: %s\n", o[0] == (o[1] & ~0xffful) ? "the page of adr" : "other");
        tv_printf("literal: %#lx w %#lx sw %ld\n", o[2], o[3], (i64)o[4]);
        tv_printf("vector literal: %#lx x16 %#lx\n", o[5], o[6]);
        tv_printf("branches: %ld\n", o[7]);
        tv_printf("x18: %ld x16 %#lx x17 %#lx\n", o[8], o[9], o[10]);
        tv_printf("tp: %#lx ctr: %#lx uid: %ld\n", o[11], o[12], o[13]);
        tv_printf("exclusive: status %ld value %ld\n", o[14], o[15]);
        tv_printf("after clrex: status %ld value %ld\n", o[16], o[17]);
        tv_printf("on the stack: %ld\n", o[18]);
    } else if (!tv_strcmp(c, "excl")) {
        for (int i = 0; i < 8; i++) {
            ctids[i] = -1;
            tv_clone(THREAD, stacks[i] + sizeof stacks[i], 0, 0, &ctids[i], excl_thread, (void *)20000ul);
        }
        wait_threads(8);
        tv_printf("counter: %lu\n", counter);
    } else if (!tv_strcmp(c, "blocks")) {
        tv_printf("blocks: %lu\n", blocks_run(0));
        tv_printf("again: %lu\n", blocks_run(7));
    } else if (!tv_strcmp(c, "jit")) {
        // Written again without a cache flush: the new words run.
        u32 *p = map(0, 16384, 7);
        p[0] = 0x52800020; // mov w0, #1
        p[1] = 0xd65f03c0;
        u64 (*f)(void) = (u64 (*)(void))p;
        u64 first = f();
        p[0] = 0x52800040; // mov w0, #2
        u64 second = f();
        tv_printf("jit: %lu then %lu\n", first, second);
    } else if (!tv_strcmp(c, "low")) {
        u8 *w = map(0x70000000, 16384, 7);
        tv_memcpy(w + 0x1000, (const void *)low_code, (u64)(low_code_end - (char *)low_code));
        u64 o[5] = {0, 0, 0, 0, 99};
        int thread = argc > 2 && !tv_strcmp(argv[2], "thread");
        int calls = thread || (argc > 2 && !tv_strcmp(argv[2], "calls"));
        u64 clock = calls ? find_clock(auxv) : 0;
        u64 fn = thread ? (u64)native_thread : calls ? (u64)native_five : 0;
        ((void (*)(u64 *, u64, u64))(w + 0x1000))(o, fn, clock);
        tv_printf("mapped at %p\nadrp: %#lx\nwindow load: %#lx literal: %#lx\n", w, o[0], o[1], o[2]);
        if (calls) tv_printf("native: %lu vdso clock: %s\n", o[3], !clock ? "none" : o[4] ? "failed" : "read");
        if (thread) tv_printf("thread: %lu\n", counter);
    } else if (!tv_strcmp(c, "fault") || !tv_strcmp(c, "crash")) {
        if (!tv_strcmp(c, "fault")) sigaction(11, skip_fault);
        u64 r = fault_plain(16);
        tv_printf("plain: %lu pc %s addr %#lx\n", r, seen_pc == (u64)fault_plain_at ? "the load" : "other",
                  seen_addr);
        r = fault_x18(24);
        tv_printf("x18: %lu pc %s addr %#lx x16 %#lx x17 %#lx\n", r, seen_pc == (u64)fault_x18_at ? "the load" : "other",
                  seen_addr, seen_x16, seen_x17);
    } else if (!tv_strcmp(c, "fork")) {
        i64 child = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (child == 0) tv_exit((int)(blocks_run(1) % 256));
        int st = 0;
        tv_sys(LX_NR_wait4, child, (i64)&st, 0, 0, 0, 0);
        tv_printf("child: %d parent: %lu\n", (st >> 8) & 255, blocks_run(2) % 256);
    } else if (!tv_strcmp(c, "async")) {
        sigaction(10, busy_handler);
        i64 pid = tv_sys0(LX_NR_getpid);
        ctids[0] = -1;
        i64 t = tv_clone(THREAD, stacks[0] + sizeof stacks[0], 0, 0, &ctids[0], spin_thread, 0);
        // Once it spins, one at a time: a signal sent while one is pending
        // would merge with it.
        while (!*(volatile u64 *)&spin_ctr) sleep_ms(1);
        for (int i = 0; i < 50; i++) {
            int before = hits;
            tv_sys3(LX_NR_tgkill, pid, t, 10);
            while (hits == before) sleep_ms(1);
        }
        stop = 1;
        wait_threads(1);
        tv_printf("signals: %d spin: %s\n", hits, spin_result == 0 ? "kept its registers" : "lost them");
    } else {
        tv_printf("unknown case %s\n", c);
        return 2;
    }
    return 0;
}
