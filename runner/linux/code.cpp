// Private file mappings of code: direct, shared from a signed file, or copied
// and rewritten; module records, pristine code and the signature cache.
#include "runner/linux/code.h"

#include "common/codesig.h"
#include "platform/clock.h"
#include "platform/codesig.h"
#include "platform/icache.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "platform/xattr.h"
#include "runner/linux/fsview.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"
#include "runner/linux/syscall.h"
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

tarvel_module g_modules[TARVEL_MAX_MODULES];
int g_nmodules;

namespace {

constexpr int MAX_PRISTINE = 64;
constexpr int SIG_CACHE = 512;
constexpr uint64_t ID_BASIS = 0x14650fb0739d0383ull;

struct settings {
    bool copy_files, stats, no_pristine, read_whole, check;
    int shared; // 0 off, 1 on, 2 only files warmed in this boot
    const char *code_log, *pristine, *pristine_skip;
};

settings cfg() {
    static constinit tarvel_lazy<settings> s;
    return s.get([] {
        settings v{};
        v.copy_files = g_settings.copy_files;
        v.stats = g_settings.stats;
        v.no_pristine = g_settings.no_pristine;
        v.read_whole = g_settings.read_whole;
        v.check = g_settings.rewrite_check;
        const char *sh = g_settings.code_shared;
        v.shared = !sh ? 1 : sh[0] == '0' ? 0 : strcmp(sh, "warm") == 0 ? 2 : 1;
        v.code_log = g_settings.code_log;
        v.pristine = g_settings.pristine;
        v.pristine_skip = g_settings.pristine_skip;
        return v;
    });
}

struct range {
    uint64_t start, end;
};
range g_pristine[MAX_PRISTINE];
std::atomic<int> g_npristine;

std::atomic<uint64_t> g_code_shared_maps, g_code_shared_bytes, g_code_private_pages, g_code_sig_files,
    g_code_sig_ns;

// The signature cache keys on the file's state as well as its identity, so
// that a file changed in place is examined again.
struct sig_entry {
    uint64_t dev, ino, size;
    int64_t sec, nsec;
    int result;
};
struct {
    sig_entry seen[SIG_CACHE];
    int n;
    tarvel_spin lk;
} g_sig;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

} // namespace

// The path relative to the guest root when it lies under it, else as it is.
static const char *root_relative(const char *host) {
    if (g_view.root_len && strncmp(host, g_view.root, g_view.root_len) == 0 && host[g_view.root_len] == '/')
        return host + g_view.root_len;
    return host;
}

static bool under_root(const char *host) {
    return !g_view.root_len ||
           (strncmp(host, g_view.root, g_view.root_len) == 0 && host[g_view.root_len] == '/');
}

static bool ends_with(const char *s, const char *tail) {
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

static const char *last_component(const char *p) {
    const char *s = strrchr(p, '/');
    return s ? s + 1 : p;
}

// Whether name is one of the comma-separated entries of list.
static bool list_has(const char *list, const char *name) {
    if (!list) return false;
    size_t n = strlen(name);
    for (const char *p = list; *p;) {
        const char *c = strchr(p, ',');
        size_t len = c ? (size_t)(c - p) : strlen(p);
        if (len == n && strncmp(p, name, n) == 0) return true;
        if (!c) break;
        p = c + 1;
    }
    return false;
}

bool file_direct_ok(int fd, uint64_t off) {
    struct stat st;
    return off % TARVEL_PAGE == 0 && !cfg().copy_files && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool code_shared_on() {
    return cfg().shared != 0;
}

static bool is_warm(int fd) {
    static char boot[32];
    static std::atomic<bool> have{false};
    if (!have.load(std::memory_order_acquire)) {
        snprintf(boot, sizeof boot, "%ld", (long)tarvel_boot_time_s());
        have.store(true, std::memory_order_release);
    }
    char v[32];
    ssize_t n = tarvel_fgetxattr(fd, "tarvel.warm", v, 31);
    return n > 0 && (size_t)n == strlen(boot) && memcmp(v, boot, (size_t)n) == 0;
}

static int sig_examine(int fd, const struct stat &st) {
    if (cfg().shared == 2 && !is_warm(fd)) return 0;
    ssize_t len = tarvel_fgetxattr(fd, "tarvel.codesig", nullptr, 0);
    if (len < (ssize_t)TARVEL_CODESIG_MIN || len > (ssize_t)TARVEL_CODESIG_MAX) return 0;
    auto *attr = (unsigned char *)malloc((size_t)len);
    if (!attr) return 0;
    int result = 0;
    tarvel_codesig_head h;
    if (tarvel_fgetxattr(fd, "tarvel.codesig", attr, (size_t)len) == len) {
        memcpy(&h, attr, sizeof h);
        if (h.size == (uint64_t)st.st_size && h.mtime_sec == st.st_mtim.tv_sec &&
            h.mtime_nsec == st.st_mtim.tv_nsec) {
            int64_t t0 = now_ns();
            int err = tarvel_addsigs(fd, attr + sizeof h, (size_t)len - sizeof h);
            g_code_sig_ns.fetch_add((uint64_t)(now_ns() - t0), std::memory_order_relaxed);
            g_code_sig_files.fetch_add(1, std::memory_order_relaxed);
            result = err == 0;
            if (err && cfg().stats)
                fprintf(stderr, "tarvel: code signature of descriptor %d not accepted: %s\n", fd,
                        strerror(err));
            char path[4096];
            if (!err && cfg().code_log && tarvel_fd_host_path(fd, path, sizeof path)) {
                int lf = open(cfg().code_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                if (lf >= 0) {
                    fchmod(lf, 0644);
                    size_t pl = strlen(path);
                    path[pl] = '\n';
                    (void)!write(lf, path, pl + 1);
                    close(lf);
                }
            }
        }
    }
    free(attr);
    return result;
}

int code_sig_attach(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    sig_entry key{(uint64_t)st.st_dev, (uint64_t)st.st_ino, (uint64_t)st.st_size,
                  st.st_mtim.tv_sec,   st.st_mtim.tv_nsec,  0};
    g_sig.lk.lock();
    for (int i = 0; i < g_sig.n; i++) {
        const sig_entry &e = g_sig.seen[i];
        if (e.dev == key.dev && e.ino == key.ino && e.size == key.size && e.sec == key.sec &&
            e.nsec == key.nsec) {
            int r = e.result;
            g_sig.lk.unlock();
            return r;
        }
    }
    g_sig.lk.unlock();
    key.result = sig_examine(fd, st);
    g_sig.lk.lock();
    if (g_sig.n < SIG_CACHE) g_sig.seen[g_sig.n++] = key;
    g_sig.lk.unlock();
    return key.result;
}

int keep_pristine(int fd) {
    if (cfg().no_pristine) return 0;
    char path[4096];
    if (!tarvel_fd_host_path(fd, path, sizeof path)) return 0;
    const char *name = last_component(path);
    if (list_has(cfg().pristine_skip, name)) return 0;
    static const char *const builtin[] = {"libcrypto.so", "libmetasec_ml.so", "stable_cronet_libcrypto.so",
                                          "libtersafe.so", "libtprt.so"};
    for (const char *b : builtin)
        if (strcmp(name, b) == 0) return 1;
    const char *list = cfg().pristine;
    if (!list) return 0;
    if (list_has(list, name)) return 1;
    for (const char *p = list; *p;) {
        const char *c = strchr(p, ',');
        size_t len = c ? (size_t)(c - p) : strlen(p);
        char frag[256];
        if (len < sizeof frag && memchr(p, '/', len)) {
            memcpy(frag, p, len);
            frag[len] = 0;
            if (strstr(path, frag)) return 1;
        }
        if (!c) break;
        p = c + 1;
    }
    return 0;
}

int keep_pristine_big(int fd, uint64_t len) {
    if (len < (64ull << 20) || cfg().no_pristine) return 0;
    char path[4096];
    if (!tarvel_fd_host_path(fd, path, sizeof path) || !under_root(path)) return 0;
    const char *rel = root_relative(path);
    return strncmp(rel, "/data/", 6) == 0 && ends_with(rel, ".odex");
}

void pristine_add(uint64_t start, uint64_t end) {
    g_book.lock.lock();
    int n = g_npristine.load(std::memory_order_relaxed);
    bool known = false;
    for (int i = 0; i < n; i++) known |= g_pristine[i].start == start && g_pristine[i].end == end;
    if (!known && n < MAX_PRISTINE) {
        g_pristine[n] = {start, end};
        g_npristine.store(n + 1, std::memory_order_release);
    }
    g_book.lock.unlock();
}

static bool in_pristine(uint64_t addr) {
    int n = g_npristine.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (addr >= g_pristine[i].start && addr < g_pristine[i].end) return true;
    return false;
}

int tarvel_pristine_code(uint64_t addr) {
    return in_pristine(addr) || wx_translated_page(addr);
}

int tarvel_native_target(uint64_t addr) {
    if (addr < (1ull << 32) || in_pristine(addr) || wx_translated_page(addr) || wx_in_range(addr)) return 0;
    tarvel_region r;
    return tarvel_vm_region_at(addr, &r) && r.start <= addr && (r.prot & PROT_EXEC);
}

// ---- Module records ----

static uint64_t file_identity(const char *rel, const struct stat &st) {
    uint64_t h = ID_BASIS;
    auto mix = [&](const void *p, size_t n) {
        for (size_t i = 0; i < n; i++) h = (h ^ ((const unsigned char *)p)[i]) * 0x100000001b3ull;
    };
    mix(rel, strlen(rel));
    uint64_t v[3] = {(uint64_t)st.st_size, (uint64_t)st.st_mtim.tv_sec, (uint64_t)st.st_mtim.tv_nsec};
    mix(v, sizeof v); // little-endian on every host this runs on
    return h < 2 ? 1 : h;
}

// Records lose the part in [start, end); what is left of each stays, so that
// a loader mapping data over the tail of its first, whole-file mapping keeps
// the record of the code. The order (oldest first) is kept.
void module_forget(uint64_t start, uint64_t end) {
    int k = 0;
    tarvel_module tail{};
    bool split = false;
    for (int i = 0; i < g_nmodules; i++) {
        tarvel_module m = g_modules[i];
        if (m.end <= start || m.start >= end) {
            g_modules[k++] = m;
            continue;
        }
        if (m.start < start && m.end > end) {
            tail = m;
            tail.off += end - m.start;
            tail.start = end;
            split = true;
            m.end = start;
        } else if (m.start < start) {
            m.end = start;
        } else if (m.end > end) {
            m.off += end - m.start;
            m.start = end;
        } else {
            continue;
        }
        g_modules[k++] = m;
    }
    g_nmodules = k;
    if (split && g_nmodules < TARVEL_MAX_MODULES) g_modules[g_nmodules++] = tail;
}

void module_add(int fd, uint64_t start, uint64_t len, uint64_t off) {
    char host[4096];
    if (!tarvel_fd_host_path(fd, host, sizeof host)) return;
    const char *rel = root_relative(host);
    struct stat st;
    uint64_t id = fstat(fd, &st) == 0 ? file_identity(rel, st) : 0;
    g_book.lock.lock();
    for (int i = 0; i < g_nmodules;) { // records overlapping the new one go
        if (g_modules[i].end <= start || g_modules[i].start >= start + len) {
            i++;
            continue;
        }
        memmove(&g_modules[i], &g_modules[i + 1], sizeof(tarvel_module) * (size_t)(g_nmodules - i - 1));
        g_nmodules--;
    }
    if (g_nmodules < TARVEL_MAX_MODULES) {
        tarvel_module &m = g_modules[g_nmodules];
        m.start = start;
        m.end = start + len;
        m.off = off;
        m.id = id;
        snprintf(m.path, sizeof m.path, "%s", rel);
        g_nmodules++;
    }
    g_book.lock.unlock();
    if (strncmp(rel, "/data/", 6) == 0 && ends_with(rel, ".odex"))
        fprintf(stderr, "tarvel: compiled code mapped: %s (%llu KB at %#llx)\n", rel,
                (unsigned long long)(len / 1024), (unsigned long long)start);
}

int tarvel_code_file(uint64_t addr, uint64_t *id, uint64_t *off) {
    int r = 0;
    g_book.lock.lock();
    for (int i = g_nmodules - 1; i >= 0; i--) {
        const tarvel_module &m = g_modules[i];
        if (addr >= m.start && addr < m.end && m.id) {
            *id = m.id;
            *off = addr - m.start + m.off;
            r = 1;
            break;
        }
    }
    g_book.lock.unlock();
    return r;
}

int tarvel_lowprof_path(char *buf, size_t size) {
    const char *slash = strrchr(g_view.root, '/');
    int n = !slash || slash == g_view.root
                ? snprintf(buf, size, "%s.lowprof", g_view.root)
                : snprintf(buf, size, "%.*s/lowprof", (int)(slash - g_view.root), g_view.root);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

// Read without the lock: it serves fault reports, which must not wait on a
// lock their own thread may hold.
int tarvel_module_describe(uint64_t addr, char *out, size_t n) {
    for (int i = g_nmodules - 1; i >= 0; i--) {
        const tarvel_module &m = g_modules[i];
        if (addr >= m.start && addr < m.end) {
            snprintf(out, n, "%.128s+%#llx", m.path, (unsigned long long)(addr - m.start + m.off));
            return 1;
        }
    }
    return 0;
}

// ---- Executable sections of a code file ----

// Calls fn for each piece of [off, off + len) of a file that an executable
// section covers; read (buffer, length, file offset) reads the file. Offsets
// and sizes of the guest's ELF are checked without overflow; a section
// reaching past the end of the address space is ignored. Returns the number of
// pieces, or -1 when the file has no usable section table.
template <typename R, typename F> static int exec_sections(R reader, uint64_t off, uint64_t len, F fn) {
    Elf64_Ehdr eh;
    if (!reader(&eh, sizeof eh, 0)) return -1;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shoff == 0 || eh.e_shentsize < sizeof(Elf64_Shdr) ||
        eh.e_shnum < 1 || eh.e_shnum > 4096)
        return -1;
    size_t tab = (size_t)eh.e_shnum * eh.e_shentsize;
    auto *sh = (unsigned char *)malloc(tab);
    if (!sh) return -1;
    if (!reader(sh, tab, eh.e_shoff)) {
        free(sh);
        return -1;
    }
    int pieces = 0;
    uint64_t end = off + len;
    for (int i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr s;
        memcpy(&s, sh + (size_t)i * eh.e_shentsize, sizeof s);
        if (s.sh_type != SHT_PROGBITS || !(s.sh_flags & SHF_EXECINSTR) || s.sh_size == 0) continue;
        if (s.sh_offset > UINT64_MAX - s.sh_size) continue;
        uint64_t lo = s.sh_offset > off ? s.sh_offset : off;
        uint64_t hi = s.sh_offset + s.sh_size < end ? s.sh_offset + s.sh_size : end;
        if (lo >= hi) continue;
        fn(lo - off, hi - lo);
        pieces++;
    }
    free(sh);
    return pieces;
}

static auto fd_reader(int fd) {
    return [fd](void *dst, size_t n, uint64_t at) { return pread(fd, dst, n, (off_t)at) == (ssize_t)n; };
}

static void rewrite_checked(uint64_t addr, uint64_t len) {
    tarvel_rewrite(addr, len);
    tarvel_code_check(addr, len, "file code");
}

void rewrite_file_code(int fd, uint64_t off, uint64_t addr, uint64_t len) {
    int n = exec_sections(fd_reader(fd), off, len,
                          [&](uint64_t at, uint64_t n) { rewrite_checked(addr + at, n); });
    if (n <= 0) rewrite_checked(addr, len);
}

void rewrite_image_code(const void *file, uint64_t size, uint64_t off, uint64_t addr, uint64_t len) {
    auto read = [&](void *dst, size_t n, uint64_t at) {
        if (at > size || size - at < n) return false;
        memcpy(dst, (const char *)file + at, n);
        return true;
    };
    int n = exec_sections(read, off, len, [&](uint64_t at, uint64_t n) { rewrite_checked(addr + at, n); });
    if (n <= 0) rewrite_checked(addr, len);
}

// Sites that rewrite_file_code would replace.
static uint64_t file_code_sites(int fd, uint64_t off, uint64_t addr, uint64_t len) {
    uint64_t sites = 0;
    int n = exec_sections(fd_reader(fd), off, len,
                          [&](uint64_t at, uint64_t n) { sites += tarvel_rewrite_sites(addr + at, n); });
    if (n <= 0) sites = tarvel_rewrite_sites(addr, len);
    return sites;
}

void tarvel_code_check(uint64_t start, uint64_t len, const char *what) {
    // Window code runs in the translator, which serves an svc itself.
    if (!cfg().check || (start >= tarvel_win_base && start < tarvel_win_base + TARVEL_WINDOW)) return;
    uint64_t left = 0, first = 0;
    for (uint64_t a = (start + 3) & ~3ull; a + 4 <= start + len; a += 4) {
        if (*(const uint32_t *)(uintptr_t)a != 0xd4000001) continue;
        if (!left++) first = a;
    }
    if (left)
        fprintf(stderr,
                "tarvel: rewrite check: %llu svc words left in %#llx-%#llx (%s), the first at %#llx\n",
                (unsigned long long)left, (unsigned long long)start, (unsigned long long)(start + len), what,
                (unsigned long long)first);
}

// ---- The private file-mapping strategy ----

// A private mapping made on the file itself; past the file's last page the
// memory is anonymous, as a read there must not fault. The file's pages end
// at its last page of the host kernel's own size, which may be smaller than
// the 16 KiB the runner places by. 0 on failure, with errno.
static uint64_t map_file_private(uint64_t addr, uint64_t len, int prot, int flags, int fd, uint64_t off) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    static constinit tarvel_lazy<uint64_t> host_page;
    uint64_t kpage = host_page.get([] { return (uint64_t)sysconf(_SC_PAGESIZE); });
    uint64_t size = (uint64_t)st.st_size, avail = size > off ? (size - off + kpage - 1) / kpage * kpage : 0;
    void *p;
    if (len <= avail) {
        p = tarvel_vm_map(addr, len, prot, flags | MAP_PRIVATE, fd, off);
    } else {
        p = tarvel_vm_map(addr, len, prot, flags | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && avail &&
            mmap(p, avail, prot, (flags & MAP_NORESERVE) | MAP_PRIVATE | MAP_FIXED, fd, (off_t)off) ==
                MAP_FAILED) {
            int e = errno;
            munmap(p, len);
            errno = e;
            p = MAP_FAILED;
        }
    }
    return p == MAP_FAILED ? 0 : (uint64_t)(uintptr_t)p;
}

// Gives a direct mapping back: a fixed place stays reserved for the copy.
static void unmap_direct(uint64_t at, uint64_t len, int flags) {
    if (flags & MAP_FIXED)
        tarvel_vm_reserve(at, len);
    else
        munmap((void *)(uintptr_t)at, len);
}

tarvel_fmap_kind tarvel_file_map_private(uint64_t target, uint64_t len, int prot, int flags, int fd,
                                         uint64_t off, bool window, uint64_t *addr) {
    bool exec = prot & PROT_EXEC;
    bool big = exec && keep_pristine_big(fd, len);
    if ((!exec || big) && file_direct_ok(fd, off)) {
        uint64_t at = map_file_private(
            target, len, (prot & (PROT_READ | PROT_WRITE)) | (exec ? PROT_READ : 0), flags, fd, off);
        if (at) {
            *addr = at;
            if (!exec) return TARVEL_FMAP_DIRECT;
            module_add(fd, at, len, off);
            pristine_add(at, at + len);
            return TARVEL_FMAP_DIRECT_CODE;
        }
    }
    if (exec && !(prot & PROT_WRITE) && !window && code_shared_on() && file_direct_ok(fd, off) && !big &&
        !keep_pristine(fd) && code_sig_attach(fd)) {
        uint64_t at = map_file_private(target, len, PROT_READ | PROT_EXEC, flags, fd, off);
        // Signed code runs as it is in the file: a file whose code the
        // runner must rewrite is copied instead.
        if (at && file_code_sites(fd, off, at, len)) {
            unmap_direct(at, len, flags);
            at = 0;
        }
        if (at) {
            module_add(fd, at, len, off);
            g_code_shared_maps.fetch_add(1, std::memory_order_relaxed);
            g_code_shared_bytes.fetch_add(len, std::memory_order_relaxed);
            *addr = at;
            return TARVEL_FMAP_SHARED_CODE;
        }
    }
    return TARVEL_FMAP_COPY;
}

int tarvel_code_copied(int fd, uint64_t off, uint64_t addr, uint64_t len) {
    module_add(fd, addr, len, off);
    if (keep_pristine(fd) || keep_pristine_big(fd, len)) {
        pristine_add(addr, addr + len);
        return 0;
    }
    rewrite_file_code(fd, off, addr, len);
    return 1;
}

// ---- Private copies of directly mapped pages ----

// Replaces [at, at + len) by a private anonymous copy with protection prot.
static bool replace_with_copy(uint64_t at, uint64_t len, int prot) {
    void *tmp = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (tmp == MAP_FAILED) return false;
    if (!tarvel_vm_safe_read(tmp, (void *)(uintptr_t)at, len)) {
        mprotect((void *)(uintptr_t)at, len, prot | PROT_READ);
        memcpy(tmp, (void *)(uintptr_t)at, len);
    }
    if (mprotect(tmp, len, prot) != 0 ||
        mremap(tmp, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, (void *)(uintptr_t)at) == MAP_FAILED) {
        munmap(tmp, len);
        return false;
    }
    return true;
}

void tarvel_code_private(uint64_t page) {
    page = tarvel_page_down(page);
    g_book.lock.lock();
    bool shared = g_book.any(BK_SHARED_CODE, page, page + TARVEL_PAGE);
    g_book.lock.unlock();
    if (!shared) return;
    if (!replace_with_copy(page, TARVEL_PAGE, PROT_READ | PROT_EXEC)) {
        fprintf(stderr, "tarvel: a page of shared code could not be made private (%d)\n", errno);
        return;
    }
    tarvel_icache_invalidate(page, TARVEL_PAGE);
    g_book.lock.lock();
    g_book.edit(page, page + TARVEL_PAGE, BK_SHARED_CODE | BK_DIRECT, 0);
    g_book.lock.unlock();
    g_code_private_pages.fetch_add(1, std::memory_order_relaxed);
}

int fm_make_copy(uint64_t start, uint64_t end) {
    // Each host region keeps its own protection in the copy.
    for (uint64_t at = start; at < end;) {
        tarvel_region r;
        if (!tarvel_vm_region_at(at, &r) || r.start >= end) break;
        uint64_t lo = r.start > at ? r.start : at, hi = r.end < end ? r.end : end;
        if (!replace_with_copy(lo, hi - lo, r.prot)) return -1;
        at = hi;
    }
    g_book.lock.lock();
    g_book.edit(start, end, BK_DIRECT | BK_SHARED_CODE, 0);
    g_book.lock.unlock();
    return 0;
}

void tarvel_code_shared_stats() {
    fprintf(stderr,
            "[tarvel] code mapped from its file: %lu mappings, %lu KB; pages made private since: %lu; "
            "attaching %lu "
            "signatures took %lu ms\n",
            (unsigned long)g_code_shared_maps.load(), (unsigned long)(g_code_shared_bytes.load() / 1024),
            (unsigned long)g_code_private_pages.load(), (unsigned long)g_code_sig_files.load(),
            (unsigned long)(g_code_sig_ns.load() / 1000000));
}

void tarvel_code_forked() {
    g_sig.lk.unlock();
    reads_forked();
}
