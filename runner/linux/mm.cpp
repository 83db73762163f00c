// Guest memory calls, in the least form that guest programs need to start:
// anonymous and file mappings in the window or at host addresses, with code
// mappings and W^X pages handed to the code area.
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/linux/calls.h"
#include "runner/linux/code.h"
#include "runner/linux/space.h"
#include "runner/rewrite/rewrite.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr uint64_t LX_MAP_SHARED = 0x01, LX_MAP_FIXED = 0x10, LX_MAP_ANONYMOUS = 0x20,
                   LX_MAP_NORESERVE = 0x4000, LX_MAP_FIXED_NOREPLACE = 0x100000;

void window_release(uint64_t g, uint64_t len) {
    mmap((void *)(uintptr_t)(tarvel_win_base + g), len, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    g_mm_lock.lock();
    win_mark(g, len, false);
    g_mm_lock.unlock();
}

void fill_copy(int fd, uint64_t off, uint64_t at, uint64_t len) {
    for (uint64_t got = 0; got < len;) {
        ssize_t n = pread(fd, (char *)(uintptr_t)(at + got), len - got, (off_t)(off + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (uint64_t)n;
    }
}

} // namespace

int64_t lx_mmap(const lx_call &c) {
    uint64_t addr = c.a[0], len = c.a[1], flags = c.a[3], off = c.a[5];
    int prot = (int)(c.a[2] & 7), fd = (int)c.a[4];
    if (len == 0 || len > (1ull << 47)) return -LX_EINVAL;
    len = tarvel_page_up(len);
    bool anon = flags & LX_MAP_ANONYMOUS, shared = flags & LX_MAP_SHARED, fixed = flags & LX_MAP_FIXED;
    bool wx = (prot & PROT_WRITE) && (prot & PROT_EXEC);
    int eff = wx ? prot & ~PROT_EXEC : prot;

    bool window = false;
    uint64_t target = addr;
    if (addr - 1 < 0xffffffffull) {
        if (addr % TARVEL_PAGE == 0 && addr + len <= TARVEL_WINDOW) {
            g_mm_lock.lock();
            bool used = win_any_used(addr, len);
            if (used && (flags & LX_MAP_FIXED_NOREPLACE)) {
                g_mm_lock.unlock();
                return -LX_EEXIST;
            }
            window = fixed || !used;
            if (window) win_mark(addr, len, true);
            g_mm_lock.unlock();
        } else if (fixed) {
            return -LX_ENOMEM;
        }
        target = window ? tarvel_win_base + addr : 0;
    } else if (fixed) {
        tarvel_spare_forget(addr, addr + len);
        if (tarvel_arena_overlap(addr, addr + len)) return -LX_ENOMEM;
    }
    bool at_fixed = window || fixed;
    int host_fixed = at_fixed ? MAP_FIXED : 0;
    int noreserve = flags & LX_MAP_NORESERVE ? MAP_NORESERVE : 0;

    uint64_t at = 0;
    bool direct = false, code_shared = false;
    if (!anon && shared) {
        if (!at_fixed) target = (uint64_t)(uintptr_t)tarvel_vm_map_aligned(len, TARVEL_PAGE, PROT_NONE);
        void *p = target
                      ? mmap((void *)(uintptr_t)target, len, prot & 3, MAP_SHARED | MAP_FIXED, fd, (off_t)off)
                      : MAP_FAILED;
        if (p == MAP_FAILED) {
            int64_t r = lx_err();
            if (window) window_release(addr, len);
            return r;
        }
        at = target;
    } else {
        if (!anon) {
            tarvel_fmap_kind k =
                tarvel_file_map_private(target, len, eff, host_fixed | noreserve, fd, off, window, &at);
            direct = k != TARVEL_FMAP_COPY;
            code_shared = k == TARVEL_FMAP_SHARED_CODE;
            if (k == TARVEL_FMAP_DIRECT_CODE) eff &= ~PROT_EXEC;
        }
        if (!direct) {
            if (!at_fixed) target = (uint64_t)(uintptr_t)tarvel_vm_map_aligned(len, TARVEL_PAGE, PROT_NONE);
            int first = anon ? eff & (PROT_READ | PROT_WRITE) : PROT_READ | PROT_WRITE;
            void *p =
                target
                    ? mmap((void *)(uintptr_t)target, len, first,
                           (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS | MAP_FIXED | noreserve, -1, 0)
                    : MAP_FAILED;
            if (p == MAP_FAILED) {
                int64_t r = target ? lx_err() : -LX_ENOMEM;
                if (window) window_release(addr, len);
                return r;
            }
            at = target;
            if (!anon) {
                fill_copy(fd, off, at, len);
                if ((eff & PROT_EXEC) && !tarvel_code_copied(fd, off, at, len)) eff &= ~PROT_EXEC;
            }
            if (first != eff) {
                if (mprotect((void *)(uintptr_t)at, len, eff) != 0) {
                    int64_t r = lx_err();
                    munmap((void *)(uintptr_t)at, len);
                    if (window) window_release(addr, len);
                    return r;
                }
            }
            if (eff & PROT_EXEC)
                __builtin___clear_cache((char *)(uintptr_t)at, (char *)(uintptr_t)(at + len));
        }
    }

    g_mm_lock.lock();
    range_remove(g_fm, at, at + len);
    if (shared)
        sm_add(at, len);
    else
        sm_remove(at, len);
    if (wx && !window)
        wx_add(at, at + len);
    else
        range_remove(g_wx, at, at + len);
    if (direct) range_add(g_fm, {at, at + len, off, -1, 0});
    if (code_shared)
        range_add(g_cm, {at, at + len, 0, -1, 0});
    else
        range_remove(g_cm, at, at + len);
    if (!(prot & PROT_EXEC)) module_forget(at, at + len);
    g_mm_lock.unlock();
    if (wx && window)
        fprintf(stderr, "tarvel: mmap W+X below 4GB (asked for %#llx, len=%#llx, flags=%#lx): X dropped\n",
                (unsigned long long)addr, (unsigned long long)len, (unsigned long)flags);
    return (int64_t)(window ? addr : at);
}

int64_t lx_munmap(const lx_call &c) {
    uint64_t addr = c.a[0], len = tarvel_page_up(c.a[1]);
    if (addr % TARVEL_PAGE || len == 0) return -LX_EINVAL;
    if (addr - 1 < 0xffffffffull) {
        if (addr + len > TARVEL_WINDOW) return -LX_EINVAL;
        uint64_t h = tarvel_win_base + addr;
        if (mmap((void *)(uintptr_t)h, len, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED)
            return lx_err();
        g_mm_lock.lock();
        win_mark(addr, len, false);
        range_remove(g_fm, h, h + len);
        sm_remove(h, len);
        g_mm_lock.unlock();
        return 0;
    }
    tarvel_spare_forget(addr, addr + len);
    if (tarvel_arena_overlap(addr, addr + len)) return -LX_EINVAL;
    if (munmap((void *)(uintptr_t)addr, len) != 0) return lx_err();
    wx_forget(addr, addr + len);
    g_mm_lock.lock();
    range_remove(g_fm, addr, addr + len);
    module_forget(addr, addr + len);
    range_remove(g_cm, addr, addr + len);
    sm_remove(addr, len);
    g_mm_lock.unlock();
    return 0;
}

int64_t lx_mprotect(const lx_call &c) {
    uint64_t addr = c.a[0], len = c.a[1];
    int prot = (int)(c.a[2] & 7);
    if (addr % TARVEL_PAGE) return -LX_EINVAL;
    uint64_t h = tarvel_g2h(addr);
    if (tarvel_arena_overlap(h, h + len)) return -LX_EINVAL;
    int64_t r;
    if ((prot & (PROT_WRITE | PROT_EXEC)) && tarvel_wx_mprotect(h, len, &prot, &r)) return r;
    if (wx_any()) {
        tarvel_wx_work_lock();
        wx_forget(h, h + len);
        tarvel_wx_work_unlock();
    }
    if (prot & PROT_WRITE) {
        g_mm_lock.lock();
        range_remove(g_cm, tarvel_page_down(h), tarvel_page_up(h + len));
        g_mm_lock.unlock();
    }
    return lx_ret(mprotect((void *)(uintptr_t)h, len, prot));
}
