#include "runner/iosurf/iosurf.h"

#include "common/private_calls.h"
#include "platform/fd.h"
#include "platform/surface.h"
#include "platform/vm.h"
#include "platform/xattr.h"
#include "runner/linux/fsview.h"
#include "runner/linux/syscall.h"
#include "runner/linux/thread.h"
#include "runner/run/settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct keep_entry {
    tarvel_surface *s;
    int fd; // the keeper's own open of the scratch file
};
struct map_entry {
    uint64_t start, len;
    tarvel_surface *s;
};
struct ref_entry {
    tarvel_surface *s;
    int count;
};

// A table that doubles when full, under g_lock.
template <typename T, int FIRST> struct table {
    T *v;
    int n, cap;
    bool add(const T &e) {
        if (n == cap) {
            int c = cap ? cap * 2 : FIRST;
            auto *nv = (T *)realloc(v, sizeof(T) * c);
            if (!nv) return false;
            v = nv;
            cap = c;
        }
        v[n++] = e;
        return true;
    }
    void take(int i) { v[i] = v[--n]; }
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
table<keep_entry, 256> g_keep;
table<map_entry, 64> g_maps;
table<ref_entry, 16> g_refs; // references 0xfff3 handed out
uint64_t g_made, g_mapped;
bool g_keeper_started;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// Set once the fork handlers that keep g_lock are in place. Before, the
// tables are empty, and the calls that may come first (every munmap's
// check, a guest's release of any number) answer without g_lock: a fork
// would copy it held by another thread, and the child would wait for good.
std::atomic<bool> g_forks_kept;
bool g_off;

constexpr int KEEPER_PASS_S = 2;

void fork_prepare() {
    pthread_mutex_lock(&g_lock);
}
void fork_parent() {
    pthread_mutex_unlock(&g_lock);
}
// The child has no keeper and a lock of its own. The surfaces its parent made
// stay the parent's: the parent's keeper sees the child's copies of their
// descriptors too.
void fork_child() {
    g_lock = PTHREAD_MUTEX_INITIALIZER;
    g_keeper_started = false;
    for (int i = 0; i < g_keep.n; i++) {
        close(g_keep.v[i].fd);
        tarvel_surface_release(g_keep.v[i].s);
    }
    g_keep.n = 0;
}

void setup() {
    g_off = !g_settings.iosurface;
    tarvel_surface_place_fds(tarvel_fd_to_private);
    // The surface layer's own fork handlers are in place first, so that its
    // child handler runs before this one.
    tarvel_surface_dir();
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    g_forks_kept.store(true, std::memory_order_release);
}

void ready() {
    pthread_once(&g_once, setup);
}

void *keeper(void *) {
    pthread_setname_np(pthread_self(), "tarvel-iosurf");
    for (;;) {
        timespec ts = {KEEPER_PASS_S, 0};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        tarvel_surface *gone[64];
        int ngone = 0;
        pthread_mutex_lock(&g_lock);
        for (int i = 0; i < g_keep.n && ngone < 64;) {
            if (flock(g_keep.v[i].fd, LOCK_EX | LOCK_NB) != 0) {
                i++;
                continue;
            }
            close(g_keep.v[i].fd);
            gone[ngone++] = g_keep.v[i].s;
            g_keep.take(i); // the last entry moves here and is looked at next
        }
        pthread_mutex_unlock(&g_lock);
        for (int i = 0; i < ngone; i++) tarvel_surface_release(gone[i]);
    }
    return nullptr;
}

// The scratch file that stands for a surface: the guest's descriptor and the
// keeper's read-only open of it, both made before the name goes.
int scratch_pair(int *keeper_fd) {
    char path[200];
    snprintf(path, sizeof path, "%s/tarvel.iosurface.XXXXXX", tarvel_tmp_dir());
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return -1;
    int k = open(path, O_RDONLY | O_CLOEXEC);
    int e = errno;
    unlink(path);
    if (k < 0) {
        close(fd);
        errno = e;
        return -1;
    }
    *keeper_fd = tarvel_priv_fd(k);
    return fd;
}

} // namespace

int64_t tarvel_iosurface_create(void *request) {
    ready();
    if (g_off) return -LX_ENOSYS;
    tarvel_iosurface_request r;
    if (!tarvel_vm_safe_read(&r, request, sizeof r)) return -LX_EFAULT;
    if (r.width < 1 || r.width > 16384 || r.height < 1 || r.height > 16384 || r.bytes_per_element == 0)
        return -LX_EINVAL;
    tarvel_surface *s = tarvel_surface_create(
        {r.width, r.height, r.bytes_per_element, r.pixel_format, r.alloc_size, r.bytes_per_row});
    if (!s) return -LX_ENOMEM;
    if ((r.alloc_size && tarvel_surface_alloc_size(s) < r.alloc_size) ||
        (r.bytes_per_row && tarvel_surface_bytes_per_row(s) != r.bytes_per_row)) {
        tarvel_surface_release(s);
        return -LX_ENOMEM;
    }
    uint32_t id = tarvel_surface_id(s);
    int keeper_fd = -1;
    int fd = scratch_pair(&keeper_fd);
    int64_t err = 0;
    if (fd < 0 || flock(fd, LOCK_SH) != 0 ||
        tarvel_xattr_set(fd, nullptr, false, "tarvel.iosurface", &id, sizeof id, 0) != 0 ||
        ftruncate(fd, (off_t)tarvel_surface_alloc_size(s)) != 0)
        err = lx_err();
    if (!err) {
        r.bytes_per_row = tarvel_surface_bytes_per_row(s);
        r.surface_id = id;
        if (!tarvel_vm_safe_write(request, &r, sizeof r)) err = -LX_EFAULT;
    }
    if (!err) {
        pthread_mutex_lock(&g_lock);
        if (!g_keep.add({s, keeper_fd})) {
            err = -LX_ENOMEM;
        } else {
            g_made++;
            if (!g_keeper_started) g_keeper_started = tarvel_start_background(keeper, nullptr);
        }
        pthread_mutex_unlock(&g_lock);
    }
    if (err) {
        if (fd >= 0) close(fd);
        if (keeper_fd >= 0) close(keeper_fd);
        tarvel_surface_release(s);
        return err;
    }
    return fd;
}

uint64_t tarvel_iosurface_id(int fd) {
    uint32_t id = 0;
    if (!tarvel_guest_fd(fd) ||
        tarvel_fgetxattr(fd, "tarvel.iosurface", &id, sizeof id) != (ssize_t)sizeof id)
        return 0;
    return id;
}

uint64_t tarvel_iosurface_ref(int fd) {
    ready();
    uint32_t id = (uint32_t)tarvel_iosurface_id(fd);
    tarvel_surface *s = id ? tarvel_surface_lookup(id) : nullptr;
    if (!s) return 0;
    pthread_mutex_lock(&g_lock);
    int i = 0;
    while (i < g_refs.n && g_refs.v[i].s != s) i++;
    bool ok = i < g_refs.n ? ++g_refs.v[i].count > 0 : g_refs.add({s, 1});
    pthread_mutex_unlock(&g_lock);
    if (!ok) {
        tarvel_surface_release(s);
        return 0;
    }
    return (uint64_t)(uintptr_t)s;
}

void tarvel_iosurface_unref(uint64_t ref) {
    if (!ref || !g_forks_kept.load(std::memory_order_acquire)) return;
    tarvel_surface *s = nullptr;
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < g_refs.n; i++) {
        if ((uint64_t)(uintptr_t)g_refs.v[i].s != ref) continue;
        s = g_refs.v[i].s;
        if (--g_refs.v[i].count == 0) g_refs.take(i);
        break;
    }
    pthread_mutex_unlock(&g_lock);
    tarvel_surface_release(s);
}

uint64_t tarvel_iosurface_map(uint32_t id, uint64_t len, uint64_t off) {
    ready();
    tarvel_surface *s = tarvel_surface_lookup(id);
    if (!s) {
        errno = ENODEV;
        return 0;
    }
    uint64_t size = tarvel_surface_alloc_size(s);
    if (off > size || len > size - off) {
        tarvel_surface_release(s);
        errno = EINVAL;
        return 0;
    }
    tarvel_surface_lock(s, 0, nullptr);
    uint64_t at = (uint64_t)(uintptr_t)tarvel_surface_base(s) + off;
    pthread_mutex_lock(&g_lock);
    bool ok = g_maps.add({at, len, s});
    if (ok) g_mapped++;
    pthread_mutex_unlock(&g_lock);
    if (!ok) {
        tarvel_surface_unlock(s, 0, nullptr);
        tarvel_surface_release(s);
        errno = ENOMEM;
        return 0;
    }
    return at;
}

int tarvel_iosurface_unmap(uint64_t addr, uint64_t len) {
    if (!g_forks_kept.load(std::memory_order_acquire)) return tarvel_iosurface_overlaps(addr, addr + len);
    tarvel_surface *s = nullptr;
    bool inside = false;
    pthread_mutex_lock(&g_lock);
    for (int i = g_maps.n - 1; i >= 0; i--) {
        if (g_maps.v[i].start == addr) {
            s = g_maps.v[i].s;
            g_maps.take(i);
            break;
        }
    }
    for (int i = 0; i < g_maps.n && !s && !inside; i++)
        inside = addr > g_maps.v[i].start && addr < g_maps.v[i].start + g_maps.v[i].len;
    pthread_mutex_unlock(&g_lock);
    if (s) {
        tarvel_surface_unlock(s, 0, nullptr);
        tarvel_surface_release(s);
        return 1;
    }
    // Surface memory stays for its other users (the GL layer, another
    // mapping, the runner's own hold) however the range was asked for.
    return inside || tarvel_iosurface_overlaps(addr, addr + len);
}

bool tarvel_iosurface_overlaps(uint64_t lo, uint64_t hi) {
    return tarvel_surface_overlaps(lo, hi);
}

uint64_t tarvel_iosurface_counts(uint64_t *mapped) {
    if (mapped) *mapped = g_mapped;
    return g_made;
}
