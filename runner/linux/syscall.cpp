// tarvel_linux_syscall: every guest system call after the assembly entry.
// Private calls first, then counting, tracing, the EFAULT guard around
// dispatch, the watched memory calls, the fault ring and the delivery of a
// signal that became due.
#include "runner/linux/syscall.h"

#include "platform/icache.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/hostgl/hostgl.h"
#include "runner/iosurf/iosurf.h"
#include "runner/linux/calls.h"
#include "runner/linux/code.h"
#include "runner/linux/signal.h"
#include "runner/linux/space.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/run.h"
#include "runner/run/settings.h"

#include <sys/time.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns one guest system call, saved as a register frame, into its result: the number is taken
// from x8, the arguments from x0 to x5, and a failure comes back as a negative errno. Numbers
// 0xfff0 to 0xfff5 are answered at once and skip all the bookkeeping. For the rest, the frame, a
// jump buffer and the in_syscall flag are put in the thread record before dispatch; the fault
// handler's hook at the end relies on those three to end a faulting call with -EFAULT. Tracing and
// the fault ring run outside that guard, so they read guest memory through fault-safe copies.
uint64_t tarvel_win_base;
int32_t tarvel_trace;

// Set only while dispatch runs for a traced call, so code below it can ask without being handed
// the decision.
static thread_local bool t_traced;

bool tarvel_call_traced() { return t_traced; }

namespace {

// The trace's state; its switches are g_settings.trace_*.
struct trace_state {
    long count;
    // Negative means the gate was never looked at, so the first call checks it at once.
    int64_t gate_checked_ns = -1;
    bool gate_open;
};
trace_state g_ts;

int64_t uptime_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Matches when any comma-separated item is a substring of the name: "Render,,GL" accepts "GLThread
// 12". Empty items are skipped, so an empty list matches no thread.
bool trace_thread_matches(const char *name) {
    const char *list = g_settings.trace_threads;
    while (*list) {
        const char *comma = strchr(list, ',');
        size_t n = comma ? (size_t)(comma - list) : strlen(list);
        if (n > 0) {
            char item[64];
            // A longer item is matched by its first 63 bytes; the step to the next item uses the
            // comma and is not affected.
            if (n >= sizeof item) n = sizeof item - 1;
            memcpy(item, list, n);
            item[n] = 0;
            if (strstr(name, item)) return true;
        }
        if (!comma) break;
        list = comma + 1;
    }
    return false;
}

// The gate and the thread filter come before the count, so calls they reject use up none of
// trace_max. At the limit tarvel_trace is cleared, and later calls no longer get here.
bool trace_decide(tarvel_thread *t) {
    const char *gate = g_settings.trace_gate;
    if (gate && *gate) {
        int64_t now = uptime_ns();
        // The file system is asked about every 250 ms at most, so a gate file made or removed may
        // take that long to be noticed.
        if (g_ts.gate_checked_ns < 0 || now - g_ts.gate_checked_ns >= 250000000) {
            g_ts.gate_open = access(gate, F_OK) == 0;
            g_ts.gate_checked_ns = now;
        }
        if (!g_ts.gate_open) return false;
    }
    if (g_settings.trace_threads && !trace_thread_matches(t->name)) return false;
    if (g_ts.count >= g_settings.trace_max) {
        fprintf(stderr, "[sys] trace limit of %ld calls reached; tracing off\n", g_settings.trace_max);
        tarvel_trace = 0;
        return false;
    }
    g_ts.count++;
    return true;
}

// A guest string copied without faulting, at most max - 1 bytes; false when
// no NUL came within them.
bool guest_str(uint64_t g, char *out, size_t max) {
    out[0] = 0;
    // A null pointer reads as an empty string and counts as success.
    if (!g) return true;
    auto *src = tarvel_gptr<const char>(g);
    size_t got = 0;
    while (got + 1 < max) {
        uint64_t a = (uint64_t)(uintptr_t)(src + got);
        // Each read stops at a 4 KiB boundary, so a string that ends just before an unreadable
        // page is still copied whole. An address ending in 0xff0 gives a first chunk of 16 bytes.
        size_t chunk = 4096 - (a & 4095);
        if (chunk > max - 1 - got) chunk = max - 1 - got;
        if (!tarvel_vm_safe_read(out + got, src + got, chunk)) break;
        void *nul = memchr(out + got, 0, chunk);
        got += chunk;
        if (nul) return true;
    }
    // What was read before the fault or the limit is kept, so the trace can still show the start
    // of the text.
    out[got] = 0;
    return false;
}

void sockaddr_text(uint64_t addr, uint64_t len, char *out, size_t max) {
    out[0] = 0;
    if (!addr || len < 8) return;
    unsigned char sa[128];
    size_t n = len < sizeof sa ? len : sizeof sa;
    if (!tarvel_vm_safe_read(sa, tarvel_gptr(addr), n)) return;
    // The family is little-endian and the port big-endian: bytes 02 00 1f 90 give family 2, port
    // 8080.
    unsigned family = sa[0] | sa[1] << 8;
    unsigned port = sa[2] << 8 | sa[3];
    char a[160] = "";
    if (family == 2) {
        snprintf(a, sizeof a, "%u.%u.%u.%u", sa[4], sa[5], sa[6], sa[7]);
    } else if (family == 10 && len > 23) {
        // The address fills bytes 8 to 23, hence the demand for more than 23 bytes. Zero groups
        // are not shortened: ::1 prints as 0:0:0:0:0:0:0:1.
        size_t k = 0;
        for (int i = 0; i < 8; i++)
            k += snprintf(a + k, sizeof a - k, "%s%x", i ? ":" : "", sa[8 + 2 * i] << 8 | sa[9 + 2 * i]);
    } else if (family == 1) {
        char path[110];
        size_t plen = n - 2;
        memcpy(path, sa + 2, plen);
        path[plen] = 0;
        if (plen && path[0] == 0) {
            char abs[110];
            memcpy(abs, sa + 3, plen - 1);
            abs[plen - 1] = 0;
            snprintf(a, sizeof a, "unix:@%.50s", abs);
        } else {
            snprintf(a, sizeof a, "unix:%.50s", path);
        }
    }
    snprintf(out, max, "%s port %u (family %u)", a, port, family);
}

// The path text of a call, as the trace and the fault ring show it.
void call_text(lx_flags fl, const uint64_t *a, char *out, size_t max) {
    out[0] = 0;
    int i = lx_trace_arg(fl);
    switch (lx_trace_of(fl)) {
    case LX_TRACE_PATH:
        guest_str(a[i], out, max);
        break;
    case LX_TRACE_SOCKADDR:
        sockaddr_text(a[i], a[i + 1], out, max);
        break;
    case LX_TRACE_NONE:
        break;
    }
}

// The watched range, lo included and hi not. With low32 only the low halves of addresses are
// compared.
struct watch_range {
    bool read;
    bool set;
    bool low32;
    uint64_t lo, hi;
};
watch_range g_watch;

// Parses hexadecimal "lo-hi", with a leading % for low32. A lone "1000" watches the single byte
// 0x1000. The read flag is set first, so an empty setting is not looked at again.
void watch_read() {
    g_watch.read = true;
    const char *w = g_settings.watch_range;
    if (!w || !*w) return;
    if (*w == '%') {
        g_watch.low32 = true;
        w++;
    }
    char *end;
    g_watch.lo = strtoull(w, &end, 16);
    g_watch.hi = *end == '-' ? strtoull(end + 1, nullptr, 16) : g_watch.lo + 1;
    g_watch.set = true;
}

bool watch_hits(uint64_t start, uint64_t len) {
    if (!g_watch.set) return false;
    if (!g_watch.low32) return start < g_watch.hi && start + len > g_watch.lo;
    // In low32 mode, addresses that lie below 4 GiB themselves never match.
    if (start <= 0xffffffffull) return false;
    if (len > 0x100000000ull) return true;
    uint64_t s = start & 0xffffffffull, e = s + len;  // may pass 4 GiB: wraps around
    uint64_t lo = g_watch.lo & 0xffffffffull, hi = g_watch.hi & 0xffffffffull;
    if (s < hi && e > lo) return true;
    // The wrapped part begins at 0, so only its end is compared. Start 0x1fffff000 with length
    // 0x3000 gives e = 0x100002000, a wrapped end of 0x2000, which reaches a range starting at
    // 0x1000.
    return e > 0x100000000ull && e - 0x100000000ull > lo;
}

void watch_calls(tarvel_thread *t, uint64_t nr, lx_flags fl, const uint64_t *a, int64_t r) {
    if (!(fl & LXF_WATCHED_MEMORY)) return;
    bool is_mmap = nr == LX_NR_mmap, fixed = is_mmap && (a[3] & 0x10);
    // A failed mmap without the fixed flag has no address to compare; a failed fixed one is still
    // checked at the address it asked for.
    if (is_mmap && r < 0 && !fixed) return;
    if (!g_watch.read) watch_read();
    // A successful mmap is judged by where it landed, other calls by their first argument as a
    // host address.
    uint64_t start = is_mmap && r >= 0 ? (uint64_t)r : tarvel_g2h(a[0]), len = a[1];
    const char *why = nullptr;
    if ((!is_mmap || fixed) && tarvel_arena_overlap(start, start + len))
        why = "guest memory call on runner stub arena";
    else if (watch_hits(start, len))
        why = "memory call on watched range";
    if (!why) return;
    fprintf(stderr, "tarvel: %s: thread %d \"%s\" syscall %ld(%#llx, %#llx, %#llx, %#llx) = %#lx\n", why,
            tarvel_cur_tid(), t->name, (long)nr, (unsigned long long)a[0], (unsigned long long)a[1],
            (unsigned long long)a[2], (unsigned long long)a[3], (long)r);
}

void fault_ring(tarvel_thread *t, uint64_t nr, lx_flags fl, const uint64_t *a, int64_t r) {
    if (!g_settings.faults) return;
    // The newest entry overwrites the oldest, while nfaults keeps counting. Successful calls are
    // recorded too.
    tarvel_fault_entry &e = t->faults[t->nfaults % TARVEL_FAULT_RING];
    t->nfaults++;
    e.nr = (int32_t)nr;
    e.result = r;
    e.x0 = a[0], e.x1 = a[1], e.x2 = a[2];
    // The slot is reused, so the path must be emptied here or an older call's text would stay in
    // it.
    if (r == -LX_EFAULT) e.path[0] = 0;
    else call_text(fl, a, e.path, sizeof e.path);
}

std::atomic<int> g_efault_reports;

int64_t private_call(tarvel_frame *f) {
    uint64_t x0 = f->x[0];
    switch (f->x[8]) {
    case 0xfff0: {
        // The whole 64-byte line holding x0 is flushed: 0x12345678 becomes 0x12345640. The
        // translator is given the guest address, the other two calls the host address.
        uint64_t line = x0 & ~63ull;
        char *h = tarvel_gptr<char>(line);
        tarvel_icache_invalidate((uint64_t)(uintptr_t)h, 64);
        tarvel_dbt_invalidate(line, 64);
        tarvel_wx_flushed((uint64_t)(uintptr_t)h);
        return 0;
    }
    case 0xfff1: {
        // Names and requests are copied without faulting: a bad pointer must
        // not end inside the GL loader or the surface code with a lock held.
        char name[256];
        // A name with no NUL in its first 255 bytes yields 0 instead of a lookup of the cut name.
        return guest_str(x0, name, sizeof name) ? (int64_t)tarvel_host_sym(name) : 0;
    }
    case 0xfff2:
        return tarvel_iosurface_create(tarvel_gptr(x0));
    case 0xfff3:
        return (int64_t)tarvel_iosurface_ref((int)(uint32_t)x0);
    case 0xfff4:
        return (int64_t)tarvel_iosurface_id((int)(uint32_t)x0);
    // The caller's range check leaves only 0xfff5 for this case.
    default:
        tarvel_iosurface_unref(x0);
        return 0;
    }
}

}  // namespace

extern "C" uint64_t tarvel_linux_syscall(tarvel_frame *f) {
    uint64_t nr = f->x[8];
    // Unsigned wraparound lets one comparison test both ends: 0xfff5 gives 5, while 0xffef wraps
    // to a huge value.
    if (nr - 0xfff0 <= 5) return (uint64_t)private_call(f);

    g_counts.syscalls++;
    tarvel_thread *t = tarvel_self();
    if (t->retry_armed) tarvel_sig_retry_stop(t);
    // Copied before dispatch, so the reports afterwards show the arguments as passed even if a
    // handler changes the frame.
    uint64_t a[6] = {f->x[0], f->x[1], f->x[2], f->x[3], f->x[4], f->x[5]};
    lx_flags fl = tarvel_call_flags(nr);

    char line[512];
    bool traced = tarvel_trace && trace_decide(t);
    struct timeval tv0 = {};
    int64_t t0 = 0;
    if (traced) {
        char stamp[32] = "", text[201];
        if (g_settings.trace_time) {
            gettimeofday(&tv0, nullptr);
            snprintf(stamp, sizeof stamp, " %03lld.%06ld", (long long)(tv0.tv_sec % 1000), (long)tv0.tv_usec);
            t0 = uptime_ns();
        }
        call_text(fl, a, text, sizeof text);
        snprintf(line, sizeof line, "[sys] %d%s %3ld(%#llx, %#llx, %#llx, %#llx, %#llx, %#llx)%s%.200s",
                 tarvel_cur_tid(), stamp, (long)nr, (unsigned long long)a[0], (unsigned long long)a[1],
                 (unsigned long long)a[2], (unsigned long long)a[3], (unsigned long long)a[4],
                 (unsigned long long)a[5], text[0] ? " path=" : "", text);
        // Printed ahead of the call, since the line with the result may never come.
        if (fl & LXF_MAY_NOT_RETURN) fprintf(stderr, "%s ...\n", line);
    }

    int64_t r;
// Each restart arms the guard anew, because the fields are cleared after every try. A traced call
// prints a result line per try, timed from the first.
again:
    t->cur_frame = f;
    t_traced = traced;
    if (__builtin_setjmp(t->efault_jmp)) {
        r = -LX_EFAULT;
    } else {
        // Set only once the jump buffer is valid; a fault before that would jump through a stale
        // one.
        t->in_syscall = 1;
        r = dispatch(f);
    }
    // Cleared before the reports and signal delivery, so a fault there is not taken for the
    // guest's EFAULT.
    t->in_syscall = 0;
    t_traced = false;
    t->cur_frame = nullptr;

    watch_calls(t, nr, fl, a, r);
    if (traced) {
        if (g_settings.trace_time)
            fprintf(stderr, "%s = %#lx +%lluus\n", line, (long)r, (unsigned long long)((uptime_ns() - t0) / 1000));
        else
            fprintf(stderr, "%s = %#lx\n", line, (long)r);
    }
    fault_ring(t, nr, fl, a, r);
    // Comes before the check for due signals, so that a signal raised here can be delivered at
    // this same exit.
    if (r == -LX_EPIPE && lx_raises_sigpipe(fl, a)) tarvel_sig_broken_pipe();
    if (tarvel_signal_due(t)) {
        r = tarvel_signal_at_exit(f, r);
        if (r == TARVEL_SYS_RESTART) goto again;
    } else if (r == -LX_EINTR) {
        // Ended by a host signal that brought no guest signal (a kick that
        // came after its signal was taken, a dump request, a signal meant for
        // another thread): Linux would not have interrupted the call.
        goto again;
    }
    return (uint64_t)r;
}

// The guard's way back: reached from the fatal handler with the host pc moved
// here, it leaves the call through the jump buffer armed for it.
static void efault_resume_point() {
    tarvel_thread *t = tarvel_self();
    t->in_syscall = 0;
    __builtin_longjmp(t->efault_jmp, 1);
}

int tarvel_efault_resume(void *uctx, uint64_t fault_addr) {
    tarvel_thread *t = tarvel_self();
    // Zero leaves the fault to the caller. Addresses below 0x10000 are refused, which includes a
    // guest null pointer, as tarvel_g2h leaves 0 unchanged.
    if (!t->in_syscall || !t->cur_frame || fault_addr < 0x10000) return 0;
    // Only the first five in the process are printed; later ones are still turned into EFAULT.
    if (g_efault_reports.fetch_add(1) < 5) {
        char site[160];
        tarvel_describe_code(tarvel_frame_save(t->cur_frame)->x30, site, sizeof site);
        fprintf(stderr, "tarvel: system call %llu from %s touched %#llx, which the guest cannot access: EFAULT\n",
                (unsigned long long)t->cur_frame->x[8], site, (unsigned long long)fault_addr);
    }
    auto *uc = (ucontext_t *)uctx;
    // Only the pc is moved, so the jump happens after the handler has returned and the signal mask
    // is restored, which __builtin_longjmp would not do itself.
    uc->uc_mcontext.pc = (uint64_t)(uintptr_t)&efault_resume_point;
    return 1;
}

uint64_t sys_pc(tarvel_frame *f) {
    tarvel_save_area *s = tarvel_frame_save(f);
    // A return address inside the gate names no caller; the saved x16 does, and when it is 0 the
    // gate's own address is all that is left.
    if (g_gate && f->x30 == TARVEL_GATE_ADDR + 12) return s->x16 ? s->x16 : TARVEL_GATE_ADDR + 12;
    return f->x30;
}
