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
std::atomic<uint64_t> g_wx_to_exec, g_wx_to_write;
int g_no_room_said;

struct stale_state {
    uint64_t last_pc;
    int repeats;
};
thread_local stale_state wx_stale;

bool wx_log() {
    static constinit tarvel_lazy<bool> on;
    return on.get([] { return getenv("TARVEL_WX") != nullptr; });
}

bool wx_keep() {
    static constinit tarvel_lazy<bool> on;
    return on.get([] {
        const char *k = getenv("TARVEL_WX_KEEP");
        return !k || k[0] != '0';
    });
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

int stale(uint64_t pc) {
    if (pc != wx_stale.last_pc) {
        wx_stale.last_pc = pc;
        wx_stale.repeats = 0;
        return 1;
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
}

void wx_forget(uint64_t start, uint64_t end) {
    if (!wx_any()) return;
    g_mm_lock.lock();
    range_remove(g_wx, tarvel_page_down(start), tarvel_page_up(end));
    g_mm_lock.unlock();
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

void tarvel_wx_stats(uint64_t *to_exec, uint64_t *to_write) {
    *to_exec = g_wx_to_exec.load();
    *to_write = g_wx_to_write.load();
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
        int cur = maybe ? host_prot(p0) : -1;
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

int tarvel_wx_fault(uint64_t addr, uint64_t pc) {
    uint64_t page = tarvel_page_down(addr);
    bool fetch = tarvel_page_down(pc) == page && addr >= (1ull << 32) && (pc ^ addr) < 4;
    if (tarvel_wx_work_mine()) return 0; // a fault inside W^X work itself
    if (fetch) {
        int cur = host_prot(page);
        if (cur >= 0 && (cur & PROT_EXEC)) return stale(pc);
    } else if (!wx_any()) {
        return 0;
    }
    bool in = wx_any() && in_wx_locked(page);
    if (in && wx_log())
        fprintf(stderr, "tarvel: wx fault addr=%#llx pc=%#llx\n", (unsigned long long)addr,
                (unsigned long long)pc);
    if (fetch && !in) {
        tarvel_wx_work_lock();
        int cur = host_prot(page);
        bool now = (cur >= 0 && (cur & PROT_EXEC)) || in_wx_locked(page);
        tarvel_wx_work_unlock();
        if (now) return stale(pc);
        if (wx_log())
            fprintf(stderr, "tarvel: wx: executing %#llx faulted on a page that is not registered\n",
                    (unsigned long long)pc);
        return 0;
    }
    if (!in) return 0;

    tarvel_wx_work_lock();
    int result;
    int cur = host_prot(page);
    if (!in_wx_locked(page)) {
        result = stale(pc);
    } else if (cur < 0) {
        if (wx_log()) fprintf(stderr, "tarvel: wx: no region at %#llx\n", (unsigned long long)page);
        result = 0;
    } else if (fetch) {
        int ti = translated_index(page);
        if (cur & PROT_EXEC) {
            result = stale(pc);
        } else if (ti >= 0) {
            result = 0;
        } else {
            result = 0;
            bool room = mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_WRITE) == 0 &&
                        tarvel_rewrite_try(page, TARVEL_PAGE);
            int n = g_nwxtr.load(std::memory_order_relaxed);
            if (!room && n < MAX_TRANSLATED) {
                g_wxtr[n] = page;
                g_nwxtr.store(n + 1, std::memory_order_release);
                mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ);
                if (g_no_room_said++ < 5)
                    fprintf(stderr,
                            "tarvel: wx: page %#llx has code with no room for a stub near it: the translator "
                            "runs "
                            "it\n",
                            (unsigned long long)page);
            } else {
                if (room) tarvel_code_check(page, TARVEL_PAGE, "W^X page");
                if (mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_EXEC) == 0) {
                    flush(page, TARVEL_PAGE);
                    g_wx_to_exec.fetch_add(1, std::memory_order_relaxed);
                    result = 1;
                } else if (wx_log()) {
                    fprintf(stderr, "tarvel: wx: making %#llx executable failed: %s\n",
                            (unsigned long long)page, strerror(errno));
                }
            }
        }
    } else {
        int ti = translated_index(page);
        if (cur & PROT_WRITE) {
            result = stale(pc);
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
            if (result) g_wx_to_write.fetch_add(1, std::memory_order_relaxed);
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
        if (mprotect((void *)(uintptr_t)page, TARVEL_PAGE, PROT_READ | PROT_EXEC) == 0) {
            flush(page, TARVEL_PAGE);
            ok = 1;
        }
    }
    tarvel_wx_work_unlock();
    return ok;
}
