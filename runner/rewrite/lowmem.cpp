// The low-window patcher: a load, store or cache operation of guest code that
// faults on a window address (below 4 GiB) gets a B to a stub that adds the
// window base when the address is a window address. A per-file profile of
// known sites lets a whole code page be patched on its first fault.
#include "platform/fd.h"
#include "platform/icache.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/code.h"
#include "runner/linux/mm.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"
#include "runner/linux/syscall.h"
#include "runner/rewrite/internal.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int SCRATCH[8] = {16, 17, 15, 14, 13, 12, 11, 10};

constexpr uint32_t stp_push(int a, int b) {
    return 0xa9b703e0u | (uint32_t)b << 10 | (uint32_t)a;
}
constexpr uint32_t ldp_pop(int a, int b) {
    return 0xa8c903e0u | (uint32_t)b << 10 | (uint32_t)a;
}
constexpr uint32_t lsr32(int d, int n) {
    return 0xd360fc00u | (uint32_t)n << 5 | (uint32_t)d;
}

std::atomic<uint64_t> g_lowmem_faults, g_lowmem_batched;

} // namespace

int rw_lowmem_stub(uint32_t w, uint64_t win, uint32_t *out, int *back1, int *back2, bool *exclusive) {
    bool cache = (w & 0xfffff000) == 0xd50b7000;
    bool ldst = (w & 0x0a000000) == 0x08000000;
    if (!cache && !ldst) return 0;
    if (ldst && ((w & 0x39000000) == 0x18000000 || (w & 0x39200400) == 0x38200400)) return 0;
    int n = cache ? (int)(w & 31) : (int)(w >> 5 & 31);
    if (n == 31) return 0;
    bool regoff = ldst && (w & 0x39200c00) == 0x38200800;
    bool writeback = ldst && ((w & 0x39200400) == 0x38000400 || (w & 0x38800000) == 0x28800000 ||
                              (w & 0x9c800000) == 0x0c800000);
    uint32_t named = 1u << (w & 31) | 1u << (w >> 5 & 31) | 1u << (w >> 10 & 31) | 1u << (w >> 16 & 31);
    int c = -1, d = -1;
    for (int r : SCRATCH) {
        if (named >> r & 1) continue;
        if (c < 0)
            c = r;
        else if (d < 0)
            d = r;
    }
    if (d < 0) return 0;
    uint32_t *p = out;
    *p++ = stp_push(d, c);
    if (regoff) {
        unsigned option = w >> 13 & 7, size = w >> 30;
        bool q = (w >> 26 & 1) && size == 0 && (w >> 23 & 1);
        unsigned amt = w >> 12 & 1 ? (q ? 4 : size) : 0;
        *p++ = 0x8b200000u | (w & (31u << 16)) | option << 13 | amt << 10 | (uint32_t)n << 5 | (uint32_t)c;
        *p++ = lsr32(c, c);
    } else {
        *p++ = lsr32(c, n);
    }
    uint32_t *cbnz = p++;
    *p++ = 0xd2c00000u | (uint32_t)(win >> 32 & 0xffff) << 5 | (uint32_t)c;         // movz xC, #W, lsl #32
    *p++ = 0x8b000000u | (uint32_t)c << 16 | (uint32_t)n << 5 | (uint32_t)d;        // add xD, xN, xC
    *p++ = cache ? (w & ~31u) | (uint32_t)d : (w & ~(31u << 5)) | (uint32_t)d << 5; // the access through xD
    if (writeback) *p++ = 0xcb000000u | (uint32_t)c << 16 | (uint32_t)d << 5 | (uint32_t)n; // sub xN, xD, xC
    *p++ = ldp_pop(d, c);
    *back1 = (int)(p - out);
    *p++ = 0;
    *cbnz = 0xb5000000u | (uint32_t)((p - cbnz) & 0x7ffff) << 5 | (uint32_t)c;
    *p++ = ldp_pop(d, c);
    *p++ = w;
    *back2 = (int)(p - out);
    *p++ = 0;
    *exclusive = (w & 0xbfa00000) == 0x88200000;
    return (int)(p - out);
}

namespace {

// Runs store() with the 4 KiB host page made writable for the moment, in
// place: the emulator notices that and drops what it had translated from the
// page. Other threads running the page meanwhile fault and find it executable
// again once the W^X work mutex, which the caller holds, is free. prot is the
// page's protection, -1 when it must be asked of the host, WX_BOOKS when it
// must be asked of the W^X books (a W^X page's host pages flip one by one).
constexpr int WX_BOOKS = -2;
template <typename F> bool poke_words(uint64_t page, int prot, F store) {
    tarvel_region r;
    if (prot == WX_BOOKS) prot = tarvel_wx_page_prot(page);
    if (prot < 0) {
        if (!tarvel_vm_region_at(page, &r) || r.start > page) return false;
        prot = r.prot;
    }
    bool flip = !(prot & PROT_WRITE);
    if (flip && mprotect((void *)(uintptr_t)page, 4096, PROT_READ | PROT_WRITE) != 0) return false;
    store();
    bool ok = !flip || mprotect((void *)(uintptr_t)page, 4096, prot) == 0;
    tarvel_icache_invalidate(page, 4096);
    return ok;
}

void count_site(bool exclusive) {
    __atomic_fetch_add(&tarvel_rw[RW_LOW_SITES], 1, __ATOMIC_RELAXED);
    if (exclusive) __atomic_fetch_add(&tarvel_rw[RW_LOW_EXCLUSIVE], 1, __ATOMIC_RELAXED);
}

// The stub of site placed near it; its B instructions are filled in.
uint64_t place_stub(uint64_t site, uint32_t *words, int n, int back1, int back2) {
    uint32_t *dst;
    // A site in translated code must get its stub: the translator cannot
    // go on at a pc of its own.
    uint64_t at = rw_stub_alloc(site, n, &dst, !tarvel_dbt_owns(site));
    if (!at) return 0;
    words[back1] = rw_b(at + 4 * (uint64_t)back1, site + 4);
    words[back2] = rw_b(at + 4 * (uint64_t)back2, site + 4);
    memcpy(dst, words, 4 * (size_t)n);
    rw_stub_flush(at, dst, n);
    return at;
}

constexpr int PARTNER_REACH = 32; // words after a load-exclusive searched for its store

bool load_exclusive(uint32_t w) { return (w & 0x3fc00000) == 0x08400000; }
bool store_exclusive(uint32_t w) { return (w & 0x3fc00000) == 0x08000000; }

// The store-exclusive that goes with the load-exclusive w at pc: the first
// store-exclusive in the next words of its page, when it has the same base
// register and no other load-exclusive or branch away comes before it. Such
// a store never faults on a window address, it only fails (the monitor holds
// the rebased address of the load), so it must be patched with its load.
// 0 when there is none.
uint64_t excl_partner(uint64_t pc, uint32_t w) {
    if (!load_exclusive(w)) return 0;
    uint64_t end = tarvel_page_down(pc) + TARVEL_PAGE;
    for (uint64_t a = pc + 4; a < end && a <= pc + 4 * PARTNER_REACH; a += 4) {
        uint32_t x = *(const uint32_t *)(uintptr_t)a;
        if (rw_is_b(x) && tarvel_in_stub(rw_b_target(a, x))) continue; // a patched site goes on at a + 4
        if (load_exclusive(x)) return 0;
        if (store_exclusive(x)) return (x >> 5 & 31) == (w >> 5 & 31) ? a : 0;
        if (rw_is_b(x) || (x & 0xfe000000) == 0xd6000000) return 0; // b, br, blr, ret
    }
    return 0;
}

// The B to a rebasing stub for the store-exclusive partner of the
// load-exclusive w at pc, in *site and *b. false when there is a partner but
// no room for its stub. Caller holds g_lock.
bool partner_stub(uint64_t pc, uint32_t w, uint64_t *site, uint32_t *b) {
    *site = excl_partner(pc, w);
    if (!*site) return true;
    uint32_t x = *(const uint32_t *)(uintptr_t)*site, st[20];
    int b1, b2;
    bool excl;
    int len = rw_lowmem_stub(x, tarvel_win_base, st, &b1, &b2, &excl);
    uint64_t at = len ? place_stub(*site, st, len, b1, b2) : 0;
    if (!at) return false;
    count_site(excl);
    *b = rw_b(*site, at);
    return true;
}

// ---- Profiles ----

struct lm_rec {
    uint32_t off, word;
};
struct lm_profile {
    uint64_t key;
    lm_rec *recs;
    uint64_t n;
    int fd;
};
constexpr int MAX_PROFILES = 512;
lm_profile g_lmprof[MAX_PROFILES];
int g_nlmprof;

const char *lmprof_dir() {
    static char dir[4096];
    static int state = -1; // -1 unread, 0 off, 1 on
    if (state >= 0) return state ? dir : nullptr;
    state = 0;
    const char *v = g_settings.lowmem_profile;
    if (v && v[0] == '0') return nullptr;
    if (v && v[0] == '/')
        snprintf(dir, sizeof dir, "%s", v);
    else if (tarvel_lowprof_path(dir, sizeof dir) != 0)
        return nullptr;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return nullptr;
    if (access(dir, W_OK) != 0) return nullptr;
    state = 1;
    return dir;
}

lm_profile *lmprof_get(uint64_t key) {
    for (int i = 0; i < g_nlmprof; i++)
        if (g_lmprof[i].key == key) return g_lmprof[i].fd >= 0 ? &g_lmprof[i] : nullptr;
    const char *dir = lmprof_dir();
    if (!dir || g_nlmprof == MAX_PROFILES) return nullptr;
    lm_profile &p = g_lmprof[g_nlmprof++];
    p = {key, nullptr, 0, -1};
    char path[4200];
    snprintf(path, sizeof path, "%s/%016llx", dir, (unsigned long long)key);
    // Shared by every runner of the guest: the mode is its own, not the
    // guest's umask.
    int fd = tarvel_fd_to_private(open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0) return nullptr;
    fchmod(fd, 0644);
    struct stat st;
    uint64_t total = fstat(fd, &st) == 0 ? (uint64_t)st.st_size / sizeof(lm_rec) : 0;
    auto *recs = (lm_rec *)malloc((total ? total : 1) * sizeof(lm_rec));
    if (!recs) {
        close(fd);
        return nullptr;
    }
    uint64_t got = 0;
    while (got < total * sizeof(lm_rec)) {
        ssize_t n = pread(fd, (char *)recs + got, total * sizeof(lm_rec) - got, (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    total = got / sizeof(lm_rec);
    std::sort(recs, recs + total, [](const lm_rec &a, const lm_rec &b) {
        return a.off != b.off ? a.off < b.off : a.word < b.word;
    });
    uint64_t uniq = 0;
    for (uint64_t i = 0; i < total; i++)
        if (!uniq || recs[i].off != recs[uniq - 1].off || recs[i].word != recs[uniq - 1].word)
            recs[uniq++] = recs[i];
    if (total > 2 * uniq + 4096) {
        // Mostly repeats: written again through a temporary name.
        char tmp[4300];
        snprintf(tmp, sizeof tmp, "%s.%d", path, getpid());
        int t = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (t >= 0) fchmod(t, 0644);
        if (t >= 0 && write(t, recs, uniq * sizeof(lm_rec)) == (ssize_t)(uniq * sizeof(lm_rec)) &&
            rename(tmp, path) == 0) {
            close(fd);
            fd = tarvel_fd_to_private(open(path, O_RDWR | O_APPEND | O_CLOEXEC));
        } else {
            unlink(tmp);
        }
        if (t >= 0) close(t);
        if (fd < 0) {
            free(recs);
            return nullptr;
        }
    }
    p.recs = recs;
    p.n = uniq;
    p.fd = fd;
    return &p;
}

struct site_b {
    uint64_t site;
    uint32_t b;
};

// Writes the B of every site, each 4 KiB host page made writable once; prot
// is theirs (see poke_words).
bool write_sites(site_b *batch, int n, int prot) {
    std::sort(batch, batch + n, [](const site_b &a, const site_b &b) { return a.site < b.site; });
    bool ok = true;
    for (int i = 0; i < n;) {
        uint64_t host_page = batch[i].site & ~4095ull;
        int j = i;
        while (j < n && (batch[j].site & ~4095ull) == host_page) j++;
        ok &= poke_words(host_page, prot, [&] {
            for (int k = i; k < j; k++)
                __atomic_store_n((uint32_t *)(uintptr_t)batch[k].site, batch[k].b, __ATOMIC_RELEASE);
        });
        i = j;
    }
    return ok;
}

// Patches the known sites of pc's 16 KiB page from the profile together with
// pc itself (its stub at stub) and the store-exclusive partners of the
// load-exclusives among them (pc's is partner, with its B partner_b, or 0).
// Caller holds g_lock; prot is the page's (see poke_words).
bool patch_page(uint64_t pc, uint32_t word, uint64_t stub, uint64_t partner, uint32_t partner_b, uint64_t foff,
                lm_profile *p, int prot) {
    static site_b batch[2 * 4096 + 2];
    uint64_t page = tarvel_page_down(pc);
    int n = 0, partners = 0;
    batch[n++] = {pc, rw_b(pc, stub)};
    if (partner) batch[n++] = {partner, partner_b}, partners++;
    bool known = false;
    if (foff >= pc - page) {
        uint64_t poff = foff - (pc - page);
        const lm_rec *r = std::lower_bound(p->recs, p->recs + p->n, poff,
                                           [](const lm_rec &a, uint64_t o) { return a.off < o; });
        for (int seen = 0; r < p->recs + p->n && r->off < poff + TARVEL_PAGE && seen < 4096; r++, seen++) {
            uint64_t site = page + (r->off - poff);
            if (site == pc) {
                known |= r->word == word;
                continue;
            }
            if (site % 4 || *(const uint32_t *)(uintptr_t)site != r->word) continue;
            uint32_t st[20];
            int b1, b2;
            bool excl;
            int len = rw_lowmem_stub(r->word, tarvel_win_base, st, &b1, &b2, &excl);
            if (!len) continue;
            uint64_t ps;
            uint32_t pb;
            if (!partner_stub(site, r->word, &ps, &pb)) break;
            uint64_t at = place_stub(site, st, len, b1, b2);
            if (!at) break;
            count_site(excl);
            batch[n++] = {site, rw_b(site, at)};
            if (ps) batch[n++] = {ps, pb}, partners++;
        }
    }
    bool ok = write_sites(batch, n, prot);
    g_lowmem_batched.fetch_add((uint64_t)(n - 1 - partners), std::memory_order_relaxed);
    if (!known) {
        lm_rec rec{(uint32_t)foff, word};
        (void)!write(p->fd, &rec, sizeof rec);
    }
    return ok;
}

void lowmem_log(uint64_t pc) {
    const char *dir = g_settings.lowmem_log;
    if (!dir) return;
    char path[4200];
    snprintf(path, sizeof path, "%s/lowmem-%d.bin", dir, getpid());
    int fd = tarvel_fd_to_private(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0) return;
    fchmod(fd, 0644);
    (void)!write(fd, &pc, sizeof pc);
    close(fd);
}

} // namespace

int tarvel_lowmem_fault(uint64_t pc) {
    if (tarvel_in_stub(pc)) return -1;
    uint32_t w = *(const uint32_t *)(uintptr_t)pc;
    if (rw_is_b(w) && tarvel_in_stub(rw_b_target(pc, w))) return 1;
    uint32_t st[20];
    int b1, b2;
    bool excl;
    uint32_t b = 0;
    int n = rw_lowmem_stub(w, tarvel_win_base, st, &b1, &b2, &excl);
    if (!n || tarvel_wx_work_mine()) return 0;

    // Lock order: W^X work, then the books (code file, private page), then
    // this unit's lock.
    tarvel_wx_work_lock();
    uint64_t key = 0, foff = 0;
    bool from_file = tarvel_code_file(pc, &key, &foff) && foff < 0xffffffffull;
    tarvel_code_private(pc);
    // Every site patched lies in pc's 16 KiB page, which ran natively. A
    // W^X page's host pages are each as its books say (another thread may
    // have made one writable since); other code is read/execute (never writable as well),
    // the translator's cache read/write/execute, unless the page's 4 KiB
    // pieces have protections of their own.
    g_book.lock.lock();
    bool split = split_has(tarvel_page_down(pc));
    g_book.lock.unlock();
    int prot = tarvel_dbt_owns(pc)                ? PROT_READ | PROT_WRITE | PROT_EXEC
               : tarvel_wx_page_prot(pc) >= 0 ? WX_BOOKS
               : split                        ? -1
                                              : PROT_READ | PROT_EXEC;
    g_lock.lock();
    rw_room_forget();
    int result;
    bool patched = false;
    if (*(const uint32_t *)(uintptr_t)pc != w) {
        result = 1;
    } else if (uint64_t ps, at = 0; !partner_stub(pc, w, &ps, &b) || !(at = place_stub(pc, st, n, b1, b2))) {
        __atomic_fetch_add(&tarvel_rw[RW_NO_ROOM], 1, __ATOMIC_RELAXED);
        result = 2;
    } else {
        g_lowmem_faults.fetch_add(1, std::memory_order_relaxed);
        count_site(excl);
        lm_profile *p = from_file ? lmprof_get(key) : nullptr;
        if (p) {
            result = patch_page(pc, w, at, ps, b, foff, p, prot);
        } else {
            site_b both[2] = {{pc, rw_b(pc, at)}, {ps, b}};
            result = write_sites(both, ps ? 2 : 1, prot);
        }
        patched = result == 1;
    }
    g_lock.unlock();
    tarvel_wx_work_unlock();
    if (patched) lowmem_log(pc);
    return result;
}

uint64_t tarvel_fault_pc(uint64_t pc, uint64_t addr, const uint64_t *x, uint64_t sp) {
    constexpr uint32_t DC_ZVA = 0xd50b7420;
    constexpr uint64_t NEAR = 1 << 16;
    uint32_t w = *(const uint32_t *)(uintptr_t)pc;
    if ((w & ~31u) == DC_ZVA) return pc;
    bool ldst = (w & 0x0a000000) == 0x08000000, cache = (w & 0xfffff000) == 0xd50b7000;
    unsigned n = cache ? w & 31 : w >> 5 & 31;
    if ((ldst || cache) && (n == 31 ? sp : x[n]) - addr + NEAR < 2 * NEAR) return pc;
    uint64_t end = tarvel_page_down(pc) + TARVEL_PAGE;
    for (uint64_t a = pc + 4; a < end && a < pc + 4 * 64; a += 4) {
        uint32_t v = *(const uint32_t *)(uintptr_t)a;
        unsigned t = v & 31;
        if ((v & ~31u) == DC_ZVA) return t != 31 && (x[t] >> 12) == (addr >> 12) ? a : pc;
        // b, bl, b.cond, cbz/cbnz, tbz/tbnz, br/blr/ret, exceptions: the run ends.
        if ((v & 0x7c000000) == 0x14000000 || (v & 0xfe000000) == 0x54000000 || (v & 0x7e000000) == 0x34000000 ||
            (v & 0x7e000000) == 0x36000000 || (v & 0xfe000000) == 0xd6000000 || (v & 0xff000000) == 0xd4000000)
            return pc;
    }
    return pc;
}

void tarvel_lowmem_stats(uint64_t *patched, uint64_t *batched) {
    *patched = g_lowmem_faults.load();
    *batched = g_lowmem_batched.load();
}
