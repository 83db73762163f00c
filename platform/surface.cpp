#include "platform/surface.h"

#include "platform/page.h"
#include "platform/vm.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct tarvel_surface {
    tarvel_surface *next;
    int fd;      // holds this process's shared lock; -1 when the file went away under a fork
    int fork_fd; // the forked child's hold, opened before the fork
    uint8_t *map;
    uint64_t map_len;
    tarvel_surface_header h; // the fixed fields, as read at create or lookup
    int refs;                // under g_mu
    int locks;               // atomic
};

namespace {

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
tarvel_surface *g_list; // the surfaces this process holds, under g_mu
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// Set once the fork handlers that keep g_mu are in place. Before, no surface
// exists, and what may run first (the overlap check of every memory call)
// answers without g_mu: a fork would copy it held by another thread.
std::atomic<bool> g_forks_kept;
int (*g_place)(int);
uint32_t *g_counter; // the directory's id counter, mapped shared
int64_t g_last_sweep_s = -1;

char g_dir[200];
int g_dir_err;

constexpr uint64_t SWEEP_EVERY_S = 30;

int64_t now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int place(int fd) {
    if (fd < 0 || !g_place) return fd;
    int p = g_place(fd);
    return p < 0 ? fd : p;
}

void path_of(uint32_t id, char *out, size_t n) {
    snprintf(out, n, "%s/surface.%u", g_dir, id);
}

// Gives up this process's hold on a file: the last holder finds the lock
// free and removes the file.
void let_go(uint32_t id, int fd) {
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        char path[240];
        path_of(id, path, sizeof path);
        unlink(path);
    }
    close(fd);
}

// A file nobody holds is left by a process that died holding it.
bool unheld(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The forked child holds what it inherited on opens of its own, taken before
// the fork: the parent's hold and the child's would otherwise be one lock,
// which the parent's last release could remove while the child still
// uses the surface.
void fork_prepare() {
    pthread_mutex_lock(&g_mu);
    for (tarvel_surface *s = g_list; s; s = s->next) {
        s->fork_fd = -1;
        if (s->fd < 0) continue;
        char path[240];
        path_of(s->h.id, path, sizeof path);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
        s->fork_fd = fd;
    }
}
void fork_parent() {
    for (tarvel_surface *s = g_list; s; s = s->next)
        if (s->fork_fd >= 0) close(s->fork_fd);
    pthread_mutex_unlock(&g_mu);
}
void fork_child() {
    g_mu = PTHREAD_MUTEX_INITIALIZER;
    for (tarvel_surface *s = g_list; s; s = s->next) {
        if (s->fd >= 0) close(s->fd);
        // Without a hold of its own the child keeps its mapping, and the
        // surface dies with the parent's last reference.
        s->fd = place(s->fork_fd);
    }
}

void init() {
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    g_forks_kept.store(true, std::memory_order_release);
    const char *env = getenv("TARVEL_SURFACES");
    struct stat st;
    if (env && *env)
        snprintf(g_dir, sizeof g_dir, "%s", env);
    else
        snprintf(g_dir, sizeof g_dir, "%s/tarvel-surfaces-%u",
                 stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp",
                 (unsigned)geteuid());
    if (mkdir(g_dir, 0700) != 0 && errno != EEXIST) {
        g_dir_err = errno;
        return;
    }
    // Another user's directory, or one others can write, could hand out
    // somebody else's pixels.
    if (lstat(g_dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        g_dir_err = EACCES;
        return;
    }
    char path[240];
    snprintf(path, sizeof path, "%s/next-id", g_dir);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        g_dir_err = errno;
        return;
    }
    // Racing makers both grow the file to the same size, which keeps its contents.
    if (fstat(fd, &st) == 0 && st.st_size < 4096 && ftruncate(fd, 4096) != 0) g_dir_err = errno;
    void *p = g_dir_err ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        if (!g_dir_err) g_dir_err = errno;
    } else {
        g_counter = (uint32_t *)p;
    }
    close(fd);
}

bool ready() {
    pthread_once(&g_once, init);
    if (g_dir_err) errno = g_dir_err;
    return !g_dir_err;
}

uint32_t next_id() {
    uint32_t id;
    do id = __atomic_add_fetch(g_counter, 1, __ATOMIC_SEQ_CST);
    while (id == 0);
    return id;
}

tarvel_surface *find(uint32_t id) {
    for (tarvel_surface *s = g_list; s; s = s->next)
        if (s->h.id == id) return s;
    return nullptr;
}

tarvel_surface *adopt(int fd, uint8_t *map, uint64_t map_len, const tarvel_surface_header &h) {
    auto *s = (tarvel_surface *)calloc(1, sizeof(tarvel_surface));
    if (!s) return nullptr;
    s->fd = fd;
    s->map = map;
    s->map_len = map_len;
    s->h = h;
    s->refs = 1;
    s->next = g_list;
    g_list = s;
    return s;
}

// Removes the files of surfaces whose holders are all gone. Under g_mu.
void sweep() {
    int64_t now = now_s();
    if (g_last_sweep_s >= 0 && (uint64_t)(now - g_last_sweep_s) < SWEEP_EVERY_S) return;
    g_last_sweep_s = now;
    DIR *d = opendir(g_dir);
    if (!d) return;
    while (dirent *e = readdir(d)) {
        unsigned id;
        char extra;
        if (sscanf(e->d_name, "surface.%u%c", &id, &extra) != 1 || find(id)) continue;
        char path[240];
        path_of(id, path, sizeof path);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (unheld(fd)) unlink(path);
        close(fd);
    }
    closedir(d);
}

bool layout(const tarvel_surface_props &p, int64_t *row, uint64_t *alloc) {
    if (!p.width || !p.height || !p.bytes_per_element || p.bytes_per_row < 0) {
        errno = EINVAL;
        return false;
    }
    uint64_t least = (uint64_t)p.width * p.bytes_per_element;
    uint64_t r = p.bytes_per_row ? ((uint64_t)p.bytes_per_row + 15) & ~15ull : (least + 63) & ~63ull;
    if (r < least) {
        errno = EINVAL;
        return false;
    }
    uint64_t size = r * p.height;
    if (p.alloc_size > size) size = p.alloc_size;
    if (r > TARVEL_SURFACE_MAX_ALLOC || size > TARVEL_SURFACE_MAX_ALLOC) {
        errno = ENOMEM;
        return false;
    }
    *row = (int64_t)r;
    *alloc = tarvel_page_up(size);
    return true;
}

} // namespace

tarvel_surface *tarvel_surface_create(const tarvel_surface_props &p) {
    int64_t row;
    uint64_t alloc;
    if (!layout(p, &row, &alloc) || !ready()) return nullptr;
    int fd = place(open(g_dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd < 0) return nullptr;
    uint64_t len = TARVEL_SURFACE_DATA + alloc;
    tarvel_surface_header h = {
        TARVEL_SURFACE_MAGIC, 1,   0,     p.width, p.height, p.bytes_per_element, p.pixel_format,
        (uint32_t)getpid(),   row, alloc, 0,       0};
    void *map = MAP_FAILED;
    if (ftruncate(fd, (off_t)len) == 0 && flock(fd, LOCK_SH) == 0)
        map = tarvel_vm_map(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    // The file gets its name only once it is held and whole, so a lookup or a
    // sweep never meets it half made. A name still taken (the counter was
    // made anew) moves on to the next id.
    char proc[64], path[240];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    pthread_mutex_lock(&g_mu);
    sweep();
    int linked = -1;
    for (int tries = 0; tries < 64 && linked != 0; tries++) {
        h.id = next_id();
        memcpy(map, &h, sizeof h);
        path_of(h.id, path, sizeof path);
        linked = linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno != EEXIST) break;
    }
    tarvel_surface *s = linked == 0 ? adopt(fd, (uint8_t *)map, len, h) : nullptr;
    int e = errno;
    pthread_mutex_unlock(&g_mu);
    if (!s) {
        if (linked == 0) unlink(path);
        munmap(map, len);
        close(fd);
        errno = linked == 0 ? ENOMEM : e;
    }
    return s;
}

tarvel_surface *tarvel_surface_lookup(uint32_t id) {
    if (!ready()) return nullptr;
    pthread_mutex_lock(&g_mu);
    tarvel_surface *s = find(id);
    if (s) {
        s->refs++;
        pthread_mutex_unlock(&g_mu);
        return s;
    }
    char path[240];
    path_of(id, path, sizeof path);
    int fd = id ? place(open(path, O_RDWR | O_CLOEXEC)) : -1;
    int err = ENOENT;
    if (fd >= 0) {
        struct stat st;
        tarvel_surface_header h;
        if (unheld(fd)) {
            unlink(path);
        } else if (flock(fd, LOCK_SH) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) {
            // A holder that let go while we waited for the lock has removed it.
            if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h || h.magic != TARVEL_SURFACE_MAGIC ||
                h.id != id || h.alloc_size > TARVEL_SURFACE_MAX_ALLOC ||
                (uint64_t)st.st_size < TARVEL_SURFACE_DATA + h.alloc_size) {
                err = EINVAL;
            } else {
                uint64_t len = TARVEL_SURFACE_DATA + h.alloc_size;
                void *map = tarvel_vm_map(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (map == MAP_FAILED) {
                    err = errno;
                } else if (!(s = adopt(fd, (uint8_t *)map, len, h))) {
                    munmap(map, len);
                    err = ENOMEM;
                }
            }
        }
        if (!s) close(fd);
    }
    pthread_mutex_unlock(&g_mu);
    if (!s) errno = err;
    return s;
}

void tarvel_surface_retain(tarvel_surface *s) {
    pthread_mutex_lock(&g_mu);
    s->refs++;
    pthread_mutex_unlock(&g_mu);
}

void tarvel_surface_release(tarvel_surface *s) {
    if (!s) return;
    pthread_mutex_lock(&g_mu);
    bool last = --s->refs == 0;
    if (last) {
        for (tarvel_surface **p = &g_list; *p; p = &(*p)->next) {
            if (*p == s) {
                *p = s->next;
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_mu);
    if (!last) return;
    munmap(s->map, s->map_len);
    let_go(s->h.id, s->fd);
    free(s);
}

uint32_t tarvel_surface_id(const tarvel_surface *s) {
    return s->h.id;
}
uint32_t tarvel_surface_width(const tarvel_surface *s) {
    return s->h.width;
}
uint32_t tarvel_surface_height(const tarvel_surface *s) {
    return s->h.height;
}
uint32_t tarvel_surface_bytes_per_element(const tarvel_surface *s) {
    return s->h.bytes_per_element;
}
uint32_t tarvel_surface_pixel_format(const tarvel_surface *s) {
    return s->h.pixel_format;
}
int64_t tarvel_surface_bytes_per_row(const tarvel_surface *s) {
    return s->h.bytes_per_row;
}
uint64_t tarvel_surface_alloc_size(const tarvel_surface *s) {
    return s->h.alloc_size;
}
void *tarvel_surface_base(const tarvel_surface *s) {
    return s->map + TARVEL_SURFACE_DATA;
}

static uint32_t *seed_of(tarvel_surface *s) {
    return &((tarvel_surface_header *)s->map)->seed;
}

int tarvel_surface_lock(tarvel_surface *s, uint32_t, uint32_t *seed) {
    __atomic_add_fetch(&s->locks, 1, __ATOMIC_RELAXED);
    if (seed) *seed = __atomic_load_n(seed_of(s), __ATOMIC_ACQUIRE);
    return 0;
}

int tarvel_surface_unlock(tarvel_surface *s, uint32_t options, uint32_t *seed) {
    int n = __atomic_load_n(&s->locks, __ATOMIC_RELAXED);
    do {
        if (n <= 0) {
            errno = EINVAL;
            return -1;
        }
    } while (!__atomic_compare_exchange_n(&s->locks, &n, n - 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    uint32_t v = options & TARVEL_SURFACE_LOCK_READ_ONLY
                     ? __atomic_load_n(seed_of(s), __ATOMIC_ACQUIRE)
                     : __atomic_add_fetch(seed_of(s), 1, __ATOMIC_RELEASE);
    if (seed) *seed = v;
    return 0;
}

bool tarvel_surface_held(const tarvel_surface *s) {
    pthread_mutex_lock(&g_mu);
    const tarvel_surface *t = g_list;
    while (t && t != s) t = t->next;
    pthread_mutex_unlock(&g_mu);
    return s && t == s;
}

bool tarvel_surface_overlaps(uint64_t lo, uint64_t hi) {
    if (!g_forks_kept.load(std::memory_order_acquire)) return false;
    pthread_mutex_lock(&g_mu);
    bool hit = false;
    for (tarvel_surface *s = g_list; s && !hit; s = s->next) {
        uint64_t a = (uint64_t)(uintptr_t)s->map;
        hit = lo < a + s->map_len && hi > a;
    }
    pthread_mutex_unlock(&g_mu);
    return hit;
}

const char *tarvel_surface_dir() {
    return ready() ? g_dir : nullptr;
}

void tarvel_surface_place_fds(int (*move)(int fd)) {
    g_place = move;
}
