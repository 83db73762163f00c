// 4 KiB pieces inside 16 KiB host pages. Programs built for 4 KiB pages map,
// unmap, protect and discard 4 KiB pieces; whole host pages go to the
// ordinary procedures and the partial pages at the ends are filled, kept,
// protected (the union of their pieces) or zeroed piece by piece.
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/linux/mm.h"
#include "runner/linux/space.h"
#include "runner/linux/syscall.h"
#include "runner/run/settings.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint64_t PG = TARVEL_PAGE;
constexpr uint64_t down4(uint64_t a) {
    return a & ~(LX_PAGE4K - 1);
}
constexpr uint64_t up4(uint64_t a) {
    return (a + LX_PAGE4K - 1) & ~(LX_PAGE4K - 1);
}

// Split set: host page addresses, unordered, each at most once (g_book.lock).
uint64_t *g_split;
int g_nsplit, g_capsplit;

// Pad table: for host pages holding the end of a guest mapping, the mapping's
// 4 KiB-rounded end. Keys are guest addresses.
struct pad_slot {
    uint64_t page, end;
};
constexpr int PAD_SLOTS = 65536, PAD_PROBES = 16;
pad_slot g_pad[PAD_SLOTS];
std::mutex g_pad_lock;

// A fork child must not inherit the pad lock held by a thread that does not
// exist there: the forking thread holds it across the fork.
[[maybe_unused]] const int g_pad_fork_safe =
    pthread_atfork([] { g_pad_lock.lock(); }, [] { g_pad_lock.unlock(); }, [] { g_pad_lock.unlock(); });

int pad_home(uint64_t page) {
    return (int)((page / PG * 31153) % PAD_SLOTS);
}

bool tail_test_off() {
    static int off = -1;
    if (off < 0) {
        off = !g_settings.p4k_tail;
    }
    return off;
}

// The host region holding the page at host address h, if any.
bool page_region(uint64_t h, tarvel_region *r) {
    return tarvel_vm_region_at(h, r) && r->start <= h;
}

int wx_bits(uint64_t h) {
    g_book.lock.lock();
    bool in = g_book.any(BK_WX, h, h + PG);
    g_book.lock.unlock();
    return in ? LX_PROT_WRITE | LX_PROT_EXEC : 0;
}

uint64_t guest_prot(int host) {
    return (host & PROT_READ ? LX_PROT_READ : 0) | (host & PROT_WRITE ? LX_PROT_WRITE : 0) |
           (host & PROT_EXEC ? LX_PROT_EXEC : 0);
}

} // namespace

void split_add(uint64_t page) {
    for (int i = 0; i < g_nsplit; i++)
        if (g_split[i] == page) return;
    if (g_nsplit == g_capsplit) {
        int cap = g_capsplit ? g_capsplit * 2 : 64;
        auto *v = (uint64_t *)realloc(g_split, sizeof(uint64_t) * (size_t)cap);
        if (!v) return;
        g_split = v;
        g_capsplit = cap;
    }
    g_split[g_nsplit++] = page;
}

bool split_has(uint64_t page) {
    for (int i = 0; i < g_nsplit; i++)
        if (g_split[i] == page) return true;
    return false;
}

void split_forget(uint64_t start, uint64_t end) {
    for (int i = 0; i < g_nsplit;) {
        if (g_split[i] >= start && g_split[i] < end)
            g_split[i] = g_split[--g_nsplit];
        else
            i++;
    }
}

static void split_mark(uint64_t page) {
    g_book.lock.lock();
    split_add(page);
    g_book.lock.unlock();
}

void pad_set(uint64_t page, uint64_t end) {
    std::lock_guard<std::mutex> g(g_pad_lock);
    int h = pad_home(page), free_slot = -1;
    for (int k = 0; k < PAD_PROBES; k++) {
        pad_slot &s = g_pad[(h + k) % PAD_SLOTS];
        if (s.page == page) {
            s.end = end;
            return;
        }
        if (free_slot < 0 && (s.page == 0 || s.end == 0)) free_slot = (h + k) % PAD_SLOTS;
    }
    if (end && free_slot >= 0) g_pad[free_slot] = {page, end};
}

void pad_note(uint64_t addr, uint64_t len) {
    if (len == 0) return;
    uint64_t e = addr + len + 4095;
    if ((e & 0x3000) == 0) return;
    pad_set(tarvel_page_down(e), down4(e));
}

uint64_t pad_end(uint64_t page) {
    std::lock_guard<std::mutex> g(g_pad_lock);
    int h = pad_home(page);
    for (int k = 0; k < PAD_PROBES; k++) {
        const pad_slot &s = g_pad[(h + k) % PAD_SLOTS];
        if (s.page == page) return s.end;
    }
    return 0;
}

bool p4k_wanted_at(uint64_t addr, uint64_t len, int existing) {
    if (lx_window_addr(addr) && !existing) return false;
    if (addr % PG) return true;
    uint64_t e = addr + len + 0xfff;
    if ((e & 0x3000) == 0) return false;
    g_book.lock.lock();
    bool split = split_has(tarvel_page_down(e));
    g_book.lock.unlock();
    if (split) return true;
    if (len % LX_PAGE4K) return false;
    if (tail_test_off()) return false;
    return pad_end(tarvel_page_down(e)) - 1 >= down4(e);
}

int64_t p4k_fill(uint64_t page, uint64_t from, uint64_t to, uint64_t prot, bool anonymous, int fd,
                 uint64_t off) {
    tarvel_region r;
    uint64_t keep = 0;
    if (page_region(page, &r)) {
        // A shared page cannot hold a private piece: its other pieces would
        // either stop being shared or get this piece's bytes into the file.
        if (r.shared || sm_overlaps(page, page + PG)) {
            fprintf(stderr,
                    "tarvel: a private 4 KiB piece at %#llx would share host page %#llx with a shared "
                    "mapping: refused\n",
                    (unsigned long long)from, (unsigned long long)page);
            return -LX_EINVAL;
        }
        keep = guest_prot(r.prot) | wx_bits(page);
        if (int64_t e = lx_mprotect(page, PG, LX_PROT_READ | LX_PROT_WRITE)) return e;
    } else {
        int64_t m = lx_mmap(page, PG, LX_PROT_READ | LX_PROT_WRITE,
                            LX_MAP_PRIVATE | LX_MAP_FIXED | LX_MAP_ANONYMOUS, -1, 0);
        if (m < 0) return m;
    }
    g_book.lock.lock();
    split_add(page);
    copy_forget(from, to);
    g_book.lock.unlock();
    memset((void *)from, 0, to - from);
    if (!anonymous) {
        copy_fill(fd, from, to - from, off);
        copy_note(from, to, fd, off);
    }
    return lx_mprotect(page, PG, (prot & 7) | keep);
}

int64_t p4k_mmap_fixed(uint64_t addr, uint64_t len, uint64_t prot, uint64_t flags, int fd, uint64_t off) {
    bool anonymous = flags & LX_MAP_ANONYMOUS;
    if (len == 0 || lx_map_shared(flags) || addr % LX_PAGE4K || (!anonymous && off % LX_PAGE4K))
        return -LX_EINVAL;
    if (addr + len < addr || addr + len > (1ull << 48)) return -LX_ENOMEM;
    uint64_t end4 = up4(addr + len), a16 = tarvel_page_up(addr), e16 = tarvel_page_down(end4);
    if (e16 <= a16) {
        for (uint64_t p = tarvel_page_down(addr); p < end4; p += PG) {
            uint64_t from = p > addr ? p : addr, to = p + PG < end4 ? p + PG : end4;
            if (int64_t e = p4k_fill(p, from, to, prot, anonymous, fd, off + (from - addr))) return e;
        }
        return (int64_t)addr;
    }
    int64_t m = lx_mmap(a16, e16 - a16, prot, flags, fd, off + (a16 - addr));
    if (m < 0) return m;
    if (addr < a16)
        if (int64_t e = p4k_fill(a16 - PG, addr, a16, prot, anonymous, fd, off)) return e;
    if (e16 < end4)
        if (int64_t e = p4k_fill(e16, e16, end4, prot, anonymous, fd, off + (e16 - addr))) return e;
    return (int64_t)addr;
}

int64_t p4k_munmap(uint64_t addr, uint64_t len, tarvel_frame *f) {
    if (addr % LX_PAGE4K) return -LX_EINVAL;
    uint64_t a16 = tarvel_page_up(addr), e = addr + len + 0xfff, e16 = tarvel_page_down(e);
    if (!lx_window_addr(addr)) {
        tarvel_region r;
        if (addr % PG && page_region(tarvel_page_down(addr), &r)) split_mark(tarvel_page_down(addr));
        if ((e & 0x3000) && page_region(e16, &r)) split_mark(e16);
    }
    return e16 > a16 ? lx_munmap(a16, e16 - a16, f) : 0;
}

int64_t p4k_mprotect(uint64_t addr, uint64_t len, uint64_t prot) {
    if (addr % LX_PAGE4K) return -LX_EINVAL;
    uint64_t end4 = up4(addr + len);
    bool window = lx_window_addr(addr);
    for (uint64_t p = tarvel_page_down(addr); p < tarvel_page_up(end4); p += PG) {
        uint64_t np = prot & 7;
        if (p < addr || end4 < p + PG) {
            uint64_t h = tarvel_g2h(p);
            tarvel_region r;
            if (window) {
                g_book.lock.lock();
                bool used = win_any_used(p, PG);
                g_book.lock.unlock();
                if (!used) return -LX_ENOMEM;
            }
            if (!page_region(h, &r)) return -LX_ENOMEM;
            np |= guest_prot(r.prot) | wx_bits(h);
            if (!window) split_mark(h);
        }
        if (int64_t e = lx_mprotect(p, PG, np)) return e;
    }
    return 0;
}

void p4k_zero(uint64_t from, uint64_t to) {
    uint64_t page = tarvel_page_down(from);
    tarvel_region r;
    if (!page_region(page, &r) || r.shared) return;
    g_book.lock.lock();
    bool keep = g_book.any(BK_SHARED, page, page + PG) || module_in(page, page + PG);
    g_book.lock.unlock();
    if (keep) return;
    if (!(r.prot & PROT_WRITE) && mprotect((void *)page, PG, r.prot | PROT_READ | PROT_WRITE) != 0) return;
    memset((void *)from, 0, to - from);
    copy_refill(from, to);
    if (!(r.prot & PROT_WRITE)) mprotect((void *)page, PG, r.prot);
}

int64_t p4k_madvise(uint64_t addr, uint64_t len, uint64_t advice, tarvel_frame *f) {
    if (addr % LX_PAGE4K) return -LX_EINVAL;
    if (advice != LX_MADV_DONTNEED) return 0;
    uint64_t end4 = up4(addr + len), a16 = tarvel_page_up(addr), e16 = tarvel_page_down(end4);
    if (e16 <= a16) {
        for (uint64_t p = tarvel_page_down(addr); p < end4; p += PG) {
            uint64_t from = p > addr ? p : addr, to = p + PG < end4 ? p + PG : end4;
            p4k_zero(from, to);
        }
        return 0;
    }
    madvise_dontneed(a16, e16 - a16, LX_MADV_DONTNEED, f, 1);
    if (addr < a16) p4k_zero(addr, a16);
    if (e16 < end4) p4k_zero(e16, end4);
    return 0;
}
