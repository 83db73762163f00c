// Guest memory calls: mmap, munmap, mremap, mprotect, madvise, msync and
// mincore, on 16 KiB host pages. A guest address below 4 GiB lives in the low
// window; every other address is the host address itself. The book of
// space.h changes under its lock; host mapping calls are made outside it.
#include "runner/linux/mm.h"

#include "platform/icache.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/iosurf/iosurf.h"
#include "runner/linux/calls.h"
#include "runner/linux/code.h"
#include "runner/linux/fsview.h"
#include "runner/linux/memfd.h"
#include "runner/linux/proc.h"
#include "runner/linux/space.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t PG = TARVEL_PAGE;
constexpr uint64_t USER_TOP = 1ull << 48; // end of aarch64 user addresses
constexpr uint64_t ROOM_MID_LO = TARVEL_ROOM_LO + TARVEL_ROOM_SPARE,
                   ROOM_MID_HI = TARVEL_ROOM_HI - TARVEL_ROOM_SPARE;
constexpr uint64_t BIG_RESERVATION = 16ull << 20, STUB_FRONT = 4ull << 20;
constexpr uint64_t MAP_KNOWN = 0x3 | 0x10 | 0x20 | 0x100 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000 |
                               0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x4000000 | 0xfc000000;
constexpr uint32_t F_SEAL_WRITE_BIT = 8, F_SEAL_FUTURE_WRITE_BIT = 0x10;

int host_prot(uint64_t p) {
    return (p & LX_PROT_READ ? PROT_READ : 0) | (p & LX_PROT_WRITE ? PROT_WRITE : 0) |
           (p & LX_PROT_EXEC ? PROT_EXEC : 0);
}


int64_t uptime_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

bool in_room_middle(uint64_t addr, uint64_t len) {
    return g_high_kept && addr >= ROOM_MID_LO && addr + len <= ROOM_MID_HI && addr + len > addr;
}

// Refuses guest calls on the rewriter's stub memory.
bool on_stub_memory(const char *call, uint64_t start, uint64_t len) {
    if (!tarvel_arena_overlap(start, start + len)) return false;
    tarvel_thread *t = tarvel_self();
    fprintf(stderr, "tarvel: refused guest %s on the runner's stub memory %#llx..%#llx (thread %d \"%s\")\n",
            call, (unsigned long long)start, (unsigned long long)(start + len), tarvel_cur_tid(), t->name);
    return true;
}

// Anonymous memory the guest asks to be executable: rewritten while it is
// still writable by the runner (file code goes through the code area).
void code_becomes_executable(uint64_t host, uint64_t len) {
    tarvel_rewrite(host, len);
    tarvel_code_check(host, len, "anonymous");
}

int lx_prot(int host) {
    return (host & PROT_READ ? LX_PROT_READ : 0) | (host & PROT_WRITE ? LX_PROT_WRITE : 0) |
           (host & PROT_EXEC ? LX_PROT_EXEC : 0);
}

std::atomic<bool> g_keep_full_said;

// Pages holding the end of a RELRO region of the ELF file mapped at start.
void note_relro(int fd, uint64_t start, uint64_t len, uint64_t off) {
    Elf64_Ehdr eh;
    if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh) return;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum < 1 || eh.e_phnum > 32)
        return;
    Elf64_Phdr ph[32];
    ssize_t want = (ssize_t)(sizeof(Elf64_Phdr) * eh.e_phnum);
    if (pread(fd, ph, (size_t)want, (off_t)eh.e_phoff) != want) return;
    const Elf64_Phdr *seg = nullptr;
    for (int i = 0; i < eh.e_phnum && !seg; i++)
        if (ph[i].p_type == PT_LOAD && tarvel_page_down(ph[i].p_offset) == off) seg = &ph[i];
    if (!seg) return;
    uint64_t pages[32];
    int n = 0;
    for (int i = 0; i < eh.e_phnum; i++) {
        if (ph[i].p_type != PT_GNU_RELRO) continue;
        uint64_t end = start - tarvel_page_down(seg->p_vaddr) + ph[i].p_vaddr + ph[i].p_memsz;
        if (end > start && end < start + len && end % PG) pages[n++] = tarvel_page_down(end);
    }
    if (!n) return;
    bool overflow = false;
    g_book.lock.lock();
    for (int i = 0; i < n; i++) overflow |= !g_book.keep_add(pages[i]);
    g_book.lock.unlock();
    if (overflow && !g_keep_full_said.exchange(true))
        fprintf(stderr,
                "tarvel: all %d keep-writable page slots are taken: further RELRO end pages are kept in an "
                "overflow list\n",
                TARVEL_KEEP_RW);
}

enum map_how { HOW_ANON, HOW_SHARED_FILE, HOW_DIRECT, HOW_COPY };

tarvel_map_kind stats_kind(map_how how, bool window, bool exec_asked) {
    switch (how) {
    case HOW_SHARED_FILE:
        return MS_SHARED;
    case HOW_DIRECT:
        return window ? MS_DIRECT_LOW : MS_DIRECT;
    case HOW_COPY:
        if (window) return exec_asked ? MS_COPY_LOW_CODE : MS_COPY_LOW_DATA;
        return exec_asked ? MS_COPY_CODE : MS_COPY_DATA;
    default:
        return window ? MS_ANON_LOW : MS_ANON;
    }
}

// Unmaps host memory of the guest; inside the boot-image room the pages go
// back to the room's reservation, so that nothing of the host moves in.
bool give_back(uint64_t h, uint64_t len) {
    return in_room_middle(h, len) ? tarvel_vm_reserve(h, len) : munmap((void *)h, len) == 0;
}

// Gives window pages back to the window's reserve after a failed placement.
void window_release(uint64_t addr, uint64_t len) {
    tarvel_vm_reserve(tarvel_win_base + addr, tarvel_page_up(len));
    g_book.lock.lock();
    win_mark(addr, len, false);
    g_book.lock.unlock();
}

// What the books kept beside the book (code modules, W^X pages, split pages,
// copies of files) hold of [h, end) goes (caller holds g_book.lock).
void others_forget(uint64_t h, uint64_t end) {
    module_forget(h, end);
    wx_books_changed(h, end);
    split_forget(h, end);
    copy_forget(h, end);
}

// The books of a range that stops being mapped (caller holds g_book.lock).
void books_unmapped(uint64_t h, uint64_t end) {
    g_book.unmap(h, end);
    others_forget(h, end);
}

// Splits [addr, addr + len) at 4 GiB: the window part is served by win, the
// part above by host, each with its own guest addresses.
template <typename W, typename H> int64_t split_at_window(uint64_t addr, uint64_t len, W win, H host) {
    if (addr + len <= TARVEL_WINDOW) return win(addr, len);
    if (int64_t r = win(addr, TARVEL_WINDOW - addr)) return r;
    return host(TARVEL_WINDOW, addr + len - TARVEL_WINDOW);
}

// Whether a shared mapping of a write-sealed memory file lies in [a, b).
bool sm_write_sealed(uint64_t a, uint64_t b) {
    g_book.lock.lock();
    bool sealed = g_book.any(BK_SEALED, a, b);
    g_book.lock.unlock();
    return sealed;
}

// Whether the window pages of addr, addr + 16 KiB, ... before addr + len are in use.
bool window_all_used(uint64_t addr, uint64_t len) {
    uint64_t from = tarvel_win_base + tarvel_page_down(addr);
    g_book.lock.lock();
    bool all = addr < TARVEL_WINDOW && g_book.covers(BK_WINDOW, from, from + tarvel_page_up(len));
    g_book.lock.unlock();
    return all || len == 0;
}

// The descriptor's host path, relative to the guest root when it lies under it.
void fd_path(int fd, char *out, size_t max) {
    char link[40], host[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, host, sizeof host - 1);
    out[0] = 0;
    if (n <= 0) return;
    host[n] = 0;
    const char *p = host;
    if (g_view.root_len > 1 && strncmp(host, g_view.root, g_view.root_len) == 0 &&
        (host[g_view.root_len] == '/' || !host[g_view.root_len]))
        p = host + g_view.root_len;
    size_t k = strnlen(p, max - 1);
    memcpy(out, p, k);
    out[k] = 0;
}

// Whether host regions cover [from, to) without a gap.
bool host_covered(uint64_t from, uint64_t to) {
    struct walk {
        uint64_t at, to;
    } w{from, to};
    tarvel_vm_regions(
        [](const tarvel_region &r, void *arg) {
            auto *w = (walk *)arg;
            if (r.end <= w->at) return true;
            if (r.start > w->at) return false;
            w->at = r.end;
            return w->at < w->to;
        },
        &w);
    return w.at >= to;
}

// A shared mapping of a memory file: every mapping of it shows the same
// memory, executable ones too. For a JIT memory file (j) the file's backing
// region is made on the first mapping (a mapping of the file itself here, so
// that bytes written to the file are seen) and bounds every later one; each
// mapping is another view of its pages. Other memory files (j null: libffi's
// closures, any code written through one view and run through another) get
// their executable views so, without a backing region: a view may lie past
// the file's end, as on Linux.
int64_t jit_map(tarvel_jit_memfd *j, uint64_t target, bool fixed, uint64_t len, uint64_t eff, int hflags,
                int fd, uint64_t off, void **out) {
    if (j && !j->region) {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size <= 0) return -LX_EINVAL;
        uint64_t size = tarvel_page_up((uint64_t)st.st_size);
        void *b = tarvel_vm_map(0, size, PROT_NONE, MAP_SHARED, fd, 0);
        if (b == MAP_FAILED) return lx_err();
        g_book.lock.lock();
        bool mine = !j->region;
        if (mine) j->region = (uint64_t)b, j->size = size;
        g_book.lock.unlock();
        if (!mine) munmap(b, size);
    }
    if (j && (off + len > j->size || off + len < off)) return -LX_EINVAL;
    uint64_t at = target, front = 0;
    if (!fixed) {
        front = (eff & LX_PROT_EXEC) && !target ? STUB_FRONT : 0;
        void *r =
            tarvel_vm_map(target, len + front, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) return lx_err();
        if (front) tarvel_spare_add((uint64_t)r, front);
        at = (uint64_t)r + front;
    }
    if (mmap((void *)at, len, PROT_READ | PROT_WRITE, (hflags & MAP_NORESERVE) | MAP_SHARED | MAP_FIXED, fd,
             (off_t)off) == MAP_FAILED) {
        if (!fixed) munmap((void *)at, len);
        return -LX_ENOMEM;
    }
    if (eff & LX_PROT_EXEC) code_becomes_executable(at, len);
    if (mprotect((void *)at, len, host_prot(eff)) != 0 &&
        mprotect((void *)at, len, PROT_READ | PROT_WRITE) != 0) {
        int64_t e = lx_err();
        give_back(at, len);
        return e;
    }
    if (eff & LX_PROT_EXEC) tarvel_icache_invalidate(at, len);
    *out = (void *)at;
    return 0;
}

} // namespace

void copy_fill(int fd, uint64_t dst, uint64_t len, uint64_t off) {
    uint64_t done = 0;
    while (done < len) {
        ssize_t r = pread(fd, (char *)(dst + done), len - done, (off_t)(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        done += (uint64_t)r;
    }
}

const tarvel_module *module_in(uint64_t from, uint64_t to) {
    for (int i = 0; i < g_nmodules; i++)
        if (g_modules[i].start < to && g_modules[i].end > from) return &g_modules[i];
    return nullptr;
}

namespace {

// What an mmap asks, its arguments checked. len16 is len in whole host pages.
struct map_ask {
    uint64_t addr, len, len16, prot, flags, off;
    int fd;
    bool anon, shared, fixed, noreplace, exec_asked, wx_asked;
};

// Where the mapping goes: target is its host address (0: where the host
// places it); a window mapping lies at the guest address addr.
struct map_place {
    uint64_t target;
    bool window, host_fixed;
    int hflags;
};

// What backs the mapping: p is its host address (MAP_FAILED until mapped),
// eff the protection the guest gets there.
struct map_backing {
    void *p;
    map_how how;
    uint64_t eff;
    bool code_shared, write_sealed;
};

// The arguments alone, as Linux checks them.
int64_t mmap_args(map_ask &a, uint64_t addr, uint64_t len, uint64_t prot, uint64_t flags, int fd, uint64_t off) {
    if (len == 0) return -LX_EINVAL;
    uint64_t type = flags & LX_MAP_TYPE;
    if (type != LX_MAP_SHARED && type != LX_MAP_PRIVATE && type != LX_MAP_SHARED_VALIDATE) return -LX_EINVAL;
    if (type == LX_MAP_SHARED_VALIDATE && (flags & ~MAP_KNOWN)) return -LX_EOPNOTSUPP;
    bool anon = flags & LX_MAP_ANONYMOUS, noreplace = flags & LX_MAP_FIXED_NOREPLACE;
    bool fixed = (flags & LX_MAP_FIXED) && !noreplace;
    if (len > USER_TOP) return -LX_ENOMEM;
    uint64_t len16 = tarvel_page_up(len);
    if (!anon && (off % LX_PAGE4K || off + len16 < off)) return off % LX_PAGE4K ? -LX_EINVAL : -LX_EOVERFLOW;
    if ((fixed && addr % LX_PAGE4K) || (noreplace && addr % PG)) return -LX_EINVAL;
    if ((fixed || noreplace) && !lx_window_addr(addr)) {
        if (addr % PG) return -LX_EINVAL;
        if (addr + len16 > USER_TOP || addr + len16 < addr) return -LX_ENOMEM;
    }
    if (!anon && !tarvel_guest_fd(fd)) return -LX_EBADF;
    bool exec_asked = prot & LX_PROT_EXEC;
    a = {addr, len, len16, prot, flags, off, fd, anon, lx_map_shared(flags), fixed, noreplace, exec_asked,
         exec_asked && (prot & LX_PROT_WRITE)};
    return 0;
}

// What the file and the place allow: seals, the descriptor's access mode,
// and for a fixed address above the window, the runner's own memory there.
int64_t mmap_allowed(const map_ask &a) {
    if (!a.anon) {
        // A synthesized file that is mapped must keep its contents.
        tarvel_synth_shared(a.fd);
        if (a.prot & LX_PROT_WRITE) {
            uint32_t seals = tarvel_memfd_sealed(a.fd);
            if (a.shared && (seals & (F_SEAL_WRITE_BIT | F_SEAL_FUTURE_WRITE_BIT))) return -LX_EPERM;
            if (!a.shared && (seals & F_SEAL_FUTURE_WRITE_BIT) &&
                !g_settings.memfd_private_rw)
                return -LX_EPERM;
        }
        int fl = fcntl(a.fd, F_GETFL);
        if (fl < 0) return lx_err();
        if ((fl & O_ACCMODE) == O_WRONLY || (a.shared && (a.prot & LX_PROT_WRITE) && (fl & O_ACCMODE) != O_RDWR))
            return -LX_EACCES;
    }
    if (a.fixed && !lx_window_addr(a.addr)) {
        // Spare stub space the guest maps over is the guest's again.
        tarvel_spare_forget(a.addr, a.addr + a.len16);
        if (on_stub_memory("mmap(MAP_FIXED)", a.addr, a.len16)) return -LX_ENOMEM;
        // Surface memory is shared with the GL layer and the surface's other
        // mappings: nothing is mapped over it.
        if (tarvel_iosurface_overlaps(a.addr, a.addr + a.len16)) return -LX_ENOMEM;
    }
    return 0;
}

// Placement: window pages are taken in the books at once, so that no other
// mapping lands there meanwhile.
int64_t mmap_place(const map_ask &a, uint64_t eff, map_place &pl) {
    pl = {a.addr, false, a.fixed, 0};
    if (lx_window_addr(a.addr)) {
        pl.target = 0;
        pl.host_fixed = false;
        if (a.addr % PG == 0 && a.addr + a.len <= TARVEL_WINDOW) {
            g_book.lock.lock();
            bool taken = !a.fixed && win_any_used(a.addr, a.len);
            if (!taken) win_mark(a.addr, a.len, true);
            g_book.lock.unlock();
            if (taken && a.noreplace) return -LX_EEXIST;
            if (!taken) pl = {tarvel_win_base + a.addr, true, true, 0};
        } else if (a.fixed || a.noreplace) {
            return -LX_ENOMEM;
        }
    } else if (!a.fixed && a.addr % PG == 0 && in_room_middle(a.addr, a.len16)) {
        pl.host_fixed = true;
    }
    // Executable file code placed by the host gets 4 MiB of stub space in
    // front of it, so that the rewriter's stubs for it are always in reach.
    if (!a.anon && !a.shared && !pl.host_fixed && !a.noreplace && !pl.window && (eff & LX_PROT_EXEC)) {
        uint64_t at = pl.target > STUB_FRONT ? pl.target - STUB_FRONT : 0;
        void *r = tarvel_vm_map(at, a.len16 + STUB_FRONT, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                -1, 0);
        if (r != MAP_FAILED) {
            tarvel_spare_add((uint64_t)r, STUB_FRONT);
            pl.target = (uint64_t)r + STUB_FRONT;
            pl.host_fixed = true;
        }
    }
    pl.hflags = (a.flags & LX_MAP_NORESERVE ? MAP_NORESERVE : 0) | (pl.host_fixed ? MAP_FIXED : 0);
    return 0;
}

// Backing by the file itself: a memory file's shared views, another shared
// file, or a private file mapping the code area maps directly. Leaves p
// MAP_FAILED where anonymous memory (filled with a copy) is to back it.
int64_t mmap_file(const map_ask &a, const map_place &pl, map_backing &b) {
    tarvel_jit_memfd *jit = b.how == HOW_SHARED_FILE ? tarvel_memfd_for(a.fd) : nullptr;
    char memfd_name[256];
    bool memfd_code = b.how == HOW_SHARED_FILE && !jit && (b.eff & LX_PROT_EXEC) &&
                      tarvel_memfd_name(a.fd, memfd_name, sizeof memfd_name) >= 0;
    if (jit || memfd_code) return jit_map(jit, pl.target, pl.host_fixed, a.len16, b.eff, pl.hflags, a.fd, a.off, &b.p);
    if (b.how == HOW_SHARED_FILE) {
        b.p = tarvel_vm_map(pl.target, a.len16, host_prot(a.prot & 3), pl.hflags | MAP_SHARED, a.fd, a.off);
        return 0;
    }
    if (b.how != HOW_COPY) return 0;
    uint64_t at;
    tarvel_fmap_kind k =
        tarvel_file_map_private(pl.target, a.len16, host_prot(b.eff), pl.hflags, a.fd, a.off, pl.window, &at);
    if (k == TARVEL_FMAP_COPY) return 0;
    b.p = (void *)at;
    b.how = HOW_DIRECT;
    b.code_shared = k == TARVEL_FMAP_SHARED_CODE;
    if (k == TARVEL_FMAP_DIRECT_CODE) b.eff &= ~LX_PROT_EXEC;
    return 0;
}

// Large anonymous reservations give the rewriter stub space right in front.
void mmap_reservation(const map_ask &a, const map_place &pl, map_backing &b) {
    if (b.how != HOW_ANON || a.fixed || a.noreplace || b.eff != 0 || pl.window || a.len < BIG_RESERVATION ||
        a.shared || !(a.addr == 0 || (a.addr % PG == 0 && a.addr >= 0x100400000ull)))
        return;
    uint64_t at = a.addr ? a.addr - STUB_FRONT : 0;
    void *r = tarvel_vm_map(at, a.len16 + STUB_FRONT, PROT_NONE, pl.hflags | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r != MAP_FAILED && a.addr && (uint64_t)r != at) {
        munmap(r, a.len16 + STUB_FRONT);
        r = MAP_FAILED;
    }
    if (r == MAP_FAILED) return;
    tarvel_spare_add((uint64_t)r, STUB_FRONT);
    b.p = (char *)r + STUB_FRONT;
}

// Anonymous memory, or a copy of the file in it: mapped writable first when
// it is to be filled or made executable (rewritten) before the guest sees it.
void mmap_fresh(const map_ask &a, const map_place &pl, map_backing &b) {
    uint64_t first = b.how == HOW_ANON ? b.eff & (LX_PROT_READ | LX_PROT_WRITE) : LX_PROT_READ | LX_PROT_WRITE;
    int share = b.how == HOW_ANON && a.shared ? MAP_SHARED : MAP_PRIVATE;
    b.p = tarvel_vm_map(pl.target, a.len16, host_prot(first), pl.hflags | share | MAP_ANONYMOUS, -1, 0);
    if (b.p == MAP_FAILED) return;
    if (b.how == HOW_COPY) {
        copy_fill(a.fd, (uint64_t)b.p, a.len, a.off);
        if ((b.eff & LX_PROT_EXEC) && !tarvel_code_copied(a.fd, a.off, (uint64_t)b.p, a.len16))
            b.eff &= ~LX_PROT_EXEC;
    }
    if (first == b.eff) return;
    if (b.how == HOW_ANON && (b.eff & LX_PROT_EXEC)) code_becomes_executable((uint64_t)b.p, a.len16);
    if (mprotect(b.p, a.len16, host_prot(b.eff)) != 0) {
        int e = errno;
        give_back((uint64_t)b.p, a.len16);
        errno = e;
        b.p = MAP_FAILED;
    } else if (b.eff & LX_PROT_EXEC) {
        tarvel_icache_invalidate((uint64_t)b.p, a.len16);
    }
}

// Backing: the file, a reservation or fresh memory. A failure leaves p
// MAP_FAILED with errno set, or returns the error, its placement undone.
int64_t mmap_back(const map_ask &a, const map_place &pl, uint64_t eff, map_backing &b) {
    b = {MAP_FAILED, a.anon ? HOW_ANON : a.shared ? HOW_SHARED_FILE : HOW_COPY, eff, false, false};
    b.write_sealed = b.how == HOW_SHARED_FILE &&
                     (tarvel_memfd_sealed(a.fd) & (F_SEAL_WRITE_BIT | F_SEAL_FUTURE_WRITE_BIT));
    if (int64_t e = mmap_file(a, pl, b)) {
        if (pl.window) window_release(a.addr, a.len);
        return e;
    }
    mmap_reservation(a, pl, b);
    if (b.p == MAP_FAILED && (b.how == HOW_ANON || b.how == HOW_COPY)) mmap_fresh(a, pl, b);
    return 0;
}

// A mapping that failed: its window pages go back, and a fixed request may
// have replaced what was there.
int64_t mmap_failed(const map_ask &a, const map_place &pl) {
    int64_t e = lx_err();
    if (pl.window) window_release(a.addr, a.len);
    if (pl.window || pl.host_fixed) {
        uint64_t h = pl.window ? pl.target : a.addr;
        g_book.lock.lock();
        books_unmapped(h, h + a.len16);
        g_book.lock.unlock();
    }
    return e;
}

// The books of the new mapping at [start, start + len16), in place of what
// they held there.
void mmap_books(const map_ask &a, const map_place &pl, const map_backing &b, uint64_t start) {
    uint64_t end = start + a.len16;
    uint32_t f = (a.shared ? BK_SHARED : 0) | (b.write_sealed ? BK_SEALED : 0) |
                 (a.wx_asked && !pl.window ? BK_WX : 0) | (a.exec_asked ? BK_EXEC : 0) |
                 (a.shared && (b.eff & LX_PROT_EXEC) ? BK_SHARED_EXEC : 0) |
                 (b.how == HOW_DIRECT ? BK_DIRECT : 0) | (b.code_shared ? BK_SHARED_CODE : 0);
    g_book.lock.lock();
    g_book.map(start, end, f, a.off);
    split_forget(start, start + a.len);
    wx_books_changed(start, end);
    if (!a.exec_asked) module_forget(start, end);
    copy_forget(start, end);
    g_book.lock.unlock();
    if (b.how == HOW_COPY || b.how == HOW_DIRECT) copy_note(start, end, a.fd, a.off, b.how == HOW_DIRECT);
    if ((b.how == HOW_COPY || b.how == HOW_DIRECT) && (b.eff & LX_PROT_WRITE)) note_relro(a.fd, start, a.len, a.off);
}

// Mapping statistics (TARVEL_MAPSTATS) and the copy time of code
// (TARVEL_MMAP_TIME).
void mmap_stats(const map_ask &a, const map_place &pl, const map_backing &b, uint64_t start, bool timed,
                int64_t t0) {
    char path[100] = "";
    bool want_path = !a.anon && (ms_on() || (timed && a.exec_asked));
    if (want_path) fd_path(a.fd, path, sizeof path);
    if (ms_on()) {
        g_book.lock.lock();
        ms_add(start, start + a.len, path, stats_kind(b.how, pl.window, a.exec_asked));
        g_book.lock.unlock();
    }
    if (timed && a.exec_asked && b.how == HOW_COPY) {
        int64_t us = uptime_us() - t0;
        const char *base = strrchr(path, '/');
        if (us > 500)
            fprintf(stderr, "tarvel: mmap-time: %s %llu KB copied: %llu us\n", base ? base + 1 : path,
                    (unsigned long long)(a.len / 1024), (unsigned long long)us);
    }
}

} // namespace

int64_t lx_mmap(uint64_t addr, uint64_t len, uint64_t prot, uint64_t flags, int fd, uint64_t off) {
    map_ask a;
    if (int64_t e = mmap_args(a, addr, len, prot, flags, fd, off)) return e;
    bool timed = g_settings.mmap_time;
    int64_t t0 = timed ? uptime_us() : 0;
    if (int64_t e = mmap_allowed(a)) return e;

    // W+X is asked of W^X pages: writable first.
    uint64_t eff = a.wx_asked ? prot & 7 & ~LX_PROT_EXEC : prot & 7;
    map_place pl;
    if (int64_t e = mmap_place(a, eff, pl)) return e;
    map_backing b;
    if (int64_t e = mmap_back(a, pl, eff, b)) return e;
    if (b.p == MAP_FAILED) return mmap_failed(a, pl);
    uint64_t start = (uint64_t)b.p;
    if (a.noreplace && !pl.window && start != addr) {
        give_back(start, a.len16);
        return -LX_EEXIST;
    }

    mmap_books(a, pl, b, start);
    if (a.wx_asked && pl.window)
        fprintf(stderr, "tarvel: mmap W+X below 4GB (asked for %#llx, len=%#llx, flags=%#lx): X dropped\n",
                (unsigned long long)addr, (unsigned long long)len, (unsigned long)flags);
    mmap_stats(a, pl, b, start, timed, t0);
    return pl.window ? (int64_t)addr : (int64_t)start;
}

int64_t lx_munmap(uint64_t addr, uint64_t len, tarvel_frame *f) {
    if (addr % LX_PAGE4K || len == 0 || addr + len < addr) return -LX_EINVAL;
    tarvel_thread *t = tarvel_self();
    uint64_t h = tarvel_g2h(addr), fh = (uint64_t)(uintptr_t)f;
    if (f && fh >= h && fh < h + len && t->nexit_unmap < TARVEL_EXIT_UNMAPS) {
        // A thread that frees its own stack keeps it until its host thread ends.
        t->exit_unmap[t->nexit_unmap].addr = h;
        t->exit_unmap[t->nexit_unmap].len = len;
        t->nexit_unmap++;
        return 0;
    }
    auto host = [](uint64_t a, uint64_t n) -> int64_t {
        uint64_t n16 = tarvel_page_up(n);
        tarvel_spare_forget(a, a + n16);
        if (on_stub_memory("munmap", a, n16)) return -LX_EINVAL;
        if (!give_back(a, n16)) return lx_err();
        g_book.lock.lock();
        books_unmapped(a, a + n16);
        g_book.lock.unlock();
        return 0;
    };
    if (!lx_window_addr(addr)) return host(addr, len);
    auto win = [](uint64_t a, uint64_t n) -> int64_t {
        uint64_t wh = tarvel_win_base + a, n16 = tarvel_page_up(n);
        if (!tarvel_vm_reserve(wh, n16)) return lx_err();
        g_book.lock.lock();
        win_mark(a, n, false);
        books_unmapped(wh, wh + n16);
        g_book.lock.unlock();
        return 0;
    };
    return split_at_window(addr, len, win, host);
}

void tarvel_mm_unmap_deferred(uint64_t host, uint64_t len) {
    bool window = host - tarvel_win_base < TARVEL_WINDOW;
    lx_munmap(window ? host - tarvel_win_base : host, len, nullptr);
}

int64_t lx_mprotect(uint64_t addr, uint64_t len, uint64_t prot) {
    auto one = [prot](uint64_t a, uint64_t n) -> int64_t {
        uint64_t h = tarvel_g2h(a), n16 = tarvel_page_up(n);
        if (lx_window_addr(a) && !window_all_used(a, n16)) return -LX_ENOMEM;
        if (on_stub_memory("mprotect", h, n16)) return -LX_EINVAL;
        if ((prot & LX_PROT_WRITE) && sm_write_sealed(h, h + n16)) return -LX_EACCES;
        // Noted before the W^X pages see the call: a page is known to be
        // executable before the host makes it so.
        g_book.lock.lock();
        g_book.protect(h, h + n16, prot & LX_PROT_EXEC);
        g_book.lock.unlock();
        uint64_t p = prot;
        if (p & (LX_PROT_WRITE | LX_PROT_EXEC)) {
            int hp = host_prot(p);
            int64_t r;
            if (tarvel_wx_mprotect(h, n16, &hp, &r)) return r;
            p = lx_prot(hp);
        }
        bool wx_work = wx_any();
        if (wx_work) tarvel_wx_work_lock();
        g_book.lock.lock();
        g_book.protect_plain(h, h + n16, p & LX_PROT_WRITE);
        wx_books_changed(h, h + n16);
        uint64_t kept[4];
        int nkept = p & LX_PROT_WRITE ? 0 : g_book.keep_in(h, h + n16, kept, 4);
        g_book.lock.unlock();
        if (wx_work) tarvel_wx_work_unlock();
        int hp = host_prot(p);
        uint64_t at = h;
        for (int i = 0; i < nkept; i++) {
            if (kept[i] > at && mprotect((void *)at, kept[i] - at, hp)) return lx_err();
            if (kept[i] + PG > at) at = kept[i] + PG;
        }
        if (at < h + n16 && mprotect((void *)at, h + n16 - at, hp)) return lx_err();
        return 0;
    };
    if (!lx_window_addr(addr)) return one(addr, len);
    return split_at_window(addr, len, one, one);
}

int64_t madvise_dontneed(uint64_t addr, uint64_t len, uint64_t advice, tarvel_frame *, int force) {
    if (addr % PG) return -LX_EINVAL;
    if (advice != LX_MADV_DONTNEED) return 0;
    uint64_t h = tarvel_g2h(addr), end = h + tarvel_page_up(len);
    // Private memory the books hold nothing of but direct file mappings (a
    // thread's stack, a heap) is discarded in one host call, as Linux
    // discards it: zeroes, or the file's bytes again. Code, shared mappings
    // and copies of files go region by region.
    g_book.lock.lock();
    bool plain = !module_in(h, end) && !g_book.any(BK_SHARED, h, end) && !copy_overlaps(h, end);
    g_book.lock.unlock();
    if (plain && tarvel_vm_discard(h, end - h)) return 0;
    struct piece {
        uint64_t start, end;
        int prot;
        bool shared;
    };
    struct walk {
        uint64_t from, to;
        piece got[64];
        int n;
    } w{h, end, {}, 0};
    while (w.from < end) {
        w.n = 0;
        tarvel_vm_regions(
            [](const tarvel_region &r, void *arg) {
                auto *w = (walk *)arg;
                if (r.end <= w->from) return true;
                if (r.start >= w->to || w->n == 64) return false;
                w->got[w->n++] = {r.start > w->from ? r.start : w->from, r.end < w->to ? r.end : w->to,
                                  r.prot, r.shared};
                return true;
            },
            &w);
        for (int i = 0; i < w.n; i++) {
            const piece &pc = w.got[i];
            if (pc.shared || (!(pc.prot & PROT_READ) && !force)) continue;
            g_book.lock.lock();
            const tarvel_module *m = module_in(pc.start, pc.end);
            char code_path[128];
            if (m) memcpy(code_path, m->path, sizeof code_path);
            bool keep = m || g_book.any(BK_SHARED, pc.start, pc.end);
            g_book.lock.unlock();
            static std::atomic<int> said;
            if (m && said.fetch_add(1) < 3)
                fprintf(
                    stderr,
                    "tarvel: madvise(MADV_DONTNEED) on code of %s [%#llx, %#llx) by thread %d \"%s\": kept\n",
                    code_path, (unsigned long long)pc.start, (unsigned long long)pc.end, tarvel_cur_tid(),
                    tarvel_self()->name);
            if (keep) continue;
            int fill_prot = pc.prot | PROT_READ | PROT_WRITE;
            if (mmap((void *)pc.start, pc.end - pc.start, fill_prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                     -1, 0) == MAP_FAILED)
                continue;
            copy_refill(pc.start, pc.end);
            if (fill_prot != pc.prot) mprotect((void *)pc.start, pc.end - pc.start, pc.prot);
        }
        if (w.n < 64) break;
        w.from = w.got[w.n - 1].end;
    }
    return 0;
}

namespace {

// Books of a mapping that grew in place: a shared or direct file mapping
// grows as what it is.
void books_grown(uint64_t old_end, uint64_t new_end) {
    g_book.lock.lock();
    const tarvel_book_range *r = g_book.at(old_end - 1);
    if (r && r->end == old_end) {
        uint32_t f = (r->flags & BK_SHARED ? r->flags & (BK_SHARED | BK_SEALED) : 0) | (r->flags & BK_DIRECT);
        g_book.edit(old_end, new_end, 0, f, r->off + (old_end - r->start));
    }
    g_book.lock.unlock();
}

// What the books kept beside the book hold of pages moved from [from, from +
// len) to dest (caller holds g_book.lock).
void others_moved(uint64_t from, uint64_t len, uint64_t dest, bool keep_old) {
    uint64_t to = from + len;
    wx_books_moved(from, to, dest, keep_old);
    copy_move(from, to, dest, keep_old);
    split_forget(from, to);
    split_forget(dest, dest + len);
    // Code moves with its record; what is left of a record at the old place
    // no longer describes code there.
    module_forget(dest, dest + len);
    if (!keep_old) {
        for (int i = 0; i < g_nmodules; i++) {
            tarvel_module &m = g_modules[i];
            if (m.start >= from && m.end <= to) {
                m.start = m.start - from + dest;
                m.end = m.end - from + dest;
            }
        }
        module_forget(from, to);
    }
}

} // namespace

static int64_t mremap_call(const lx_call &c);

int64_t lx_mremap(const lx_call &c) {
    int64_t r = mremap_call(c);
    if (r >= 0) {
        tarvel_dbt_invalidate(c.a[0], c.a[1]);
        tarvel_dbt_invalidate((uint64_t)r, c.a[2]);
    }
    return r;
}

static int64_t mremap_call(const lx_call &c) {
    uint64_t old = c.a[0], old_len = c.a[1], new_len = c.a[2], flags = c.a[3], new_addr = c.a[4];
    bool maymove = flags & LX_MREMAP_MAYMOVE, fixed = flags & LX_MREMAP_FIXED,
         keep_old = flags & LX_MREMAP_DONTUNMAP;
    if ((flags & ~(LX_MREMAP_MAYMOVE | LX_MREMAP_FIXED | LX_MREMAP_DONTUNMAP)) ||
        ((fixed || keep_old) && !maymove) || (keep_old && old_len != new_len))
        return -LX_EINVAL;
    // A length of 0 would ask for a second view of shared pages, which the host cannot make this way.
    if (old % PG || old_len == 0 || new_len == 0 || old_len > USER_TOP || new_len > USER_TOP)
        return -LX_EINVAL;
    uint64_t o = tarvel_page_up(old_len), n = tarvel_page_up(new_len);
    if (old + o > USER_TOP) return -LX_EINVAL;
    bool old_window = lx_window_addr(old);
    if (old_window && (old + o > TARVEL_WINDOW || !window_all_used(old, o))) return -LX_EFAULT;
    uint64_t oh = tarvel_g2h(old);
    if (!old_window && tarvel_iosurface_overlaps(oh, oh + o)) return -LX_EINVAL;

    if (!fixed && !keep_old) {
        if (n <= o) {
            if (n < o) {
                if (int64_t r = lx_munmap(old + n, o - n, nullptr)) return r;
            }
            return (int64_t)old;
        }
        if (old_window) return -LX_ENOMEM; // window mappings neither grow nor move
        if (tarvel_vm_grow(oh, o, n)) {
            books_grown(oh + o, oh + n);
            return (int64_t)old;
        }
        if (!maymove) return -LX_ENOMEM;
    }

    uint64_t dest;
    bool new_window = false;
    if (fixed) {
        if (new_addr % PG || (new_addr < old + o && old < new_addr + n)) return -LX_EINVAL;
        if (lx_window_addr(new_addr)) {
            if (new_addr + n > TARVEL_WINDOW) return -LX_EINVAL;
            g_book.lock.lock();
            win_mark(new_addr, n, true);
            g_book.lock.unlock();
            new_window = true;
            dest = tarvel_win_base + new_addr;
        } else {
            if (new_addr + n > USER_TOP) return -LX_EINVAL;
            tarvel_spare_forget(new_addr, new_addr + n);
            if (on_stub_memory("mremap(MREMAP_FIXED)", new_addr, n)) return -LX_EINVAL;
            dest = new_addr;
        }
    } else {
        void *r = tarvel_vm_map(0, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) return lx_err();
        dest = (uint64_t)r;
    }
    if (!tarvel_vm_move(oh, o, n, dest, keep_old)) {
        if (new_window)
            window_release(new_addr, n);
        else if (!fixed)
            munmap((void *)dest, n);
        return -LX_ENOMEM;
    }
    // The old window range is a hole now: give it back to the reserve at once.
    if (old_window && !keep_old) tarvel_vm_reserve(oh, o);

    uint64_t moved = o < n ? o : n;
    g_book.lock.lock();
    g_book.move(oh, o, n, dest, keep_old);
    others_moved(oh, moved, dest, keep_old);
    if (!keep_old) {
        others_forget(oh, oh + o);
        if (old_window) win_mark(old, o, false);
    }
    g_book.lock.unlock();
    if (keep_old) {
        // The old range stays mapped but empty; copied file bytes come back.
        // What comes back of code is not rewritten: it must not run.
        tarvel_region r;
        if (tarvel_vm_region_at(oh, &r) && r.start <= oh && !r.shared) {
            int prot = r.prot & ~PROT_EXEC;
            mprotect((void *)oh, o, prot | PROT_READ | PROT_WRITE);
            copy_refill(oh, oh + o);
            mprotect((void *)oh, o, prot);
        }
    }
    for (uint64_t pg = oh; pg < oh + moved; pg += PG) {
        if (tarvel_pristine_code(pg)) {
            pristine_add(dest, dest + moved);
            break;
        }
    }
    return new_window ? (int64_t)new_addr : (int64_t)dest;
}

// Code that was translated from memory mapped anew or unmapped is gone with it.
int64_t lx_mmap(const lx_call &c) {
    uint64_t addr = c.a[0], len = c.a[1], prot = c.a[2], flags = c.a[3], off = c.a[5];
    int fd = (int)c.a[4];
    // A surface's descriptor maps the surface's own memory, wherever it lies.
    if (!(flags & (LX_MAP_ANONYMOUS | LX_MAP_FIXED)) && lx_map_shared(flags) && tarvel_guest_fd(fd)) {
        if (uint32_t id = (uint32_t)tarvel_iosurface_id(fd)) {
            if (len == 0 || off % LX_PAGE4K) return -LX_EINVAL;
            uint64_t at = tarvel_iosurface_map(id, len, off);
            return at ? (int64_t)at : lx_err();
        }
    }
    int64_t r;
    if ((flags & LX_MAP_FIXED) && !(flags & LX_MAP_FIXED_NOREPLACE) && (!lx_map_shared(flags) || addr % PG) &&
        p4k_wanted_at(addr, len, 0)) {
        r = p4k_mmap_fixed(addr, len, prot, flags, fd, off);
    } else {
        r = lx_mmap(addr, len, prot, flags, fd, off);
        if (r >= 0) pad_note((uint64_t)r, len);
    }
    if (r >= 0) tarvel_dbt_invalidate((uint64_t)r, len);
    return r;
}

int64_t lx_munmap(const lx_call &c) {
    uint64_t addr = c.a[0], len = c.a[1];
    if (addr % LX_PAGE4K || len == 0 || addr + len < addr) return -LX_EINVAL;
    if (!lx_window_addr(addr) && tarvel_iosurface_unmap(addr, len)) return 0;
    int64_t r;
    if (p4k_wanted_at(addr, len, 1)) {
        r = p4k_munmap(addr, len, c.f);
    } else {
        r = lx_munmap(addr, len, c.f);
        if (r == 0 && ((addr + len + 0xfff) & 0x3000)) pad_set(tarvel_page_down(addr + len), 0);
    }
    if (r == 0) tarvel_dbt_invalidate(addr, len);
    return r;
}

int64_t lx_mprotect(const lx_call &c) {
    uint64_t addr = c.a[0], len = c.a[1], prot = c.a[2];
    if (addr % LX_PAGE4K || (prot & ~(uint64_t)(7 | LX_PROT_SEM | LX_PROT_BTI))) return -LX_EINVAL;
    if (len == 0) return 0;
    if (addr + len < addr || addr + len > USER_TOP) return -LX_ENOMEM;
    if (p4k_wanted_at(addr, len, 1)) return p4k_mprotect(addr, len, prot);
    return lx_mprotect(addr, len, prot);
}

int64_t lx_madvise(const lx_call &c) {
    uint64_t addr = c.a[0], len = c.a[1], advice = c.a[2];
    bool known = advice <= 4 || (advice >= 8 && advice <= 25) || advice == 100 || advice == 101;
    if (addr % LX_PAGE4K || !known) return -LX_EINVAL;
    uint64_t end = (addr + len + LX_PAGE4K - 1) & ~(LX_PAGE4K - 1);
    if (end < addr) return -LX_EINVAL;
    if (end == addr) return 0;
    auto host = [&](uint64_t a, uint64_t n) -> int64_t {
        if (a % PG || n % PG) return p4k_madvise(a, n, advice, c.f);
        return madvise_dontneed(a, n, advice, c.f, 0);
    };
    if (!lx_window_addr(addr)) return host(addr, len);
    auto win = [&](uint64_t a, uint64_t n) { return madvise_dontneed(a, n, advice, c.f, 0); };
    return split_at_window(addr, len, win, host);
}

int64_t lx_msync(const lx_call &c) {
    uint64_t addr = c.a[0], len = c.a[1], flags = c.a[2];
    if (addr % LX_PAGE4K || (flags & ~(LX_MS_ASYNC | LX_MS_INVALIDATE | LX_MS_SYNC)) ||
        ((flags & LX_MS_ASYNC) && (flags & LX_MS_SYNC)))
        return -LX_EINVAL;
    if (addr + len < addr) return -LX_ENOMEM;
    auto host = [flags](uint64_t a, uint64_t n) -> int64_t {
        uint64_t from = tarvel_page_down(a), to = tarvel_page_up(a + n);
        if (to == from) return 0;
        return msync((void *)from, to - from, flags & LX_MS_SYNC ? MS_SYNC : MS_ASYNC) ? lx_err() : 0;
    };
    if (!lx_window_addr(addr)) return host(addr, len);
    auto win = [](uint64_t a, uint64_t n) -> int64_t {
        g_book.lock.lock();
        bool used = win_any_used(a, n ? n : 1);
        g_book.lock.unlock();
        return used ? 0 : -LX_ENOMEM;
    };
    return split_at_window(addr, len, win, host);
}

int64_t lx_mincore(const lx_call &c) {
    uint64_t addr = c.a[0], len = c.a[1];
    if (addr % LX_PAGE4K) return -LX_EINVAL;
    if (addr + len < addr || addr + len > USER_TOP) return -LX_ENOMEM;
    uint64_t from = tarvel_page_down(addr), to = tarvel_page_up(addr + len);
    // Every page of the range must be mapped, as callers probe addresses with it.
    if (lx_window_addr(addr)) {
        uint64_t wend = to < TARVEL_WINDOW ? to : TARVEL_WINDOW;
        if (!window_all_used(from, wend - from)) return -LX_ENOMEM;
        from = wend;
    }
    if (from < to && !host_covered(from, to)) return -LX_ENOMEM;
    memset(tarvel_gptr(c.a[2]), 1, (len + PG - 1) / PG);
    return 0;
}
