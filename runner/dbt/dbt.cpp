// The code cache, its blocks and their lookup table, chaining, invalidation
// and the ways in and out of translated code.
#include "runner/dbt/dbt.h"

#include "platform/icache.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/dbt/a64.h"
#include "runner/dbt/internal.h"
#include "runner/dbt/rules.h"
#include "runner/linux/code.h"
#include "runner/linux/syscall.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"

#include <sched.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The counts made in the translator are plain increments under its lock. DBT_EMPTY_FLUSH is added
// atomically, because tarvel_dbt_invalidate counts it before taking the lock.
uint64_t tarvel_dbt[DBT_NCOUNTERS];
// Until the regions exist the table is one empty slot: every lookup misses.
static uint64_t g_no_table[2];
dbt_table dbt_tab = {g_no_table, 0};

namespace {

using namespace a64;

constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
// The _AT values are offsets from tarvel_win_base. The table has two regions of TAB_SIZE side by
// side from TAB_AT, since grow copies from one into the other.
constexpr uint64_t CACHE_AT = 16 * GiB, CACHE_SIZE = 2 * GiB;
constexpr uint64_t RECS_AT = 20 * GiB, RECS_SIZE = 512 * MiB;
constexpr uint64_t MAP_AT = 24 * GiB, MAP_SIZE = 1 * GiB;
constexpr uint64_t TAB_AT = 28 * GiB, TAB_SIZE = 256 * MiB;
// Code goes in the first 63 MiB of every 112 MiB; the holes between are stub
// space within a branch's reach of it.
constexpr uint64_t SEG = 112 * MiB, SEG_CODE = 63 * MiB, HOLE_AT = 64 * MiB, HOLE = 48 * MiB;
// Eighteen segments of 112 MiB end at 2016 MiB, inside the 2 GiB cache. A nineteenth hole would
// end at 2128 MiB, past it.
constexpr int NHOLES = 18;
// These limits match the regions: 0x800000 records of 64 bytes fill 512 MiB, and 0x10000000 map
// entries of 4 bytes fill 1 GiB. A larger struct block needs a larger RECS_SIZE.
constexpr uint32_t MAX_BLOCKS = 0x800000, MAX_MAP = 0x10000000;
// 64 instructions are 256 bytes of guest code, so a block touches two 4 KiB pages at the most. The
// two links of a block and the two filter bits set for it depend on this.
constexpr int BLOCK_INSNS = 64;
constexpr uint64_t HASH = 0x9e3779b97f4a7c15ull;
// This is 127 MiB less 4 bytes, within the 128 MiB that an AArch64 B instruction reaches either
// way.
constexpr uint64_t CHAIN_REACH = 0x7effffc;
// Both sizes follow from the top 20 bits of page_hash: 1 << 20 chain heads, and 16384 words of 64
// bits, which make one filter bit for each chain head.
constexpr int NPAGE_HEADS = 1 << 20, FILTER_WORDS = 16384;
// The top bit of a pc-map entry marks a copied rewriter stub. The other bits are a word offset in
// the block, so readers mask this bit off before they compare.
constexpr uint32_t COPIED = 1u << 31;
// The most a block can take: its entry word, 64 instructions and an exit for
// each, and the exit after the last.
constexpr uint64_t BLOCK_ROOM = 4 * (1 + BLOCK_INSNS * (DBT_INSN_MAX + DBT_EXIT_WORDS) + DBT_EXIT_WORDS);

// Records are added in the order of their code in the cache and are not removed, even when killed.
// block_at needs that order for its binary search, and a thread still running a killed block can
// still be mapped back to its guest pc.
struct block {
    // Arrivals through the table start here, with x16 and x17 pushed. Chained exits enter one word
    // later, past the pop, because they push nothing.
    uint64_t host;     // first word (the entry's pop)
    uint32_t len;      // words
    uint64_t guest;    // guest pc of the first instruction
    uint32_t count;    // guest instructions
    // Entry map + i of g_map holds the word offset at which the translation of instruction i
    // starts.
    uint32_t map;      // first pc-map entry
    uint64_t *in;      // chained exits that branch here (their first words)
    int32_t nin, capin;
    int32_t killed;
    int32_t link[2];   // next block + 1 in the chains of the first and the last page
};

// An exit whose target has no block to branch to yet. next is a record number plus one, with 0 as
// the end, and links either a hash bucket or the free list.
struct pending {
    uint64_t target, exit;
    int32_t next, pad;
};

// A byte spin lock that lets the holder run when it is kept long.
struct dbt_lock {
    // Acquire on taking and release on leaving make the writes of one holder visible to the next.
    // The lock is not recursive: a thread that takes it twice spins for ever.
    std::atomic<uint8_t> v{0};
    void lock() {
        for (int i = 0; v.exchange(1, std::memory_order_acquire); i++)
            if (i > 64) sched_yield();
    }
    void unlock() { v.store(0, std::memory_order_release); }
};

dbt_lock g_lock;
// Set last in make_regions with release order, so a thread that reads true with acquire also sees
// the regions and tables.
std::atomic<bool> g_ready;
bool g_all, g_leave, g_inval_scan;
dbt_ctx g_ctx;

// g_cp is the next free byte. It only moves forward, so the code of killed blocks is not
// overwritten by new blocks.
uint64_t g_cache, g_cache_end, g_cp;
block *g_blocks;
std::atomic<uint32_t> g_nblocks;
uint32_t *g_map;
uint32_t g_nmap;
uint64_t g_resv[2];
int g_resv_cur;
// Slots whose key is not 0, counting those that kill or tarvel_dbt_unleave set to 1. Such slots
// still lengthen probes, so they count towards growing until grow leaves them behind.
uint64_t g_table_used;
// Heads of the page chains, as block index plus one, so that the zeros from calloc mean empty
// chains.
int32_t *g_page_head;
uint64_t *g_codepages;
// Indices of the blocks that start below 4 GiB, so that a scan for a low range need not go through
// the others.
uint32_t *g_low;
uint32_t g_nlow, g_caplow;
pending *g_pend;
int32_t *g_pbucket;
uint32_t g_npend, g_nused, g_cappend, g_nbuckets;
int32_t g_pfree;
std::atomic<uint64_t> g_probe_hits, g_leaves;
uint64_t g_cache_limit; // tests may set a lower end

// What was asked before the regions existed: registered pairs (to != 0) and
// native targets (to == 0).
struct early {
    uint64_t addr, to;
};
early *g_early;
uint32_t g_nearly, g_capearly;

thread_local int t_jit_depth;
// Per thread, so that a crash report prints the words of a block only when the reporting thread
// was making one.
thread_local bool t_making;
uint64_t g_fetching, g_block_start;

[[noreturn]] void die(const char *msg, uint64_t v) {
    fprintf(stderr, "tarvel: translator: %s (%#llx)\n", msg, (unsigned long long)v);
    abort();
}

// Writing to the cache: the host allows it per thread while the depth is up.
void jit_enter() { t_jit_depth++; }
void jit_leave() { t_jit_depth--; }

void flush(uint64_t at, uint64_t bytes) {
    tarvel_icache_invalidate(at, bytes);
}

// The word is replaced by one atomic store, as other threads may be running it: they execute the
// old or the new instruction, not a mix. The flush then makes instruction fetch see the new one.
void store_word(uint64_t at, uint32_t w) {
    __atomic_store_n((uint32_t *)(uintptr_t)at, w, __ATOMIC_RELEASE);
    flush(at, 4);
}

// Doubles the capacity, or starts at first. The array may move, so pointers into it must not be
// kept across a call.
void *grow_array(void *p, uint32_t *cap, uint32_t first, size_t elem) {
    uint32_t n = *cap ? *cap * 2 : first;
    void *q = realloc(p, (size_t)n * elem);
    if (!q) die("out of memory", (uint64_t)n * elem);
    *cap = n;
    return q;
}

// ---- Regions ----

void *region(uint64_t at, uint64_t len, int prot) {
    // Without MAP_FIXED the address is a hint and the kernel may choose another, so make_regions
    // works with the returned pointers.
    void *p = mmap((void *)(uintptr_t)at, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void insert(uint64_t pc, uint64_t host);
uint64_t find(uint64_t pc);
uint64_t place_native(uint64_t addr);

// Under the lock: the cache, the records, the pc map and the tables.
void make_regions() {
    uint64_t w = tarvel_win_base;
    void *c = region(w + CACHE_AT, CACHE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC);
    if (!c) {
        perror("mmap MAP_JIT");
        exit(2);
    }
    g_cache = g_cp = (uint64_t)(uintptr_t)c;
    g_cache_end = g_cache + CACHE_SIZE;
    if (!g_cache_limit) g_cache_limit = g_cache_end;
    for (int k = 0; k < NHOLES; k++) {
        uint64_t at = g_cache + HOLE_AT + (uint64_t)k * SEG;
        // MAP_FIXED replaces this part of the cache mapping with an inaccessible one, which is
        // handed over as spare space. cache_room keeps blocks out of these ranges.
        void *h = mmap((void *)(uintptr_t)at, HOLE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                       -1, 0);
        if (h == (void *)(uintptr_t)at) tarvel_spare_add(at, HOLE);
    }
    void *r = region(w + RECS_AT, RECS_SIZE, PROT_READ | PROT_WRITE);
    void *m = region(w + MAP_AT, MAP_SIZE, PROT_READ | PROT_WRITE);
    void *a = region(w + TAB_AT, TAB_SIZE, PROT_READ | PROT_WRITE);
    void *b = region(w + TAB_AT + TAB_SIZE, TAB_SIZE, PROT_READ | PROT_WRITE);
    g_page_head = (int32_t *)calloc(NPAGE_HEADS, sizeof(int32_t));
    g_codepages = (uint64_t *)calloc(FILTER_WORDS, sizeof(uint64_t));
    if (!r || !m || !a || !b || !g_page_head || !g_codepages) {
        perror("mmap");
        exit(2);
    }
    g_blocks = (block *)r;
    g_map = (uint32_t *)m;
    g_resv[0] = (uint64_t)(uintptr_t)a;
    g_resv[1] = (uint64_t)(uintptr_t)b;
    g_resv_cur = 0;
    dbt_tab.tab = (uint64_t *)a;
    // Begins with 0x10000 slots of 16 bytes, 1 MiB of the 256 MiB region. The mask must stay a
    // power of two less one.
    dbt_tab.mask = 0xffff;
    g_ctx = {(uint64_t)(uintptr_t)&tarvel_svc_entry, (uint64_t)(uintptr_t)&dbt_indirect, tarvel_win_base,
             false};
    const char *excl = g_settings.dbt_excl;
    g_ctx.excl_native = excl && strcmp(excl, "native") == 0;
    for (uint32_t i = 0; i < g_nearly; i++) {
        const early &e = g_early[i];
        // The first request for an address wins, as it does in tarvel_dbt_register and
        // tarvel_dbt_native later.
        if (find(e.addr)) continue;
        if (e.to)
            insert(e.addr, e.to);
        else
            place_native(e.addr);
    }
    free(g_early);
    g_early = nullptr;
    g_nearly = g_capearly = 0;
    g_ready.store(true, std::memory_order_release);
}

void ready() {
    if (g_ready.load(std::memory_order_acquire)) return;
    g_lock.lock();
    // Looked at again under the lock, since another thread may have made the regions while this
    // one waited.
    if (!g_ready.load(std::memory_order_relaxed)) make_regions();
    g_lock.unlock();
}

// ---- The lookup table ----

uint64_t home(uint64_t pc, uint64_t mask) { return (pc * HASH >> 32) & mask; }

uint64_t load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// The slot holding pc, or null (under the lock).
uint64_t *slot_of(uint64_t pc) {
    uint64_t *t = dbt_tab.tab, mask = dbt_tab.mask;
    // Linear probing over pairs of words, the key and then the host address. A key of 0 ends the
    // search, but a key of 1, left by a removal, is passed over because the wanted pc may lie
    // behind it.
    for (uint64_t i = home(pc, mask), n = 0; n <= mask; i = (i + 1) & mask, n++) {
        uint64_t k = t[2 * i];
        if (k == pc) return &t[2 * i];
        if (k == 0) return nullptr;
    }
    return nullptr;
}

uint64_t find(uint64_t pc) {
    uint64_t *s = slot_of(pc);
    return s ? s[1] : 0;
}

// Takes the first slot that is free or was removed, without looking for pc further on, so the
// caller must have found that pc is absent.
void put_entry(uint64_t *t, uint64_t mask, uint64_t pc, uint64_t host, bool count) {
    for (uint64_t i = home(pc, mask);; i = (i + 1) & mask) {
        uint64_t k = t[2 * i];
        if (k > 1) continue;
        // A slot with key 1 was counted when it was first filled, so using it again adds nothing.
        if (k == 0 && count) g_table_used++;
        // The host address goes in before the key, so a reader without the lock that sees the new
        // key also sees its address.
        __atomic_store_n(&t[2 * i + 1], host, __ATOMIC_RELEASE);
        __atomic_store_n(&t[2 * i], pc, __ATOMIC_RELEASE);
        return;
    }
}

// The table doubles into the other region; readers still holding the old one
// find zeros there once it is replaced, and take the slow path.
void grow() {
    uint64_t mask = dbt_tab.mask;
    // The last growth is from 0x7fffff to 0xffffff, and 16M slots of 16 bytes fill the 256 MiB
    // region exactly.
    if (mask >= 0x800000) die("block table full", 2 * mask + 2);
    uint64_t nmask = mask * 2 + 1;
    int other = 1 - g_resv_cur;
    uint64_t *old = dbt_tab.tab, *nt = (uint64_t *)(uintptr_t)g_resv[other];
    g_table_used = 0;
    for (uint64_t i = 0; i <= mask; i++)
        if (old[2 * i] > 1) put_entry(nt, nmask, old[2 * i], old[2 * i + 1], true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The table pointer is stored before the mask. A reader that pairs one with the other's old or
    // new value still reads inside a region, and at worst misses.
    __atomic_store_n(&dbt_tab.tab, nt, __ATOMIC_RELEASE);
    __atomic_store_n(&dbt_tab.mask, nmask, __ATOMIC_RELEASE);
    g_resv_cur = other;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Mapping over the old region gives its pages back and zeros it, which the next growth needs,
    // as it copies into this region again.
    mmap(old, TAB_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

void insert(uint64_t pc, uint64_t host) {
    // Keeps at least half the slots empty so that probes stay short. With 0x10000 slots, the
    // insertion that finds 0x8000 in use grows the table first.
    if (2 * g_table_used + 2 > dbt_tab.mask + 1) grow();
    put_entry(dbt_tab.tab, dbt_tab.mask, pc, host, true);
}

// Without the lock: at most 512 slots; a key read again after its value.
uint64_t find_unlocked(uint64_t pc) {
    uint64_t *t = __atomic_load_n(&dbt_tab.tab, __ATOMIC_ACQUIRE);
    uint64_t mask = __atomic_load_n(&dbt_tab.mask, __ATOMIC_ACQUIRE);
    uint64_t i = home(pc, mask);
    for (int n = 0; n < 512; n++, i = (i + 1) & mask) {
        uint64_t k = load(&t[2 * i]);
        if (k == 0) return 0;
        if (k != pc) continue;
        uint64_t v = load(&t[2 * i + 1]);
        // Between the two reads the slot may have been removed and filled for another pc. The
        // second look at the key rejects an address that belongs to that other pc.
        if (load(&t[2 * i]) == pc && v) return v;
    }
    return 0;
}

// ---- Blocks ----

// The record whose code holds host, or -1.
int64_t block_at(uint64_t host) {
    int64_t lo = 0, hi = (int64_t)g_nblocks.load(std::memory_order_acquire) - 1, found = -1;
    while (lo <= hi) {
        int64_t mid = (lo + hi) / 2;
        if (g_blocks[mid].host <= host) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0) return -1;
    const block &b = g_blocks[found];
    return host < b.host + 4ull * b.len ? found : -1;
}

uint64_t page_hash(uint64_t page) { return page * HASH; }
// Different pages can share a chain, so membership proves nothing about the address, and
// walk_chain tests each block's range.
uint32_t chain_of(uint64_t addr) { return (uint32_t)(page_hash(addr >> 12) >> 44); }

// Uses the same 20 hash bits as chain_of. Bits are not cleared when blocks die, so a set bit means
// that the page may have blocks, and a clear one that it has none.
void filter_set(uint64_t addr) {
    uint64_t h = page_hash(addr >> 12);
    __atomic_fetch_or(&g_codepages[h >> 50], 1ull << (h >> 44 & 63), __ATOMIC_RELAXED);
}
bool filter_has(uint64_t addr) {
    uint64_t h = page_hash(addr >> 12);
    return __atomic_load_n(&g_codepages[h >> 50], __ATOMIC_RELAXED) >> (h >> 44 & 63) & 1;
}

void add_incoming(block &b, uint64_t exit) {
    if (b.nin == b.capin) {
        uint32_t cap = (uint32_t)b.capin;
        b.in = (uint64_t *)grow_array(b.in, &cap, 4, sizeof(uint64_t));
        b.capin = (int32_t)cap;
    }
    b.in[b.nin++] = exit;
}

bool chain(uint64_t exit, block &to) {
    // The branch replaces the exit's first word, its push of x16 and x17, so it must land after
    // the matching pop at the start of the block.
    uint64_t dest = to.host + 4;
    int64_t d = (int64_t)(dest - exit);
    // Out of reach, the exit is left as written and keeps going through dbt_indirect.
    if (d > (int64_t)CHAIN_REACH || d < -(int64_t)CHAIN_REACH) return false;
    store_word(exit, b(exit, dest));
    add_incoming(to, exit);
    return true;
}

void pend_add(uint64_t target, uint64_t exit) {
    // The bucket count starts at 2048 and doubles, so it stays a power of two and the hash can be
    // cut with n - 1.
    if (g_npend >= g_nbuckets) {
        // More records than buckets: twice the buckets, every record hashed again.
        uint32_t n = g_nbuckets ? g_nbuckets * 2 : 2048;
        auto *nb = (int32_t *)calloc(n, sizeof(int32_t));
        if (!nb) die("out of memory", n);
        for (uint32_t bkt = 0; bkt < g_nbuckets; bkt++)
            for (int32_t r = g_pbucket[bkt]; r;) {
                pending &p = g_pend[r - 1];
                int32_t next = p.next;
                uint32_t h = (uint32_t)((p.target * HASH >> 32) & (n - 1));
                p.next = nb[h];
                nb[h] = r;
                r = next;
            }
        free(g_pbucket);
        g_pbucket = nb;
        g_nbuckets = n;
    }
    int32_t r;
    // Records freed by pend_resolve are used again before the array grows.
    if (g_pfree) {
        r = g_pfree;
        g_pfree = g_pend[r - 1].next;
    } else {
        if (g_nused == g_cappend) g_pend = (pending *)grow_array(g_pend, &g_cappend, 1024, sizeof(pending));
        r = (int32_t)++g_nused;
    }
    g_npend++;
    uint32_t h = (uint32_t)((target * HASH >> 32) & (g_nbuckets - 1));
    g_pend[r - 1] = {target, exit, g_pbucket[h], 0};
    g_pbucket[h] = r;
}

// The exits waiting for pc go to its new block, or stop waiting when out of reach.
void pend_resolve(uint64_t pc, block &to) {
    if (!g_nbuckets) return;
    uint32_t h = (uint32_t)((pc * HASH >> 32) & (g_nbuckets - 1));
    // prev points at the link that led to the current record, be it the bucket head or a next
    // field, so a record can be unlinked without a second walk.
    int32_t *prev = &g_pbucket[h];
    while (int32_t r = *prev) {
        pending &p = g_pend[r - 1];
        if (p.target != pc) {
            prev = &p.next;
            continue;
        }
        chain(p.exit, to);
        *prev = p.next;
        // The record's next field becomes the free-list link here, so the bucket must have been
        // joined past it first.
        p.next = g_pfree;
        g_pfree = r;
        g_npend--;
    }
}

// e_exit: an exit of the block b (index bi) at exit goes straight to its
// target when that is translated and in reach, else it waits for it.
void link_exit(uint64_t target, uint64_t exit, uint32_t bi) {
    block &self = g_blocks[bi];
    // A loop to the block's own start is compared directly, because make_block links the exits
    // before it puts the block in the table.
    if (target == self.guest && chain(exit, self)) return;
    if (uint64_t host = target == self.guest ? 0 : find(target)) {
        int64_t to = block_at(host);
        // The table may also hold a leave stub, a registered address or a native entry. None of
        // these is the start of a block, so the exit waits in case a block for the target is made
        // later.
        if (to >= 0 && g_blocks[to].host == host && !g_blocks[to].killed && chain(exit, g_blocks[to])) return;
    }
    pend_add(target, exit);
}

// Reads one word of guest code; false when it cannot be read.
bool fetch(uint64_t addr, uint32_t *out) { return dbt_fetch(addr, out); }

// Guest addresses 1 to 0xffffffff are moved into the window. Address 0 wraps to the largest value
// in the test and stays 0, and 0x100000000 and above are host addresses already.
uint64_t host_of(uint64_t guest) { return guest - 1 < 0xffffffffull ? tarvel_win_base + guest : guest; }

void cache_room(uint64_t bytes) {
    uint64_t off = (g_cp - g_cache) % SEG;
    // Past 63 MiB in a segment the next block starts in the next one: at 63.5 MiB, g_cp moves on
    // by 48.5 MiB. The 1 MiB before the hole takes the tail of a block begun just under the mark.
    if (off >= SEG_CODE) g_cp += SEG - off;
    if (g_cp + bytes > g_cache_limit) die("code cache full", 0);
}

void chain_link(block &b, uint32_t bi, uint64_t addr) {
    uint32_t h = chain_of(addr);
    // Link 0 serves the chain of the first page and link 1 that of the last. walk_chain makes the
    // same choice, and the two must agree or the chains get mixed.
    int which = chain_of(b.guest) == h ? 0 : 1;
    b.link[which] = g_page_head[h];
    g_page_head[h] = (int32_t)bi + 1;
}

void kill(block &b);

// Makes the block of pc (under the lock); its host start.
uint64_t make_block(uint64_t pc, bool *fault_block) {
    uint32_t bi = g_nblocks.load(std::memory_order_relaxed);
    if (bi == MAX_BLOCKS) die("too many blocks", pc);
    g_block_start = pc;
    filter_set(pc);
    // The length is not known yet, so the page of the last possible instruction, pc + 252, is
    // marked too.
    filter_set(pc + 4 * (BLOCK_INSNS - 1));
    // The filter bits must be visible before any guest word is read. With the matching fence in
    // tarvel_dbt_invalidate, a writer either sees the bit and waits for the lock, or its new words
    // are the ones read here.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    jit_enter();
    t_making = true;
    cache_room(BLOCK_ROOM);
    block &r = g_blocks[bi];
    r = {};
    r.host = g_cp;
    r.guest = pc;
    r.map = g_nmap;
    auto *start = (uint32_t *)(uintptr_t)g_cp, *p = start;
    *p++ = pop90(16, 17);
    // Branches inside the block whose displacement is still open: the place of the branch, its
    // guest target and the width of its displacement field.
    struct {
        uint32_t *at;
        uint64_t target;
        int bits;
    } conds[BLOCK_INSNS];
    struct {
        uint32_t *at;
        uint64_t target;
    } exits[BLOCK_INSNS + 2];
    int nconds = 0, nexits = 0;
    bool ended = false;
    *fault_block = false;
    dbt_insn in;
    for (int i = 0; i < BLOCK_INSNS; i++) {
        uint64_t a = pc + 4 * (uint64_t)i;
        if (g_nmap == MAX_MAP) die("pc map full", pc);
        g_fetching = a;
        uint32_t w;
        if (!fetch(host_of(a), &w)) {
            // An unreadable word after the first ends the block before it. The fall-through exit
            // leads to that pc, so the guest faults only if it really gets there.
            if (i > 0) break;
            // Code that cannot be read: the block reads it the same way, so
            // that the guest takes the fault at this pc.
            *fault_block = true;
            g_map[g_nmap++] = (uint32_t)(p - start);
            r.count = 1;
            *p++ = push90(16, 17);
            uint64_t h = host_of(a);
            // Builds the 64-bit address from 16-bit parts. movz clears the rest of the register,
            // so parts that are zero need no movk.
            p[0] = movz(16, (uint32_t)h, 0);
            int k = 1;
            for (int hw = 1; hw < 4; hw++)
                if (h >> (16 * hw) & 0xffff) p[k++] = movk(16, (uint32_t)(h >> (16 * hw)), hw);
            p += k;
            *p++ = 0xb9400210; // ldr w16, [x16]
            *p++ = pop90(16, 17);
            // If the load succeeds after all, because the page has become readable, the exit asks
            // for the same pc again and it is translated anew.
            dbt_write_exit(p, pc, g_ctx.indirect);
            p += DBT_EXIT_WORDS;
            ended = true;
            break;
        }
        dbt_translate(g_ctx, w, a, in);
        g_map[g_nmap++] = (uint32_t)(p - start) | (in.copied_stub ? COPIED : 0);
        r.count++;
        tarvel_dbt[DBT_INSNS]++;
        if (in.copied_stub) tarvel_dbt[DBT_STUBS]++;
        memcpy(p, in.w, 4 * (size_t)in.n);
        for (int k = 0; k < in.nexits; k++) exits[nexits++] = {p + in.exits[k].at, in.exits[k].target};
        for (int k = 0; k < in.nconds; k++) conds[nconds++] = {p + in.conds[k].at, in.conds[k].target, in.conds[k].bits};
        p += in.n;
        if (in.ends) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        // A full block at 0x1000 holds 64 instructions and goes on at 0x1100.
        uint64_t next = pc + 4ull * r.count;
        dbt_write_exit(p, next, g_ctx.indirect);
        exits[nexits++] = {p, next};
        p += DBT_EXIT_WORDS;
    }
    // Each taken branch goes to an exit of its own after the block.
    for (int k = 0; k < nconds; k++) {
        // The distance is in words, from the branch to the exit about to be written. A 26-bit
        // field belongs to an unconditional branch and is written whole; for the others cond_set
        // changes the displacement in the existing word.
        int64_t d = p - conds[k].at;
        *conds[k].at = conds[k].bits == 26 ? b_words((int)d) : cond_set(*conds[k].at, conds[k].bits, d);
        dbt_write_exit(p, conds[k].target, g_ctx.indirect);
        exits[nexits++] = {p, conds[k].target};
        p += DBT_EXIT_WORDS;
    }
    r.len = (uint32_t)(p - start);
    g_cp = (uint64_t)(uintptr_t)p;
    // The record is published before the exits are linked, once its host, length and map are
    // complete, as block_at searches it without the lock.
    g_nblocks.store(bi + 1, std::memory_order_release);
    if (*fault_block) {
        // Never looked up nor chained: each jump to the pc tries to read it again.
        r.killed = 1;
        flush(r.host, 4ull * r.len);
        t_making = false;
        jit_leave();
        return r.host;
    }
    for (int k = 0; k < nexits; k++) link_exit(exits[k].target, (uint64_t)(uintptr_t)exits[k].at, bi);
    // Must come before insert: once the table has the pc, other threads can jump into these words.
    flush(r.host, 4ull * r.len);
    chain_link(r, bi, pc);
    uint64_t last = pc + 4ull * (r.count - 1);
    // When both ends fall in one chain, a second link would put the block in it twice.
    if (chain_of(last) != chain_of(pc)) chain_link(r, bi, last);
    if (pc < (1ull << 32)) {
        if (g_nlow == g_caplow) g_low = (uint32_t *)grow_array(g_low, &g_caplow, 1024, sizeof(uint32_t));
        g_low[g_nlow++] = bi;
    }
    insert(pc, r.host);
    // Exits of earlier blocks that wait for this pc are now turned into direct branches.
    pend_resolve(pc, r);
    t_making = false;
    jit_leave();
    tarvel_dbt[DBT_BLOCKS]++;
    tarvel_dbt[DBT_WORDS] = (g_cp - g_cache) / 4;
    return r.host;
}

void kill(block &b) {
    if (b.killed) return;
    // The key becomes 1 and not 0, so that probes for other keys still pass this slot. The address
    // is compared first, as the slot may belong to another entry for the same pc.
    if (uint64_t *s = slot_of(b.guest); s && s[1] == b.host) __atomic_store_n(&s[0], 1ull, __ATOMIC_RELEASE);
    // Putting the push back makes each incoming exit whole again, so it goes through dbt_indirect
    // and finds the current translation.
    for (int32_t i = 0; i < b.nin; i++) store_word(b.in[i], push90(16, 17));
    b.nin = 0;
    b.killed = 1;
    tarvel_dbt[DBT_KILLED]++;
}

bool overlaps(const block &b, uint64_t lo, uint64_t hi) {
    return b.guest < hi && lo < b.guest + 4ull * b.count;
}

// The chain of one page: killed blocks leave it, live ones over [lo, hi) are
// killed and leave it.
void walk_chain(uint64_t page_addr, uint64_t lo, uint64_t hi) {
    uint32_t h = chain_of(page_addr);
    int32_t *prev = &g_page_head[h];
    while (int32_t r = *prev) {
        block &b = g_blocks[r - 1];
        int which = chain_of(b.guest) == h ? 0 : 1;
        if (!b.killed && overlaps(b, lo, hi)) kill(b);
        if (b.killed) {
            *prev = b.link[which];
            b.link[which] = 0;
        } else {
            prev = &b.link[which];
        }
    }
}

// Writes a five-word entry: the pop, a load of x16 from the literal 8 bytes after it, the jump,
// and the address in the last two words. It gets no block record, so block_at does not find it.
uint64_t place_native(uint64_t addr) {
    jit_enter();
    cache_room(5 * 4);
    auto *p = (uint32_t *)(uintptr_t)g_cp;
    p[0] = pop90(16, 17);
    p[1] = ldr_lit(16, 8);
    p[2] = br(16);
    memcpy(p + 3, &addr, 8);
    flush(g_cp, 20);
    uint64_t at = g_cp;
    g_cp += 20;
    insert(addr, at);
    jit_leave();
    return at;
}

void early_add(uint64_t addr, uint64_t to) {
    if (g_nearly == g_capearly) g_early = (early *)grow_array(g_early, &g_capearly, 64, sizeof(early));
    g_early[g_nearly++] = {addr, to};
}

} // namespace

// ---- Entry points ----

void tarvel_dbt_init() {
    g_all = g_settings.dbt_all;
    g_leave = g_settings.dbt_leave && !g_all;
    const char *scan = g_settings.dbt_inval_scan;
    g_inval_scan = scan && scan[0] == '1';
}

bool tarvel_dbt_all() { return g_all; }

uint64_t tarvel_dbt_leaves() { return g_leaves.load(); }
uint64_t tarvel_dbt_probe_hits() { return g_probe_hits.load(); }

// Tries the table without the lock, then a way out to native code, and last makes a block. The
// address returned expects x16 and x17 still pushed.
extern "C" uint64_t dbt_resolve(uint64_t pc) {
    ready();
    if (uint64_t v = find_unlocked(pc)) {
        g_probe_hits.fetch_add(1, std::memory_order_relaxed);
        return v;
    }
    if (g_leave && tarvel_native_target(pc)) {
        // The stub is fetched before the lock is taken. The second find then keeps an entry that
        // another thread put in meanwhile.
        uint64_t stub = tarvel_leave_stub(pc);
        g_lock.lock();
        uint64_t v = find(pc);
        if (!v) insert(pc, v = stub);
        g_lock.unlock();
        g_leaves.fetch_add(1, std::memory_order_relaxed);
        return v;
    }
    uint64_t last = pc + 4 * (BLOCK_INSNS - 1);
    for (;;) {
        // A block read from a W^X page makes the page the translator's: it is
        // kept read-only, so that a write faults and drops the block.
        bool wx_first = pc >= (1ull << 32) && tarvel_wx_translate(pc);
        // The second page matters only when 64 instructions from pc could cross into it. Both
        // pages are handled before the lock, since the W^X mutex must not be taken while it is
        // held.
        bool wx_last = pc >= (1ull << 32) && tarvel_page_down(last) != tarvel_page_down(pc) && tarvel_wx_translate(last);
        g_lock.lock();
        tarvel_dbt[DBT_LOCKED]++;
        // Another thread may have made the block while this one waited for the lock.
        if (uint64_t v = find(pc)) {
            g_lock.unlock();
            return v;
        }
        bool fault_block;
        uint64_t v = make_block(pc, &fault_block);
        // A write to such a page since it was made read-only: the block may
        // hold old words (the writer leaves the set before it invalidates).
        if ((wx_first && !wx_translated_page(pc)) || (wx_last && !wx_translated_page(last))) {
            // The lock has been held since make_block, so the last record is the block just made.
            // The loop then takes the pages over again and reads the new words.
            kill(g_blocks[g_nblocks.load(std::memory_order_relaxed) - 1]);
            g_lock.unlock();
            continue;
        }
        g_lock.unlock();
        return v;
    }
}

void tarvel_dbt_register(uint64_t native, uint64_t translated) {
    g_lock.lock();
    if (!g_ready.load(std::memory_order_relaxed))
        early_add(native, translated);
    else if (!find(native))
        insert(native, translated);
    g_lock.unlock();
}

void tarvel_dbt_native(uint64_t host) {
    g_lock.lock();
    if (!g_ready.load(std::memory_order_relaxed))
        early_add(host, 0);
    else if (!find(host))
        place_native(host);
    g_lock.unlock();
}

// The new words must be written before this is called, because a block made straight after it
// reads guest memory again.
void tarvel_dbt_invalidate(uint64_t addr, uint64_t len) {
    if (!g_ready.load(std::memory_order_acquire) || !len) return;
    bool low = addr < (1ull << 32);
    if (g_nblocks.load(std::memory_order_acquire) == 0 || (low && __atomic_load_n(&g_nlow, __ATOMIC_ACQUIRE) == 0))
        return;
    // A range that wraps past the top of the address space is cut at its end.
    uint64_t lo = addr, hi = addr + len < addr ? ~0ull : addr + len;
    // Counts pages touched, not bytes: 8 bytes at 0x1ffc reach 0x2003 and give two pages.
    uint64_t first = lo & ~4095ull, npages = ((hi - 1) >> 12) - (first >> 12) + 1;
    // Beyond 2^20 pages, 4 GiB, testing page by page costs too much, and the blocks are scanned
    // instead.
    bool filter = !g_inval_scan && npages <= (1u << 20);
    if (filter) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        bool any = false;
        for (uint64_t i = 0; i < npages && !any; i++) any = filter_has(first + (i << 12));
        if (!any) {
            __atomic_fetch_add(&tarvel_dbt[DBT_EMPTY_FLUSH], 1, __ATOMIC_RELAXED);
            return;
        }
    }
    g_lock.lock();
    jit_enter();
    if (filter) {
        for (uint64_t i = 0; i < npages; i++)
            if (filter_has(first + (i << 12))) walk_chain(first + (i << 12), lo, hi);
    } else if (low) {
        for (uint32_t i = 0; i < g_nlow; i++)
            if (overlaps(g_blocks[g_low[i]], lo, hi)) kill(g_blocks[g_low[i]]);
    } else {
        // Blocks killed by a scan remain in their page chains, and a later walk_chain takes them
        // out.
        uint32_t n = g_nblocks.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < n; i++)
            if (overlaps(g_blocks[i], lo, hi)) kill(g_blocks[i]);
    }
    jit_leave();
    g_lock.unlock();
}

void tarvel_dbt_unleave(uint64_t pc) {
    if (!g_ready.load(std::memory_order_acquire)) return;
    g_lock.lock();
    // Only an entry that points into a stub outside the cache range is removed. The next lookup of
    // pc then misses and dbt_resolve decides afresh.
    if (uint64_t *s = slot_of(pc); s && !tarvel_dbt_owns(s[1]) && tarvel_in_stub(s[1]))
        __atomic_store_n(&s[0], 1ull, __ATOMIC_RELEASE);
    g_lock.unlock();
}

// The range is the whole cache mapping, holes and unused space included, and is empty until the
// regions exist.
int tarvel_dbt_owns(uint64_t host) { return host >= g_cache && host < g_cache_end; }

uint64_t tarvel_dbt_guest_pc(uint64_t host, int *copied_stub) {
    if (copied_stub) *copied_stub = 0;
    if (!tarvel_dbt_owns(host)) return 0;
    int64_t bi = block_at(host);
    if (bi < 0 || !g_blocks[bi].count) return 0;
    const block &b = g_blocks[bi];
    // Picks the last instruction that starts at or before the offset: with starts 1, 2 and 7,
    // offset 5 gives the second, guest + 4. The entry pop counts as the first instruction's, and
    // the exits after the body as the last one's.
    uint32_t off = (uint32_t)((host - b.host) / 4), k = 0;
    for (uint32_t i = 1; i < b.count; i++)
        if ((g_map[b.map + i] & ~COPIED) <= off) k = i;
    if (copied_stub) *copied_stub = (g_map[b.map + k] & COPIED) != 0;
    return b.guest + 4ull * k;
}

int tarvel_dbt_unwind(uint64_t host_pc, uint64_t *regs, uint64_t *sp) {
    int64_t bi = block_at(host_pc);
    if (bi < 0 || !g_blocks[bi].count) return 0;
    const block &b = g_blocks[bi];
    uint32_t off = (uint32_t)((host_pc - b.host) / 4), k = 0;
    for (uint32_t i = 1; i < b.count; i++)
        if ((g_map[b.map + i] & ~COPIED) <= off) k = i;
    // What the instruction's words before host_pc saved and not yet restored.
    int push[2] = {-1, -1}, x18[2] = {-1, -1}, excl[2] = {-1, -1};
    auto *w = (const uint32_t *)(uintptr_t)b.host;
    // The word at host_pc itself has not run, so the replay stops before it.
    for (uint32_t i = g_map[b.map + k] & ~COPIED; i < off; i++) {
        // a and c are the two register fields of a load or store. The masks leave them open and
        // fix the operation, sp as the base and the offset.
        uint32_t x = w[i], a = x & 31, c = x >> 10 & 31;
        if ((x & 0xffff83e0) == 0xa9b703e0) push[0] = (int)a, push[1] = (int)c;
        else if ((x & 0xffffffe0) == 0xf8170fe0) push[0] = (int)a, push[1] = -1;
        else if ((x & 0xffff83e0) == 0xa8c903e0 || (x & 0xffffffe0) == 0xf84907e0) push[0] = push[1] = -1;
        else if ((x & 0xffff83e0) == 0xa92103e0) x18[0] = (int)a, x18[1] = (int)c;
        else if ((x & 0xffff83e0) == 0xa96103e0) x18[0] = x18[1] = -1;
        else if ((x & 0xffff83e0) == 0xa92003e0) excl[0] = (int)a, excl[1] = (int)c;
        else if ((x & 0xffff83e0) == 0xa96003e0) excl[0] = excl[1] = -1;
    }
    // The push is undone first, because the slots at -0x1f0 and -0x200 are read relative to sp
    // after the 0x90 bytes are given back.
    if (push[0] >= 0) {
        auto *s = (const uint64_t *)(uintptr_t)*sp;
        regs[push[0]] = s[0];
        if (push[1] >= 0) regs[push[1]] = s[1];
        *sp += 0x90;
    }
    auto *s = (const uint64_t *)(uintptr_t)*sp;
    if (x18[0] >= 0) regs[x18[0]] = s[-0x1f0 / 8], regs[x18[1]] = s[-0x1f0 / 8 + 1];
    if (excl[0] >= 0) regs[excl[0]] = s[-0x200 / 8], regs[excl[1]] = s[-0x200 / 8 + 1];
    return 1;
}

void tarvel_dbt_poke(uint64_t addr, uint32_t word) {
    jit_enter();
    store_word(addr, word);
    jit_leave();
}

// After the fork the child has its own copy of the held lock, so parent and child must each
// release theirs.
void tarvel_dbt_fork_lock(int take) {
    if (take)
        g_lock.lock();
    else
        g_lock.unlock();
}

void tarvel_dbt_enter(uint64_t *sp, uint64_t *x16, uint64_t x17, uint64_t *pc) {
    *sp -= 0x90;
    auto *s = (uint64_t *)(uintptr_t)*sp;
    // Saves x16 before it is replaced by the guest pc, in the same layout as push90(16, 17), which
    // the pop at the start of a block undoes.
    s[0] = *x16;
    s[1] = x17;
    *x16 = *pc;
    *pc = (uint64_t)(uintptr_t)&dbt_indirect;
}

int tarvel_dbt_fetch_fault(void *uctx) {
    auto &pc = ((ucontext_t *)uctx)->uc_mcontext.pc;
    // Recognises a single instruction, the load at dbt_fetch_load. A fault anywhere else is left
    // to the other handlers, and this one resumes at dbt_fetch_fail.
    if (pc != (uint64_t)(uintptr_t)&dbt_fetch_load) return 0;
    pc = (uint64_t)(uintptr_t)&dbt_fetch_fail;
    return 1;
}

void tarvel_dbt_describe(uint64_t addr) {
    fprintf(stderr, "tarvel: translator was reading guest code at %#llx (block started at %#llx)\n",
            (unsigned long long)g_fetching, (unsigned long long)g_block_start);
    fprintf(stderr, "tarvel: translator code cache %p..%p (next free %p) %s the faulting address; write depth %d\n",
            (void *)(uintptr_t)g_cache, (void *)(uintptr_t)g_cache_end, (void *)(uintptr_t)g_cp,
            tarvel_dbt_owns(addr) ? "contains" : "does not contain", t_jit_depth);
    // The words are printed only if this thread was making a block and the address read lies
    // within the 256 bytes a block can cover.
    if (!t_making || g_fetching < g_block_start || g_fetching - g_block_start >= 256) return;
    fprintf(stderr, "tarvel: the block's words:");
    for (uint64_t a = g_block_start; a <= g_fetching; a += 4) {
        uint32_t x;
        // A word that cannot be read ends the list, so the report does not fault on the address it
        // describes.
        if (!tarvel_vm_safe_read(&x, (const void *)(uintptr_t)host_of(a), 4)) break;
        fprintf(stderr, " %08x", x);
    }
    fprintf(stderr, "\n");
}

void tarvel_dbt_describe_pc(uint64_t host_pc) {
    int64_t bi = block_at(host_pc);
    if (bi < 0) return;
    const block &b = g_blocks[bi];
    fprintf(stderr, "tarvel: pc is in translated code, guest pc %#llx\n",
            (unsigned long long)tarvel_dbt_guest_pc(host_pc, nullptr));
    fprintf(stderr, "tarvel: its block: guest %#llx..%#llx (%u instructions) at %#llx..%#llx%s\n",
            (unsigned long long)b.guest, (unsigned long long)(b.guest + 4ull * b.count), b.count,
            (unsigned long long)b.host, (unsigned long long)(b.host + 4ull * b.len), b.killed ? ", invalidated" : "");
}

uint64_t tarvel_dbt_blocks() { return g_nblocks.load(std::memory_order_relaxed); }
// Counts from the start of the cache to the next free byte, so it includes killed blocks and the
// stretches cache_room skipped.
uint64_t tarvel_dbt_code_bytes() { return g_cp - g_cache; }

// ---- For the tests ----

void dbt_test_cache_limit(uint64_t bytes_left) {
    // The regions must exist first, since the limit is set relative to g_cp.
    ready();
    g_lock.lock();
    g_cache_limit = g_cp + bytes_left;
    g_lock.unlock();
}
