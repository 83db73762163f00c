/*
 * Claims the fixed host addresses the runner needs at start-up and keeps the record of what each
 * part of the guest's address space holds. tarvel_high_reserve takes the gate page and the room,
 * starting the process again when either is occupied; the later steps read g_gate and g_high_kept,
 * so they must run after it. g_book holds sorted, disjoint ranges with flags: its changes go
 * through tarvel_book::edit and its lookups start at lower. The book's methods take no lock
 * themselves; tarvel_exec_note and sm_overlaps lock around them. The range_ functions work on
 * separate, unsorted lists.
 */
#include "runner/linux/space.h"

#include "platform/icache.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/state.h"
#include "runner/linux/syscall.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t g_gate, g_high_kept;
uint64_t g_stack_lo, g_stack_hi;
// constinit has the book initialised at compile time, so it is usable before any dynamic
// initialiser runs.
constinit tarvel_book g_book;
char g_ms_path[TARVEL_MS_PATHS][100];
int g_nmspath;

const char *const tarvel_map_kind_label[MS_NKINDS] = {
    "file copy, data",
    "file copy, native code",
    "file copy in the low window, data",
    "file copy in the low window, code (translator only)",
    "file mapped directly (pages shared)",
    "file mapped directly in the low window",
    "anonymous",
    "anonymous in the low window",
    "shared mapping (memfd or file)",
};

static uint64_t g_room_got;  // where the room's mapping landed, for the warning

// Writes two entries, at 0 and at 0x100. The first saves x16 and x30, calls svc_entry and leaves
// through x16 as restored from the stack. The second first pops an x16/x17 pair the caller pushed,
// makes the same call, pushes the pair back and jumps to dbt_entry through x17. Each ldr counts
// its literal from its own address, so code and data must move together: the one at 0x108 reaches
// 24 bytes on, to 0x120.
void tarvel_gate_fill(uint32_t *w, uint64_t svc_entry, uint64_t dbt_entry) {
    // memcpy, since the literal at 0x014 is not 8-byte aligned.
    auto put64 = [&](unsigned off, uint64_t v) { memcpy((char *)w + off, &v, 8); };
    w[0x000 / 4] = 0xa9b77bf0;  // stp x16, x30, [sp, #-0x90]!
    w[0x004 / 4] = 0x58000090;  // ldr x16, =tarvel_svc_entry
    w[0x008 / 4] = 0xd63f0200;  // blr x16
    w[0x00c / 4] = 0xa8c97bf0;  // ldp x16, x30, [sp], #0x90
    w[0x010 / 4] = 0xd61f0200;  // br x16
    put64(0x014, svc_entry);
    w[0x100 / 4] = 0xa8c947f0;  // ldp x16, x17, [sp], #0x90
    w[0x104 / 4] = 0xa9b77bf0;  // stp x16, x30, [sp, #-0x90]!
    w[0x108 / 4] = 0x580000d0;  // ldr x16, =tarvel_svc_entry
    w[0x10c / 4] = 0xd63f0200;  // blr x16
    w[0x110 / 4] = 0xa8c97bf0;  // ldp x16, x30, [sp], #0x90
    w[0x114 / 4] = 0xa9b747f0;  // stp x16, x17, [sp, #-0x90]!
    w[0x118 / 4] = 0x58000091;  // ldr x17, =dbt_indirect
    w[0x11c / 4] = 0xd61f0220;  // br x17
    put64(0x120, svc_entry);
    put64(0x128, dbt_entry);
}

// The address is only a hint to mmap (no MAP_FIXED), so an occupied page is not overwritten: the
// kernel then maps elsewhere, and that mapping is given back. g_gate is set last, once the page is
// filled and executable.
static void reserve_gate() {
    void *p = mmap((void *)TARVEL_GATE_ADDR, TARVEL_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return;
    if ((uint64_t)p != TARVEL_GATE_ADDR) {
        munmap(p, TARVEL_PAGE);
        return;
    }
    tarvel_gate_fill((uint32_t *)p, (uint64_t)(uintptr_t)&tarvel_svc_entry, (uint64_t)(uintptr_t)&dbt_indirect);
    if (mprotect(p, TARVEL_PAGE, PROT_READ | PROT_EXEC) != 0) {
        perror("tarvel: gate mprotect");
        return;
    }
    // The instructions were written as data; AArch64 does not keep instruction fetch coherent with
    // such writes by itself.
    tarvel_icache_invalidate((uint64_t)(uintptr_t)p, TARVEL_PAGE);
    g_gate = 1;
}

// Holds the room with PROT_NONE and no swap reserve, so it costs address space rather than memory.
// As with the gate, a mapping that lands elsewhere means the room is taken.
static void reserve_room() {
    uint64_t len = TARVEL_ROOM_HI - TARVEL_ROOM_LO;
    void *p = mmap((void *)TARVEL_ROOM_LO, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    g_room_got = (uint64_t)p;
    if ((uint64_t)p == TARVEL_ROOM_LO) g_high_kept = 1;
    else munmap(p, len);
}

// The gate must match exactly to count as the runner's own, while any region inside the room does,
// since the room may be listed in pieces.
static bool print_foreign_region(const tarvel_region &r, void *) {
    if (r.start > 0x139ffffffull) return false;
    if (r.end <= TARVEL_GATE_ADDR) return true;
    bool own = (g_gate && r.start == TARVEL_GATE_ADDR && r.end == TARVEL_GATE_ADDR + TARVEL_PAGE) ||
               (g_high_kept && r.start >= TARVEL_ROOM_LO && r.end <= TARVEL_ROOM_HI);
    if (!own)
        fprintf(stderr, "tarvel:   host region %#llx-%#llx (%llu KB), tag %u, prot %d\n",
                (unsigned long long)r.start, (unsigned long long)r.end,
                (unsigned long long)((r.end - r.start) / 1024), 0u, r.prot);
    return true;
}

// Tries for both addresses and, on failure, executes the same binary again with the try count
// raised by one in the environment, since a new image gets a new random layout. Counts 0 to 7
// restart, so at most eight restarts follow one another; after that, or if execv fails, the start
// goes on with warnings and without what was not got.
void tarvel_high_reserve(char **argv) {
    reserve_gate();
    reserve_room();
    const char *tries = g_settings.start_tries;
    const char *test = g_settings.start_test;
    long n = tries ? strtol(tries, nullptr, 10) : 0;
    bool test_restart = test && n < strtol(test, nullptr, 10);
    if (g_gate && g_high_kept && !test_restart) {
        // Held: exec'd descendants start their own count from zero.
        unsetenv("TARVEL_START_TRIES");
        return;
    }
    if (g_settings.start_verbose) {
        fprintf(stderr, "tarvel: start %ld: gate %s, boot image room %s%s\n", n, g_gate ? "free" : "TAKEN",
                g_high_kept ? "free" : "TAKEN", test_restart ? " (a test restart)" : "");
        tarvel_vm_regions(print_foreign_region, nullptr);
    }
    if (n <= 7) {
        char self[4097];
        ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len > 0) {
            self[len] = 0;
            char num[24];
            snprintf(num, sizeof num, "%ld", n + 1);
            setenv("TARVEL_START_TRIES", num, 1);
            // Returns only on failure, which falls through to the warnings.
            execv(self, argv);
        }
    }
    unsetenv("TARVEL_START_TRIES");
    if (!g_gate)
        fprintf(stderr, "tarvel: the address of the system call gate (%#llx) is taken: a libc without svc will not run\n",
                (unsigned long long)TARVEL_GATE_ADDR);
    if (!g_high_kept)
        fprintf(stderr, "tarvel: the room above 4GB for boot image code is taken (got %p)\n", (void *)g_room_got);
}

// Takes the first free candidate, going up from 64 GiB in steps of one window. With a 4 GiB window
// the 16368 candidates end at 64 TiB (16 + 16368 = 16384 windows). Without a window nothing can go
// on, so the process exits.
void tarvel_window_init() {
    for (uint64_t k = 0; k < 16368; k++) {
        uint64_t at = (64ull << 30) + k * TARVEL_WINDOW;
        if (tarvel_vm_map_at(at, TARVEL_WINDOW, PROT_NONE)) {
            tarvel_win_base = at;
            break;
        }
    }
    if (!tarvel_win_base) {
        fprintf(stderr, "tarvel: cannot reserve a 4GB low-address window\n");
        exit(2);
    }
    // Nothing of the host lives below 4 GiB, so that a guest window address
    // used without its base always faults (the low-window patcher relies on
    // it): the host layer places nothing there (see vm.h). Reserving the
    // range instead would cost here as much as the window itself.
}

// Hands over the two ends of the room, each TARVEL_ROOM_SPARE long, and only when the room is
// really held.
void tarvel_high_spares() {
    if (!g_high_kept) return;
    tarvel_spare_add(TARVEL_ROOM_LO, TARVEL_ROOM_SPARE);
    tarvel_spare_add(TARVEL_ROOM_HI - TARVEL_ROOM_SPARE, TARVEL_ROOM_SPARE);
}

void tarvel_exec_note(uint64_t start, uint64_t end) {
    g_book.lock.lock();
    g_book.edit(start, end, 0, BK_EXEC);
    g_book.lock.unlock();
}

void tarvel_gate_register() {
    // The range ends at 0x100, so it covers the first gate entry and not the second.
    if (g_gate) tarvel_dbt_register(TARVEL_GATE_ADDR, TARVEL_GATE_ADDR + 0x100);
}

void tarvel_mm_init(uint64_t lo, uint64_t hi) {
    g_stack_lo = lo;
    g_stack_hi = hi;
}

// addr is a guest address below the window's size, and the book is keyed by host address, hence
// the added base. A range that runs past the window is cut at its end; one that starts beyond it,
// or is empty, counts as unused.
bool win_any_used(uint64_t addr, uint64_t len) {
    if (addr >= TARVEL_WINDOW || len == 0) return false;
    uint64_t end = addr + len > TARVEL_WINDOW ? TARVEL_WINDOW : addr + len;
    return g_book.any(BK_WINDOW, tarvel_win_base + addr, tarvel_win_base + end);
}

void win_mark(uint64_t addr, uint64_t len, bool used) {
    if (addr >= TARVEL_WINDOW || len == 0) return;
    uint64_t end = addr + len > TARVEL_WINDOW ? TARVEL_WINDOW : addr + len;
    // Rounded outwards to whole pages, for marking and for releasing alike: a length of 1 changes
    // the whole page.
    uint64_t a = tarvel_win_base + tarvel_page_down(addr), b = tarvel_win_base + tarvel_page_up(end);
    g_book.edit(a, b, used ? 0 : BK_WINDOW, used ? BK_WINDOW : 0);
}

static void range_append(tarvel_range_list &l, const tarvel_range &r) {
    if (l.n == l.cap) {
        // The first growth takes the list's own initial size, later ones double it.
        int cap = l.cap ? l.cap * 2 : l.initial;
        auto *v = (tarvel_range *)realloc(l.v, sizeof(tarvel_range) * (size_t)cap);
        if (!v) return;  // out of host memory: the record is lost, the mapping stays
        l.v = v;
        l.cap = cap;
    }
    l.v[l.n++] = r;
}

// Cuts [a, b) out of the records. The list has no order, so a record that goes is replaced by the
// last one. For example, removing [0x2000, 0x3000) from [0x1000, 0x5000) with off 0 leaves
// [0x1000, 0x2000) with off 0 and [0x3000, 0x5000) with off 0x2000.
void range_remove(tarvel_range_list &l, uint64_t a, uint64_t b) {
    for (int i = 0; i < l.n;) {
        tarvel_range &r = l.v[i];
        if (r.end <= a || r.start >= b) {
            i++;
            continue;
        }
        if (r.start < a && r.end > b) {
            tarvel_range tail = r;
            tail.off += b - r.start;
            tail.start = b;
            // Must come before the append, which may reallocate the list and leave r dangling.
            r.end = a;
            range_append(l, tail);
            i++;
        } else if (r.start >= a) {
            if (r.end > b) {
                r.off += b - r.start;
                r.start = b;
                i++;
            } else {
                l.v[i] = l.v[--l.n];  // the moved record is examined next
            }
        } else {
            r.end = a;
            i++;
        }
    }
}

// The newest record wins: what overlapped it is cut away first, so records do not overlap.
void range_add(tarvel_range_list &l, const tarvel_range &r) {
    range_remove(l, r.start, r.end);
    range_append(l, r);
}

bool range_overlaps(const tarvel_range_list &l, uint64_t a, uint64_t b) {
    for (int i = 0; i < l.n; i++)
        if (l.v[i].start < b && l.v[i].end > a) return true;
    return false;
}

// Copies the records of [a, b) to the same distances from to, cut to the range and with off
// advanced to match, then drops the old ones unless keep_old. The two ranges must not overlap,
// since the destination is cleared before the source is read.
void range_move(tarvel_range_list &l, uint64_t a, uint64_t b, uint64_t to, bool keep_old) {
    range_remove(l, to, to + (b - a));
    int n = l.n;  // records appended below lie outside [a, b)
    for (int i = 0; i < n; i++) {
        // A copy and not a reference, because range_append may move the array.
        tarvel_range r = l.v[i];
        if (r.end <= a || r.start >= b) continue;
        if (r.start < a) {
            r.off += a - r.start;
            r.start = a;
        }
        if (r.end > b) r.end = b;
        r.start = r.start - a + to;
        r.end = r.end - a + to;
        range_append(l, r);
    }
    if (!keep_old) range_remove(l, a, b);
}

// Takes the book's lock itself, so it is not for callers already inside it.
bool sm_overlaps(uint64_t a, uint64_t b) {
    g_book.lock.lock();
    bool r = g_book.any(BK_SHARED, a, b);
    g_book.lock.unlock();
    return r;
}

bool ms_on() { return g_settings.mapstats; }

// Labels a range with a path index and a kind for the statistics. Paths are stored once, cut to 99
// characters, and compared over that length; with the table full or no path given, the index is
// -1.
void ms_add(uint64_t start, uint64_t end, const char *path, tarvel_map_kind kind) {
    if (!ms_on()) return;
    int idx = -1;
    if (path && *path) {
        for (int i = 0; i < g_nmspath; i++)
            if (strncmp(g_ms_path[i], path, 99) == 0) idx = i;
        if (idx < 0 && g_nmspath < TARVEL_MS_PATHS) {
            idx = g_nmspath++;
            snprintf(g_ms_path[idx], sizeof g_ms_path[idx], "%s", path);
        }
    }
    g_book.edit(start, end, BK_STATS, BK_STATS, 0, idx, kind);
}

namespace {

// Facts that do not go with the range's own length.
constexpr uint32_t BK_PAGES = BK_WINDOW | BK_KEEP_RW;
constexpr uint32_t BK_ALL = (1u << BK_NFLAGS) - 1;

// Two ranges may merge only if they touch and agree in every fact. For BK_DIRECT the offsets must
// run on too: [0x1000, 0x3000) at off 0 joins a range starting at 0x3000 only if that one has off
// 0x2000.
bool joins(const tarvel_book_range &l, const tarvel_book_range &r) {
    return l.end == r.start && l.flags == r.flags && l.path == r.path && l.kind == r.kind &&
           (!(l.flags & BK_DIRECT) || l.off + (l.end - l.start) == r.off);
}

// r's facts over [s, e), a part of r.
tarvel_book_range part(const tarvel_book_range &r, uint64_t s, uint64_t e) {
    tarvel_book_range p = r;
    p.start = s;
    p.end = e;
    if (r.flags & BK_DIRECT) p.off = r.off + (s - r.start);
    return p;
}

// Doubles from 256 until want fits (600 gives 1024). On failure the old array and capacity stay
// valid.
bool grow(tarvel_book_range *&v, int &cap, int want) {
    if (want <= cap) return true;
    int c = cap ? cap : 256;
    while (c < want) c *= 2;
    auto *nv = (tarvel_book_range *)realloc(v, sizeof(tarvel_book_range) * (size_t)c);
    if (!nv) return false;
    v = nv;
    cap = c;
    return true;
}

// count[k] is the number of ranges that carry flag k. The store is atomic but the addition is not,
// so two edits at once could lose a count: editors must exclude each other.
void counted(int *count, uint32_t flags, int by) {
    for (int k = 0; flags; k++, flags >>= 1)
        if (flags & 1) __atomic_store_n(&count[k], count[k] + by, __ATOMIC_RELEASE);
}

} // namespace

// Index of the first range that ends after a, or n. It contains a or lies wholly above it, so
// callers still have to check its start. The binary search relies on the ranges being sorted and
// disjoint.
int tarvel_book::lower(uint64_t a) const {
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (v[mid].end <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Over [a, b), removes the clear flags, then adds the set flags; off is the offset at a. The
// replacement for the touched ranges v[i0..i1) is built in scratch and spliced in at the end.
// Clearing the only flag of [0x1000, 0x5000) over [0x2000, 0x3000) puts two ranges in place of
// one, so delta is 1. Out of memory, it returns with the book unchanged.
void tarvel_book::edit(uint64_t a, uint64_t b, uint32_t clear, uint32_t set, uint64_t off, int32_t path,
                       uint32_t kind) {
    if (a >= b) return;
    int i0 = lower(a), i1 = i0;
    while (i1 < n && v[i1].start < b) i1++;
    if (!set) {
        // Nothing to take away is the common case of an unmap: no copying then.
        bool hit = false;
        for (int k = i0; k < i1 && !hit; k++) hit = v[k].flags & clear;
        if (!hit) return;
    }
    // The most that can come out: a gap and a piece for each touched range, plus the head before
    // a, the last gap and the tail after b.
    if (!grow(scratch, scratch_cap, 2 * (i1 - i0) + 3)) return;
    int out = 0;
    auto emit = [&](tarvel_book_range r) {
        // A range without flags is not stored; it is simply a gap. Facts whose flag is gone are
        // reset below, or a stale path or kind would keep equal neighbours from merging.
        if (!r.flags) return;
        if (!(r.flags & BK_DIRECT)) r.off = 0;
        if (!(r.flags & BK_STATS)) r.path = -1, r.kind = 0;
        if (out && joins(scratch[out - 1], r))
            scratch[out - 1].end = r.end;
        else
            scratch[out++] = r;
    };
    // What [s, e) holds after the edit, given what it held.
    auto changed = [&](tarvel_book_range r, uint64_t s, uint64_t e) {
        r = part(r, s, e);
        r.flags = (uint16_t)((r.flags & ~clear) | set);
        if (set & BK_DIRECT) r.off = off + (s - a);
        if (set & BK_STATS) r.path = path, r.kind = (uint16_t)kind;
        emit(r);
    };
    // Stands for a gap, so that set flags also create ranges where the book had none.
    const tarvel_book_range none{0, 0, 0, -1, 0, 0};
    if (i0 < i1 && v[i0].start < a) emit(part(v[i0], v[i0].start, a));
    uint64_t at = a;
    for (int k = i0; k < i1; k++) {
        uint64_t s = v[k].start > a ? v[k].start : a, e = v[k].end < b ? v[k].end : b;
        if (at < s) changed(none, at, s);
        changed(v[k], s, e);
        at = e;
    }
    if (at < b) changed(none, at, b);
    if (i0 < i1 && v[i1 - 1].end > b) emit(part(v[i1 - 1], b, v[i1 - 1].end));
    // Neighbours with the same facts become one range.
    if (out && i0 > 0 && joins(v[i0 - 1], scratch[0])) {
        // The neighbour is absorbed into the replacement and, with i0 moved down, is overwritten
        // by the splice.
        scratch[0].start = v[i0 - 1].start;
        scratch[0].off = v[i0 - 1].off;
        i0--;
    }
    if (out && i1 < n && joins(scratch[out - 1], v[i1])) scratch[out - 1].end = v[i1++].end;
    int delta = out - (i1 - i0);
    // Has to succeed before the counts and the list are touched, so that both stay in step.
    if (!grow(v, cap, n + delta)) return;
    for (int k = i0; k < i1; k++) counted(count, v[k].flags, -1);
    for (int k = 0; k < out; k++) counted(count, scratch[k].flags, 1);
    memmove(v + i0 + out, v + i1, sizeof(tarvel_book_range) * (size_t)(n - i1));
    memcpy(v + i0, scratch, sizeof(tarvel_book_range) * (size_t)out);
    n += delta;
}

bool tarvel_book::any(uint32_t flags, uint64_t a, uint64_t b) const {
    for (int i = lower(a); i < n && v[i].start < b; i++)
        if (v[i].flags & flags) return true;
    return false;
}

// Walks from a along touching ranges; a gap or a range without the flag ends it. Neighbours that
// differ in other facts still count as unbroken cover, and an empty range is covered.
bool tarvel_book::covers(uint32_t flag, uint64_t a, uint64_t b) const {
    uint64_t at = a;
    for (int i = lower(a); i < n && v[i].start <= at && at < b; i++)
        if (v[i].flags & flag)
            at = v[i].end;
        else
            return false;
    return at >= b;
}

// The pointer, like that of at(), points into the list and is good only until the next edit, which
// may shift or reallocate it.
const tarvel_book_range *tarvel_book::first(uint32_t flags, uint64_t a, uint64_t b) const {
    for (int i = lower(a); i < n && v[i].start < b; i++)
        if (v[i].flags & flags) return &v[i];
    return nullptr;
}

const tarvel_book_range *tarvel_book::at(uint64_t addr) const {
    int i = lower(addr);
    return i < n && v[i].start <= addr ? &v[i] : nullptr;
}

// Remembers a page in a fixed slot, or as a BK_KEEP_RW range when the slots are full. False means
// the second, not that the page was refused. A zero slot is a free one, so page 0 cannot be held
// in a slot.
bool tarvel_book::keep_add(uint64_t page) {
    for (uint64_t &s : keep_rw)
        if (s == page) return true;
    for (uint64_t &s : keep_rw) {
        if (!s) {
            s = page;
            return true;
        }
    }
    edit(page, page + TARVEL_PAGE, 0, BK_KEEP_RW);
    return false;
}

// A slot goes when its page's start lies in [lo, hi), so callers round lo down to catch a page
// that begins before their range.
void tarvel_book::keep_free(uint64_t lo, uint64_t hi) {
    for (uint64_t &s : keep_rw)
        if (s && s >= lo && s < hi) s = 0;
    edit(tarvel_page_down(lo), tarvel_page_up(hi), BK_KEEP_RW, 0);
}

// Collects at most max pages that overlap [lo, hi), slots first, then flagged ranges. The slots
// have no order, so the result is sorted at the end by insertion.
int tarvel_book::keep_in(uint64_t lo, uint64_t hi, uint64_t *out, int max) const {
    int got = 0;
    for (uint64_t s : keep_rw)
        if (s && got < max && s + TARVEL_PAGE > lo && s < hi) out[got++] = s;
    for (int i = lower(lo); i < n && v[i].start < hi; i++) {
        if (!(v[i].flags & BK_KEEP_RW)) continue;
        for (uint64_t p = v[i].start; p < v[i].end && p < hi && got < max; p += TARVEL_PAGE)
            if (p + TARVEL_PAGE > lo) out[got++] = p;
    }
    for (int i = 1; i < got; i++)
        for (int k = i; k > 0 && out[k - 1] > out[k]; k--) {
            uint64_t t = out[k];
            out[k] = out[k - 1];
            out[k - 1] = t;
        }
    return got;
}

void tarvel_book::map(uint64_t start, uint64_t end, uint32_t flags, uint64_t off) {
    keep_free(tarvel_page_down(start), end);
    // A new mapping replaces every old fact but the window and statistics marks, which win_mark
    // and ms_add set.
    edit(start, end, BK_ALL & ~(BK_WINDOW | BK_STATS), flags, off);
}

void tarvel_book::unmap(uint64_t start, uint64_t end) {
    keep_free(tarvel_page_down(start), end);
    // The window mark stays until win_mark clears it; kept pages were dealt with by whole pages
    // just above.
    edit(start, end, BK_ALL & ~BK_PAGES, 0);
}

// Carries the facts of the shorter of the two lengths to the new place. The source and destination
// must not overlap, as the destination is cleared first and the source last. If the copy cannot be
// allocated, nothing changes.
void tarvel_book::move(uint64_t from, uint64_t old_len, uint64_t new_len, uint64_t to, bool keep_old) {
    uint64_t len = old_len < new_len ? old_len : new_len, end = from + len;
    bool was_shared = any(BK_SHARED, from, from + old_len);
    // The moved ranges are taken first: the edits at to shift the list.
    int i0 = lower(from), i1 = i0;
    while (i1 < n && v[i1].start < end) i1++;
    int count_moved = i1 - i0;
    // At least one element, because malloc(0) may return null, which would read as failure.
    auto *moved =
        (tarvel_book_range *)malloc(sizeof(tarvel_book_range) * (size_t)(count_moved ? count_moved : 1));
    if (!moved) return;
    for (int k = 0; k < count_moved; k++) {
        const tarvel_book_range &r = v[i0 + k];
        moved[k] = part(r, r.start > from ? r.start : from, r.end < end ? r.end : end);
    }
    uint64_t kept[TARVEL_KEEP_RW];
    int nkept = keep_in(from, end, kept, TARVEL_KEEP_RW);
    keep_free(to, to + len);
    edit(to, to + len, BK_ALL & ~BK_PAGES, 0);
    for (int k = 0; k < count_moved; k++) {
        const tarvel_book_range &r = moved[k];
        uint32_t f = r.flags & ~BK_PAGES;
        edit(r.start - from + to, r.end - from + to, 0, f, r.off, r.path, r.kind);
    }
    free(moved);
    // Before the adds below, so that the slots the old pages held can serve the new ones.
    if (!keep_old) keep_free(from, end);
    for (int i = 0; i < nkept; i++) keep_add(kept[i] - from + to);
    // A shared mapping that grows is shared in its new part too: from 0x3000 to 0x5000 bytes, the
    // last 0x2000 get the flag.
    if (was_shared && new_len > len) edit(to + len, to + new_len, 0, BK_SHARED);
    if (!keep_old) unmap(from, from + old_len);
}

// BK_EXEC is only added here; taking execute permission away leaves it set, so it tells that the
// range was executable at some time since it was mapped.
void tarvel_book::protect(uint64_t start, uint64_t end, bool exec) {
    if (exec) edit(start, end, 0, BK_EXEC);
    // One shared part is enough to flag the whole of [start, end). In the other cases, including
    // executable but not shared, the flag is cleared.
    if (exec && any(BK_SHARED, start, end))
        edit(start, end, 0, BK_SHARED_EXEC);
    else
        edit(start, end, BK_SHARED_EXEC, 0);
}

void tarvel_book::protect_plain(uint64_t start, uint64_t end, bool writable) {
    edit(start, end, BK_WX, 0);
    // Whole pages, since write permission changes by the page.
    if (writable) edit(tarvel_page_down(start), tarvel_page_up(end), BK_SHARED_CODE, 0);
}
