#include "platform/vm.h"

#include "platform/fd.h"
#include "platform/page.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

void tarvel_vm_early() {
    void *p = mmap(nullptr, TARVEL_PAGE, PROT_NONE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) munmap(p, TARVEL_PAGE);
}

void *tarvel_vm_map_at(uint64_t addr, uint64_t len, int prot) {
    void *p = mmap((void *)addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if ((uint64_t)p != addr) {
        munmap(p, len);
        return nullptr;
    }
    return p;
}

// Mappings placed anywhere go to an area of their own, one after another.
// Under the emulator an address the host picks may lie right beside the
// emulator's own memory: the host merges the two regions and the emulator
// leaves the merged region out of /proc/self/maps, so that region queries
// would miss guest memory.
namespace {
constexpr uint64_t AREA_LO = 0x200000000000ull, AREA_HI = 0x600000000000ull, LOW_4G = 1ull << 32;
std::atomic<uint64_t> g_next{AREA_LO};

// A place of len bytes aligned to align, taken from the area.
uint64_t area_take(uint64_t len, uint64_t align) {
    uint64_t cur = g_next.load(std::memory_order_relaxed), at, next;
    do {
        at = (cur + align - 1) & ~(align - 1);
        next = at + tarvel_page_up(len);
        if (next > AREA_HI || next < at) {
            at = (AREA_LO + align - 1) & ~(align - 1);
            next = at + tarvel_page_up(len);
        }
    } while (!g_next.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return at;
}

// mmap at addr when the host gives exactly that place; MAP_FAILED (errno
// EEXIST) when it would put the mapping elsewhere.
void *map_exactly(uint64_t addr, uint64_t len, int prot, int flags, int fd, uint64_t off) {
    void *p = mmap((void *)addr, len, prot, flags & ~MAP_FIXED, fd, (off_t)off);
    if (p == MAP_FAILED || (uint64_t)p == addr) return p;
    munmap(p, len);
    errno = EEXIST;
    return MAP_FAILED;
}

void *map_anywhere(uint64_t len, uint64_t align, int prot, int flags, int fd, uint64_t off) {
    for (int i = 0; i < 16; i++) {
        void *p = map_exactly(area_take(len, align), len, prot, flags, fd, off);
        if (p != MAP_FAILED || errno != EEXIST) return p;
    }
    // The area is crowded: a reservation one alignment longer wherever the
    // host likes (above 4 GiB), the mapping placed over its aligned part.
    uint64_t want = len + align;
    void *r = mmap(nullptr, want, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return r;
    if ((uint64_t)r < LOW_4G) {
        munmap(r, want);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    uint64_t s = (uint64_t)r, a = (s + align - 1) & ~(align - 1);
    void *p = mmap((void *)a, len, prot, flags | MAP_FIXED, fd, (off_t)off);
    if (p == MAP_FAILED) {
        int e = errno;
        munmap(r, want);
        errno = e;
        return p;
    }
    if (a > s) munmap(r, a - s);
    if (s + want > a + len) munmap((void *)(a + len), s + want - (a + len));
    return p;
}
} // namespace

void *tarvel_vm_map_aligned(uint64_t len, uint64_t align, int prot) {
    if (align < TARVEL_PAGE) align = TARVEL_PAGE;
    void *p = map_anywhere(len, align, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void *tarvel_vm_map(uint64_t addr, uint64_t len, int prot, int flags, int fd, uint64_t off) {
    if (flags & MAP_FIXED) {
        if (addr % TARVEL_PAGE) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return mmap((void *)addr, len, prot, flags, fd, (off_t)off);
    }
    if (addr && addr % TARVEL_PAGE == 0) {
        void *p = map_exactly(addr, len, prot, flags, fd, off);
        if (p != MAP_FAILED || errno != EEXIST) return p;
    }
    return map_anywhere(len, TARVEL_PAGE, prot, flags, fd, off);
}

bool tarvel_vm_reserve(uint64_t addr, uint64_t len) {
    return mmap((void *)addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) !=
           MAP_FAILED;
}

bool tarvel_vm_discard(uint64_t addr, uint64_t len) { return madvise((void *)addr, len, MADV_DONTNEED) == 0; }

bool tarvel_vm_move(uint64_t from, uint64_t len, uint64_t new_len, uint64_t to, bool keep_old) {
    int flags = MREMAP_MAYMOVE | MREMAP_FIXED | (keep_old ? MREMAP_DONTUNMAP : 0);
    return mremap((void *)from, len, new_len, flags, (void *)to) != MAP_FAILED;
}

bool tarvel_vm_grow(uint64_t addr, uint64_t len, uint64_t new_len) {
    return mremap((void *)addr, len, new_len, 0) != MAP_FAILED;
}

static uint64_t hex_field(const char *&p) {
    uint64_t v = 0;
    for (;; p++) {
        char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
        else break;
    }
    return v;
}

// Parses one line "start-end perms offset dev inode   path".
static bool parse_line(const char *p, const char *end, tarvel_region &r) {
    r.start = hex_field(p);
    if (*p++ != '-') return false;
    r.end = hex_field(p);
    if (*p++ != ' ' || end - p < 5) return false;
    r.prot = (p[0] == 'r' ? PROT_READ : 0) | (p[1] == 'w' ? PROT_WRITE : 0) | (p[2] == 'x' ? PROT_EXEC : 0);
    r.shared = p[3] == 's';
    p += 5;
    r.offset = hex_field(p);
    int fields = 0;  // device and inode
    while (p < end && fields < 2) {
        while (p < end && *p == ' ') p++;
        while (p < end && *p != ' ') p++;
        fields++;
    }
    while (p < end && *p == ' ') p++;
    size_t n = (size_t)(end - p);
    if (n >= sizeof r.path) n = sizeof r.path - 1;
    memcpy(r.path, p, n);
    r.path[n] = 0;
    return true;
}

namespace {
std::atomic<uint64_t> g_region_reads;
}

uint64_t tarvel_vm_region_reads() { return g_region_reads.load(std::memory_order_relaxed); }

int tarvel_vm_regions(bool (*fn)(const tarvel_region &r, void *arg), void *arg) {
    g_region_reads.fetch_add(1, std::memory_order_relaxed);
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[8192];
    size_t have = 0;
    int count = 0;
    bool more = true, stop = false;
    while (more && !stop) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) more = false;
        else have += (size_t)n;
        size_t used = 0;
        for (;;) {
            char *nl = (char *)memchr(buf + used, '\n', have - used);
            if (!nl && more) break;
            char *end = nl ? nl : buf + have;
            if (end == buf + used) break;
            tarvel_region r;
            if (parse_line(buf + used, end, r)) {
                count++;
                if (!fn(r, arg)) {
                    stop = true;
                    break;
                }
            }
            used = (size_t)(end - buf) + (nl ? 1 : 0);
            if (used >= have) break;
        }
        memmove(buf, buf + used, have - used);
        have -= used;
        if (have == sizeof buf) have = 0;  // a line longer than the buffer: dropped
    }
    close(fd);
    return count;
}

namespace {
struct region_find {
    uint64_t addr;
    tarvel_region *out;
    bool found;
};
}  // namespace

bool tarvel_vm_region_at(uint64_t addr, tarvel_region *out) {
    region_find f{addr, out, false};
    tarvel_vm_regions(
        [](const tarvel_region &r, void *arg) {
            auto *f = (region_find *)arg;
            if (r.end <= f->addr) return true;
            *f->out = r;
            f->found = true;
            return false;
        },
        &f);
    return f.found;
}

namespace {

// Copies go through private pipes, each taken by one copy at a time. There
// are a few: a signal handler that copies while its thread was in a copy of
// its own takes another one, where with a single pipe it would wait for good.
constexpr int COPIERS = 4;
struct copier {
    std::atomic<bool> busy{false};
    int fd[2] = {-1, -1};
};
copier g_copiers[COPIERS];
std::atomic<bool> g_fork_handled{false};

// A fork child has no copy under way, though other threads of the parent
// may have had some (their busy marks would keep every copy of the child
// waiting for good), and needs pipes of its own: the parent's are shared
// with it, and copies of the two would take each other's bytes.
void safe_copy_forked() {
    for (copier &c : g_copiers) {
        for (int &fd : c.fd) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        c.busy.store(false, std::memory_order_release);
    }
}

copier *take_copier() {
    for (int i = 0;; i = (i + 1) % COPIERS)
        if (!g_copiers[i].busy.exchange(true, std::memory_order_acquire)) return &g_copiers[i];
}

// Copies through a private pipe: the kernel checks both sides. Bytes a
// failed read leaves in the pipe are drained, so the next copy starts clean.
bool safe_copy(void *dst, const void *src, size_t len) {
    if (!g_fork_handled.exchange(true)) pthread_atfork(nullptr, nullptr, safe_copy_forked);
    copier *c = take_copier();
    int *fd = c->fd;
    bool ok = true;
    if (fd[0] < 0) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) ok = false;
        else {
            fd[0] = tarvel_fd_to_private(p[0]);
            fd[1] = tarvel_fd_to_private(p[1]);
        }
    }
    auto *d = (char *)dst;
    auto *s = (const char *)src;
    while (ok && len) {
        size_t n = len > 4096 ? 4096 : len;
        ssize_t w = write(fd[1], s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        size_t got = 0;
        bool into_dst = true;
        char scratch[256];
        while (got < (size_t)w) {
            size_t want = (size_t)w - got;
            ssize_t r = into_dst ? read(fd[0], d + got, want)
                                 : read(fd[0], scratch, std::min(want, sizeof scratch));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EFAULT && into_dst) {
                into_dst = false;
                continue;
            }
            if (r <= 0) break;
            got += (size_t)r;
        }
        if (got < (size_t)w) {  // the pipe could not be drained: a fresh one next time
            close(fd[0]);
            close(fd[1]);
            fd[0] = fd[1] = -1;
        }
        if (!into_dst || got < (size_t)w) {
            ok = false;
            break;
        }
        s += w, d += w, len -= (size_t)w;
    }
    c->busy.store(false, std::memory_order_release);
    return ok;
}

}  // namespace

bool tarvel_vm_safe_read(void *dst, const void *src, size_t len) { return safe_copy(dst, src, len); }

bool tarvel_vm_safe_write(void *dst, const void *src, size_t len) { return safe_copy(dst, src, len); }
