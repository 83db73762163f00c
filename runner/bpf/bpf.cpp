// bpf maps as shared files. The header is checked and copied when a process
// first uses a map, and every call checks the file still holds what that
// copy says, since the guest can write to or truncate the file through the
// same descriptor, and other processes share it.
#include "runner/bpf/bpf.h"

#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/files.h"
#include "runner/linux/fsview.h"
#include "runner/linux/syscall.h"
#include "runner/run/settings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t MAP_MAGIC = 0x50414d4650424154ull;   // "TABPFMAP"
constexpr uint64_t PROG_MAGIC = 0x4752504650424154ull;  // "TABPFPRG"
constexpr uint32_t RINGBUF = 27, ARRAY = 2, PERCPU_ARRAY = 6;
constexpr int BPF_TABLE = 4096;
// The kernel's own bounds: keys live on a program's 512-byte stack; a
// value of more than a mebibyte is refused.
constexpr uint32_t MAX_KEY = 512, MAX_VALUE = 1u << 20, MAX_ENTRIES = 0x4000000;

struct map_header {
    uint64_t magic;
    uint32_t type, key_size, value_size, max_entries, flags, stride, lock, zero;
};
static_assert(sizeof(map_header) == 40);

struct map_rec {
    map_header h;  // as it was when first mapped here
    uint8_t *base;
    uint64_t len;
    bool writable;  // false: a descriptor open for reading only
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
map_rec g_maps[BPF_TABLE];
std::atomic<uint8_t> g_ring[BPF_TABLE];
std::atomic<int> g_unemulated;

bool in_table(int fd) { return fd >= 0 && fd < BPF_TABLE; }

uint32_t stride_of(uint32_t key, uint32_t value) { return (key + value + 11) & ~7u; }
uint64_t file_size(const map_header &h) { return 40 + (uint64_t)h.max_entries * h.stride; }

bool header_ok(const map_header &h) {
    return h.magic == MAP_MAGIC && h.type != RINGBUF && h.key_size >= 1 && h.key_size <= MAX_KEY &&
           h.value_size >= 1 && h.value_size <= MAX_VALUE && h.max_entries >= 1 && h.max_entries <= MAX_ENTRIES &&
           h.stride == stride_of(h.key_size, h.value_size) &&
           (h.type != ARRAY && h.type != PERCPU_ARRAY ? true : h.key_size == 4);
}

// The map behind fd, mapped on first use: -EBADF for no map, -EINVAL for a
// ring buffer.
int64_t map_of(int fd, map_rec *out) {
    if (!in_table(fd)) return -LX_EBADF;
    if (g_ring[fd].load()) return -LX_EINVAL;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -LX_EBADF;
    pthread_mutex_lock(&g_lock);
    map_rec &m = g_maps[fd];
    if (!m.base) {
        map_header h;
        if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h || !header_ok(h) ||
            (uint64_t)st.st_size < file_size(h)) {
            pthread_mutex_unlock(&g_lock);
            return -LX_EBADF;
        }
        bool writable = true;
        void *p = mmap(nullptr, file_size(h), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            writable = false;
            p = mmap(nullptr, file_size(h), PROT_READ, MAP_SHARED, fd, 0);
        }
        if (p == MAP_FAILED) {
            pthread_mutex_unlock(&g_lock);
            return -LX_ENOMEM;
        }
        m = {h, (uint8_t *)p, file_size(h), writable};
    }
    *out = m;
    pthread_mutex_unlock(&g_lock);
    // A file cut short since would fault at the first entry past its end.
    if ((uint64_t)st.st_size < out->len) return -LX_EINVAL;
    return 0;
}

void forget(int fd) {
    if (!in_table(fd)) return;
    pthread_mutex_lock(&g_lock);
    if (g_maps[fd].base) munmap(g_maps[fd].base, g_maps[fd].len);
    g_maps[fd] = {};
    pthread_mutex_unlock(&g_lock);
    g_ring[fd].store(0);
}

}  // namespace

void tarvel_bpf_forked() { pthread_mutex_init(&g_lock, nullptr); }

namespace {

// The lock word in the shared file: a holder that died leaves it taken, and
// it is taken over after about a second. A map mapped for reading only
// cannot take it: its reads go without.
struct map_lock {
    std::atomic<uint32_t> *w;
    map_lock(uint8_t *base, bool take)
        : w(take ? (std::atomic<uint32_t> *)(base + offsetof(map_header, lock)) : nullptr) {
        for (int i = 0; w && i < 10000; i++) {
            uint32_t free_word = 0;
            if (w->compare_exchange_strong(free_word, 1)) return;
            usleep(100);
        }
        if (w) w->store(1);
    }
    ~map_lock() {
        if (w) w->store(0);
    }
};

struct entry {
    uint32_t *used;
    uint8_t *key, *value;
};

entry entry_at(const map_rec &m, uint32_t i) {
    uint8_t *e = m.base + 40 + (uint64_t)i * m.h.stride;
    return {(uint32_t *)e, e + 4, e + 4 + m.h.key_size};
}

bool is_array(const map_rec &m) { return m.h.type == ARRAY || m.h.type == PERCPU_ARRAY; }

// The used entry holding key, or -1.
int64_t find(const map_rec &m, const uint8_t *key) {
    for (uint32_t i = 0; i < m.h.max_entries; i++) {
        entry e = entry_at(m, i);
        if (*e.used == 1 && memcmp(e.key, key, m.h.key_size) == 0) return i;
    }
    return -1;
}

// The element calls: {map_fd, pad, key, value or next key, flags}.
struct elem_attr {
    uint32_t map_fd, pad;
    uint64_t key, value, flags;
};

int64_t elem_call(int64_t cmd, const elem_attr &a) {
    map_rec m;
    if (int64_t e = map_of((int)a.map_fd, &m)) return e;
    // As Linux refuses changes through a map descriptor without write access.
    if (!m.writable && (cmd == 2 || cmd == 3)) return -LX_EPERM;
    uint32_t ks = m.h.key_size, vs = m.h.value_size;
    // The key is read before the lock is taken: a bad key pointer ends the
    // call with EFAULT, which must not leave the shared lock word held.
    uint8_t key[MAX_KEY];
    bool have_key = a.key != 0;
    if (have_key) memcpy(key, tarvel_gptr(a.key), ks);
    else if (cmd != 4) return -LX_EFAULT;
    map_lock lock(m.base, m.writable);
    uint32_t index = 0;
    if (is_array(m) && have_key) memcpy(&index, key, 4);
    switch (cmd) {
    case 1: {  // LOOKUP
        int64_t i = is_array(m) ? (index < m.h.max_entries ? (int64_t)index : -1) : find(m, key);
        if (i < 0) return -LX_ENOENT;
        memcpy(tarvel_gptr(a.value), entry_at(m, (uint32_t)i).value, vs);
        return 0;
    }
    case 2: {  // UPDATE
        int64_t i;
        if (is_array(m)) {
            if (index >= m.h.max_entries) return -LX_ENOENT;
            i = index;
        } else {
            i = find(m, key);
            if (i >= 0 && a.flags == 1) return -LX_EEXIST;
            if (i < 0 && a.flags == 2) return -LX_ENOENT;
            for (uint32_t j = 0; i < 0 && j < m.h.max_entries; j++)
                if (*entry_at(m, j).used != 1) i = j;
            if (i < 0) return -LX_E2BIG;
        }
        entry e = entry_at(m, (uint32_t)i);
        memcpy(e.value, tarvel_gptr(a.value), vs);
        memcpy(e.key, key, ks);
        *e.used = 1;
        return 0;
    }
    case 3: {  // DELETE
        if (is_array(m)) return index < m.h.max_entries ? -LX_EINVAL : -LX_ENOENT;
        int64_t i = find(m, key);
        if (i < 0) return -LX_ENOENT;
        *entry_at(m, (uint32_t)i).used = 0;
        return 0;
    }
    default: {  // GET_NEXT_KEY
        uint64_t start = 0;
        if (have_key) {
            int64_t i = is_array(m) ? (index < m.h.max_entries ? (int64_t)index : -1) : find(m, key);
            start = i < 0 ? 0 : (uint64_t)i + 1;
        }
        if (is_array(m)) {
            if (start >= m.h.max_entries) return -LX_ENOENT;
            uint32_t next = (uint32_t)start;
            memcpy(tarvel_gptr(a.value), &next, 4);
            return 0;
        }
        for (uint64_t j = start; j < m.h.max_entries; j++) {
            entry e = entry_at(m, (uint32_t)j);
            if (*e.used == 1) {
                memcpy(tarvel_gptr(a.value), e.key, ks);
                return 0;
            }
        }
        return -LX_ENOENT;
    }
    }
}

int64_t map_create(const uint8_t *attr, uint32_t size) {
    if (size < 16) return -LX_EINVAL;
    map_header h = {MAP_MAGIC, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&h.type, attr, 16);
    if (size >= 20) memcpy(&h.flags, attr + 16, 4);
    if (h.max_entries < 1 || h.max_entries > MAX_ENTRIES) return -LX_EINVAL;
    bool ring = h.type == RINGBUF;
    uint64_t len;
    if (ring) {
        len = 2ull * h.max_entries + 32768;
    } else {
        if (h.key_size < 1 || h.key_size > MAX_KEY || h.value_size < 1 || h.value_size > MAX_VALUE)
            return -LX_EINVAL;
        if ((h.type == ARRAY || h.type == PERCPU_ARRAY) && h.key_size != 4) return -LX_EINVAL;
        h.stride = stride_of(h.key_size, h.value_size);
        len = file_size(h);
        if (len > (1ull << 32)) return -LX_ENOMEM;
    }
    int fd = tarvel_tmp_file("bpfmap");
    if (fd < 0) return lx_err();
    if (ftruncate(fd, (off_t)len) != 0 || pwrite(fd, &h, sizeof h, ring ? 64 : 0) != (ssize_t)sizeof h) {
        int64_t e = lx_err();
        close(fd);
        return e;
    }
    if (!tarvel_guest_fd(fd)) {
        close(fd);
        return -LX_EMFILE;
    }
    if (ring && in_table(fd)) g_ring[fd].store(1);
    return fd;
}

// A pinned object at a guest path: a map, a ring buffer or a program file.
int64_t obj_get(uint64_t path) {
    char p[TARVEL_PATH_MAX];
    if (int e = tarvel_guest_path(path, p)) return e;
    // Opened as the guest would open the file, with its access checks.
    int64_t fd = tarvel_open_guest(LX_AT_FDCWD, p, 2 | LX_O_CLOEXEC, 0);
    if (fd < 0) fd = tarvel_open_guest(LX_AT_FDCWD, p, LX_O_CLOEXEC, 0);
    if (fd < 0) return fd;
    uint8_t head[64 + sizeof(map_header)];
    ssize_t n = pread((int)fd, head, sizeof head, 0);
    uint64_t at0 = 0, at64 = 0;
    uint32_t type64 = 0;
    if (n >= 8) memcpy(&at0, head, 8);
    if (n >= (ssize_t)sizeof head) {
        memcpy(&at64, head + 64, 8);
        memcpy(&type64, head + 72, 4);
    }
    bool ring = at64 == MAP_MAGIC && type64 == RINGBUF;
    if (at0 != MAP_MAGIC && at0 != PROG_MAGIC && !ring) {
        tarvel_close_guest((int)fd);
        return -LX_EINVAL;
    }
    if (ring && in_table((int)fd)) g_ring[fd].store(1);
    return fd;
}

int64_t info_by_fd(const uint8_t *attr) {
    uint32_t fd, len;
    uint64_t info;
    memcpy(&fd, attr, 4);
    memcpy(&len, attr + 4, 4);
    memcpy(&info, attr + 8, 8);
    // No more than the kernel's own bpf_map_info, whatever the guest says.
    if (len > 88) len = 88;
    if (len) memset(tarvel_gptr(info), 0, len);
    map_rec m;
    if (map_of((int)fd, &m) == 0) {
        uint32_t rec[6] = {m.h.type, fd + 1, m.h.key_size, m.h.value_size, m.h.max_entries, m.h.flags};
        memcpy(tarvel_gptr(info), rec, len < 24 ? len : 24);
    }
    return 0;
}

bool traced() { return g_settings.bpf; }

}  // namespace

int64_t tarvel_bpf(int64_t cmd, uint64_t attr, uint32_t size) {
    uint8_t a[128] = {};
    uint32_t n = size < sizeof a ? size : sizeof a;
    if (n) {
        if (!attr) return -LX_EFAULT;
        memcpy(a, tarvel_gptr(attr), n);
    }
    int64_t r;
    switch (cmd) {
    case 0: r = map_create(a, size); break;
    case 1: case 2: case 3: case 4: {
        elem_attr e;
        memcpy(&e, a, sizeof e);
        r = elem_call(cmd, e);
        break;
    }
    case 6: case 8: case 9: r = 0; break;
    case 7: {
        uint64_t path;
        memcpy(&path, a, 8);
        r = obj_get(path);
        break;
    }
    case 15: r = info_by_fd(a); break;
    case 16:
        if (size >= 28) memset(tarvel_gptr<uint8_t>(attr) + 24, 0, 4);
        r = 0;
        break;
    default:
        if (g_unemulated.fetch_add(1) < 6) fprintf(stderr, "tarvel: bpf command %ld is not emulated\n", (long)cmd);
        r = -LX_EINVAL;
        break;
    }
    if (traced()) {
        uint32_t w[4];
        memcpy(w, a, 16);
        fprintf(stderr, "tarvel: bpf(%ld, {%#x, %#x, %#x, %#x}, %u) = %ld\n", (long)cmd, w[0], w[1], w[2], w[3], size,
                (long)r);
    }
    return r;
}

int64_t lx_bpf(const lx_call &c) { return tarvel_bpf((int64_t)c.a[0], c.a[1], (uint32_t)c.a[2]); }

void tarvel_bpf_closed(int fd) { forget(fd); }

void tarvel_bpf_dup(int oldfd, int newfd) {
    if (!in_table(newfd) || oldfd == newfd) return;
    forget(newfd);
    g_ring[newfd].store(in_table(oldfd) ? g_ring[oldfd].load() : 0);
}

bool tarvel_bpf_ringbuf(int fd) { return in_table(fd) && g_ring[fd].load(); }

bool tarvel_bpf_file(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = 0;
    return strstr(path, "/sys/fs/bpf/") != nullptr;
}
