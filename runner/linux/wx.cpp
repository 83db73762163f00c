// W^X pages: memory the guest wants writable and executable is, page by page,
// either read/write or read/execute; faults flip a page, rewriting its code
// before it runs.
#include "platform/icache.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/code.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"
#include "runner/linux/syscall.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_TRANSLATED = 1024;
constexpr int STALE_LIMIT = 2000;

uint64_t g_wxtr[MAX_TRANSLATED];
std::atomic<int> g_nwxtr;
pthread_mutex_t g_wx_work = PTHREAD_MUTEX_INITIALIZER;
std::atomic<pthread_t> g_wx_owner;
std::atomic<bool> g_wx_owned;
std::atomic<uint64_t> g_wx_to_exec, g_wx_to_write, g_wx_at_flush;
int g_no_room_said;

struct stale_state {
    uint64_t last_pc;
    int repeats;
};
thread_local stale_state wx_stale;

// The pages of W^X ranges that are read/execute on the host now; the others
// are read/write, or read-only in the translated set. The fault path asks
// these books, not the host, whose region query reads the whole map (tens
// of milliseconds under the emulator, for a JIT with many mappings). An open
// addressing set of page addresses (0 free, 1 deleted), grown by doubling;
// under g_mm_lock, changed only with g_wx_work held as well, so that a
// holder of g_wx_work sees the pages as they are.
struct page_set {
    uint64_t *slot = nullptr;
    uint64_t mask = 0;  // slots - 1
    uint64_t taken = 0; // slots not free
    uint64_t live = 0;
};
page_set g_xpages;

uint64_t home(uint64_t page, uint64_t mask) {
    return ((page / TARVEL_PAGE) * 0x9e3779b97f4a7c15ull >> 32) & mask;
}

bool xpage_has(uint64_t page) {
    if (!g_xpages.live) return false;
    for (uint64_t i = home(page, g_xpages.mask);; i = (i + 1) & g_xpages.mask) {
        uint64_t k = g_xpages.slot[i];
        if (k == page) return true;
        if (k == 0) return false;
    }
}

void xpage_drop(uint64_t page) {
    if (!g_xpages.live) return;
    for (uint64_t i = home(page, g_xpages.mask);; i = (i + 1) & g_xpages.mask) {
        uint64_t &k = g_xpages.slot[i];
        if (k == 0) return;
        if (k == page) {
            k = 1;
            g_xpages.live--;
            return;
        }
    }
}

void xpage_put(page_set &s, uint64_t page) {
    for (uint64_t i = home(page, s.mask);; i = (i + 1) & s.mask) {
        uint64_t &k = s.slot[i];
        if (k == page) return;
        if (k <= 1) {
            s.taken += k == 0;
            k = page;
            s.live++;
            return;
        }
    }
}

// Grows the set when needed (doubled, or rebuilt at its size when mostly
// deleted slots fill it); false when it could not (the page then stays out,
// and the fault that finds it so puts things right: slower, not wrong).
bool xpage_add(uint64_t page) {
    page_set &s = g_xpages;
    if (!s.slot || 2 * (s.taken + 1) > s.mask + 1) {
        uint64_t slots = !s.slot ? 1024 : s.live * 4 > s.mask + 1 ? 2 * (s.mask + 1) : s.mask + 1;
        auto *v = (uint64_t *)tarvel_vm_map(0, slots * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (v == MAP_FAILED) return false;
        page_set grown{v, slots - 1, 0, 0};
        for (uint64_t i = 0; s.slot && i <= s.mask; i++)
            if (s.slot[i] > 1) xpage_put(grown, s.slot[i]);
        if (s.slot) munmap(s.slot, (s.mask + 1) * 8);
        s = grown;
    }
    xpage_put(s, page);
    return true;
}

// Drops the pages of [start, end) (16 KiB-aligned).
void xpages_forget(uint64_t start, uint64_t end) {
    if (!g_xpages.live) return;
    if ((end - start) / TARVEL_PAGE <= g_xpages.mask) {
        for (uint64_t p = start; p < end; p += TARVEL_PAGE) xpage_drop(p);
        return;
    }
    for (uint64_t i = 0; i <= g_xpages.mask; i++) {
        uint64_t &k = g_xpages.slot[i];
        if (k > 1 && k >= start && k < end) k = 1, g_xpages.live--;
    }
}

// A W^X page's host protection is now prot: the books follow.
void xpage_set(uint64_t page, int prot) {
    g_mm_lock.lock();
    if (prot & PROT_EXEC)
        xpage_add(page);
    else
        xpage_drop(page);
    g_mm_lock.unlock();
}

bool wx_log() { return g_settings.wx; }

bool wx_keep() {
    const char *k = g_settings.wx_keep;
    return !k || k[0] != '0';
}

bool window_addr(uint64_t h) {
    return h >= tarvel_win_base && h < tarvel_win_base + TARVEL_WINDOW;
}

// The host protection at addr, or -1 when nothing is mapped there.
int host_prot(uint64_t addr) {
    tarvel_region r;
    if (!tarvel_vm_region_at(addr, &r) || r.start > addr) return -1;
    return r.prot;
}

bool in_wx_locked(uint64_t page) {
    g_mm_lock.lock();
    bool r = range_overlaps(g_wx, page, page + TARVEL_PAGE);
    g_mm_lock.unlock();
    return r;
}

int translated_index(uint64_t page) {
    int n = g_nwxtr.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g_wxtr[i] == page) return i;
    return -1;
}

void flush(uint64_t start, uint64_t len) {
    tarvel_icache_invalidate(start, len);
}

// A W^X page's protection by the books (caller holds g_wx_work), -1 for a
// page of no W^X range.
int book_prot(uint64_t page) {
    g_mm_lock.lock();
    bool in = range_overlaps(g_wx, page, page + TARVEL_PAGE), exec = in && xpage_has(page);
    g_mm_lock.unlock();
    if (!in) return -1;
    return exec ? PROT_READ | PROT_EXEC : translated_index(page) >= 0 ? PROT_READ : PROT_READ | PROT_WRITE;
}

// A fault on a page that the books say is as it should be. The same pc
// faulting so again has the host made to agree with the books, should they
// ever differ (in a 4 KiB piece, say): an executable page becomes writable,
// which is always safe, as its next run rewrites it again.
int stale(uint64_t pc, uint64_t page) {
    if (pc != wx_stale.last_pc) {
        wx_stale.last_pc = pc;
        wx_stale.repeats = 0;
        return 1;
    }
    if (wx_stale.repeats == 0) {
        bool mine = tarvel_wx_work_mine();
        if (!mine) tarvel_wx_work_lock();
        int prot = book_prot(page);
        if (prot == (PROT_READ | PROT_EXEC)) prot = PROT_READ | PROT_WRITE;
        if (prot >= 0 && mprotect((void *)(uintptr_t)page, TARVEL_PAGE, prot) == 0) xpage_set(page, prot);
        if (!mine) tarvel_wx_work_unlock();
    }
    if (wx_stale.repeats++ < STALE_LIMIT) return 1;
    if (wx_log())
        fprintf(stderr,
                "tarvel: wx: the same pc %#llx faulted %d times in a row on a page that is as it should be: "
                "given to "
                "the guest\n",
                (unsigned long long)pc, wx_stale.repeats);
    return 0;
}

// Direct file pages in [start, end) become private copies, the lowest piece
// first; false when one could not be copied.
bool copy_direct(uint64_t start, uint64_t end) {
    for (;;) {
        uint64_t lo = 0, hi = 0;
        bool found = false;
        g_mm_lock.lock();
        for (int i = 0; i < g_fm.n; i++) {
            const tarvel_range &r = g_fm.v[i];
            if (r.end <= start || r.start >= end) continue;
            uint64_t a = r.start > start ? r.start : start;
            if (!found || a < lo) {
                lo = a;
                hi = r.end < end ? r.end : end;
                found = true;
            }
        }
        g_mm_lock.unlock();
        if (!found) return true;
        if (fm_make_copy(lo, hi) != 0) return false;
    }
}

} // namespace

void tarvel_wx_work_lock() {
    pthread_mutex_lock(&g_wx_work);
    g_wx_owner.store(pthread_self(), std::memory_order_relaxed);
    g_wx_owned.store(true, std::memory_order_release);
}

void tarvel_wx_work_unlock() {
    g_wx_owned.store(false, std::memory_order_release);
    pthread_mutex_unlock(&g_wx_work);
}

bool tarvel_wx_work_mine() {
    return g_wx_owned.load(std::memory_order_acquire) &&
           pthread_equal(g_wx_owner.load(std::memory_order_relaxed), pthread_self());
}

void tarvel_wx_fork_lock(int take) {
    if (take)
        tarvel_wx_work_lock();
    else
        tarvel_wx_work_unlock();
}

void wx_add(uint64_t start, uint64_t end) {
    range_add(g_wx, {start, end, 0, -1, 0});
    xpages_forget(start, end);
}

void wx_forget(uint64_t start, uint64_t end) {
    if (!wx_any()) return;
    g_mm_lock.lock();
    range_remove(g_wx, tarvel_page_down(start), tarvel_page_up(end));
    xpages_forget(tarvel_page_down(start), tarvel_page_up(end));
    g_mm_lock.unlock();
}

void wx_books_changed(uint64_t start, uint64_t end) {
    xpages_forget(tarvel_page_down(start), tarvel_page_up(end));
}

void wx_books_moved(uint64_t from, uint64_t to, uint64_t dest, bool keep_old) {
    if (!g_xpages.live) return;
    // The two ranges never overlap (the host moves pages to free space).
    xpages_forget(tarvel_page_down(dest), tarvel_page_up(dest + (to - from)));
    for (uint64_t p = tarvel_page_down(from); p < to; p += TARVEL_PAGE) {
        if (!xpage_has(p)) continue;
        if (!keep_old) xpage_drop(p);
        xpage_add(p - from + dest);
    }
}

int tarvel_wx_page_prot(uint64_t addr) {
    return book_prot(tarvel_page_down(addr));
}

bool wx_any() {
    return __atomic_load_n(&g_wx.n, __ATOMIC_ACQUIRE) > 0;
}

bool wx_translated_page(uint64_t addr) {
    return translated_index(tarvel_page_down(addr)) >= 0;
}

bool wx_in_range(uint64_t addr) {
    return wx_any() && in_wx_locked(tarvel_page_down(addr));
}

void tarvel_wx_stats(uint64_t *to_exec, uint64_t *to_write, uint64_t *at_flush) {
    *to_exec = g_wx_to_exec.load();
    *to_write = g_wx_to_write.load();
    *at_flush = g_wx_at_flush.load();
}

bool tarvel_wx_mprotect(uint64_t h, uint64_t len, int *prot, int64_t *result) {
    uint64_t e = h + len, p0 = tarvel_page_down(h), p1 = tarvel_page_up(e);
    int p = *prot & 7;
    bool window = window_addr(h);
    if ((p & PROT_WRITE) && !(p & PROT_EXEC) && !window && wx_keep()) {
        // The region is asked only of a page the books say may be executable.
        g_mm_lock.lock();
        bool maybe = range_overlaps(g_xm, p0, p0 + TARVEL_PAGE) || range_overlaps(g_wx, p0, p0 + TARVEL_PAGE);
        g_mm_lock.unlock();
        // A W^X page's state is in the books; other code is asked of the host.
        int cur = maybe ? book_prot(p0) : -1;
        if (maybe && cur < 0) cur = host_prot(p0);
        if (cur >= 0 && (cur & PROT_EXEC)) p |= PROT_WRITE | PROT_EXEC;
    }
    if (!(p & PROT_EXEC)) return false;

    if (p & PROT_WRITE) {
        if (window) {
            fprintf(stderr, "tarvel: mprotect W+X requested at %#llx (below 4GB): X dropped\n",
                    (unsigned long long)h);
            *prot = p & 3;
            return false;
        }
        tarvel_wx_work_lock();
        g_mm_lock.lock();
        wx_add(p0, p1);
        g_mm_lock.unlock();
        if (!copy_direct(p0, p1))
            *result = -LX_ENOMEM;
        else
            *result = lx_ret(mprotect((void *)(uintptr_t)h, len, PROT_READ | PROT_WRITE));
        tarvel_wx_work_unlock();
        return true;
    }

    if (tarvel_pristine_code(h)) {
        *prot = PROT_READ;
        return false;
    }
    g_mm_lock.lock();
    bool shared = false;
    for (int i = 0; i < g_cm.n; i++) shared |= g_cm.v[i].start <= p0 && g_cm.v[i].end >= p1;
    g_mm_lock.unlock();
    if (shared) {
        wx_forget(h, e);
        *result = lx_ret(mprotect((void *)(uintptr_t)h, len, p));
        return true;
    }

    tarvel_wx_work_lock();
    if (!window) {
        g_mm_lock.lock();
        wx_add(p0, p1);
        g_mm_lock.unlock();
    }
    int64_t r = 0;
    if (!copy_direct(p0, p1))
        r = -LX_ENOMEM;
    else if (mprotect((void *)(uintptr_t)h, len, PROT_READ | PROT_WRITE) != 0)
        r = lx_err();
    if (r == 0) {
        if (!read_rewrite(h, len)) tarvel_rewrite(h, len);
        tarvel_code_check(h, len, "made executable");
        int rc = mprotect((void *)(uintptr_t)h, len, p);
        if (rc != 0 && (errno == EPERM || errno == EACCES) && fm_make_copy(p0, p1) == 0)
            rc = mprotect((void *)(uintptr_t)h, len, p);
        if (rc != 0)
            r = lx_err();
        else
            flush(h, len);
    }
    if (!window) wx_forget(h, e);
    tarvel_wx_work_unlock();
    *result = r;
    return true;
}

namespace {

// A W^X page that is writable now becomes executable, its code rewritten
// first (caller holds g_wx_work): 1 when it did, 0 when the page went to the
// translated set for lack of stub room, or could not be made executable.
int make_exec(uint64_t page) {
    // A page the books say is writable is so, and an mprotect costs even
    // when it changes nothing: a third of a JIT's flips were such.
    bool writable = book_prot(page) == (PROT_READ | PROT_WRITE) ||
                    mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_WRITE) == 0;
    bool room = writable && tarvel_rewrite_try(page, TARVEL_PAGE);
    int n = g_nwxtr.load(std::memory_order_relaxed);
    if (!room && n < MAX_TRANSLATED) {
        g_wxtr[n] = page;
        g_nwxtr.store(n + 1, std::memory_order_release);
        mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ);
        if (g_no_room_said++ < 5)
            fprintf(stderr,
                    "tarvel: wx: page %#llx has code with no room for a stub near it: the translator runs it\n",
                    (unsigned long long)page);
        return 0;
    }
    if (room) tarvel_code_check(page, TARVEL_PAGE, "W^X page");
    if (mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_EXEC) != 0) {
        if (wx_log())
            fprintf(stderr, "tarvel: wx: making %#llx executable failed: %s\n", (unsigned long long)page,
                    strerror(errno));
        return 0;
    }
    xpage_set(page, PROT_READ | PROT_EXEC);
    flush(page, TARVEL_PAGE);
    g_wx_to_exec.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// A line of an executable view of a shared memory file was flushed: code
// was written there through another view, unseen here. When the line holds
// words the rewriter rewrites, its page is rewritten now, before it runs.
void shared_code_flushed(uint64_t line, uint64_t page) {
    g_mm_lock.lock();
    bool in = range_overlaps(g_sx, page, page + TARVEL_PAGE);
    g_mm_lock.unlock();
    if (!in || !tarvel_rewrite_sites(line, 64)) return;
    tarvel_wx_work_lock();
    if (mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_WRITE) == 0) {
        if (!tarvel_rewrite_try(page, TARVEL_PAGE) && g_no_room_said++ < 5)
            fprintf(stderr, "tarvel: code at %#llx, written through another view, has no room for a stub near it\n",
                    (unsigned long long)page);
        mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_EXEC);
        flush(page, TARVEL_PAGE);
    }
    tarvel_wx_work_unlock();
}

} // namespace

void tarvel_wx_flushed(uint64_t addr) {
    if (tarvel_wx_work_mine()) return;
    uint64_t page = tarvel_page_down(addr);
    int now = wx_any() ? book_prot(page) : -1;
    if (now == (PROT_READ | PROT_WRITE)) {
        tarvel_wx_work_lock();
        if (book_prot(page) == (PROT_READ | PROT_WRITE) && make_exec(page))
            g_wx_at_flush.fetch_add(1, std::memory_order_relaxed);
        tarvel_wx_work_unlock();
        return;
    }
    if (now < 0) shared_code_flushed(addr & ~63ull, page);
}

int tarvel_wx_fault(uint64_t addr, uint64_t pc) {
    uint64_t page = tarvel_page_down(addr);
    bool fetch = tarvel_page_down(pc) == page && addr >= (1ull << 32) && (pc ^ addr) < 4;
    if (tarvel_wx_work_mine()) return 0; // a fault inside W^X work itself
    if (!fetch && !wx_any()) return 0;
    g_mm_lock.lock();
    bool in = range_overlaps(g_wx, page, page + TARVEL_PAGE), exec = in && xpage_has(page);
    g_mm_lock.unlock();
    if (fetch && exec) return stale(pc, page);
    if (in && wx_log())
        fprintf(stderr, "tarvel: wx fault addr=%#llx pc=%#llx\n", (unsigned long long)addr,
                (unsigned long long)pc);
    if (fetch && !in) {
        // Not a W^X page. One that may be executable (a guest mprotect on
        // another thread may have made it so meanwhile, under the W^X work
        // mutex) is asked of the host; the others are not executable.
        g_mm_lock.lock();
        bool maybe = range_overlaps(g_xm, page, page + TARVEL_PAGE);
        g_mm_lock.unlock();
        if (!maybe || tarvel_pristine_code(page)) return 0;
        tarvel_wx_work_lock();
        int cur = host_prot(page);
        bool now = (cur >= 0 && (cur & PROT_EXEC)) || in_wx_locked(page);
        tarvel_wx_work_unlock();
        if (now) return stale(pc, page);
        if (wx_log())
            fprintf(stderr, "tarvel: wx: executing %#llx faulted on a page that is not registered\n",
                    (unsigned long long)pc);
        return 0;
    }
    if (!in) return 0;

    tarvel_wx_work_lock();
    int result;
    int cur = book_prot(page);
    int ti = translated_index(page);
    if (cur < 0) {
        result = stale(pc, page); // its range went meanwhile
    } else if (fetch) {
        if (cur & PROT_EXEC) {
            result = stale(pc, page);
        } else {
            result = ti >= 0 ? 0 : make_exec(page);
        }
    } else {
        if (cur & PROT_WRITE) {
            result = stale(pc, page);
        } else if (ti >= 0) {
            // Out of the set before its blocks go: a block being made from
            // the page meanwhile then sees it gone and is dropped too.
            int n = g_nwxtr.load(std::memory_order_relaxed);
            g_wxtr[ti] = g_wxtr[n - 1];
            g_nwxtr.store(n - 1, std::memory_order_release);
            tarvel_dbt_invalidate(page, TARVEL_PAGE);
            result = mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_WRITE) == 0;
            if (result) g_wx_to_write.fetch_add(1, std::memory_order_relaxed);
        } else if (tarvel_page_down(pc) == page) {
            result = 2;
        } else {
            result = mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_WRITE) == 0;
            if (result) {
                xpage_set(page, PROT_READ | PROT_WRITE);
                g_wx_to_write.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    tarvel_wx_work_unlock();
    return result;
}

bool tarvel_wx_translate(uint64_t addr) {
    uint64_t page = tarvel_page_down(addr);
    if (translated_index(page) >= 0) return true;
    if (!wx_any() || tarvel_wx_work_mine()) return false;
    tarvel_wx_work_lock();
    bool now = translated_index(page) >= 0;
    int n = g_nwxtr.load(std::memory_order_relaxed);
    if (!now && n < MAX_TRANSLATED && in_wx_locked(page) &&
        mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ) == 0) {
        xpage_set(page, PROT_READ);
        g_wxtr[n] = page;
        g_nwxtr.store(n + 1, std::memory_order_release);
        now = true;
    }
    tarvel_wx_work_unlock();
    return now;
}

int tarvel_wx_write(uint64_t addr, const void *bytes, size_t size) {
    uint64_t page = tarvel_page_down(addr);
    if (size == 0 || tarvel_page_down(addr + size - 1) != page) return 0;
    tarvel_wx_work_lock();
    int ok = 0;
    if (in_wx_locked(page) && mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_WRITE) == 0) {
        memcpy((void *)(uintptr_t)addr, bytes, size);
        tarvel_rewrite(page, TARVEL_PAGE);
        ok = mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_EXEC) == 0;
        xpage_set(page, ok ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE);
        if (ok) flush(page, TARVEL_PAGE);
    }
    tarvel_wx_work_unlock();
    return ok;
}
