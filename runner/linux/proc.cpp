/*
 * Answers guest opens, stats and listings of /proc with text and directories made on the spot.
 * tarvel_proc_open checks whether the path is guarded, splits it once into a proc_req and runs the
 * rows of a table until one answers; a maker usually builds a text_buf and turns it into a
 * descriptor through synth_file. The scratch files behind those descriptors come from a small
 * locked pool, whose slots return when the guest's descriptor closes and must be prepared before a
 * fork and reset after it. Directories are real scratch directories named by pid, filled with
 * placeholders so that listing them works. tarvel_proc_prepare is the step before: it turns
 * relative, untidy or /root paths into the form the rows match.
 */
#include "runner/linux/proc.h"

#include "common/fnv1a.h"
#include "platform/vm.h"
#include "runner/linux/calls.h"
#include "runner/linux/code.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"
#include "runner/linux/owner.h"
#include "runner/linux/process.h"
#include "runner/linux/space.h"
#include "runner/run/run.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Both are weak: in a program linked without them their addresses are null, so each is tested
// before it is called.
bool tarvel_guest_ids_of(int pid, int64_t *uid, int64_t *gid) __attribute__((weak));
int tarvel_guest_peer(int pid, tarvel_sig_ids *ids) __attribute__((weak));

namespace {

// The pool of scratch files behind synthesized files.
struct synth_slot {
    int fd;  // runner-private, 0 = none
    int in_use, shared;
};
constexpr int POOL = 8;
synth_slot g_synth[POOL];
unsigned long g_synth_made, g_synth_reused;
std::atomic<int> g_synth_failures;

bool pool_on() { return g_settings.synth_pool; }

// A guest descriptor of a fresh scratch file, unpooled.
int fresh_file(bool cloexec) {
    int fd = tarvel_tmp_file("proc");
    if (fd < 0) return -1;
    __atomic_fetch_add(&g_synth_made, 1, __ATOMIC_RELAXED);
    if (!cloexec) fcntl(fd, F_SETFD, 0);
    // A descriptor beyond the guest's range cannot be handed out, and the guest sees that as a
    // full table.
    if (!tarvel_guest_fd(fd)) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

// Returns -1 without a message when the pool is full or a step fails; synth_file then falls back
// to fresh_file.
int pooled_file(bool cloexec) {
    pthread_mutex_lock(&g_synth_lock);
    int slot = -1;
    for (int i = 0; i < POOL && slot < 0; i++)
        if (!g_synth[i].in_use) slot = i;
    if (slot < 0) {
        pthread_mutex_unlock(&g_synth_lock);
        return -1;
    }
    synth_slot &s = g_synth[slot];
    // The scratch file is made on the slot's first use and then kept, moved to a descriptor
    // outside the guest's range so that the guest cannot hit it by number.
    if (!s.fd) {
        int f = tarvel_tmp_file("proc");
        int p = f >= 0 ? tarvel_priv_fd(f) : -1;
        if (p < 0 || tarvel_guest_fd(p)) {
            if (p >= 0) close(p);
            pthread_mutex_unlock(&g_synth_lock);
            return -1;
        }
        s.fd = p;
        g_synth_made++;
    } else {
        g_synth_reused++;
    }
    // The slot is claimed before the lock is released, so emptying and duplicating the file below
    // can run without the lock.
    s.in_use = 1;
    s.shared = 0;
    pthread_mutex_unlock(&g_synth_lock);
    int g = -1;
    // The guest's descriptor is a duplicate and shares its offset with the pool's. Without
    // emptying and rewinding, a short text would keep the tail of a longer earlier one and reading
    // would start where the last reader stopped.
    if (ftruncate(s.fd, 0) == 0 && lseek(s.fd, 0, SEEK_SET) == 0)
        g = fcntl(s.fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (g >= 0 && !tarvel_guest_fd(g)) {
        close(g);
        g = -1;
    }
    if (g < 0) {
        // Gives the slot back, which would otherwise stay claimed with no descriptor to release
        // it.
        tarvel_synth_release(slot);
        return -1;
    }
    // The slot is stored plus one, because a value of 0 means that the descriptor has no entry.
    // synth_close and tarvel_synth_shared subtract it again.
    tarvel_fd_set(g, TARVEL_FD_SYNTH, slot + 1);
    return g;
}

// The entry is forgotten before the close: once closed, the number can be given to another thread,
// whose new entry would then be the one removed.
void close_synth(int fd) {
    tarvel_fd_forget(fd);
    close(fd);
}

// A guest descriptor holding text, positioned at 0; -1 with errno.
int synth_file(const char *text, size_t len, bool cloexec, bool pooled = true) {
    int fd = pooled && pool_on() ? pooled_file(cloexec) : -1;
    if (fd < 0) fd = fresh_file(cloexec);
    if (fd < 0) {
        int e = errno;
        // Only the first five failures are printed. The message can change errno, so it is saved
        // before and put back after.
        if (g_synth_failures.fetch_add(1) < 5)
            fprintf(stderr, "tarvel: no scratch file for a synthesized /proc file: errno %d (%s)\n", e, strerror(e));
        errno = e;
        return -1;
    }
    for (size_t done = 0; done < len;) {
        ssize_t w = pwrite(fd, text + done, len - done, (off_t)done);
        // A short write goes on from where it stopped. A write of nothing sets no errno, so it is
        // reported as EIO to keep the loop from running forever.
        if (w <= 0) {
            int e = errno;
            close_synth(fd);
            errno = w < 0 ? e : EIO;
            return -1;
        }
        done += (size_t)w;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

int synth_text(const char *text, bool cloexec) { return synth_file(text, strlen(text), cloexec); }

// Texts grow in a heap buffer.
struct text_buf {
    char *p = nullptr;
    size_t n = 0, cap = 0;
    ~text_buf() { free(p); }
    bool reserve(size_t more) {
        // The extra byte is for the closing zero. From an empty buffer, asking for 10000 bytes
        // doubles 4096 to 8192 and then to 16384.
        if (n + more + 1 <= cap) return true;
        size_t c = cap ? cap : 4096;
        while (c < n + more + 1) c *= 2;
        char *q = (char *)realloc(p, c);
        if (!q) return false;
        p = q;
        cap = c;
        return true;
    }
    void add(const char *s, size_t len) {
        if (!reserve(len)) return;
        memcpy(p + n, s, len);
        n += len;
        p[n] = 0;
    }
    __attribute__((format(printf, 2, 3))) void f(const char *fmt, ...) {
        // One call adds at most 1023 bytes and cuts the rest, so longer text must be split over
        // several calls or go through add.
        char tmp[1024];
        va_list ap;
        va_start(ap, fmt);
        int len = vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (len > 0) add(tmp, (size_t)len < sizeof tmp ? (size_t)len : sizeof tmp - 1);
    }
};

int synth_buf(const text_buf &t, bool cloexec) { return synth_file(t.p ? t.p : "", t.n, cloexec); }

int own_pid() { return (int)getpid(); }

// The uid is reduced modulo 100000 first: 1010123 counts as 10123 and is an app, 1001000 counts as
// 1000 and is not.
bool is_app_uid(int64_t uid) { return uid % 100000 > 9999; }

// The process name: the main thread's name, or the program's last path part.
const char *proc_comm() {
    if (g_main_thread.name[0]) return g_main_thread.name;
    // Worked out once and then kept. The 16 bytes hold 15 characters and a zero, the length Linux
    // allows a process name.
    static char exe_name[16];
    if (!exe_name[0] && g_view.guest_exe) {
        const char *slash = strrchr(g_view.guest_exe, '/');
        snprintf(exe_name, sizeof exe_name, "%s", slash ? slash + 1 : g_view.guest_exe);
    }
    return exe_name[0] ? exe_name : "tarvel";
}

// The second number of statm is the resident size in pages: 5000 pages of 4096 bytes give 20000
// kB. Failure gives 0, which status_text replaces with a fixed size.
long proc_rss_kb() {
    FILE *f = fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long size, res;
    int n = fscanf(f, "%lu %lu", &size, &res);
    fclose(f);
    return n == 2 ? (long)(res * (unsigned long)sysconf(_SC_PAGESIZE) / 1024) : 0;
}

int thread_count() {
    // Starts at 1 for the main thread, which is therefore skipped if the registry holds it as
    // well. A tid of 0 marks an entry with no thread.
    int n = 1;
    for (auto &e : tarvel_reg_used()) {
        int32_t tid = e.tid.load(std::memory_order_acquire);
        if (tid && tid != g_proc.main_tid.load()) n++;
    }
    return n;
}

void status_text(text_buf &t, const char *name, const char *state, int tgid, int pid, int64_t uid, int64_t gid,
                 int threads, long rss) {
    // The memory lines all follow from the one resident size R, so they agree with each other.
    // With no size known, R is 180000, V becomes 2 * 180000 + 16777216 = 17137216, and the peak
    // lies 200000 kB above V.
    long R = rss ? rss : 180000;
    long V = 2 * R + 16777216;
    bool app = is_app_uid(uid);
    char groups[64] = "";
    // Only uids whose reduced value is 10000 to 19999 get groups, two of them derived from the
    // uid: 10123 gives 20123 and 50123.
    if (uid % 100000 >= 10000 && uid % 100000 <= 19999)
        snprintf(groups, sizeof groups, "3003 9997 %ld %ld", (long)uid + 10000, (long)uid + 40000);
    const char *caps = app ? "0000000000000000" : "000001ffffffffff";
    t.f("Name:\t%s\nUmask:\t0077\nState:\t%s\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t%d\nTracerPid:\t0\n", name,
        state, tgid, pid, (int)getppid());
    t.f("Uid:\t%ld\t%ld\t%ld\t%ld\nGid:\t%ld\t%ld\t%ld\t%ld\nFDSize:\t512\nGroups:\t%s\n", (long)uid, (long)uid,
        (long)uid, (long)uid, (long)gid, (long)gid, (long)gid, (long)gid, groups);
    t.f("VmPeak:\t%8ld kB\nVmSize:\t%8ld kB\nVmLck:\t       0 kB\nVmPin:\t       0 kB\nVmHWM:\t%8ld kB\n"
        "VmRSS:\t%8ld kB\n",
        2 * R + 16977216, V, R + 20000, R);
    t.f("RssAnon:\t%8ld kB\nRssFile:\t%8ld kB\nRssShmem:\t%8ld kB\nVmData:\t%8ld kB\nVmStk:\t     136 kB\n"
        "VmExe:\t      24 kB\nVmLib:\t%8ld kB\nVmPTE:\t%8ld kB\n",
        R * 45 / 100, R * 45 / 100, R / 10, V / 4, R / 2, R / 16 / 25 + 200);
    t.f("VmSwap:\t       0 kB\nCoreDumping:\t0\nTHP_enabled:\t1\nuntag_mask:\t0xffffffffffffff\n"
        "tagged_addr_ctrl:\t0x1\nThreads:\t%d\n",
        threads);
    t.f("SigQ:\t0/30339\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\nSigBlk:\t0000000080001204\n"
        "SigIgn:\t0000000000000001\nSigCgt:\t0000006e400084f8\nCapInh:\t0000000000000000\n");
    // An app shows no capabilities and one seccomp filter; any other uid shows a full set and no
    // filter.
    t.f("CapPrm:\t%s\nCapEff:\t%s\nCapBnd:\t%s\nCapAmb:\t0000000000000000\nNoNewPrivs:\t0\nSeccomp:\t%d\n"
        "Seccomp_filters:\t%d\n",
        caps, caps, caps, app ? 2 : 0, app ? 1 : 0);
    t.f("Speculation_Store_Bypass:\tthread vulnerable\nSpeculationIndirectBranch:\tunknown\nCpus_allowed:\tff\n"
        "Cpus_allowed_list:\t0-7\nMems_allowed:\t1\nMems_allowed_list:\t0\n");
    // Derived from the pid, so that repeated reads agree: pid 1234 gives 237 + 1500 = 1737 and 77
    // + 120 = 197.
    t.f("voluntary_ctxt_switches:\t%d\nnonvoluntary_ctxt_switches:\t%d\n", pid % 997 + 1500, pid % 89 + 120);
}

const char STAT_TAIL[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// Guest memory copied without faulting: the bytes of [lo, hi) that can be read.
void guest_bytes(text_buf &t, uint64_t lo, uint64_t hi) {
    // Space for the whole range is taken first, so the copy writes straight into the buffer. An
    // empty or reversed range adds nothing.
    if (hi <= lo || !t.reserve(hi - lo)) return;
    size_t got = 0;
    while (lo + got < hi) {
        uint64_t a = lo + got;
        // Each piece ends at a 4096-byte boundary: from 0x1ff0 the first one is 16 bytes. An
        // unreadable page thus ends the copy without losing the bytes before it.
        size_t chunk = 4096 - (a & 4095);
        if (chunk > hi - a) chunk = hi - a;
        if (!tarvel_vm_safe_read(t.p + t.n + got, (const void *)(uintptr_t)a, chunk)) break;
        got += chunk;
    }
    // The length grows only by what was really read, and the zero goes back after it.
    t.n += got;
    t.p[t.n] = 0;
}

int cmdline_file(bool cloexec) {
    text_buf t;
    // The guest's own argument block is read first, so changes the program made to it show up.
    // Only if nothing can be read there do the arguments from the start serve.
    guest_bytes(t, g_argblock_lo, g_argblock_hi);
    if (t.n == 0) {
        // The added 1 keeps each argument's closing zero, which separates the arguments in this
        // file.
        for (int i = 0; i < g_argc; i++) t.add(g_args[i], strlen(g_args[i]) + 1);
        return synth_buf(t, cloexec);
    }
    while (t.n && t.p[t.n - 1] == 0) t.n--;
    bool has_xgc = t.n > 4 && memmem(t.p, t.n, "-Xgc:", 5);
    // The loop above took off all closing zeros; this puts exactly one back.
    t.add("", 1);
    if (!has_xgc) {
        const char *last = nullptr;
        // Without a break the last such argument wins. It is added after a newline, and only when
        // the block does not already contain one.
        for (int i = 0; i < g_argc; i++)
            if (strncmp(g_args[i], "-Xgc:", 5) == 0) last = g_args[i];
        if (last) {
            t.add("\n", 1);
            t.add(last, strlen(last) + 1);
        }
    }
    return synth_buf(t, cloexec);
}

// The maps text: the low window's contents at guest addresses, then the rest
// of the address space, with the window itself as one line.
struct maps_walk {
    text_buf *t;
    uint64_t base;
    bool high;         // walking above 4 GiB
    bool window_done;
};

// map_files_dir and tarvel_proc_map_file read these lines back with sscanf, so a change of the
// fields here must be made there too.
void maps_line(text_buf &t, uint64_t lo, uint64_t hi, int prot, bool shared, uint64_t off, const char *name) {
    t.f("%08llx-%08llx %c%c%c%c %08llx 00:00 0 %s%s\n", (unsigned long long)lo, (unsigned long long)hi,
        (prot & 1) ? 'r' : '-', (prot & 2) ? 'w' : '-', (prot & 4) ? 'x' : '-', shared ? 's' : 'p',
        (unsigned long long)off, name[0] ? "                    " : "", name);
}

// A region [lo, hi) of r, shown at [lo - shift, hi - shift).
void maps_part(text_buf &t, const tarvel_region &r, uint64_t lo, uint64_t hi, uint64_t shift) {
    int prot = r.prot;
    // A shift of 0 marks a region above 4 GiB that is shown at its real address; inside the window
    // the shift is the window's base.
    bool in_window = shift != 0;
    // Window space without access is listed only if the book has some of it in use; the rest is
    // merely reserved, and the guest must see it as free.
    if (in_window && prot == 0) {
        g_book.lock.lock();
        bool used = win_any_used(lo - shift, hi - lo);
        g_book.lock.unlock();
        if (!used) return;
    }
    char name[TARVEL_PATH_MAX] = "";
    // The offset moves along with a cut: a region at 0x10000 with offset 0 that is shown from
    // 0x14000 gets offset 0x4000.
    uint64_t off = r.offset + (lo - r.start);
    bool has_path = r.path[0] == '/';
    if (has_path) {
        size_t rl = strlen(tarvel_root());
        // Three kinds of host path follow: the runner's memory files get one fixed name, files
        // below the root lose the root's part, and other host files are shown without a name and
        // without access.
        if (strstr(r.path, "/tarvel.memfd.")) {
            snprintf(name, sizeof name, "/memfd:tarvel (deleted)");
            off = 0;
        } else if (rl > 1 && strncmp(r.path, tarvel_root(), rl) == 0 && r.path[rl] == '/') {
            snprintf(name, sizeof name, "%s", r.path + rl);
            g_book.lock.lock();
            const tarvel_book_range *d = g_book.at(lo);
            // For a range marked BK_DIRECT the book's own file offset replaces the one derived
            // from the host region.
            if (d && (d->flags & BK_DIRECT)) off = d->off + (lo - d->start);
            g_book.lock.unlock();
        } else {
            off = 0;
            prot = 0;
        }
    }
    if (!has_path) {
        g_book.lock.lock();
        // Searched from the last module back, so where ranges overlap the later entry gives the
        // name.
        for (int i = g_nmodules - 1; i >= 0; i--) {
            const tarvel_module &m = g_modules[i];
            if (m.start <= lo && lo < m.end) {
                snprintf(name, sizeof name, "%s", m.path);
                off = m.off + (lo - m.start);
                break;
            }
        }
        g_book.lock.unlock();
    }
    // An unnamed region that overlaps the main stack is split into up to three lines. With the
    // region 0x1000-0x9000 and the stack 0x3000-0x7000 they are 1000-3000, 3000-7000 as [stack],
    // and 7000-9000.
    if (!name[0] && !has_path && lo < g_stack_hi && hi > g_stack_lo) {
        if (lo < g_stack_lo) maps_line(t, lo - shift, g_stack_lo - shift, prot, r.shared, 0, "");
        uint64_t s = lo > g_stack_lo ? lo : g_stack_lo, e = hi < g_stack_hi ? hi : g_stack_hi;
        maps_line(t, s - shift, e - shift, prot, r.shared, 0, "[stack]");
        if (hi > g_stack_hi) maps_line(t, g_stack_hi - shift, hi - shift, prot, r.shared, 0, "");
        return;
    }
    // A line without a name always shows offset 0.
    maps_line(t, lo - shift, hi - shift, prot, r.shared, name[0] ? off : 0, name);
}

bool maps_region(const tarvel_region &r, void *arg) {
    auto *w = (maps_walk *)arg;
    uint64_t wlo = w->base, whi = w->base + TARVEL_WINDOW;
    // The low pass keeps only what overlaps the window and subtracts its base, so host address
    // base + 0x1000 appears as 0x1000.
    if (!w->high) {
        uint64_t lo = r.start > wlo ? r.start : wlo, hi = r.end < whi ? r.end : whi;
        if (lo < hi) maps_part(*w->t, r, lo, hi, w->base);
        return true;
    }
    if (r.end <= 0x100000000ull) return true;
    // The high pass drops what lies below 4 GiB, cutting a region that crosses that line.
    uint64_t start = r.start < 0x100000000ull ? 0x100000000ull : r.start;
    if (start < wlo) maps_part(*w->t, r, start, r.end < wlo ? r.end : wlo, 0);
    // The first region that reaches into the window writes the window's one line, without access.
    // Parts of the same region before and after the window get their own lines, in address order.
    if (r.end > wlo && start < whi && !w->window_done) {
        maps_line(*w->t, wlo, whi, 0, false, 0, "");
        w->window_done = true;
    }
    if (r.end > whi) maps_part(*w->t, r, start > whi ? start : whi, r.end, 0);
    return true;
}

bool maps_text(text_buf &t) {
    // Taken before the walk, because growing the buffer during it can change the very mappings
    // that are being listed.
    if (!t.reserve(1 << 20)) return false;
    maps_walk w{&t, tarvel_win_base, false, false};
    if (tarvel_win_base) tarvel_vm_regions(maps_region, &w);
    w.high = true;
    // With no window there is no low pass, and marking the line as done keeps an empty window out
    // of the high pass.
    if (!tarvel_win_base) w.window_done = true;
    tarvel_vm_regions(maps_region, &w);
    // Needed when no region touched the window during the high pass.
    if (tarvel_win_base && !w.window_done) maps_line(t, tarvel_win_base, tarvel_win_base + TARVEL_WINDOW, 0, false, 0, "");
    return true;
}

// The tab stays even for a file system without "nodev", since readers split the line there.
// filesystems_row adds the newlines.
const char *const k_filesystems[] = {
    "nodev\tsysfs",   "nodev\ttmpfs",   "nodev\tbdev",     "nodev\tproc",      "nodev\tcgroup",  "nodev\tcgroup2",
    "nodev\tcpuset",  "nodev\tdevtmpfs", "nodev\tconfigfs", "nodev\tdebugfs",  "nodev\ttracefs", "nodev\tsockfs",
    "nodev\tbpf",     "nodev\tpipefs",  "nodev\tramfs",    "nodev\tdevpts",    "\text3",         "\text2",
    "\text4",         "\tvfat",         "\tmsdos",         "\texfat",          "\tf2fs",         "\terofs",
    "nodev\tfuse",    "\tfuseblk",      "nodev\tfusectl",  "nodev\tincremental-fs", "nodev\tvirtiofs",
    "nodev\tselinuxfs", "nodev\tbinder", "nodev\tpstore",  "nodev\tfunctionfs",
};

const char TTY_DRIVERS[] =
    "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
    "/dev/console         /dev/console    5       1 system:console\n"
    "/dev/ptmx            /dev/ptmx       5       2 system\n"
    "unknown              /dev/tty        4 1-63 console\n"
    "msm_geni_serial      /dev/ttyHS    235 0-3 serial\n"
    "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
    "pty_master           /dev/ptm      128 0-1048575 pty:master\n";

const char VERSION[] =
    "Linux version 6.6.66-android15-8-g8c41a2f7d3b9-ab13154628 (tarvel@tarvel-build) (Android (12833971, +pgo, "
    "+bolt, +lto, +mlgo, based on r536225) clang version 19.0.1 (https://android.googlesource.com/toolchain/"
    "llvm-project b3a530ec6537146650e42be89f1089e9a3588460), LLD 19.0.1) #1 SMP PREEMPT Wed Jul 16 03:51:27 UTC "
    "2025\n";

const char SYS_MOUNTS[] =
    "rootfs / rootfs rw 0 0\ntmpfs /dev tmpfs rw 0 0\nproc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n"
    "selinuxfs /sys/fs/selinux selinuxfs rw 0 0\n/dev/block/data /data ext4 rw 0 0\n";

struct app_mount {
    const char *source, *point, *type, *options, *dev;
};
const char RO_OPTS[] = "ro,seclabel,relatime,user_xattr,acl,cache_strategy=readaround";
// The device numbers agree with the rows of k_app_fs in owner.cpp, for example "/data" with 253:52
// in both. A program can compare the two through stat, so they must be changed together.
const app_mount k_app_mounts[] = {
    {"/dev/block/dm-6", "/", "erofs", RO_OPTS, "253:6"},
    {"tmpfs", "/dev", "tmpfs", "rw,seclabel,nosuid,relatime,size=5738840k,nr_inodes=1434710,mode=755", "0:20"},
    {"devpts", "/dev/pts", "devpts", "rw,seclabel,relatime,mode=600,ptmxmode=000", "0:21"},
    {"proc", "/proc", "proc", "rw,relatime,gid=3009,hidepid=invisible", "0:22"},
    {"sysfs", "/sys", "sysfs", "rw,seclabel,relatime", "0:23"},
    {"selinuxfs", "/sys/fs/selinux", "selinuxfs", "rw,relatime", "0:24"},
    {"/dev/block/dm-7", "/system_ext", "erofs", RO_OPTS, "253:7"},
    {"/dev/block/dm-8", "/product", "erofs", RO_OPTS, "253:8"},
    {"/dev/block/dm-9", "/vendor", "erofs", RO_OPTS, "253:9"},
    {"/dev/block/dm-10", "/odm", "erofs", RO_OPTS, "253:10"},
    {"tmpfs", "/apex", "tmpfs",
     "rw,seclabel,nosuid,nodev,noexec,relatime,size=5738840k,nr_inodes=1434710,mode=755", "0:25"},
    {"tmpfs", "/mnt", "tmpfs",
     "rw,seclabel,nosuid,nodev,noexec,relatime,size=5738840k,nr_inodes=1434710,mode=755,gid=1000", "0:26"},
    {"/dev/block/dm-52", "/data", "f2fs",
     "rw,lazytime,seclabel,nosuid,nodev,noatime,background_gc=on,gc_merge,discard,discard_unit=block,no_heap,"
     "user_xattr,inline_xattr,acl,inline_data,inline_dentry,flush_merge,barrier,extent_cache,mode=adaptive,"
     "active_logs=6,reserve_root=32768,resuid=0,resgid=1065,inlinecrypt,alloc_mode=default,checkpoint_merge,"
     "fsync_mode=nobarrier,compress_algorithm=lz4,compress_log_size=2,compress_mode=fs,atgc,memory=normal",
     "253:52"},
};

int mounts_file(bool info, bool cloexec) {
    char buf[2560];
    size_t n = 0;
    int rows = sizeof k_app_mounts / sizeof k_app_mounts[0];
    for (int i = 0; i < rows; i++) {
        const app_mount &m = k_app_mounts[i];
        int w;
        if (!info) {
            w = snprintf(buf + n, sizeof buf - n, "%s %s %s %s 0 0\n", m.source, m.point, m.type, m.options);
        } else {
            char shortopts[8];
            size_t sl = strcspn(m.options, ",");
            // Mountinfo wants a short option field before the dash, so only the part up to the
            // first comma is taken, which is "ro" or "rw".
            snprintf(shortopts, sizeof shortopts, "%.*s", (int)(sl < 7 ? sl : 7), m.options);
            // The first row gets id 30 and parent 1, and the later ones 31, 32 and so on with
            // parent 30. The second row starts "31 30 0:20 / /dev rw,nosuid - tmpfs tmpfs".
            w = snprintf(buf + n, sizeof buf - n, "%u %u %s / %s %s%s - %s %s %s\n", 30 + i, i ? 30 : 1, m.dev,
                         m.point, shortopts, i && strstr(m.options, "nosuid") ? ",nosuid" : "", m.type, m.source,
                         m.options);
        }
        // A row that does not fit ends the list before it, so no half line is shown. New or longer
        // rows may need a larger buffer.
        if (w < 0 || (size_t)w >= sizeof buf - n) break;
        n += (size_t)w;
    }
    return synth_file(buf, n, cloexec);
}

int cpuinfo_file(bool cloexec) {
    int first = 0, last = 0;
    int fd = tarvel_open_in_root("/sys/devices/system/cpu/possible", nullptr, 0);
    if (fd >= 0) {
        FILE *f = fdopen(fd, "re");
        // Once fdopen succeeds, fclose also closes the descriptor; only a failed fdopen leaves it
        // to be closed by hand.
        if (!f) close(fd);
        if (f) {
            int a, b;
            int n = fscanf(f, "%d-%d", &a, &b);
            // "0-7" gives eight processors. A single number such as "0" sets both ends to it.
            if (n >= 1) first = a, last = n == 2 ? b : a;
            fclose(f);
        }
    }
    // A reversed or negative range, or one of more than 64 processors, falls back to processor 0
    // alone.
    if (last < first || last - first >= 64 || first < 0) first = last = 0;
    text_buf t;
    // One block takes fewer than 256 bytes, so once this succeeds no later addition has to find
    // more memory.
    if (!t.reserve(256 * (size_t)(last - first + 1) + 1)) {
        errno = ENOMEM;
        return -1;
    }
    for (int c = first; c <= last; c++)
        t.f("processor\t: %d\nBogoMIPS\t: 38.40\nFeatures\t: fp asimd aes pmull sha1 sha2 crc32 atomics\n"
            "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd81\n"
            "CPU revision\t: 1\n\n",
            c);
    return synth_buf(t, cloexec);
}

// The host's boot time, as one 16-byte time value (seconds, then microseconds).
void boot_time(uint8_t out[16]) {
    // Everything is zeroed first, so an unreadable file or a missing btime line gives a time of 0.
    // The second half is never filled and stays 0.
    memset(out, 0, 16);
    FILE *f = fopen("/proc/stat", "re");
    if (!f) return;
    char line[256];
    long long btime = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "btime %lld", &btime) == 1) break;
    fclose(f);
    memcpy(out, &btime, 8);
}

int boot_id_file(bool cloexec) {
    // The id is computed from the boot time alone, so every process gets the same one without
    // sharing anything, and it changes with the host's next boot.
    uint8_t bt[16];
    boot_time(bt);
    uint64_t h = 0x14650fb0739d0383ull, p = 0;
    for (int i = 0; i < 16; i++) {
        h ^= bt[i];
        // p keeps the hash as it was before the last multiplication; the second half of the id is
        // made from it.
        p = h;
        h *= 0x100000001b3ull;
    }
    uint64_t m = p * 0x22bfeb334b90d7afull;
    char text[64];
    // The fixed 4 is the UUID version, and setting 0x8000 over 14 kept bits makes the fourth group
    // start with 8, 9, a or b.
    snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx\n", (unsigned)(h >> 32), (unsigned)((h >> 16) & 0xffff),
             (unsigned)(h & 0xfff), (unsigned)(((m >> 48) & 0x3fff) | 0x8000),
             (unsigned long long)((m & 0xffffffffffffull) ^ (h >> 29)));
    return synth_text(text, cloexec);
}

int uuid_file(bool cloexec) {
    uint8_t b[16];
    // Unlike the boot id, this is new at every open. Too few random bytes count as a failure.
    if (getrandom(b, sizeof b, 0) != sizeof b) return -1;
    char text[64];
    // The high half of b[6] gives way to the version 4, and the top two bits of b[8] to binary 10:
    // bytes 0xff and 0x12 become bf12.
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-4%x%02x-%04x-%02x%02x%02x%02x%02x%02x\n", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6] & 0xf, b[7], (((b[8] & 0x3f) << 8) | b[9]) | 0x8000, b[10], b[11], b[12], b[13],
             b[14], b[15]);
    return synth_text(text, cloexec);
}

// Scratch directories that stand for /proc directories.
char g_self_dir[TARVEL_PATH_MAX];
// The order matters: own_scratch_dir and g_scratch_pid use the index 0, 1 or 2 as the kind.
const char *const k_scratch_kinds[] = {"self", "task", "mapfiles"};

// Removes what lies below the directory fd (closed here), links never
// followed, at most depth levels down.
void empty_tree(int fd, int depth) {
    // From here the descriptor belongs to the directory stream and closedir closes it; only if
    // fdopendir fails is it closed by hand.
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // Each entry is first removed as a file. Only an EISDIR failure leads on to the steps
        // below, and at depth 0 a directory is left where it is.
        if (unlinkat(dirfd(d), e->d_name, 0) == 0 || errno != EISDIR || depth == 0) continue;
        int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        empty_tree(sub, depth - 1);
        unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
    }
    closedir(d);
}

void remove_scratch(const char *kind, int pid) {
    char path[TARVEL_PATH_MAX];
    snprintf(path, sizeof path, "%s/tarvel.%s.%d", tarvel_tmp_dir(), kind, pid);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return;
    // A directory of the same name that belongs to another user is left alone, as is a link, which
    // the open above refuses.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        return;
    }
    empty_tree(fd, 16);
    rmdir(path);
}

// The pid each kind of directory was last made for.
int g_scratch_pid[3];

// A directory of this process's own, emptied: on its first use one of the
// same name that an earlier process of this pid left goes first, with all
// it held; later uses keep the directory, which open descriptors name.
bool own_scratch_dir(int kind, char *path, size_t n) {
    snprintf(path, n, "%s/tarvel.%s.%d", tarvel_tmp_dir(), k_scratch_kinds[kind], own_pid());
    // A forked child has a new pid, so the recorded one no longer matches and the child starts
    // with a directory of its own.
    if (g_scratch_pid[kind] != own_pid()) {
        remove_scratch(k_scratch_kinds[kind], own_pid());
        g_scratch_pid[kind] = own_pid();
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // mkdir may have found something already there, so the owner is checked on the opened
    // descriptor before anything in it is removed.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        if (fd >= 0) close(fd);
        return false;
    }
    // Only the contents go. The directory itself must survive, because guest descriptors opened
    // earlier still refer to it.
    empty_tree(fd, 16);
    return true;
}

int open_dir(const char *path, bool cloexec, bool follow = false) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | (cloexec ? O_CLOEXEC : 0));
    if (fd >= 0 && !tarvel_guest_fd(fd)) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

// These become empty files that exist only to be listed. An open by path goes to the rows of the
// table, which produce the text.
const char *const k_self_files[] = {"auxv",    "cgroup",    "cmdline", "comm",          "environ", "limits",
                                    "maps",    "mountinfo", "mounts",  "oom_adj",       "oom_score_adj",
                                    "smaps",   "stat",      "statm",   "status",        "wchan"};
const char *const k_self_dirs[] = {"attr", "fd", "fdinfo", "net", "ns", "task"};

int self_dir(bool cloexec) {
    // Built on first use only; later opens reuse the same directory.
    if (!g_self_dir[0]) {
        char path[TARVEL_PATH_MAX];
        if (!own_scratch_dir(0, path, sizeof path)) return -1;
        for (const char *f : k_self_files) {
            char p[TARVEL_PATH_MAX + 32];
            snprintf(p, sizeof p, "%s/%s", path, f);
            int fd = open(p, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0400);
            if (fd >= 0) close(fd);
        }
        for (const char *d : k_self_dirs) {
            char p[TARVEL_PATH_MAX + 32];
            snprintf(p, sizeof p, "%s/%s", path, d);
            mkdir(p, 0500);
        }
        // The resolved path is stored because tarvel_proc_prepare compares it with a descriptor's
        // host path, which would differ if the scratch location held a link.
        if (!realpath(path, g_self_dir)) snprintf(g_self_dir, sizeof g_self_dir, "%s", path);
    }
    return open_dir(g_self_dir, cloexec);
}

int task_dir(bool cloexec) {
    char path[TARVEL_PATH_MAX];
    // Unlike self_dir, this empties and refills the directory at every open, so a listing shows
    // the threads of that moment.
    if (!own_scratch_dir(1, path, sizeof path)) return -1;
    char p[TARVEL_PATH_MAX + 16];
    snprintf(p, sizeof p, "%s/%d", path, (int)g_proc.main_tid.load());
    mkdir(p, 0700);
    for (auto &e : tarvel_reg_used()) {
        int32_t tid = e.tid.load(std::memory_order_acquire);
        if (!tid) continue;
        snprintf(p, sizeof p, "%s/%d", path, tid);
        // If the main thread is in the registry too, its directory already exists and the failing
        // mkdir does no harm.
        mkdir(p, 0700);
    }
    return open_dir(path, cloexec);
}

// Mapped-file records for the map_files links.
struct map_file {
    uint64_t start, end;
    char *path;
};
map_file *g_mf;
int g_mf_n, g_mf_cap;
// Guards the list, its count and its capacity. A lookup copies the path out before it unlocks,
// because the next refill frees it.
pthread_mutex_t g_mf_lock = PTHREAD_MUTEX_INITIALIZER;

int map_files_dir(bool cloexec) {
    char path[TARVEL_PATH_MAX];
    if (!own_scratch_dir(2, path, sizeof path)) return -1;
    text_buf t;
    // The text is complete before the lock is taken, so the walk over the regions does not hold up
    // lookups.
    if (!maps_text(t)) {
        errno = ENOMEM;
        return -1;
    }
    pthread_mutex_lock(&g_mf_lock);
    for (int i = 0; i < g_mf_n; i++) free(g_mf[i].path);
    g_mf_n = 0;
    for (char *line = t.p; line && *line;) {
        char *nl = strchr(line, '\n');
        if (nl) *nl = 0;
        unsigned long long lo, hi, off, ino;
        char perms[8], dev[16];
        int at = 0;
        // The %n is not counted in the result, so at is tested as well. It points past the padding
        // to the name; only names that start with '/' count, which leaves out unnamed regions and
        // [stack].
        if (sscanf(line, "%llx-%llx %7s %llx %15s %llu %n", &lo, &hi, perms, &off, dev, &ino, &at) >= 6 && at &&
            line[at] == '/') {
            char p[TARVEL_PATH_MAX + 64];
            snprintf(p, sizeof p, "%s/%llx-%llx", path, lo, hi);
            int fd = open(p, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0400);
            if (fd >= 0) close(fd);
            if (g_mf_n == g_mf_cap) {
                int cap = g_mf_cap ? g_mf_cap * 2 : 256;
                auto *v = (map_file *)realloc(g_mf, sizeof *g_mf * (size_t)cap);
                if (v) g_mf = v, g_mf_cap = cap;
            }
            // A record that finds no memory is skipped although its file is listed.
            // tarvel_proc_map_file still finds it by walking the regions again.
            char *copy = g_mf_n < g_mf_cap ? strdup(line + at) : nullptr;
            if (copy) g_mf[g_mf_n++] = {lo, hi, copy};
        }
        line = nl ? nl + 1 : nullptr;
    }
    pthread_mutex_unlock(&g_mf_lock);
    return open_dir(path, cloexec);
}

bool thread_name(int tid, char *out, size_t n, bool *calling) {
    tarvel_thread *rec = nullptr;
    // The main thread has its own record, which goes before any the registry may hold for the same
    // tid.
    if (tid == g_proc.main_tid.load()) rec = &g_main_thread;
    for (auto &e : tarvel_reg_used())
        if (!rec && e.tid.load(std::memory_order_acquire) == tid) rec = e.rec.load(std::memory_order_acquire);
    if (!rec) return false;
    snprintf(out, n, "%s", rec->name[0] ? rec->name : "tarvel");
    *calling = tid == tarvel_cur_tid();
    return true;
}

int thread_file(int tid, const char *name, bool cloexec) {
    char tname[16];
    bool calling;
    // A tid that is not one of this process's threads fails here with ENOENT, before the file's
    // name is looked at.
    if (!thread_name(tid, tname, sizeof tname, &calling)) {
        errno = ENOENT;
        return -1;
    }
    text_buf t;
    if (strcmp(name, "comm") == 0) {
        t.f("%s\n", tname);
    } else if (strcmp(name, "stat") == 0) {
        t.f("%d (%s) S %d %d %d 0 -1 0 0 0 0 0 0 0 0 0 20 0 %d 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"
            " 0 0 0\n",
            tid, tname, (int)getppid(), own_pid(), own_pid(), thread_count());
    } else if (strcmp(name, "status") == 0) {
        status_text(t, tname, calling ? "R (running)" : "S (sleeping)", own_pid(), tid, tarvel_cur_uid(),
                    tarvel_cur_gid(), thread_count(), proc_rss_kb());
    } else {
        errno = ENOENT;
        return -1;
    }
    return synth_buf(t, cloexec);
}

// True only when the path is spelled with this process's number, not with "self".
bool is_own_pid_path(const char *p, const char *rest) {
    char want[32];
    snprintf(want, sizeof want, "/proc/%d%s", own_pid(), rest);
    return strcmp(p, want) == 0;
}

bool other_guest(int pid) { return pid != own_pid() && tarvel_is_guest_pid(pid); }

// A path asked of the synthesized /proc, with what the rows match on worked
// out once.
struct proc_req {
    const char *path;
    bool cloexec;
    const char *rest;  // below /proc/self, /proc/thread-self or /proc/<own pid>; else null
    bool thread_self;  // rest is below /proc/thread-self
    bool has_pid;      // the path is /proc/<pid>/<name>
    int pid;
    // Takes all that follows the number, slashes included: "/proc/12/task/5" gives "task/5", which
    // no M_PID key equals.
    char name[32];
};

// How a row's key names its paths.
enum proc_match : uint8_t {
    M_PATH,        // the path itself
    M_SELF,        // the rest below the process's own directory, by any of its names
    M_SELF_DIR,    // the same, or the same with a '/' after it
    M_SELF_UNDER,  // a rest that starts with the key
    M_OWN_DIR,     // as M_SELF_DIR, below /proc/self or /proc/<own pid> only
    M_OWN_UNDER,   // as M_SELF_UNDER, below /proc/self or /proc/<own pid> only
    M_ENDS,        // a path that ends with the key
    M_PID,         // /proc/<number>/<key>
};

// A maker answers a guest descriptor, minus a Linux errno, or
// TARVEL_PROC_PASS to leave the path to the rows after it.
struct proc_row {
    proc_match how;
    const char *key;
    int (*make)(const proc_req &q, const char *text);
    const char *text;  // the fixed text a text row answers
};

bool row_matches(const proc_row &row, const proc_req &q) {
    size_t kl = strlen(row.key);
    switch (row.how) {
    case M_PATH: return strcmp(q.path, row.key) == 0;
    case M_SELF: return q.rest && strcmp(q.rest, row.key) == 0;
    case M_OWN_DIR:
        if (q.thread_self) return false;
        [[fallthrough]];
    case M_SELF_DIR:
        // "/task" and "/task/" match here but "/task/12" does not; that is left to the row with
        // the longer key "/task/". An empty key matches the process's directory itself.
        return q.rest && strncmp(q.rest, row.key, kl) == 0 &&
               (q.rest[kl] == 0 || (q.rest[kl] == '/' && q.rest[kl + 1] == 0));
    case M_OWN_UNDER:
        if (q.thread_self) return false;
        [[fallthrough]];
    case M_SELF_UNDER: return q.rest && strncmp(q.rest, row.key, kl) == 0;
    case M_ENDS: {
        size_t pl = strlen(q.path);
        // The length test comes first, so the pointer never lands before the start of a path
        // shorter than the key.
        return pl >= kl && strcmp(q.path + pl - kl, row.key) == 0;
    }
    case M_PID: return q.has_pid && strcmp(q.name, row.key) == 0;
    }
    return false;
}

// A synthesized file's descriptor, or minus the Linux errno it failed with.
int made(int fd) { return fd >= 0 ? fd : -tarvel_lx_errno(errno); }

int text_row(const proc_req &q, const char *text) { return made(synth_text(text, q.cloexec)); }

int self_row(const proc_req &q, const char *) { return made(self_dir(q.cloexec)); }

int environ_row(const proc_req &q, const char *) {
    text_buf t;
    guest_bytes(t, g_envblock_lo, g_envblock_hi);
    return made(synth_buf(t, q.cloexec));
}

int map_files_row(const proc_req &q, const char *) { return made(map_files_dir(q.cloexec)); }

// The map_files links are read, never opened.
int map_file_row(const proc_req &, const char *) { return -LX_EPERM; }

int task_row(const proc_req &q, const char *) { return made(task_dir(q.cloexec)); }

int thread_row(const proc_req &q, const char *) {
    int tid;
    char name[16];
    // The 5 skips "/task", so "/task/12/comm" gives tid 12 and the name "comm". A path without a
    // file name, such as "/task/12", is passed on.
    if (sscanf(q.rest + 5, "/%d/%15s", &tid, name) != 2) return TARVEL_PROC_PASS;
    return made(thread_file(tid, name, q.cloexec));
}

// Follows links, unlike the other directories, because /dev/fd itself can be one.
int fd_dir_row(const proc_req &q, const char *) { return made(open_dir("/dev/fd", q.cloexec, true)); }

int maps_row(const proc_req &q, const char *) {
    text_buf t;
    if (!maps_text(t)) return -LX_ENOMEM;
    return made(synth_buf(t, q.cloexec));
}

int cmdline_row(const proc_req &q, const char *) { return made(cmdline_file(q.cloexec)); }

int filesystems_row(const proc_req &q, const char *) {
    text_buf t;
    for (const char *fs : k_filesystems) t.f("%s\n", fs);
    return made(synth_buf(t, q.cloexec));
}

int loadavg_row(const proc_req &q, const char *) {
    // If the averages cannot be read, the zeros stay and the line is still well formed.
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    char text[128];
    snprintf(text, sizeof text, "%.2f %.2f %.2f 2/%d %d\n", l[0], l[1], l[2], own_pid() % 300 + 1800, own_pid());
    return made(synth_text(text, q.cloexec));
}

int cpuinfo_row(const proc_req &q, const char *) { return made(cpuinfo_file(q.cloexec)); }

// An app sees the mounts of an app's namespace; a system process sees the
// short list and the host's own mountinfo.
int mounts_row(const proc_req &q, const char *) {
    if (is_app_uid(tarvel_cur_uid())) return made(mounts_file(false, q.cloexec));
    return made(synth_text(SYS_MOUNTS, q.cloexec));
}

int mountinfo_row(const proc_req &q, const char *) {
    if (is_app_uid(tarvel_cur_uid())) return made(mounts_file(true, q.cloexec));
    return TARVEL_PROC_PASS;
}

int own_status(const proc_req &q) {
    text_buf t;
    status_text(t, proc_comm(), "R (running)", own_pid(), own_pid(), tarvel_cur_uid(), tarvel_cur_gid(),
                thread_count(), proc_rss_kb());
    return made(synth_buf(t, q.cloexec));
}

int self_status_row(const proc_req &q, const char *) { return own_status(q); }

// The status of this process or of another of the guest's, by its ids.
int pid_status_row(const proc_req &q, const char *) {
    if (q.pid == own_pid()) return own_status(q);
    int64_t uid, gid;
    // Without the lookup function, or for a pid it does not know, the path goes on to the later
    // rows.
    if (!tarvel_guest_ids_of || !tarvel_guest_ids_of(q.pid, &uid, &gid)) return TARVEL_PROC_PASS;
    text_buf t;
    // Another process's thread count and memory are not known here: 20 threads are shown, and a
    // size of 0 makes status_text use its fixed one.
    status_text(t, "tarvel", "S (sleeping)", q.pid, q.pid, uid, gid, 20, 0);
    return made(synth_buf(t, q.cloexec));
}

int boot_id_row(const proc_req &q, const char *) { return made(boot_id_file(q.cloexec)); }

int uuid_row(const proc_req &q, const char *) { return made(uuid_file(q.cloexec)); }

int self_stat_row(const proc_req &q, const char *) {
    text_buf t;
    // Unlike pid_stat_row, this gives a real stack address, one page below the top of the main
    // stack, in the field where Linux puts the start of the stack.
    t.f("%d (%s) R %d %d %d 0 -1 0 0 0 0 0 0 0 0 0 20 0 %d 0 0 0 0 %llu 0 0 %llu 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"
        " 0 0 0 0 0 0 0 0\n",
        own_pid(), proc_comm(), (int)getppid(), own_pid(), own_pid(), thread_count(), ~0ull,
        (unsigned long long)(g_stack_hi - 4096));
    return made(synth_buf(t, q.cloexec));
}

// The stat of this process by its number, or of another of the guest's.
int pid_stat_row(const proc_req &q, const char *) {
    if (q.pid < 1) return TARVEL_PROC_PASS;
    bool own = q.pid == own_pid();
    // A pid that is not one of the guest's answers as if it did not exist, so processes of the
    // host stay hidden.
    if (!own && !other_guest(q.pid)) return -LX_ENOENT;
    text_buf t;
    t.f("%d (%s) %c %d %d %d 0 -1 0 0 0 0 0 0 0 0 0 20 0 %d 0 0 0 0 %llu%s", q.pid, own ? proc_comm() : "tarvel",
        own ? 'R' : 'S', own ? (int)getppid() : 1, q.pid, q.pid, own ? thread_count() : 1, ~0ull, STAT_TAIL);
    return made(synth_buf(t, q.cloexec));
}

// A tunable of this process or another of the guest's that reads 0.
int pid_zero_row(const proc_req &q, const char *) {
    if (q.pid < 1) return TARVEL_PROC_PASS;
    if (q.pid != own_pid() && !other_guest(q.pid)) return -LX_ENOENT;
    return made(synth_text("0\n", q.cloexec));
}

const char MEMINFO[] = "MemTotal:        8388608 kB\nMemFree:         4194304 kB\nMemAvailable:    4194304 kB\n";
const char ID_MAP[] = "         0          0 4294967295\n";

// The synthesized /proc, first row that answers first. A path no row
// answers is an ordinary guest path.
const proc_row k_proc_rows[] = {
    {M_SELF_DIR, "", self_row, nullptr},
    {M_SELF, "/environ", environ_row, nullptr},
    {M_SELF_DIR, "/map_files", map_files_row, nullptr},
    {M_SELF_UNDER, "/map_files/", map_file_row, nullptr},
    {M_OWN_DIR, "/task", task_row, nullptr},
    {M_OWN_UNDER, "/task/", thread_row, nullptr},
    {M_OWN_DIR, "/fd", fd_dir_row, nullptr},
    {M_SELF, "/maps", maps_row, nullptr},
    {M_SELF, "/cmdline", cmdline_row, nullptr},
    {M_ENDS, "/attr/current", text_row, "u:r:tarvel:s0"},
    {M_ENDS, "/attr/prev", text_row, "u:r:tarvel:s0"},
    {M_PATH, "/proc/version", text_row, VERSION},
    {M_PATH, "/proc/filesystems", filesystems_row, nullptr},
    {M_PATH, "/proc/tty/drivers", text_row, TTY_DRIVERS},
    {M_PATH, "/proc/self/uid_map", text_row, ID_MAP},
    {M_PATH, "/proc/self/gid_map", text_row, ID_MAP},
    {M_PATH, "/proc/loadavg", loadavg_row, nullptr},
    {M_PATH, "/proc/cpuinfo", cpuinfo_row, nullptr},
    {M_PATH, "/proc/mounts", mounts_row, nullptr},
    {M_PATH, "/proc/self/mounts", mounts_row, nullptr},
    {M_PATH, "/proc/self/mountinfo", mountinfo_row, nullptr},
    {M_PID, "status", pid_status_row, nullptr},
    {M_PATH, "/proc/self/status", self_status_row, nullptr},
    {M_PATH, "/proc/sys/kernel/random/boot_id", boot_id_row, nullptr},
    {M_PATH, "/proc/sys/kernel/random/uuid", uuid_row, nullptr},
    {M_PATH, "/proc/meminfo", text_row, MEMINFO},
    {M_PATH, "/proc/self/stat", self_stat_row, nullptr},
    {M_PATH, "/proc/thread-self/stat", self_stat_row, nullptr},
    {M_PID, "stat", pid_stat_row, nullptr},
    {M_PID, "oom_score_adj", pid_zero_row, nullptr},
    {M_PID, "oom_adj", pid_zero_row, nullptr},
    {M_PID, "timerslack_ns", pid_zero_row, nullptr},
};

}  // namespace

// Refuses another guest process's private files to a caller that may not inspect it. Returns 0
// when there is nothing to refuse, which is not yet a permission to open.
int tarvel_proc_guarded(const char *p) {
    static const char *const guarded[] = {"environ", "mem",     "maps", "smaps",   "smaps_rollup", "auxv",
                                          "fd",      "fdinfo",  "cwd",  "root",    "exe",          "map_files",
                                          "pagemap", "syscall", "stack", "io",     "numa_maps",    "personality"};
    int pid = 0, used = 0;
    if (strncmp(p, "/proc/", 6) != 0 || sscanf(p + 6, "%d%n", &pid, &used) != 1 || p[6 + used] != '/' ||
        pid == own_pid() || !tarvel_guest_peer)
        return 0;
    const char *name = p + 6 + used + 1;
    // Only the first part after the pid counts, so "/proc/12/fd/3" is judged as "fd".
    size_t n = strcspn(name, "/");
    bool hit = false;
    // Lengths must agree as well, so "map" does not count as "maps".
    for (const char *g : guarded) hit |= strlen(g) == n && strncmp(name, g, n) == 0;
    tarvel_sig_ids ids;
    if (!hit || tarvel_guest_peer(pid, &ids) != 1) return 0;
    return tarvel_may_inspect(ids) ? 0 : -LX_EACCES;
}


int tarvel_proc_open(const char *p, bool cloexec) {
    if (int g = tarvel_proc_guarded(p)) return g;
    proc_req q{p, cloexec, tarvel_proc_self_rest(p), strncmp(p, "/proc/thread-self", 17) == 0, false, 0, ""};
    // "/proc/123/status" gives pid 123 and name "status". "/proc/self/status" does not scan as a
    // number, which leaves has_pid false.
    q.has_pid = sscanf(p, "/proc/%d/%31s", &q.pid, q.name) == 2;
    for (const proc_row &row : k_proc_rows) {
        if (!row_matches(row, q)) continue;
        int r = row.make(q, row.text);
        // Passing lets the search go on. For a system process the mountinfo row passes and no
        // later row fits, so the caller treats it as an ordinary path.
        if (r != TARVEL_PROC_PASS) return r;
    }
    return TARVEL_PROC_PASS;
}

int64_t tarvel_txn_open(int kind, const char *text, bool cloexec) {
    // Not pooled: the file keeps what the guest wrote last.
    int fd = synth_file(text, strlen(text), cloexec, false);
    if (fd < 0) return lx_err();
    // The kind is stored as the descriptor's value and comes back to txn_write, which chooses its
    // action by it.
    tarvel_fd_set(fd, TARVEL_FD_TXN, kind);
    return fd;
}

// Cleans an absolute path lexically ("." dropped, ".." taken back, repeated
// '/' merged): false when it does not fit.
static bool clean_path(const char *in, char *out, size_t n) {
    size_t o = 0;
    for (const char *p = in; *p;) {
        while (*p == '/') p++;
        if (!*p) break;
        size_t len = strcspn(p, "/");
        if (len == 1 && p[0] == '.') {
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            while (o > 0 && out[o - 1] != '/') o--;
            if (o > 0) o--;
        } else {
            // Leaves room for the slash, the part and the closing zero.
            if (o + 1 + len >= n) return false;
            out[o++] = '/';
            memcpy(out + o, p, len);
            o += len;
        }
        p += len;
    }
    if (o == 0) out[o++] = '/';
    out[o] = 0;
    return true;
}

void tarvel_proc_scratch_remove(int pid) {
    // For its own pid the process removes only the kinds it has made itself; another pid's
    // directories are removed by name alone.
    for (int k = 0; k < 3; k++)
        if (pid != own_pid() || g_scratch_pid[k] == pid) remove_scratch(k_scratch_kinds[k], pid);
}

// Rewrites a path in up to three steps: relative to a /proc descriptor, tidied, and freed of the
// process's /root link. out is written only when the answer is true.
bool tarvel_proc_prepare(int dirfd, const char *path, bool nofollow, char *out) {
    char work[TARVEL_PATH_MAX];
    bool changed = false;
    if (path[0] != '/') {
        if (!path[0] || dirfd == LX_AT_FDCWD || !tarvel_fd_procdir(dirfd)) return false;
        char host[TARVEL_PATH_MAX], proc[TARVEL_PATH_MAX + 8];
        if (!tarvel_fd_host_path(dirfd, host, sizeof host)) return false;
        snprintf(proc, sizeof proc, "%s/proc", tarvel_root());
        size_t pl = strlen(proc), sl = strlen(g_self_dir);
        int w;
        // The descriptor may stand on the root's own proc directory or on the scratch copy of
        // /proc/self. With the latter, "maps" becomes "/proc/self/maps". The test of the next
        // character keeps "/procfoo" out.
        if (strncmp(host, proc, pl) == 0 && (host[pl] == 0 || host[pl] == '/'))
            w = snprintf(work, sizeof work, "/proc%s/%s", host + pl, path);
        else if (sl && strncmp(host, g_self_dir, sl) == 0 && (host[sl] == 0 || host[sl] == '/'))
            w = snprintf(work, sizeof work, "/proc/self%s/%s", host + sl, path);
        else
            return false;
        if (w < 0 || (size_t)w >= sizeof work) return false;
        path = work;
        changed = true;
    }
    char cleaned[TARVEL_PATH_MAX];
    // The tidied form is used only if it still lies in /proc; other paths keep their spelling,
    // since taking ".." back in text is wrong where a link stands before it.
    if ((strstr(path, "/.") || strstr(path, "//")) && clean_path(path, cleaned, sizeof cleaned) &&
        (strcmp(cleaned, "/proc") == 0 || strncmp(cleaned, "/proc/", 6) == 0)) {
        snprintf(work, sizeof work, "%s", cleaned);
        path = work;
        changed = true;
    }
    const char *rest = tarvel_proc_self_rest(path);
    // "/proc/self/root/data/a" becomes "/data/a". A bare "/proc/self/root" with nofollow means the
    // link itself and stays.
    if (rest && strncmp(rest, "/root", 5) == 0 && (rest[5] == 0 || rest[5] == '/') && !(nofollow && !rest[5])) {
        char tmp[TARVEL_PATH_MAX];
        // rest may point into work, so the text goes through tmp; snprintf must not read from the
        // buffer it writes.
        snprintf(tmp, sizeof tmp, "%s", rest[5] ? rest + 5 : "/");
        snprintf(work, sizeof work, "%s", tmp);
        path = work;
        changed = true;
    }
    if (changed) snprintf(out, TARVEL_PATH_MAX, "%s", path);
    return changed;
}

int tarvel_proc_fd_num(const char *path) {
    const char *rest = tarvel_proc_self_rest(path);
    if (!rest || strncmp(path, "/proc/thread-self", 17) == 0 || strncmp(rest, "/fd/", 4) != 0) return -1;
    int n = 0, used = 0;
    // The number must reach the end of the path and carry no sign: "3" gives 3, while "3/x", "+3"
    // and "-1" give -1.
    if (sscanf(rest + 4, "%d%n", &n, &used) != 1 || rest[4 + used] != 0 || rest[4] == '-' || rest[4] == '+')
        return -1;
    return n;
}

// This really makes the file and closes it again, at the full cost of its maker.
bool tarvel_proc_is_synth(const char *path) {
    if (strncmp(path, "/proc/", 6) != 0) return false;
    struct statx st;
    return tarvel_proc_synth_stat(path, &st) == 0;
}

int tarvel_proc_synth_stat(const char *path, struct statx *st) {
    if (strncmp(path, "/proc/", 6) != 0) return TARVEL_PROC_PASS;
    // The caller's errno is put back on every way out below; errors travel only in the return
    // value.
    int saved = errno;
    // The file is opened only to learn whether a row answers and whether that is a directory; the
    // size of its text is not reported.
    int fd = tarvel_proc_open(path, true);
    if (fd < 0) {
        errno = saved;
        return fd;
    }
    struct stat hs;
    int r = fstat(fd, &hs) == 0 ? 0 : -tarvel_lx_errno(errno);
    close_synth(fd);
    errno = saved;
    if (r < 0) return r;
    memset(st, 0, sizeof *st);
    st->stx_mask = STATX_BASIC_STATS;
    st->stx_dev_major = 0;
    st->stx_dev_minor = 22;
    // The inode comes from a hash of the path, so the same path always shows the same number, from
    // 4096 up to 4096 + 0xffffff.
    st->stx_ino = 4096 + (tarvel_fnv1a64(path, strlen(path)) & 0xffffff);
    bool dir = S_ISDIR(hs.st_mode);
    st->stx_mode = dir ? 040555 : 0100444;
    st->stx_nlink = dir ? 3 : 1;
    st->stx_blksize = 1024;
    st->stx_mtime = st->stx_atime = st->stx_ctime = {hs.st_mtim.tv_sec, (uint32_t)hs.st_mtim.tv_nsec, 0};
    // Entries below self or thread-self belong to the guest's ids when its uid is not 0; all
    // others show the runner's own effective ids.
    bool own = strstr(path, "/self/") || strstr(path, "/thread-self/");
    st->stx_uid = own && tarvel_cur_uid() != 0 ? (uint32_t)tarvel_cur_uid() : geteuid();
    st->stx_gid = own && tarvel_cur_uid() != 0 ? (uint32_t)tarvel_cur_gid() : getegid();
    return 0;
}

int tarvel_proc_fd_stat(const char *path, bool nofollow, struct statx *st, int *target) {
    const char *rest = tarvel_proc_self_rest(path);
    if (!rest || strncmp(rest, "/fd/", 4) != 0) return TARVEL_PROC_PASS;
    bool self = strncmp(path, "/proc/self/", 11) == 0;
    if (!self && !is_own_pid_path(path, rest)) return TARVEL_PROC_PASS;
    int n = tarvel_proc_fd_num(path);
    if (n < 0) return TARVEL_PROC_PASS;
    struct stat hs;
    if (!tarvel_guest_fd(n) || fstat(n, &hs) != 0) return -LX_ENOENT;
    *target = -1;
    // When the link is to be followed, st stays unfilled and target tells the caller which
    // descriptor to look at instead.
    if (!nofollow) {
        *target = n;
        return 0;
    }
    int fl = fcntl(n, F_GETFL);
    memset(st, 0, sizeof *st);
    st->stx_mask = STATX_BASIC_STATS;
    int acc = fl & O_ACCMODE;
    // The link's permission bits tell how the descriptor was opened: 0500 for reading, 0300 for
    // writing, 0700 for both.
    st->stx_mode = acc == O_RDONLY ? 0120500 : acc == O_WRONLY ? 0120300 : 0120700;
    st->stx_nlink = 1;
    st->stx_size = 64;
    st->stx_blksize = 1024;
    // Steps of 7 with at most 3 added keep two descriptors from sharing a number: descriptor 3
    // gives 0x100000 + 21 plus 0 to 3.
    st->stx_ino = 0x100000 + 7ull * (unsigned)n + (hs.st_ino & 3);
    st->stx_dev_minor = 22;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    st->stx_atime = st->stx_mtime = st->stx_ctime = {now.tv_sec, (uint32_t)now.tv_nsec, 0};
    return 0;
}

namespace {
// type is a directory entry type as readdir reports it: 4 for a directory, 8 for a file, 10 for a
// link.
struct proc_name {
    const char *name;
    uint8_t type;
};
const proc_name k_proc_names[] = {
    {"self", 10},         {"thread-self", 10},  {"asound", 4},       {"bootconfig", 8},   {"buddyinfo", 8},
    {"bus", 4},           {"cgroups", 8},       {"cmdline", 8},      {"consoles", 8},     {"cpuinfo", 8},
    {"crypto", 8},        {"device-tree", 10},  {"devices", 8},      {"diskstats", 8},    {"driver", 4},
    {"dynamic_debug", 4}, {"execdomains", 8},   {"fb", 8},           {"filesystems", 8},  {"fs", 4},
    {"interrupts", 8},    {"iomem", 8},         {"ioports", 8},      {"irq", 4},          {"kallsyms", 8},
    {"key-users", 8},     {"keys", 8},          {"kmsg", 8},         {"kpagecgroup", 8},  {"kpagecount", 8},
    {"kpageflags", 8},    {"loadavg", 8},       {"locks", 8},        {"meminfo", 8},      {"misc", 8},
    {"modules", 8},       {"mounts", 10},       {"net", 10},         {"pagetypeinfo", 8}, {"partitions", 8},
    {"pressure", 4},      {"schedstat", 8},     {"scsi", 4},         {"slabinfo", 8},     {"softirqs", 8},
    {"stat", 8},          {"swaps", 8},         {"sys", 4},          {"sysrq-trigger", 8}, {"sysvipc", 4},
    {"timer_list", 8},    {"tty", 4},           {"uid_cputime", 4},  {"uid_io", 4},       {"uptime", 8},
    {"version", 8},       {"vmallocinfo", 8},   {"vmstat", 8},       {"zoneinfo", 8},
};
// tarvel_proc_dirent has the same 59 written into its range test, so a new name must change both.
static_assert(sizeof k_proc_names / sizeof k_proc_names[0] == 59);
}  // namespace

bool tarvel_proc_dirent(int pos, char *name, size_t n, uint8_t *type, uint64_t *ino) {
    // Position 0 is the process's own number, positions 1 to 59 are the table's rows 0 to 58, and
    // 60 ends the listing.
    if (pos == 0) {
        snprintf(name, n, "%d", own_pid());
        *type = 4;
        *ino = (uint64_t)own_pid() * 65536 + 1;
        return true;
    }
    if (pos > 59) return false;
    snprintf(name, n, "%s", k_proc_names[pos - 1].name);
    *type = k_proc_names[pos - 1].type;
    *ino = 0xf0000000ull + (uint64_t)pos;
    return true;
}

bool tarvel_proc_map_file(uint64_t start, uint64_t end, char *out, size_t n) {
    bool found = false;
    // The records of the last listing are tried first, so a link just listed still resolves after
    // its mapping has gone. Otherwise the regions are walked afresh, which also finds mappings
    // made since.
    pthread_mutex_lock(&g_mf_lock);
    for (int i = 0; i < g_mf_n && !found; i++)
        if (g_mf[i].start == start && g_mf[i].end == end) found = snprintf(out, n, "%s", g_mf[i].path) < (int)n;
    pthread_mutex_unlock(&g_mf_lock);
    if (found) return true;
    text_buf t;
    if (!maps_text(t)) return false;
    for (char *line = t.p; line && *line;) {
        char *nl = strchr(line, '\n');
        if (nl) *nl = 0;
        unsigned long long lo, hi;
        int at = 0;
        char perms[8], dev[16];
        unsigned long long off, ino;
        if (sscanf(line, "%llx-%llx %7s %llx %15s %llu %n", &lo, &hi, perms, &off, dev, &ino, &at) >= 6 && at &&
            lo == start && hi == end && line[at] == '/')
            return snprintf(out, n, "%s", line + at) < (int)n;
        line = nl ? nl + 1 : nullptr;
    }
    return false;
}

void tarvel_synth_shared(int fd) {
    int32_t v = tarvel_fd_value(fd, TARVEL_FD_SYNTH);
    if (!v) return;
    pthread_mutex_lock(&g_synth_lock);
    // The slot may have been released since the value was read, and an idle slot must not be
    // marked.
    if (g_synth[v - 1].in_use) g_synth[v - 1].shared = 1;
    pthread_mutex_unlock(&g_synth_lock);
}

void tarvel_synth_release(int slot) {
    // Values that name no slot are ignored, such as the -1 that an entry of 0 turns into.
    if (slot < 0 || slot >= POOL) return;
    pthread_mutex_lock(&g_synth_lock);
    synth_slot &s = g_synth[slot];
    s.in_use = 0;
    // A shared file is closed and its slot left empty, so pooled_file makes a new one there.
    // Emptying it would take the text from whoever still holds a copy.
    if (s.shared && s.fd) {
        close(s.fd);
        s.fd = 0;
    }
    s.shared = 0;
    pthread_mutex_unlock(&g_synth_lock);
}

void tarvel_synth_fork_prepare() {
    pthread_mutex_lock(&g_synth_lock);
    // After the fork the child's descriptors refer to the same open files, so neither process may
    // empty them on release.
    for (auto &s : g_synth)
        if (s.in_use) s.shared = 1;
    pthread_mutex_unlock(&g_synth_lock);
}

void tarvel_synth_forked() {
    // Another thread of the parent may have held a lock at the fork. That thread does not exist in
    // the child, so the locks are set up anew rather than waited for.
    pthread_mutex_init(&g_synth_lock, nullptr);
    pthread_mutex_init(&g_mf_lock, nullptr);
    for (auto &s : g_synth) {
        // Files in use stay, for the child's own guest descriptors still stand for them. Idle ones
        // are closed, or parent and child would write different texts into the same file.
        if (s.in_use || !s.fd) continue;
        close(s.fd);
        s.fd = 0;
    }
}

void tarvel_synth_stats() {
    fprintf(stderr, "[tarvel] generated files: %lu made, %lu times one used again\n", g_synth_made, g_synth_reused);
}

namespace {

// A transaction file: whatever was written last is what a read gets.
int64_t txn_read(int fd, int32_t, void *buf, uint64_t n) { return lx_ret(pread(fd, buf, n, 0)); }

int64_t txn_write(int fd, int32_t kind, const void *buf, uint64_t n) {
    // For kind 2 the text also becomes the thread's label. It is checked first, so a refused label
    // leaves the file as it was.
    if (kind == 2) {
        int r = tarvel_fscreate_set((const char *)buf, n);
        if (r < 0) return r;
    }
    // Emptied first, so a shorter text does not keep the end of a longer one before it.
    if (ftruncate(fd, 0) != 0) return lx_err();
    return lx_ret(pwrite(fd, buf, n, 0));
}

// A copied pool file is never emptied for another text; a closed one goes
// back to the pool.
void synth_dup(int fd, int32_t, int) { tarvel_synth_shared(fd); }

void synth_close(int, int32_t slot) { tarvel_synth_release(slot - 1); }

}  // namespace

const tarvel_fd_ops tarvel_txn_fd_ops = {
    .kind = TARVEL_FD_TXN,
    .read = txn_read,
    .write = txn_write,
};

const tarvel_fd_ops tarvel_synth_fd_ops = {
    .kind = TARVEL_FD_SYNTH,
    .dup = synth_dup,
    .close = synth_close,
};
