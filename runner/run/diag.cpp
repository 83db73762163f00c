/*
 * Turns the runner's state into text reports for a hang, a crash or the exit: where a thread
 * stands, what its system call waits for, its guest stack, the mapping around an address and the
 * closing counters. A raw pc first passes through describe, which maps stubs and translated code
 * back to guest instructions; the system-call frame, when there is one, supplies the registers for
 * the guest side. Guest memory is read through tarvel_g2h and tarvel_vm_safe_read, so a bad
 * pointer becomes a line of the report. A few hooks tied to settings add backtraces and ask for
 * Java stacks.
 */
#include "runner/run/diag.h"

#include "platform/kq.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/calls.h"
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
#include "runner/run/settings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Is -1 until tarvel_stdio_mirror_set stores a descriptor. The number is kept as given, without a
// dup.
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
    // vsnprintf returns the length the whole text would have had, so a cut report is clamped: a
    // text of 1500 characters is sent as 1023 bytes, leaving out the terminating zero. The
    // descriptor comes from stderr and is not a fixed 2, so reports follow the stream that
    // tarvel_stderr_restore installs.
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
    // The loader is asked last, and only about addresses from 4 GiB up that are not guest code. An
    // address it does not know falls through to the guest description, which also serves as the
    // fallback for a bare number.
    Dl_info di;
    if (addr >= (1ull << 32) && !tarvel_guest_code_at(addr) && dladdr((void *)(uintptr_t)addr, &di) &&
        di.dli_fname) {
        snprintf(out, n, "host code %s", di.dli_sname ? di.dli_sname : "?");
        return;
    }
    tarvel_describe_code(addr, out, n);
}

// addr is a guest address and is converted here, so callers must not convert it first. False means
// that the n words could not be read and out must not be used.
bool read_u64s(uint64_t addr, uint64_t *out, int n) {
    return tarvel_vm_safe_read(out, (const void *)(uintptr_t)tarvel_g2h(addr), sizeof(uint64_t) * n);
}

const char *futex_op_name(uint64_t op) {
    // The mask takes off the private flag (0x80) and the realtime-clock flag (0x100), which do not
    // change the kind of wait: op 0x189 gives 9, WAIT_BITSET.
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
    // Only WAIT and WAIT_BITSET are checked for a changed word. For LOCK_PI the kernel does not
    // use val as the expected contents, so a difference there would say nothing about a lost
    // wake-up.
    bool wait = (op & 0x7f) == 0 || (op & 0x7f) == 9;
    say("    futex %s at %#llx: waits while it is %#x, it is %#x now%s\n", futex_op_name(op), (unsigned long long)word,
        (uint32_t)val, now, wait && now != (uint32_t)val ? "  <-- CHANGED since: a lost wake-up?" : "");
}

void poll_describe(uint64_t array, uint64_t count) {
    struct entry {
        int32_t fd;
        int16_t events, revents;
    } e[16];
    // Only the first 16 entries are shown, which bounds both the stack buffer and the length of
    // the report. The local struct has the 8-byte layout of the guest's pollfd, so the array is
    // copied as it lies.
    uint64_t n = count < 16 ? count : 16;
    if (n && !tarvel_vm_safe_read(e, (const void *)(uintptr_t)tarvel_g2h(array), n * sizeof e[0])) {
        say("    poll: the array cannot be read\n");
        return;
    }
    for (uint64_t i = 0; i < n; i++) {
        // POLLIN is added to what the guest asked for, so waiting input shows up even when the
        // guest did not ask for it. The zero timeout keeps the dump from blocking on the
        // descriptor it examines.
        pollfd p = {e[i].fd, (short)(e[i].events | POLLIN), 0};
        int r = poll(&p, 1, 0);
        int bytes = -1;
        if (ioctl(e[i].fd, FIONREAD, &bytes) != 0) bytes = -1;
        // The mask 0x1d is POLLIN, POLLOUT, POLLERR and POLLHUP (1 + 4 + 8 + 0x10). A closed
        // descriptor, which poll reports as POLLNVAL (0x20), therefore counts as ready in the text
        // but does not get the marker.
        say("    poll fd %d: asks %#x (Linux bits), host says now %s %#x, %d bytes to read%s\n", e[i].fd,
            (unsigned)(uint16_t)e[i].events, r > 0 ? "ready" : r < 0 ? "error" : "not ready", (unsigned)p.revents,
            bytes, r > 0 && (p.revents & 0x1d) ? "  <-- READY NOW" : "");
    }
}

// What a descriptor is, for the epoll description.
void fd_kind(int fd, char *out, size_t n) {
    struct stat st;
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    // The runner's own table is asked before the host, because a descriptor the runner emulates
    // would otherwise be described by whatever host object stands behind it.
    if (ops && ops->name) snprintf(out, n, "%s", ops->name);
    else if (fstat(fd, &st) != 0) snprintf(out, n, "bad descriptor");
    else if (S_ISSOCK(st.st_mode)) {
        int family = -1, type = -1;
        socklen_t l = sizeof family;
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &l);
        l = sizeof type;
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l);
        sockaddr_un a = {};
        l = sizeof a;
        // An unbound socket, and one in the abstract namespace whose path starts with a zero byte,
        // both count as unnamed, since neither has a path that can be printed as a string.
        bool named = getsockname(fd, (sockaddr *)&a, &l) == 0 && a.sun_family == AF_UNIX && l > sizeof(sa_family_t) &&
                     a.sun_path[0];
        sockaddr_storage peer;
        l = sizeof peer;
        bool connected = getpeername(fd, (sockaddr *)&peer, &l) == 0;
        // The precision bounds the name because a path filling sun_path need not end in a zero
        // byte; 7 is the length of "unnamed".
        snprintf(out, n, "socket (family %d, type %d, %.*s, %s)", family, type, named ? (int)sizeof a.sun_path : 7,
                 named ? a.sun_path : "unnamed", connected ? "connected" : "no peer");
    } else if (S_ISFIFO(st.st_mode)) {
        snprintf(out, n, "pipe (inode %llu)", (unsigned long long)st.st_ino);
    } else if (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISDIR(st.st_mode)) {
        char link[40], path[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate its result, so one byte is held back for the zero. A failed
        // call is treated as length 0 and gives an empty path.
        ssize_t k = readlink(link, path, sizeof path - 1);
        if (k < 0) k = 0;
        path[k] = 0;
        snprintf(out, n, "file %s", path);
    } else {
        snprintf(out, n, "mode %#o", (unsigned)st.st_mode);
    }
}

// The registrations of the event queue behind an epoll descriptor, with
// what each descriptor says now.
void epoll_describe(int epfd) {
    tarvel_kevent ev[64];
    int total = tarvel_kq_list(epfd, ev, 64);
    if (total < 0) {
        say("  epoll %d: no kqueue information (%d, errno %d)\n", epfd, total, errno);
        return;
    }
    // The loop is bounded by the array as well as by total, so a count above 64 cannot lead it
    // past the entries there is room for.
    for (int i = 0; i < total && i < 64; i++) {
        int fd = (int)ev[i].ident;
        pollfd p = {fd, POLLIN, 0};
        bool readable = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
        int bytes = -1;
        if (ioctl(fd, FIONREAD, &bytes) != 0) bytes = -1;
        char what[320];
        fd_kind(fd, what, sizeof what);
        int16_t f = ev[i].filter;
        const char *filter = f == TARVEL_KQ_READ ? "read" : f == TARVEL_KQ_WRITE ? "write" : "other";
        say("  epoll %d: fd %d %s, flags %#x, kernel status %#x data %lld, udata %#llx | now %s, %d bytes; %s\n",
            epfd, fd, filter, (unsigned)ev[i].flags, 0u, (long long)ev[i].data, (unsigned long long)ev[i].udata,
            readable ? "readable" : "not readable", bytes, what);
    }
}

// What a thread inside a system call waits for.
void call_describe(const tarvel_frame *f) {
    // The frame holds the guest's registers by the AArch64 Linux convention: the call number in x8
    // and the arguments from x0 up. The wait is chosen by the flags of the call and not by its
    // number, so a call with another argument order needs its own class here.
    uint64_t nr = f->x[8];
    say("  in system call %llu\n", (unsigned long long)nr);
    switch (lx_hang_of(tarvel_call_flags(nr))) {
    case LX_HANG_FUTEX: futex_describe(f->x[0], f->x[1], f->x[2]); break;
    case LX_HANG_POLL: poll_describe(f->x[0], f->x[1]); break;
    case LX_HANG_EPOLL: epoll_describe((int)f->x[0]); break;
    case LX_HANG_NONE: break;
    }
}

// One thread from its registers: where it is, and its stack. A pc in host
// code with a system-call frame goes on from the guest side of the call.
void dump_one(const char *name, uint64_t pc, uint64_t lr, uint64_t fp, tarvel_frame *call) {
    char where[300];
    Dl_info di;
    // This is the same test as in describe, repeated because the outcome decides more than the
    // name: for host code the registers passed in belong to the host side and cannot start a guest
    // stack.
    if (pc >= (1ull << 32) && !tarvel_guest_code_at(pc) && dladdr((void *)(uintptr_t)pc, &di) && di.dli_fname) {
        say("tarvel: [dump] %s is in host code %s, pc=%#llx\n", name, di.dli_sname ? di.dli_sname : "?",
            (unsigned long long)pc);
        if (!call) return;
        call_describe(call);
        pc = sys_pc(call);
        // The link register comes from the save area and not from the frame's x array: the stub at
        // a rewritten svc pushes x30 and then overwrites it with its own blr.
        lr = tarvel_frame_save(call)->x30;
        fp = call->x29;
    } else {
        bool translated = tarvel_dbt_owns(pc) && tarvel_dbt_guest_pc(pc, nullptr);
        // Only pc is mapped back to the guest instruction; lr and fp go on to the backtrace as
        // they were passed in.
        if (translated) pc = tarvel_dbt_guest_pc(pc, nullptr);
        describe(pc, where, sizeof where);
        say("tarvel: [dump] %s at guest pc=%#llx (%s)%s\n", name, (unsigned long long)pc, where,
            translated ? " [translated code]" : "");
    }
    tarvel_backtrace(pc, lr, fp);
}

bool registered(int32_t tid, tarvel_thread **out) {
    // The main thread is matched apart from the table, by its recorded id or by the process id,
    // and its record is g_lead when that is set, else g_main_thread. For other threads an entry
    // counts only when it has both the id and a record.
    if (tid == g_proc.main_tid.load() || tid == getpid()) {
        *out = g_lead ? g_lead : &g_main_thread;
        return true;
    }
    for (auto &e : tarvel_reg_used())
        if (e.tid.load() == tid && e.rec.load()) {
            *out = e.rec.load();
            return true;
        }
    return false;
}

}  // namespace

// Frame #0 is pc and #1 is lr; the records reached from fp start at #2. Where a function has saved
// lr but not yet overwritten it, #1 and #2 show the same address. At most 38 records are followed,
// and a return address of zero ends the list.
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
    // A null cur_frame means the thread is outside a system call. Its registers are then not
    // stored anywhere this function can reach, so it reports only that.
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
        // The caller is taken from the saved x30 because the pc of a call usually lies in a small
        // C library wrapper, while x30 leads to the code that used it.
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
    // The look-up may answer with a region that begins above the address. Without the second test
    // an address in a hole would be reported as part of the next mapping.
    if (!tarvel_vm_region_at(h, &r) || h < r.start) {
        say("tarvel: %s %#llx: not mapped\n", label, (unsigned long long)addr);
        return;
    }
    say("tarvel: %s %#llx is in: %llx-%llx %c%c%c%c %08llx %s\n", label, (unsigned long long)addr,
        (unsigned long long)r.start, (unsigned long long)r.end, r.prot & PROT_READ ? 'r' : '-',
        r.prot & PROT_WRITE ? 'w' : '-', r.prot & PROT_EXEC ? 'x' : '-', r.shared ? 's' : 'p',
        (unsigned long long)r.offset, r.path);
}

namespace {

// The histogram's tables: process-wide and unlocked, as only the crash path
// counts into them.
constexpr int HIST_SLOTS = 16384;
// Both tables together take 192 KiB (16384 entries of 8 and 4 bytes), which is kept off the stack.
// A key of 0 marks a free slot, so 0 itself cannot be counted.
uint64_t g_hist_key[HIST_SLOTS];
uint32_t g_hist_count[HIST_SLOTS];

void hist_count(uint64_t v) {
    // The multiplication spreads nearby addresses over the table, and the shift by 50 keeps the
    // top 14 bits, which is exactly the range 0 to 16383. A clash moves on to the next slot,
    // wrapping at the end; after 64 taken slots the value is dropped, so a crowded table loses
    // values but does not slow the scan.
    uint64_t home = (v * 0x9e3779b97f4a7c15ull) >> 50;
    for (uint64_t i = 0; i < 64; i++) {
        uint64_t s = (home + i) & (HIST_SLOTS - 1);
        if (g_hist_key[s] == v || !g_hist_key[s]) {
            g_hist_key[s] = v;
            g_hist_count[s]++;
            return;
        }
    }
}

// Carries the search through the region walk: at is the lower bound, lo the answer, valid only
// once found is set. The callback returns true to go on and false to stop, so the answer is the
// lowest address only if the regions come in ascending order.
struct readable_find {
    uint64_t at;
    uint64_t lo;
    bool found;
};

// The first readable address at or above at.
bool readable_step(const tarvel_region &r, void *arg) {
    auto *f = (readable_find *)arg;
    if (r.end <= f->at || !(r.prot & PROT_READ)) return true;
    f->lo = r.start > f->at ? r.start : f->at;
    f->found = true;
    return false;
}

// The resident and dirty pages of the region that starts at start, from the
// host's smaps; raw reads, as the fatal handler calls it.
void smaps_counts(uint64_t start, unsigned *resident, unsigned *dirty) {
    *resident = *dirty = 0;
    int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096], line[512];
    // The partial line lives outside the read loop, because a line may straddle two reads of 4096
    // bytes. Characters past 511 are discarded, which can shorten a long path in a heading but not
    // the address at its start.
    size_t ll = 0;
    bool in = false;
    uint64_t kb_rss = 0, kb_dirty = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                if (ll < sizeof line - 1) line[ll++] = buf[i];
                continue;
            }
            line[ll] = 0;
            ll = 0;
            char c = line[0];
            // A heading starts with a lower-case hexadecimal address, while the field names start
            // with a capital letter, so the first character tells them apart. strtoull stops at
            // the dash, leaving the region's start for the comparison.
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
                if (in) goto done;  // the next region's heading
                in = strtoull(line, nullptr, 16) == start;
            } else if (in) {
                unsigned long long kb;
                if (sscanf(line, "Rss: %llu kB", &kb) == 1) kb_rss = kb;
                else if (sscanf(line, "Private_Dirty: %llu kB", &kb) == 1 ||
                         sscanf(line, "Shared_Dirty: %llu kB", &kb) == 1)
                    kb_dirty += kb;
            }
        }
    }
done:
    close(fd);
    // The kernel counts in kB and the report in host pages: 48 kB are 12 pages of 4096 bytes, but
    // 3 pages of 16384.
    long page = sysconf(_SC_PAGESIZE);
    *resident = (unsigned)(kb_rss * 1024 / (uint64_t)page);
    *dirty = (unsigned)(kb_dirty * 1024 / (uint64_t)page);
}

}  // namespace

// Shows which values fill the stack, so that a runaway recursion stands out by its repeated return
// addresses. sp is used as a host address, unlike the thread's starting sp, which is converted.
// When sp lies in an unreadable guard area, the scan starts at the first readable address above
// it.
void tarvel_stack_histogram(uint64_t sp) {
    uint64_t top = tarvel_g2h(tarvel_self()->init_sp);
    readable_find f{sp, 0, false};
    tarvel_vm_regions(readable_step, &f);
    if (!f.found) return;
    uint64_t lo = (f.lo + 7) & ~7ull;
    // An sp that is not below the thread's own stack top, or is more than 64 MiB away from it,
    // does not describe this stack, and the scan is given up.
    if (lo >= top || top - lo > (64ull << 20)) return;
    memset(g_hist_key, 0, sizeof g_hist_key);
    memset(g_hist_count, 0, sizeof g_hist_count);
    // Page by page, so that a hole in the span loses only its own pages.
    uint64_t words[512];
    for (uint64_t a = lo; a < top;) {
        uint64_t end = (a & ~4095ull) + 4096;
        if (end > top) end = top;
        size_t n = (size_t)((end - a) / 8);
        // Only values that could be addresses of instructions are counted: at least 0x100000,
        // below 2^48 and a multiple of 4. So 0x7f001234 counts, while 0x7f001235 and a small
        // integer such as 0x40 do not.
        if (n && tarvel_vm_safe_read(words, (const void *)(uintptr_t)a, n * 8))
            for (size_t i = 0; i < n; i++)
                if (words[i] >= 0x100000 && words[i] < (1ull << 48) && !(words[i] & 3)) hist_count(words[i]);
        a = end;
    }
    say("tarvel: stack %#llx..%#llx (%llu KB), most frequent values:\n", (unsigned long long)lo,
        (unsigned long long)top, (unsigned long long)((top - lo) / 1024));
    // Each round picks the largest remaining count and then clears it, so the next round finds the
    // runner-up. The list ends after 12 values, or at the first count under 16.
    for (int k = 0; k < 12; k++) {
        int best = 0;
        for (int s = 1; s < HIST_SLOTS; s++)
            if (g_hist_count[s] > g_hist_count[best]) best = s;
        if (g_hist_count[best] < 16) break;
        char d[300];
        describe(g_hist_key[best], d, sizeof d);
        say("  %8u x %#llx (%s)\n", g_hist_count[best], (unsigned long long)g_hist_key[best], d);
        g_hist_count[best] = 0;
    }
}

void tarvel_peek_region(const char *label, uint64_t addr) {
    tarvel_region r;
    uint64_t h = tarvel_g2h(addr);
    if (!tarvel_vm_region_at(h, &r) || h < r.start) {
        say("  %s %#llx: not mapped\n", label, (unsigned long long)addr);
        return;
    }
    unsigned resident, dirty;
    // smaps_counts matches a heading by its exact start, so it needs r.start and not the address
    // asked about. If no heading matches, both counts stay 0.
    smaps_counts(r.start, &resident, &dirty);
    // The share modes of the target host's region query: shared 4, private
    // with nothing resident 3 (empty), private file 1 (copy on write),
    // private anonymous 2.
    bool file = r.path[0] == '/';
    // The order of the tests matters: a private file mapping with no resident page prints 3 and
    // not 1, and a shared one prints 4 whatever is resident.
    int share = r.shared ? 4 : !resident ? 3 : file ? 1 : 2;
    say("  %s %#llx: in %#llx..%#llx prot %d share mode %d resident %u dirty %u %s\n", label,
        (unsigned long long)addr, (unsigned long long)r.start, (unsigned long long)r.end, r.prot, share, resident,
        dirty, file ? r.path : "(anonymous)");
}

void tarvel_peek_dump(const char *label, uint64_t addr) {
    unsigned char b[64];
    // The 64 bytes are read in one go, so a range that runs into an unreadable page gives no bytes
    // at all.
    if (!tarvel_vm_safe_read(b, (const void *)(uintptr_t)tarvel_g2h(addr), sizeof b)) {
        say("  %s at %#llx: unreadable\n", label, (unsigned long long)addr);
        return;
    }
    say("  %s at %#llx:\n", label, (unsigned long long)addr);
    for (int row = 0; row < 4; row++) {
        // Each byte takes three characters, and the zero that snprintf puts after them is
        // overwritten by the next byte; the extra place is for the last one.
        char hex[16 * 3 + 1], text[17];
        for (int i = 0; i < 16; i++) {
            unsigned char c = b[row * 16 + i];
            snprintf(hex + i * 3, 4, "%02x ", c);
            text[i] = c >= 0x20 && c < 0x7f ? (char)c : '.';
        }
        text[16] = 0;
        say("    +%02x %s %s\n", row * 16, hex, text);
    }
}

// The Dart runtime keeps its heap bits in x28 and chains its frames through
// fp like any other code: the memory there and the first frames' slots (the
// pool and code words below each record) say where it stood.
void tarvel_dart_peek(uint64_t x28, uint64_t fp) {
    say("tarvel: dart peek: x28 %#llx, fp %#llx\n", (unsigned long long)x28, (unsigned long long)fp);
    tarvel_peek_region("x28", x28);
    tarvel_peek_dump("x28", x28);
    for (int i = 0; i < 4 && fp && fp % 8 == 0; i++) {
        uint64_t rec[2] = {0, 0};
        bool ok = read_u64s(fp, rec, 2);
        char d[300] = "unreadable";
        if (ok) describe(rec[1], d, sizeof d);
        say("tarvel: dart peek: frame %d at fp %#llx returns to %s\n", i, (unsigned long long)fp, d);
        tarvel_peek_region("fp", fp);
        // The 64 bytes from fp - 32 cover four words below the frame record, the two words of the
        // record and two words above it. They are dumped even when the record could not be read,
        // before the walk ends.
        tarvel_peek_dump("fp-32", fp - 32);
        if (!ok || rec[0] <= fp) break;
        fp = rec[0];
    }
}

void tarvel_call_backtrace(tarvel_frame *f) {
    if (f) tarvel_backtrace(sys_pc(f), tarvel_frame_save(f)->x30, f->x29);
}

namespace {
// Set to 1 by tarvel_backtrace_on_text once the watched text has been written, and read by
// tarvel_bt_java_at_exit. Without that write the exit neither posts a signal nor waits.
int g_bt_java_at_exit;

void pause_s(double s) {
    // A day at most: a wild value must not turn into a wild sleep.
    if (s > 86400) s = 86400;
    timespec ts = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    // nanosleep stores the time that is left in the same ts, so after an interrupting signal the
    // sleep goes on for the remainder and does not start again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

void tarvel_bt_java_at_exit() {
    const char *v = g_settings.bt_on_java;
    if (g_bt_java_at_exit != 1 || !v) return;
    say("tarvel: the Java stacks before exit_group (TARVEL_BT_ON_JAVA)\n");
    // Signal 3 is SIGQUIT, on which an Android Java runtime writes out its threads' stacks. That
    // happens in other threads, so the exit has to wait for them.
    tarvel_sig_post_all(3);
    // The setting doubles as the length of the wait in seconds: "4" waits 4 seconds, while text
    // that is no number, zero or a negative value gives 1.5.
    double s = strtod(v, nullptr);
    pause_s(s > 0 ? s : 1.5);
}

void tarvel_close_watch(int fd, tarvel_frame *call) {
    // -1 none, -3 every Binder descriptor, else the one number.
    static constinit tarvel_lazy<int> watch;
    int watched = watch.get([] {
        const char *v = g_settings.bt_close;
        if (!v || !*v) return -1;
        if (!strcmp(v, "binder")) return -3;
        char *end;
        long n = strtol(v, &end, 10);
        // The whole text must be a number: "12" watches descriptor 12, while "12x", "-3" and a
        // value above INT32_MAX switch the watch off. Refusing negatives also keeps a typed -3
        // from being taken for the Binder marker.
        return *end || n < 0 || n > INT32_MAX ? -1 : (int)n;
    });
    if (watched == -1 || fd < 0) return;
    bool binder = tarvel_fd_kind_of(fd) == TARVEL_FD_BINDER;
    if (watched == -3 ? !binder : fd != watched) return;
    say("tarvel: thread %d \"%.16s\" closes descriptor %d%s\n", tarvel_cur_tid(), tarvel_self()->name, fd,
        binder ? " (a Binder device)" : "");
    tarvel_call_backtrace(call);
    tarvel_sig_post_all(3);
    pause_s(1.5);
}

void tarvel_close_stale(int count, tarvel_frame *call) {
    // The limit on count keeps a guest that goes on doing this from filling the log with
    // backtraces.
    if (g_settings.bt_stale && count <= 3) tarvel_call_backtrace(call);
}

// TARVEL_BT_ON: a guest write holding the text is reported with the
// writer's backtrace.
void tarvel_backtrace_on_text(const void *buf, uint64_t n) {
    const char *text = g_settings.bt_on;
    if (!text || !*text) return;
    size_t len = strlen(text);
    // memmem is used because the guest's buffer has a length and no terminator, and may hold zero
    // bytes before the text. Only text lying whole within one write is found.
    if (n < len || !memmem(buf, n, text, len)) return;
    tarvel_thread *t = tarvel_self();
    say("tarvel: guest thread %d \"%.16s\" wrote \"%s\"\n", tarvel_cur_tid(), t->name, text);
    tarvel_call_backtrace(t->cur_frame);
    if (g_settings.bt_on_java) g_bt_java_at_exit = 1;
}

void tarvel_stderr_restore() {
    if (!g_err_path[0]) return;
    struct stat st;
    // Device and inode together identify the log file. While descriptor 2 still refers to it
    // nothing changes, and the path is kept so that a later call can test again.
    if (fstat(2, &st) == 0 && (uint64_t)st.st_dev == g_err_dev && (uint64_t)st.st_ino == g_err_ino) return;
    int fd = open(g_err_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    // Clearing the path makes this a single attempt: whether or not the log opens, later calls
    // return at the first test.
    g_err_path[0] = 0;
    if (fd < 0) return;
    // The runner's reports go to the log; descriptor 2 stays the guest's.
    FILE *f = fdopen(fd, "a");
    if (!f) {
        close(fd);
        return;
    }
    // Without buffering each report reaches the log at once, so none is lost if the process ends
    // without flushing its streams.
    setvbuf(f, nullptr, _IONBF, 0);
    stderr = f;
    fprintf(stderr, "tarvel: (descriptor 2 was no longer the log this process started with: the report goes to "
                    "the log)\n");
}

// A signal posted by another runner process comes first, then the mapping
// statistics when they are kept, else the dump of the interrupted thread.
void tarvel_dump_handler(int, siginfo_t *, void *uc) {
    // A signal handler returns into the signal trampoline, so its own return address is the
    // trampoline's address. It has to be taken in this function, as in a callee it would be a
    // different address.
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
    // On AArch64 regs[30] is the link register and regs[29] the frame pointer. cur_frame is null
    // when the signal interrupted guest code, and dump_one then relies on these registers alone.
    dump_one(name, u->uc_mcontext.pc, u->uc_mcontext.regs[30], u->uc_mcontext.regs[29], t->cur_frame);
    say("tarvel: [dump] translator: %llu blocks, %llu invalidated\n", (unsigned long long)tarvel_dbt_blocks(),
        (unsigned long long)tarvel_dbt[DBT_KILLED]);
    if (g_settings.dump_java) tarvel_sig_post_all(3);
    if (!g_settings.dump_all) return;
    // Other threads are read from their system-call frames: this host gives
    // no way to read a running thread's registers from outside it.
    int32_t self = tarvel_cur_tid();
    for (auto &e : tarvel_reg_used()) {
        int32_t tid = e.tid.load();
        if (tid && tid != self) tarvel_dump_thread(tid);
    }
    // The main thread gets a call of its own because registered finds it apart from the table, so
    // walking the table does not by itself account for it.
    if (self != g_proc.main_tid.load()) tarvel_dump_thread(g_proc.main_tid.load());
}

void tarvel_report_exit(int status) {
    // The mapping statistics have their own switch and are printed even when the general
    // statistics are off.
    if (ms_on()) tarvel_mapstats();
    if (!g_settings.stats) return;
    // The size figure below is DBT_WORDS divided by DBT_INSNS, so 250 words for 100 instructions
    // print as 2.50x. With no instruction translated it is given as 0.0, which avoids dividing by
    // zero.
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
        status, (long)g_counts.syscalls, (long)g_counts.unimplemented, (long)rw[RW_SVC], (long)rw[RW_MRS_TP],
        (long)rw[RW_MSR_TP], (long)rw[RW_SCS_PUSH], (long)rw[RW_SCS_POP], (long)rw[RW_RANGES],
        (long)rw[RW_ARENAS], (long)rw[RW_ARENAS_SPARE], (long)rw[RW_LOW_SITES], (long)rw[RW_LOW_EXCLUSIVE],
        (long)g_counts.guest_faults, (unsigned long long)d[DBT_ENTRIES], (unsigned long long)d[DBT_BLOCKS],
        (unsigned long long)d[DBT_INSNS], d[DBT_INSNS] ? (double)d[DBT_WORDS] / (double)d[DBT_INSNS] : 0.0,
        (unsigned long long)d[DBT_STUBS], (unsigned long long)d[DBT_KILLED], (unsigned long long)d[DBT_EMPTY_FLUSH],
        (unsigned long long)tarvel_dbt_probe_hits(), (unsigned long long)d[DBT_LOCKED], (long)rw[RW_CTR],
        (long)rw[RW_IC_IVAU], (long)rw[RW_NO_ROOM]);
    uint64_t to_exec, to_write, at_flush;
    tarvel_wx_stats(&to_exec, &to_write, &at_flush);
    fprintf(stderr,
            "[tarvel] writable+executable pages: switched to executable %ld times (%ld of them at a flush of the "
            "instruction cache), back to writable %ld times; the host's map read %ld times\n",
            (long)to_exec, (long)at_flush, (long)to_write, (long)tarvel_vm_region_reads());
    tarvel_code_shared_stats();
    tarvel_synth_stats();
    fprintf(stderr, "[tarvel] threads started natively by a translated creator: %ld\n", tarvel_clone_native_count());
}
