// W^X pages: memory the guest wants writable and executable is, host page by
// host page, either read/write or read/execute; faults flip a host page,
// rewriting its code before it runs. A flip changes only the host's own page
// (4 KiB here, all of a 16 KiB page where the host maps in those): a JIT
// writes one method at a time next to methods it keeps running, and every
// flip makes the emulator drop what it translated from the pages flipped.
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
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_TRANSLATED = 1024;
constexpr int STALE_LIMIT = 2000;

// The host's own page, the piece a flip changes: a power of two between 4 KiB
// and 16 KiB.
uint64_t unit() {
    static constinit tarvel_lazy<uint64_t> u;
    return u.get([] {
        long k = sysconf(_SC_PAGESIZE);
        return k >= 4096 && k <= (long)TARVEL_PAGE && (k & (k - 1)) == 0 ? (uint64_t)k : TARVEL_PAGE;
    });
}
uint64_t unit_down(uint64_t a) {
    return a & ~(unit() - 1);
}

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

// The host pages of W^X ranges that are read/execute on the host now; the
// others are read/write, or read-only in the translated set (whose entries
// are 16 KiB pages). The fault path asks these books, not the host, whose
// region query reads the whole map (tens of milliseconds under the
// emulator, for a JIT with many mappings). An open addressing set of page
// addresses (0 free, 1 deleted), grown by doubling; under g_book.lock, changed
// only with g_wx_work held as well, so that a holder of g_wx_work sees the
// pages as they are.
struct page_set {
    uint64_t *slot = nullptr;
    uint64_t mask = 0;  // slots - 1
    uint64_t taken = 0; // slots not free
    uint64_t live = 0;
};
page_set g_xpages;

uint64_t home(uint64_t page, uint64_t mask) {
    return ((page >> 12) * 0x9e3779b97f4a7c15ull >> 32) & mask;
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

// Drops the host pages of [start, end) (16 KiB-aligned).
void xpages_forget(uint64_t start, uint64_t end) {
    if (!g_xpages.live) return;
    uint64_t u = unit();
    if ((end - start) / u <= g_xpages.mask) {
        for (uint64_t p = start; p < end; p += u) xpage_drop(p);
        return;
    }
    for (uint64_t i = 0; i <= g_xpages.mask; i++) {
        uint64_t &k = g_xpages.slot[i];
        if (k > 1 && k >= start && k < end) k = 1, g_xpages.live--;
    }
}

// A W^X host page's protection is now prot: the books follow.
void xpage_set(uint64_t page, int prot) {
    g_book.lock.lock();
    if (prot & PROT_EXEC)
        xpage_add(page);
    else
        xpage_drop(page);
    g_book.lock.unlock();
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
    g_book.lock.lock();
    bool r = g_book.any(BK_WX, page, page + TARVEL_PAGE);
    g_book.lock.unlock();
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

// A W^X host page's protection by the books (caller holds g_wx_work), -1
// for a page of no W^X range.
int book_prot(uint64_t hpage) {
    g_book.lock.lock();
    bool in = g_book.any(BK_WX, hpage, hpage + unit()), exec = in && xpage_has(hpage);
    g_book.lock.unlock();
    if (!in) return -1;
    return exec                                              ? PROT_READ | PROT_EXEC
           : translated_index(tarvel_page_down(hpage)) >= 0 ? PROT_READ
                                                            : PROT_READ | PROT_WRITE;
}

// Whether any host page of the 16 KiB page is executable by the books: -1 for
// a page of no W^X range.
int page_book_exec(uint64_t page) {
    g_book.lock.lock();
    bool in = g_book.any(BK_WX, page, page + TARVEL_PAGE), exec = false;
    for (uint64_t p = page; in && !exec && p < page + TARVEL_PAGE; p += unit()) exec = xpage_has(p);
    g_book.lock.unlock();
    return in ? exec : -1;
}

// A page's W^X state is now all one: read-only or read/write as translated
// or not (caller holds g_wx_work).
void page_books_plain(uint64_t page) {
    g_book.lock.lock();
    xpages_forget(page, page + TARVEL_PAGE);
    g_book.lock.unlock();
}

// A fault on a host page that the books say is as it should be. The same pc
// faulting so again has the host made to agree with the books, should they
// ever differ: an executable page becomes writable, which is always safe, as
// its next run rewrites it again.
int stale(uint64_t pc, uint64_t hpage) {
    if (pc != wx_stale.last_pc) {
        wx_stale.last_pc = pc;
        wx_stale.repeats = 0;
        return 1;
    }
    if (wx_stale.repeats == 0) {
        bool mine = tarvel_wx_work_mine();
        if (!mine) tarvel_wx_work_lock();
        int prot = book_prot(hpage);
        if (prot == (PROT_READ | PROT_EXEC)) prot = PROT_READ | PROT_WRITE;
        if (prot >= 0 && mprotect((void *)(uintptr_t)hpage, unit(), prot) == 0) xpage_set(hpage, prot);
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
        g_book.lock.lock();
        if (const tarvel_book_range *r = g_book.first(BK_DIRECT, start, end)) {
            lo = r->start > start ? r->start : start;
            hi = r->end < end ? r->end : end;
            found = true;
        }
        g_book.lock.unlock();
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
    g_book.edit(start, end, 0, BK_WX);
    xpages_forget(start, end);
}

void wx_forget(uint64_t start, uint64_t end) {
    if (!wx_any()) return;
    g_book.lock.lock();
    g_book.edit(tarvel_page_down(start), tarvel_page_up(end), BK_WX, 0);
    xpages_forget(tarvel_page_down(start), tarvel_page_up(end));
    g_book.lock.unlock();
}

void wx_books_changed(uint64_t start, uint64_t end) {
    xpages_forget(tarvel_page_down(start), tarvel_page_up(end));
}

void wx_books_moved(uint64_t from, uint64_t to, uint64_t dest, bool keep_old) {
    if (!g_xpages.live) return;
    // The two ranges never overlap (the host moves pages to free space).
    xpages_forget(tarvel_page_down(dest), tarvel_page_up(dest + (to - from)));
    for (uint64_t p = tarvel_page_down(from); p < to; p += unit()) {
        if (!xpage_has(p)) continue;
        if (!keep_old) xpage_drop(p);
        xpage_add(p - from + dest);
    }
}

int tarvel_wx_page_prot(uint64_t addr) {
    return book_prot(unit_down(addr));
}

bool wx_any() {
    return g_book.ranges_with(BK_WX) > 0;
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
        g_book.lock.lock();
        bool maybe = g_book.any(BK_EXEC | BK_WX, p0, p0 + TARVEL_PAGE);
        g_book.lock.unlock();
        // A W^X page's state is in the books; other code is asked of the host.
        int cur = maybe ? page_book_exec(p0) : -1;
        if (cur > 0) cur = PROT_READ | PROT_EXEC;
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
        g_book.lock.lock();
        wx_add(p0, p1);
        g_book.lock.unlock();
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
    g_book.lock.lock();
    bool shared = g_book.covers(BK_SHARED_CODE, p0, p1);
    g_book.lock.unlock();
    if (shared) {
        wx_forget(h, e);
        *result = lx_ret(mprotect((void *)(uintptr_t)h, len, p));
        return true;
    }

    tarvel_wx_work_lock();
    if (!window) {
        g_book.lock.lock();
        wx_add(p0, p1);
        g_book.lock.unlock();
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

// A W^X host page that is writable now becomes executable, its code
// rewritten first (caller holds g_wx_work): 1 when it did, 0 when its 16 KiB
// page went to the translated set for lack of stub room, or it could not be
// made executable.
int make_exec(uint64_t hpage) {
    uint64_t u = unit(), page = tarvel_page_down(hpage);
    // A page the books say is writable is so, and an mprotect costs even
    // when it changes nothing: a third of a JIT's flips were such.
    bool writable = book_prot(hpage) == (PROT_READ | PROT_WRITE) ||
                    mprotect((void *)(uintptr_t)hpage, u, PROT_READ | PROT_WRITE) == 0;
    bool room = writable && tarvel_rewrite_try(hpage, u);
    int n = g_nwxtr.load(std::memory_order_relaxed);
    if (!room && n < MAX_TRANSLATED) {
        // The whole 16 KiB page is the translator's: its host pages that
        // were executable become read-only too, and threads running them
        // fault into the translator.
        g_wxtr[n] = page;
        g_nwxtr.store(n + 1, std::memory_order_release);
        mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ);
        page_books_plain(page);
        if (g_no_room_said++ < 5)
            fprintf(stderr,
                    "tarvel: wx: page %#llx has code with no room for a stub near it: the translator runs it\n",
                    (unsigned long long)page);
        return 0;
    }
    if (room) tarvel_code_check(hpage, u, "W^X page");
    if (mprotect((void *)(uintptr_t)hpage, u, PROT_READ | PROT_EXEC) != 0) {
        if (wx_log())
            fprintf(stderr, "tarvel: wx: making %#llx executable failed: %s\n", (unsigned long long)hpage,
                    strerror(errno));
        return 0;
    }
    xpage_set(hpage, PROT_READ | PROT_EXEC);
    flush(hpage, u);
    g_wx_to_exec.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// A line of an executable view of a shared memory file was flushed: code
// was written there through another view, unseen here. When the line holds
// words the rewriter rewrites, its page is rewritten now, before it runs.
void shared_code_flushed(uint64_t line, uint64_t page) {
    g_book.lock.lock();
    bool in = g_book.any(BK_SHARED_EXEC, page, page + TARVEL_PAGE);
    g_book.lock.unlock();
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
    uint64_t hpage = unit_down(addr);
    int now = wx_any() ? book_prot(hpage) : -1;
    if (now == (PROT_READ | PROT_WRITE)) {
        tarvel_wx_work_lock();
        if (book_prot(hpage) == (PROT_READ | PROT_WRITE) && make_exec(hpage))
            g_wx_at_flush.fetch_add(1, std::memory_order_relaxed);
        tarvel_wx_work_unlock();
        return;
    }
    if (now < 0) shared_code_flushed(addr & ~63ull, tarvel_page_down(addr));
}

int tarvel_wx_fault(uint64_t addr, uint64_t pc) {
    uint64_t hpage = unit_down(addr), page = tarvel_page_down(addr);
    bool fetch = unit_down(pc) == hpage && addr >= (1ull << 32) && (pc ^ addr) < 4;
    if (tarvel_wx_work_mine()) return 0; // a fault inside W^X work itself
    if (!fetch && !wx_any()) return 0;
    g_book.lock.lock();
    bool in = g_book.any(BK_WX, page, page + TARVEL_PAGE), exec = in && xpage_has(hpage);
    g_book.lock.unlock();
    if (fetch && exec) return stale(pc, hpage);
    if (in && wx_log())
        fprintf(stderr, "tarvel: wx fault addr=%#llx pc=%#llx\n", (unsigned long long)addr,
                (unsigned long long)pc);
    if (fetch && !in) {
        // Not a W^X page. One that may be executable (a guest mprotect on
        // another thread may have made it so meanwhile, under the W^X work
        // mutex) is asked of the host; the others are not executable.
        g_book.lock.lock();
        bool maybe = g_book.any(BK_EXEC, page, page + TARVEL_PAGE);
        g_book.lock.unlock();
        if (!maybe || tarvel_pristine_code(page)) return 0;
        tarvel_wx_work_lock();
        int cur = host_prot(page);
        bool now = (cur >= 0 && (cur & PROT_EXEC)) || in_wx_locked(page);
        tarvel_wx_work_unlock();
        if (now) return stale(pc, hpage);
        if (wx_log())
            fprintf(stderr, "tarvel: wx: executing %#llx faulted on a page that is not registered\n",
                    (unsigned long long)pc);
        return 0;
    }
    if (!in) return 0;

    tarvel_wx_work_lock();
    int result;
    int cur = book_prot(hpage);
    int ti = translated_index(page);
    if (cur < 0) {
        result = stale(pc, hpage); // its range went meanwhile
    } else if (fetch) {
        if (cur & PROT_EXEC) {
            result = stale(pc, hpage);
        } else {
            result = ti >= 0 ? 0 : make_exec(hpage);
        }
    } else {
        if (cur & PROT_WRITE) {
            result = stale(pc, hpage);
        } else if (ti >= 0) {
            // Out of the set before its blocks go: a block being made from
            // the page meanwhile then sees it gone and is dropped too.
            int n = g_nwxtr.load(std::memory_order_relaxed);
            g_wxtr[ti] = g_wxtr[n - 1];
            g_nwxtr.store(n - 1, std::memory_order_release);
            tarvel_dbt_invalidate(page, TARVEL_PAGE);
            result = mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_WRITE) == 0;
            if (result) g_wx_to_write.fetch_add(1, std::memory_order_relaxed);
        } else if (unit_down(pc) == hpage) {
            result = 2;
        } else {
            // Code running on the page's other host pages keeps running.
            result = mprotect((void *)(uintptr_t)hpage, unit(), PROT_READ | PROT_WRITE) == 0;
            if (result) {
                xpage_set(hpage, PROT_READ | PROT_WRITE);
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
        page_books_plain(page);
        g_wxtr[n] = page;
        g_nwxtr.store(n + 1, std::memory_order_release);
        now = true;
    }
    tarvel_wx_work_unlock();
    return now;
}

int tarvel_wx_write(uint64_t addr, const void *bytes, size_t size) {
    // A store lies on one host page, or on two next to each other.
    uint64_t u = unit(), lo = unit_down(addr), hi = size ? unit_down(addr + size - 1) + u : 0;
    if (size == 0 || hi < lo || hi - lo > 2 * u) return 0;
    tarvel_wx_work_lock();
    int ok = 0;
    g_book.lock.lock();
    bool in = g_book.any(BK_WX, lo, lo + u) && g_book.any(BK_WX, hi - u, hi);
    g_book.lock.unlock();
    if (in && mprotect((void *)(uintptr_t)lo, hi - lo, PROT_READ | PROT_WRITE) == 0) {
        memcpy((void *)(uintptr_t)addr, bytes, size);
        tarvel_rewrite(lo, hi - lo);
        ok = mprotect((void *)(uintptr_t)lo, hi - lo, PROT_READ | PROT_EXEC) == 0;
        for (uint64_t p = lo; p < hi; p += u) xpage_set(p, ok ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE);
        if (ok) flush(lo, hi - lo);
    }
    tarvel_wx_work_unlock();
    return ok;
}
