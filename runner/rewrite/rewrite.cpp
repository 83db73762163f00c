// Thread slots, per-thread set-up, stub arenas and spare ranges, and the
// look-ups other areas make on stubs.
#include "runner/rewrite/rewrite.h"

#include "platform/alias.h"
#include "platform/icache.h"
#include "platform/page.h"
#include "platform/slots.h"
#include "platform/vm.h"
#include "runner/rewrite/internal.h"
#include "runner/run/settings.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// All zero until tarvel_rewrite_init copies the TARVEL_SLOT_ constants into them.
int tarvel_tp_slot, tarvel_scs_slot, tarvel_x18_slot, tarvel_exa_slot, tarvel_exv_slot, tarvel_hoststack_slot;
uint64_t tarvel_rw[RW_NCOUNTERS];

// Records are only appended and never moved, so an index below a loaded g_narenas stays good
// without the lock.
rw_arena g_arenas[RW_MAX_ARENAS];
std::atomic<int> g_narenas;
// Guards arena appends, stub allocation, the spare table and the no-room note. The look-ups on
// stubs take no lock.
tarvel_spin g_lock;

namespace {

constexpr int MAX_SPARES = 4096;
// 64 KiB short of the 128 MiB a B can span, which leaves slack for branches that leave from inside
// a stub.
constexpr uint64_t REACH = 0x7ff0000;   // below the site, and (minus one) above it
constexpr uint64_t NEAR = 112ull << 20; // a 4 MiB arena placed this close stays in reach
// The shadow stack with one inaccessible page on either side: 0x4000 + 0x40000 + 0x4000.
constexpr uint64_t SCS_RESERVE = 0x48000;
constexpr uint64_t SCS_SIZE = 0x40000;

struct spare {
    uint64_t start, end;
};
spare g_spares[MAX_SPARES];
int g_nspares;
long g_spares_added;
bool g_spares_full_said;
int g_no_space_said;
// Where the last soft placement found no room, until rw_room_forget: the
// sites of a long run of code with no free space near it are not each
// given a walk of the whole address space (a read of the host's map).
bool g_no_room_known;
// Means something only while g_no_room_known is set. One place is remembered, and a later failure
// replaces it.
uint64_t g_no_room_near;
constexpr uint64_t NO_ROOM_SPAN = 16ull << 20;

// Start of the whole reservation, guard page included. 0 means this thread has none.
thread_local uint64_t t_scs_base;

uint64_t dist(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

// Appends an arena record; the count is published last so that lock-free
// readers never see a half-made record.
void arena_record(uint64_t view, uint64_t alias, uint64_t len, bool spare) {
    int i = g_narenas.load(std::memory_order_relaxed);
    g_arenas[i].base = view;
    // The alias may lie below the view: the unsigned difference wraps and reads back as a negative
    // delta.
    g_arenas[i].delta = (int64_t)(alias - view);
    g_arenas[i].used.store(0, std::memory_order_relaxed);
    g_arenas[i].cap = len / 4;
    g_arenas[i].len = len;
    g_arenas[i].inherited = false;
    g_narenas.store(i + 1, std::memory_order_release);
    __atomic_fetch_add(&tarvel_rw[RW_ARENAS], 1, __ATOMIC_RELAXED);
    if (spare) __atomic_fetch_add(&tarvel_rw[RW_ARENAS_SPARE], 1, __ATOMIC_RELAXED);
}

// Turns the spare range nearest to near into an arena. Both its ends must be within REACH, so that
// every stub in it is too. Each round takes one spare off the table, so the loop ends with an
// arena or with no candidates.
bool arena_from_spare(uint64_t near) {
    for (;;) {
        int best = -1;
        for (int i = 0; i < g_nspares; i++) {
            // Signed on purpose: for a spare wholly above near, below is negative and passes, and
            // the far end alone decides. The reverse holds for one wholly below.
            int64_t below = (int64_t)(near - g_spares[i].start), above = (int64_t)(g_spares[i].end - near);
            if (below >= (int64_t)REACH || above >= (int64_t)REACH) continue;
            if (best < 0 || dist(g_spares[i].start, near) < dist(g_spares[best].start, near)) best = i;
        }
        if (best < 0) return false;
        spare s = g_spares[best];
        // Removed before it is tried, so a range that cannot be aliased is not offered again. The
        // last entry fills the gap; the table has no order.
        g_spares[best] = g_spares[--g_nspares];
        uint64_t view, alias;
        if (tarvel_alias_make(s.start, s.end - s.start, TARVEL_ALIAS_OVER_OWN, &view, &alias) == 0) {
            arena_record(view, alias, s.end - s.start, true);
            return true;
        }
    }
}

// State of one walk over the host's regions: the window lo to hi, the end of the regions seen so
// far (prev), and up to 64 candidate addresses for each of the HOLE_SIZES.
struct hole_walk {
    uint64_t lo, hi, near, prev;
    uint64_t cand[3][64];
    int ncand[3];
    bool print;
};
constexpr uint64_t HOLE_SIZES[3] = {4ull << 20, 1ull << 20, 256ull << 10};
constexpr uint64_t ALIGN64K = 0x10000;

// Proposes one address per arena size in the hole hs to he, as close to near as the hole allows. A
// hole starting below near is used from its top, but not above near: with near 0x180000000 and a
// hole 0x17f000000-0x17f500000, the 4 MiB candidate is 0x17f100000. A hole starting at or above
// near is used from its bottom.
void hole_candidates(hole_walk &w, uint64_t hs, uint64_t he) {
    hs = std::max(hs, w.lo);
    he = std::min(he, w.hi);
    if (he <= hs) return;
    for (int k = 0; k < 3; k++) {
        uint64_t size = HOLE_SIZES[k];
        if (he - hs < size || w.ncand[k] == 64) continue;
        uint64_t a;
        if (hs < w.near) {
            a = (std::min(w.near, he - size)) & ~(ALIGN64K - 1);
            // Rounding down to 64 KiB can slip below the start of the hole.
            if (a < hs) continue;
        } else {
            a = (hs + ALIGN64K - 1) & ~(ALIGN64K - 1);
            if (a + size > he) continue;
        }
        w.cand[k][w.ncand[k]++] = a;
    }
}

// Called for each region in ascending order: what lies between prev and the region's start is a
// hole. Returning false ends the walk, once a region starts at or past the window's end.
bool hole_region(const tarvel_region &r, void *arg) {
    auto &w = *(hole_walk *)arg;
    if (r.end <= w.lo) {
        w.prev = std::max(w.prev, r.end);
        return true;
    }
    if (w.print && r.start < w.hi)
        fprintf(stderr, "tarvel:   gap %#llx, then region %#llx-%#llx prot %d\n",
                (unsigned long long)(r.start > w.prev ? r.start - w.prev : 0), (unsigned long long)r.start,
                (unsigned long long)r.end, r.prot);
    hole_candidates(w, w.prev, r.start);
    // The maximum keeps prev from moving back if a region ends before an earlier one.
    w.prev = std::max(w.prev, r.end);
    return r.start < w.hi;
}

bool arena_from_hole(uint64_t near) {
    hole_walk w{};
    // Never below 4 GiB, which is the guest's low window. The comparison also keeps near - NEAR
    // from wrapping: a near of 0x106000000 is less than 112 MiB above 4 GiB, so lo is 0x100000000.
    w.lo = near > (1ull << 32) + NEAR ? near - NEAR : 1ull << 32;
    w.hi = near + NEAR;
    w.near = near;
    w.prev = w.lo;
    tarvel_vm_regions(hole_region, &w);
    // The callback sees only holes that a region follows; this adds the one after the last region.
    if (w.prev < w.hi) hole_candidates(w, w.prev, w.hi);
    // All 4 MiB candidates are tried before any smaller one, as a larger arena serves more stubs
    // before the next search.
    for (int k = 0; k < 3; k++) {
        uint64_t *c = w.cand[k];
        std::sort(c, c + w.ncand[k], [&](uint64_t a, uint64_t b) { return dist(a, near) < dist(b, near); });
        // The host may have memory of its own where the walk sees a hole: it
        // then puts the arena elsewhere, which serves as well when in reach.
        for (int i = 0; i < w.ncand[k]; i++) {
            uint64_t view, alias, size = HOLE_SIZES[k];
            if (tarvel_alias_make(c[i], size, TARVEL_ALIAS_HINT, &view, &alias) != 0) continue;
            if (view >= w.lo && view + size <= w.hi) {
                arena_record(view, alias, size, false);
                return true;
            }
            tarvel_alias_drop(view, alias, size);
        }
    }
    return false;
}

// Adds an arena that stubs for near can use, or anywhere when near is 0. A soft request returns
// false when that fails; a hard one ends the process. Spares come first, as they need no walk of
// the address space.
bool new_arena(uint64_t near, bool soft) {
    if (g_narenas.load(std::memory_order_relaxed) >= RW_MAX_ARENAS) {
        if (soft) return false;
        rw_die("too many stub arenas");
    }
    if (near == 0) {
        uint64_t view, alias;
        if (tarvel_alias_make(0, RW_ARENA_SIZE, TARVEL_ALIAS_ANYWHERE, &view, &alias) != 0)
            rw_die("arena allocation");
        arena_record(view, alias, RW_ARENA_SIZE, false);
        return true;
    }
    // After a failure at 0x140000000, a soft request at 0x140800000, 8 MiB away, fails at once.
    // Hard requests still search.
    if (soft && g_no_room_known && dist(near, g_no_room_near) < NO_ROOM_SPAN) return false;
    if (arena_from_spare(near) || arena_from_hole(near)) return true;
    if (soft) {
        g_no_room_known = true;
        g_no_room_near = near;
        if (g_no_space_said++ < 5)
            fprintf(stderr,
                    "tarvel: rewrite: no free address space near %#llx for a stub; its thread goes on in the "
                    "translator\n",
                    (unsigned long long)near);
        return false;
    }
    fprintf(stderr, "tarvel: rewrite: wanted an arena near %#llx\n", (unsigned long long)near);
    fprintf(stderr, "tarvel: rewrite: %d spares on record now, %ld added in all, %d arenas\n", g_nspares,
            g_spares_added, g_narenas.load());
    // Walks the window again just to print its regions and gaps before giving up; the candidates
    // it gathers are not used.
    hole_walk w{};
    w.lo = near > (1ull << 32) + NEAR ? near - NEAR : 1ull << 32;
    w.hi = near + NEAR;
    w.prev = w.lo;
    w.print = true;
    tarvel_vm_regions(hole_region, &w);
    rw_die("no free address space near the code for a stub arena");
}


} // namespace

void rw_die(const char *msg) {
    fprintf(stderr, "tarvel: rewrite: %s\n", msg);
    exit(2);
}

namespace {

// A fork child's arena gets memory of its own before its first stub: until
// then it shares the parent's, which the parent may still append to. Only the
// words the child knows of are copied.
void own_memory(rw_arena &a) {
    // Only the alias changes. The view keeps its address, so branches already pointing into the
    // arena stay valid.
    uint64_t alias;
    int step;
    uint64_t written = 4 * a.used.load(std::memory_order_acquire);
    if (tarvel_alias_forked(a.base, a.len, written, a.base + (uint64_t)a.delta, &alias, &step) != 0)
        rw_die(step ? "mprotect alias (fork)" : "mach_vm_remap (fork)");
    a.delta = (int64_t)(alias - a.base);
    a.inherited = false;
}

} // namespace

// Tries the newest arena first, and after one full miss adds an arena and tries once more. Each
// stub takes a marker word and n words: with used 10 and n 5, the marker is word 10, the stub
// words 11 to 15, and used becomes 16.
uint64_t rw_stub_alloc(uint64_t site, int n, uint32_t **out, bool soft) {
    if (soft) {
        if (g_settings.no_arena_test) return 0;
    }
    for (int round = 0;; round++) {
        for (int i = g_narenas.load(std::memory_order_relaxed) - 1; i >= 0; i--) {
            rw_arena &a = g_arenas[i];
            uint64_t used = a.used.load(std::memory_order_relaxed);
            if (a.cap < used + (uint64_t)n + 1) continue;
            uint64_t start = a.base + 4 * (used + 1), end = start + 4 * (uint64_t)n;
            // The start must be in reach of the site's B, and the end bounds where the B back
            // leaves from. Site 0 accepts any arena.
            if (site != 0 && (start + REACH <= site || end > site + REACH - 1)) continue;
            // Must come before the marker's address is worked out, since own_memory changes delta.
            if (a.inherited) own_memory(a);
            auto *marker = (uint32_t *)(uintptr_t)(a.base + a.delta + 4 * used);
            *marker = RW_MARKER + (uint32_t)n;
            // Release order lets a lock-free reader that sees the new count see the marker too.
            // The stub's own words are still to be written by the caller.
            a.used.store(used + (uint64_t)n + 1, std::memory_order_release);
            *out = marker + 1;
            return start;
        }
        if (round > 0 || !new_arena(site, soft)) return 0;
    }
}

void rw_room_forget() {
    g_no_room_known = false;
}

void rw_stub_flush(uint64_t view, const uint32_t *alias, int n) {
    // The alias, where the words were written, goes first, then the view, where they are fetched.
    tarvel_icache_invalidate((uint64_t)(uintptr_t)alias, 4 * (uint64_t)n);
    tarvel_icache_invalidate(view, 4 * (uint64_t)n);
}

void tarvel_rewrite_init() {
    if (!tarvel_slots_check()) rw_die("TSD slot out of range");
    if (tarvel_slots[TARVEL_SLOT_TP] != 0)
        rw_die("the fixed thread-specific slot for the guest's thread pointer is in use");
    tarvel_x18_slot = TARVEL_SLOT_X18;
    tarvel_exa_slot = TARVEL_SLOT_EXA;
    tarvel_exv_slot = TARVEL_SLOT_EXV;
    tarvel_scs_slot = TARVEL_SLOT_SCS;
    tarvel_hoststack_slot = TARVEL_SLOT_HOSTSTACK;
    tarvel_tp_slot = TARVEL_SLOT_TP;
}

// Gives the calling thread its shadow stack and fills its slots. Shadow stacks grow upwards, so
// each pointer starts at the low end of its part.
void tarvel_thread_setup() {
    void *p = tarvel_vm_map_aligned(SCS_RESERVE, TARVEL_PAGE, PROT_NONE);
    if (!p || mprotect((char *)p + TARVEL_PAGE, SCS_SIZE, PROT_READ | PROT_WRITE) != 0) rw_die("scs alloc");
    t_scs_base = (uint64_t)(uintptr_t)p;
    tarvel_slots[TARVEL_SLOT_SCS] = t_scs_base + TARVEL_PAGE;
    // Translated code keeps x18 in a slot of its own: it starts in the upper
    // half of the same shadow stack, so that shadow-stack code run in the
    // translator has one of its own there.
    tarvel_slots[TARVEL_SLOT_X18] = t_scs_base + TARVEL_PAGE + SCS_SIZE / 2;
    // Recorded 4 KiB below this frame, so that use of the stack from there down leaves the frame
    // intact, and rounded to the 16 bytes AArch64 wants of sp: 0x16fdff3a8 gives 0x16fdfe3a0.
    uint64_t fp = (uint64_t)(uintptr_t)__builtin_frame_address(0);
    tarvel_slots[TARVEL_SLOT_HOSTSTACK] = (fp - 4096) & ~15ull;
}

void tarvel_thread_release() {
    // Makes a second call, or one on a thread never set up, do nothing.
    if (!t_scs_base) return;
    munmap((void *)(uintptr_t)t_scs_base, SCS_RESERVE);
    t_scs_base = 0;
    tarvel_slots[TARVEL_SLOT_SCS] = 0;
    tarvel_slots[TARVEL_SLOT_X18] = 0;
}

// Meant to be held across a fork: the child then gets whole tables, and a lock that no vanished
// thread holds.
void tarvel_rewrite_fork_lock(int take) {
    if (take)
        g_lock.lock();
    else
        g_lock.unlock();
}

void tarvel_rewrite_forked(int) {
    // Most children exec or exit before they write a stub: the arenas become
    // their own on first use (own_memory).
    int n = g_narenas.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) g_arenas[i].inherited = true;
}

void tarvel_spare_add(uint64_t start, uint64_t len) {
    g_lock.lock();
    if (g_nspares == MAX_SPARES) {
        if (!g_spares_full_said) {
            g_spares_full_said = true;
            fprintf(
                stderr,
                "tarvel: rewrite: the table of spare stub space is full (%d): later libraries have none\n",
                MAX_SPARES);
        }
    } else {
        g_spares[g_nspares++] = {start, start + len};
        g_spares_added++;
    }
    g_lock.unlock();
}

// Drops each spare that overlaps the range, even in part, so that no arena is later laid over it.
// The index stays put after a removal because the last entry has moved into it.
void tarvel_spare_forget(uint64_t start, uint64_t end) {
    g_lock.lock();
    for (int i = 0; i < g_nspares;) {
        if (g_spares[i].start < end && start < g_spares[i].end)
            g_spares[i] = g_spares[--g_nspares];
        else
            i++;
    }
    g_lock.unlock();
}

// Tests the full span of each arena, unwritten space included, unlike arena_of.
int tarvel_arena_overlap(uint64_t start, uint64_t end) {
    int n = g_narenas.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g_arenas[i].base < end && start < g_arenas[i].base + g_arenas[i].len) return 1;
    return 0;
}

// Covers just the words handed out so far; the unused tail of an arena is not a stub. It must not
// take g_lock, since excl_partner gets here through tarvel_in_stub with that lock held.
static const rw_arena *arena_of(uint64_t addr) {
    int n = g_narenas.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        const rw_arena &a = g_arenas[i];
        if (addr >= a.base && addr < a.base + 4 * a.used.load(std::memory_order_acquire)) return &a;
    }
    return nullptr;
}

int tarvel_in_stub(uint64_t addr) {
    return arena_of(addr) != nullptr;
}

// Scans forward to the first B, which in a rebasing stub goes back to the word after the site: a B
// to 0x102000104 gives 0x102000100.
uint64_t tarvel_stub_site(uint64_t addr) {
    const rw_arena *a = arena_of(addr);
    if (!a) return 0;
    uint64_t end = a->base + 4 * a->used.load(std::memory_order_acquire);
    for (uint64_t p = addr & ~3ull; p < end; p += 4) {
        uint32_t w = *(const uint32_t *)(uintptr_t)p;
        if (rw_is_b(w)) return rw_b_target(p, w) - 4;
    }
    return 0;
}

// addr must be the stub's first word, as the length is in the marker just before it: 0x57a60005
// gives 5. Anything else gives 0.
uint64_t tarvel_stub_len(uint64_t addr) {
    if (!arena_of(addr - 4)) return 0;
    uint32_t w = *(const uint32_t *)(uintptr_t)(addr - 4);
    return (w >> 16) == (RW_MARKER >> 16) ? (w & 0xffff) : 0;
}

// Undoes the push of a stub interrupted at pc, so that regs and sp are as the guest code had them.
// At the stub's first word the marker comes right before pc: nothing is pushed yet and nothing
// changes.
void tarvel_stub_unwind(uint64_t pc, uint64_t *regs, uint64_t *sp) {
    const rw_arena *a = arena_of(pc);
    if (!a || pc - 4 < a->base) return;
    auto *w = (const uint32_t *)(uintptr_t)pc;
    if ((w[-1] & 0xffff83e0) == 0xa8c903e0) return; // ldp ..., [sp], #0x90: already undone
    // Back to the stub's push, stopping at its marker.
    for (int k = 1; k <= 16 && pc - 4 * (uint64_t)k >= a->base; k++) {
        uint32_t x = w[-k];
        if ((x >> 16) == (RW_MARKER >> 16)) return;
        // The mask leaves out the two register fields, so a push of any pair matches.
        if ((x & 0xffff83e0) != 0xa9b703e0) continue;
        auto *s = (const uint64_t *)(uintptr_t)*sp;
        // The push stores its first register at sp and its second 8 bytes up: 0xa9b743f1 puts s[0]
        // in x17 and s[1] in x16.
        regs[x & 31] = s[0];
        regs[(x >> 10) & 31] = s[1];
        *sp += 0x90;
        return;
    }
}

// Builds a stub that restores x16 and x17 and goes on at target. Whoever jumps to it must have
// lowered sp by 0x90 with x16 at sp and x17 above it, and must not hold g_lock during this call.
uint64_t tarvel_leave_stub(uint64_t target) {
    g_lock.lock();
    uint32_t *w;
    uint64_t at = rw_stub_alloc(target, 2, &w, false);
    w[0] = 0xa8c947f0; // ldp x16, x17, [sp], #0x90
    w[1] = rw_b(at + 4, target);
    rw_stub_flush(at, w, 2);
    g_lock.unlock();
    return at;
}

// Copies the words unchanged into an arena of their own at an address the caller learns only
// afterwards, so they cannot contain relative branches to code outside. Words and the skipped
// first word must fit in RW_ARENA_SIZE.
uint64_t tarvel_code_island(const uint32_t *words, int n) {
    g_lock.lock();
    new_arena(0, false);
    // The lock is held since before new_arena, so the last record is the one just added.
    rw_arena &a = g_arenas[g_narenas.load(std::memory_order_relaxed) - 1];
    auto *dst = (uint32_t *)(uintptr_t)(a.base + a.delta + 4);
    for (int i = 0; i < n; i++) dst[i] = words[i];
    // The island's arena takes no stubs.
    a.cap = (uint64_t)n + 1;
    // With cap equal to used, even a one-word stub finds no room. Counting the words as used also
    // makes tarvel_in_stub true for the island.
    a.used.store(a.cap, std::memory_order_release);
    rw_stub_flush(a.base + 4, dst, n);
    g_lock.unlock();
    return a.base + 4;
}
