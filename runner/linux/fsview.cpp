#include "runner/linux/fsview.h"

#include "common/dirgen.h"
#include "common/sockdir.h"
#include "platform/errno.h"
#include "platform/fd.h"
#include "platform/scratch.h"
#include "platform/xattr.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/memfd.h"
#include "runner/linux/process.h"
#include "runner/linux/state.h"
#include "runner/run/run.h"
#include "runner/run/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

tarvel_root_view g_view;
uint64_t g_argblock_lo, g_argblock_hi, g_envblock_lo, g_envblock_hi;

namespace {

constexpr int DIR_OPEN = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int MAX_LINKS = 40;

int g_root_fd = -1;
uint64_t g_root_dev, g_root_ino;

int lx_errno() { return -tarvel_lx_errno(errno); }

// A directory opened by path never blocks, yet under the emulator a host
// signal (a kick for a guest signal) can end the open with EINTR: Linux
// would have opened it, so the walk opens it again.
int open_dir(int dir, const char *name) {
    int fd;
    do fd = openat(dir, name, DIR_OPEN);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool same_file(const struct stat &st, uint64_t dev, uint64_t ino) { return st.st_dev == dev && st.st_ino == ino; }

bool starts_with(const char *s, const char *prefix, size_t n) { return strncmp(s, prefix, n) == 0; }

// "/" or the end follows n characters of s.
bool ends_part(const char *s, size_t n) { return s[n] == 0 || s[n] == '/'; }

// The Mac folders the init daemon shares, from its list in the socket
// directory: a file of this user's that no guest process can write or name.
// A guest's own files, the root's included, never add a mount. Each line
// maps one folder of /storage/emulated/0/Mac.
void read_mounts() {
    static const char MAC[] = "/storage/emulated/0/Mac/";
    char dir[TARVEL_SOCKDIR_MAX + 1], list[TARVEL_SOCKDIR_MAX + 16];
    if (tarvel_sockdir_find(g_view.root, dir, sizeof dir) != 0 ||
        tarvel_sockdir_mounts_file(dir, list, sizeof list) != 0)
        return;
    int lfd = open(list, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat lst;
    FILE *f = nullptr;
    if (lfd >= 0 && fstat(lfd, &lst) == 0 && S_ISREG(lst.st_mode) && lst.st_uid == geteuid() &&
        !(lst.st_mode & 022))
        f = fdopen(lfd, "r");
    if (!f) {
        if (lfd >= 0) close(lfd);
        return;
    }
    char line[1624];
    while (g_view.nmnt < TARVEL_MAX_MOUNTS && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        char *tab = strchr(line, '\t');
        if (!tab || (size_t)(tab - line) > 511) continue;
        *tab = 0;
        const char *name = line + sizeof MAC - 1;
        if (strncmp(line, MAC, sizeof MAC - 1) != 0 || !name[0] || strchr(name, '/') || strcmp(name, ".") == 0 ||
            strcmp(name, "..") == 0 || tab[1] != '/')
            continue;
        tarvel_mount &m = g_view.mnt[g_view.nmnt];
        char real[TARVEL_PATH_MAX];
        if (!realpath(tab + 1, real) || strlen(real) > 1023) continue;
        int fd = open(real, DIR_OPEN);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            continue;
        }
        m.glen = strlen(line);
        memcpy(m.guest, line, m.glen + 1);
        m.hlen = strlen(real);
        memcpy(m.host, real, m.hlen + 1);
        m.fd = tarvel_priv_fd(fd);
        m.dev = st.st_dev;
        m.ino = st.st_ino;
        g_view.nmnt++;
    }
    fclose(f);
}

int root_fd();

// Directories resolved lately, by the absolute guest path that named them
// when it held no link, mount, "." or "..". An entry is used when the host,
// walking the same text from the root, names the very directory the entry
// holds, or when that was so less than 100 ms ago and no directory has
// been renamed or removed by any runner since (the shared directory
// generation): so no rename through a runner leaves it stale, one by
// another program is seen within 100 ms, and what it gives is always a
// directory inside the root.
struct dir_entry {
    char text[256];
    int fd;  // runner-private; -1 free
    uint64_t dev, ino, used;
    uint64_t gen, walked;  // the directory generation and the tick of the last walk that found it; gen 0 none
    int refs;
    bool retired;  // closed when the last user is done
};
constexpr int DIR_CACHE = 16;
dir_entry g_dc[DIR_CACHE] = {};
tarvel_spin g_dc_lock;
uint64_t g_dc_tick;
bool g_dc_ready;

// The virtual counter: a register read, where a clock call is a system call
// under the emulator.
uint64_t ticks() {
    uint64_t v;
    asm volatile("mrs %0, cntvct_el0" : "=r"(v));
    return v;
}

uint64_t ticks_in_100ms() {
    uint64_t hz;
    asm volatile("mrs %0, cntfrq_el0" : "=r"(hz));
    return hz / 10;
}

void dc_init() {
    for (auto &e : g_dc) e.fd = -1;
    g_dc_ready = true;
}

void dc_release(int i) {
    g_dc_lock.lock();
    dir_entry &e = g_dc[i];
    if (--e.refs == 0 && e.retired) {
        close(e.fd);
        e.fd = -1;
        e.text[0] = 0;
        e.retired = false;
    }
    g_dc_lock.unlock();
}

// The entry of a directory text, taken for use; -1 when none. *gen: the
// directory generation it is trusted by, 0 when the host walked it now.
int dc_take(const char *text, size_t len, uint64_t *gen) {
    *gen = 0;
    if (len >= sizeof g_dc[0].text) return -1;
    int found = -1;
    uint64_t now = tarvel_dirgen_now(), tick = ticks();
    bool current = false;
    g_dc_lock.lock();
    if (!g_dc_ready) dc_init();
    for (int i = 0; i < DIR_CACHE && found < 0; i++) {
        dir_entry &e = g_dc[i];
        if (e.fd >= 0 && !e.retired && strncmp(e.text, text, len) == 0 && e.text[len] == 0) {
            e.refs++;
            e.used = ++g_dc_tick;
            found = i;
            current = now && e.gen == now && tick - e.walked < ticks_in_100ms();
        }
    }
    g_dc_lock.unlock();
    if (found < 0) return -1;
    if (current) {
        *gen = now;
        return found;
    }
    struct stat st;
    const char *rel = text;
    while (*rel == '/') rel++;
    char path[256];
    memcpy(path, rel, len - (size_t)(rel - text));
    path[len - (size_t)(rel - text)] = 0;
    if (fstatat(root_fd(), path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, g_dc[found].dev, g_dc[found].ino)) {
        g_dc_lock.lock();
        g_dc[found].retired = true;
        g_dc_lock.unlock();
        dc_release(found);
        return -1;
    }
    g_dc_lock.lock();
    g_dc[found].gen = now;
    g_dc[found].walked = tick;
    g_dc_lock.unlock();
    return found;
}

// Keeps a walked directory for its text: the entry takes fd (moved to the
// private range) and is handed back in use; -1 (fd left as it was) when no
// entry is free.
int dc_keep(const char *text, size_t len, int fd) {
    struct stat st;
    if (len >= sizeof g_dc[0].text || fstat(fd, &st) != 0) return -1;
    g_dc_lock.lock();
    if (!g_dc_ready) dc_init();
    int slot = -1;
    for (int i = 0; i < DIR_CACHE; i++) {
        dir_entry &e = g_dc[i];
        if (e.fd >= 0 && !e.retired && strncmp(e.text, text, len) == 0 && e.text[len] == 0) {
            slot = -1;
            break;  // another thread kept it meanwhile
        }
        if (e.fd < 0 && !e.retired) {
            if (slot < 0 || g_dc[slot].fd >= 0) slot = i;
        } else if (e.refs == 0 && (slot < 0 || (g_dc[slot].fd >= 0 && e.used < g_dc[slot].used))) {
            slot = i;
        }
    }
    int high = slot >= 0 ? tarvel_priv_dup(fd) : -1;
    if (high < 0) {
        g_dc_lock.unlock();
        return -1;
    }
    dir_entry &e = g_dc[slot];
    if (e.fd >= 0) close(e.fd);
    memcpy(e.text, text, len);
    e.text[len] = 0;
    e.fd = high;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.used = ++g_dc_tick;
    e.gen = 0;
    e.refs = 1;
    e.retired = false;
    g_dc_lock.unlock();
    close(fd);
    return slot;
}

void set_dir(tarvel_loc *L, int fd, bool own) {
    if (L->cached >= 0) {
        dc_release(L->cached);
        L->cached = -1;
        L->gen = 0;
    } else if (L->own && L->dir >= 0 && L->dir != fd) {
        close(L->dir);
    }
    L->dir = fd;
    L->own = own;
}

// The root's descriptor, opened at start-up (or on first use by code that
// set g_view.root itself).
int root_fd() {
    int fd = __atomic_load_n(&g_root_fd, __ATOMIC_ACQUIRE);
    if (fd >= 0) return fd;
    int opened = open(g_view.root_len ? g_view.root : "/", DIR_OPEN);
    struct stat st;
    if (opened < 0 || fstat(opened, &st) != 0) {
        if (opened >= 0) close(opened);
        return -1;
    }
    opened = tarvel_priv_fd(opened);
    g_root_dev = st.st_dev;
    g_root_ino = st.st_ino;
    int none = -1;
    if (!__atomic_compare_exchange_n(&g_root_fd, &none, opened, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        close(opened);
        return none;
    }
    return opened;
}

void at_root(tarvel_loc *L) {
    set_dir(L, root_fd(), false);
    L->mount = -1;
    L->outside = 0;
    L->dir_guest[0] = 0;
    L->guest_known = true;
}

// The mount whose guest path is dir_guest + "/" + the component, or -1.
int mount_at(const char *dir_guest, const char *comp, size_t len) {
    size_t dl = strlen(dir_guest);
    for (int k = 0; k < g_view.nmnt; k++) {
        const tarvel_mount &m = g_view.mnt[k];
        if (m.glen != dl + 1 + len) continue;
        if (memcmp(m.guest, dir_guest, dl) == 0 && m.guest[dl] == '/' && memcmp(m.guest + dl + 1, comp, len) == 0)
            return k;
    }
    return -1;
}

// Makes the start directory's guest path known (or learns that it lies
// outside the root and the mounts).
int learn(tarvel_loc *L) {
    if (L->guest_known || L->outside == 1) return 0;
    char base[TARVEL_PATH_MAX];
    int mount = -1;
    int r = tarvel_fd_guest_path(L->start, base, sizeof base, &mount);
    if (r < 0) return -LX_EBADF;
    if (r == 0) {
        struct stat st;
        if (fstat(L->start, &st) != 0) return lx_errno();
        L->outside = 1;
        L->start_dev = st.st_dev;
        L->start_ino = st.st_ino;
        return 0;
    }
    if (strcmp(base, "/") == 0) base[0] = 0;
    size_t bl = strlen(base), rl = strlen(L->dir_guest);
    if (bl + rl >= TARVEL_PATH_MAX) return -LX_ENAMETOOLONG;
    memmove(L->dir_guest + bl, L->dir_guest, rl + 1);
    memcpy(L->dir_guest, base, bl);
    L->guest_known = true;
    L->outside = 0;
    if (L->mount < 0) L->mount = (int8_t)mount;
    return 0;
}

void pop_guest(tarvel_loc *L) {
    char *slash = strrchr(L->dir_guest, '/');
    if (slash) *slash = 0;
    else L->dir_guest[0] = 0;
}

// Replaces the text still to walk: prefix, '/', rest.
int rewrite(char *buf, const char *prefix, const char *rest) {
    char tmp[TARVEL_PATH_MAX];
    int n = snprintf(tmp, sizeof tmp, "%s%s%s", prefix, rest[0] ? "/" : "", rest);
    if (n < 0 || (size_t)n >= sizeof tmp) return -LX_ENAMETOOLONG;
    memcpy(buf, tmp, (size_t)n + 1);
    return 0;
}

// "..": never above the root, a mount's folder leads back into the root,
// and a start directory outside both is a floor of its own. The floors are
// recognised by identity, not by the texts, which a guest renaming
// directories meanwhile could make stale. 1 when buf was rewritten.
int step_up(tarvel_loc *L, const char *rest, char *buf) {
    struct stat st;
    if (fstat(L->dir, &st) != 0) return lx_errno();
    if (same_file(st, g_root_dev, g_root_ino)) return 0;
    for (int k = 0; k < g_view.nmnt; k++) {
        if (!same_file(st, g_view.mnt[k].dev, g_view.mnt[k].ino)) continue;
        char parent[512];
        memcpy(parent, g_view.mnt[k].guest, g_view.mnt[k].glen + 1);
        *strrchr(parent, '/') = 0;
        int r = rewrite(buf, parent, rest);
        if (r < 0) return r;
        at_root(L);
        return 1;
    }
    int r = learn(L);
    if (r < 0) return r;
    if (L->outside == 1 && same_file(st, L->start_dev, L->start_ino)) return 0;
    int fd = open_dir(L->dir, "..");
    if (fd < 0) return lx_errno();
    set_dir(L, fd, true);
    pop_guest(L);
    return 0;
}

// A link's target becomes the text to walk, before rest. Absolute targets
// are guest paths (one that names a mount's folder is taken back to the
// mount's guest path).
int expand(tarvel_loc *L, const char *target, const char *rest, char *buf) {
    if (++L->links > MAX_LINKS) return -LX_ELOOP;
    if (!target[0]) return -LX_ENOENT;
    char guest[TARVEL_PATH_MAX];
    if (target[0] == '/' && tarvel_mnt_guest_of(target, guest, sizeof guest)) target = guest;
    int r = rewrite(buf, target, rest);
    if (r < 0) return r;
    if (target[0] == '/') at_root(L);
    return 0;
}

// pure: buf is the guest's own absolute text and everything walked so far
// was a plain directory of the root, so the directory reached may be kept.
int walk(tarvel_loc *L, char *buf, bool pure) {
    const char *p = buf;
    for (;;) {
        while (*p == '/') p++;
        if (!*p) {
            strcpy(L->name, ".");
            return 0;
        }
        const char *q = p;
        while (*q && *q != '/') q++;
        size_t len = (size_t)(q - p);
        const char *r = q;
        while (*r == '/') r++;
        bool last = !*r;
        if (len > 255) return -LX_ENAMETOOLONG;
        if (last && r != q) L->slash = true;
        if (len == 1 && p[0] == '.') {
            pure = false;
            p = r;
            continue;
        }
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            pure = false;
            char rest[TARVEL_PATH_MAX];
            snprintf(rest, sizeof rest, "%s", r);
            int s = step_up(L, rest, buf);
            if (s < 0) return s;
            p = s ? buf : r;
            continue;
        }
        if (g_view.nmnt && L->mount < 0 && L->guest_known) {
            int k = mount_at(L->dir_guest, p, len);
            if (k >= 0) {
                pure = false;
                set_dir(L, g_view.mnt[k].fd, false);
                L->mount = (int8_t)k;
                memcpy(L->dir_guest, g_view.mnt[k].guest, g_view.mnt[k].glen + 1);
                p = r;
                continue;
            }
        }
        if (last) {
            memcpy(L->name, p, len);
            L->name[len] = 0;
            if (pure && L->own) {
                size_t dl = (size_t)(p - buf);
                while (dl > 1 && buf[dl - 1] == '/') dl--;
                int slot = dc_keep(buf, dl, L->dir);
                if (slot >= 0) {
                    L->dir = g_dc[slot].fd;
                    L->own = false;
                    L->cached = (int8_t)slot;
                }
            }
            return 0;
        }
        char comp[256];
        memcpy(comp, p, len);
        comp[len] = 0;
        int fd = open_dir(L->dir, comp);
        if (fd >= 0) {
            size_t gl = strlen(L->dir_guest);
            if (gl + 1 + len >= TARVEL_PATH_MAX) {
                close(fd);
                return -LX_ENAMETOOLONG;
            }
            set_dir(L, fd, true);
            L->dir_guest[gl] = '/';
            memcpy(L->dir_guest + gl + 1, comp, len + 1);
            p = r;
            continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) return lx_errno();
        char target[TARVEL_PATH_MAX];
        ssize_t n = readlinkat(L->dir, comp, target, sizeof target - 1);
        if (n < 0) return -LX_ENOTDIR;
        target[n] = 0;
        char rest[TARVEL_PATH_MAX];
        snprintf(rest, sizeof rest, "%s", r);
        int e = expand(L, target, rest, buf);
        if (e < 0) return e;
        pure = false;
        p = buf;
    }
}

// The directory cache's answer for an absolute path: 1 when it gave the
// directory of the last component.
int from_cache(tarvel_loc *L, const char *buf) {
    size_t n = strlen(buf);
    if (n < 2 || buf[n - 1] == '/') return 0;
    const char *last = strrchr(buf, '/');
    size_t dl = (size_t)(last - buf), nl = n - dl - 1;
    if (dl == 0 || nl > 255 || (nl == 1 && last[1] == '.') || (nl == 2 && last[1] == '.' && last[2] == '.'))
        return 0;
    if (g_view.nmnt) {
        char dir[256];
        if (dl >= sizeof dir) return 0;
        memcpy(dir, buf, dl);
        dir[dl] = 0;
        if (mount_at(dir, last + 1, nl) >= 0) return 0;
    }
    uint64_t gen;
    int slot = dc_take(buf, dl, &gen);
    if (slot < 0) return 0;
    L->gen = gen;
    L->dir = g_dc[slot].fd;
    L->own = false;
    L->cached = (int8_t)slot;
    L->mount = -1;
    L->outside = 0;
    L->guest_known = true;
    memcpy(L->dir_guest, buf, dl);
    L->dir_guest[dl] = 0;
    memcpy(L->name, last + 1, nl + 1);
    return 1;
}

bool is_host_device(const char *p) {
    static const char *const devices[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/tty"};
    for (const char *d : devices)
        if (strcmp(p, d) == 0) return true;
    return false;
}

// "/proc/self/fd" and the own pid's, with at most one '/' after it.
bool is_own_fd_dir(const char *p) {
    const char *rest = tarvel_proc_self_rest(p);
    return rest && (strcmp(rest, "/fd") == 0 || strcmp(rest, "/fd/") == 0);
}

}  // namespace

void tarvel_fs_init(const char *root, int, char **) {
    char real[TARVEL_PATH_MAX];
    if (!realpath(root, real)) {
        fprintf(stderr, "tarvel: %s: %s\n", root, strerror(errno));
        exit(2);
    }
    memcpy(g_view.root, real, strlen(real) + 1);
    g_view.root_len = strlen(g_view.root);
    tarvel_dirgen_open();
    if (g_view.root_len == 1) g_view.root_len = 0;  // the root is "/": guest paths are host paths
    if (root_fd() < 0) {
        fprintf(stderr, "tarvel: %s: %s\n", root, strerror(errno));
        exit(2);
    }
    g_view.guest_exe = g_args[0];
    if (g_view.root_len) {
        char store[TARVEL_PATH_MAX + 16];
        snprintf(store, sizeof store, "%s.tarvel-attrs", g_view.root);
        tarvel_xattr_store_at(store);
    }
    g_proc.main_tid = getpid();
    g_proc.next_tid = getpid() + 1;
    g_proc.main_port = tarvel_host_port();
    g_main_thread.host = pthread_self();
    g_main_thread.host_tid = (int32_t)g_proc.main_port;
    tarvel_ids_init();
    read_mounts();
    // Descriptors handed down by the program that started this one.
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && fd != dirfd(d) && tarvel_guest_fd(fd))
                tarvel_fd_received(fd);
        }
        closedir(d);
    }
}

mode_t tarvel_fs_enter_root() {
    if (chdir(g_view.root) != 0) fprintf(stderr, "tarvel: chdir to the guest root: %s\n", strerror(errno));
    return tarvel_umask_set((mode_t)(strtoul(g_settings.umask, nullptr, 8) & 0777));
}

namespace {
// The host has no call that reads the umask without setting it.
std::atomic<uint32_t> g_umask{077};
}  // namespace

mode_t tarvel_umask_set(mode_t mask) {
    mode_t old = umask(mask);
    g_umask.store(mask, std::memory_order_relaxed);
    return old;
}

mode_t tarvel_umask_now() { return g_umask.load(std::memory_order_relaxed); }

const char *tarvel_root() { return g_view.root; }

const char *tarvel_proc_self_rest(const char *p) {
    if (strncmp(p, "/proc/", 6) != 0) return nullptr;
    p += 6;
    size_t n;
    if (strncmp(p, "self", 4) == 0 && ends_part(p, 4)) n = 4;
    else if (strncmp(p, "thread-self", 11) == 0 && ends_part(p, 11)) n = 11;
    else {
        char pid[16];
        int len = snprintf(pid, sizeof pid, "%d", (int)getpid());
        if (strncmp(p, pid, (size_t)len) != 0 || !ends_part(p, (size_t)len)) return nullptr;
        n = (size_t)len;
    }
    return p + n;
}

int tarvel_resolve(int dirfd, const char *path, unsigned flags, tarvel_loc *L) {
    L->dir = -1;
    L->own = L->slash = L->host_dev = false;
    L->mount = -1;
    L->outside = 0;
    L->cached = -1;
    L->gen = 0;
    L->links = 0;
    L->start = -1;
    L->name[0] = 0;
    L->dir_guest[0] = 0;
    L->guest_known = true;
    if (!path[0]) return -LX_ENOENT;
    size_t n = strnlen(path, TARVEL_PATH_MAX);
    if (n >= TARVEL_PATH_MAX) return -LX_ENAMETOOLONG;
    char buf[TARVEL_PATH_MAX];
    memcpy(buf, path, n + 1);
    if (buf[0] == '/') {
        const char *rest = tarvel_proc_self_rest(buf);
        if (rest && strncmp(rest, "/root", 5) == 0 && ends_part(rest, 5)) {
            memmove(buf, rest + 5, strlen(rest + 5) + 1);
            if (!buf[0]) strcpy(buf, "/");
        } else if (rest && strcmp(rest, "/exe") == 0 && g_view.guest_exe && g_view.guest_exe[0] == '/' &&
                   strlen(g_view.guest_exe) < sizeof buf) {
            strcpy(buf, g_view.guest_exe);
        }
        if ((flags & TARVEL_RES_HOSTDEV) && (is_host_device(buf) || is_own_fd_dir(buf))) {
            L->dir = AT_FDCWD;
            L->host_dev = true;
            snprintf(L->name, sizeof L->name, "%s", is_host_device(buf) ? buf : "/dev/fd");
            return 0;
        }
        if (from_cache(L, buf)) return 0;
        at_root(L);
    } else if (dirfd == LX_AT_FDCWD) {
        at_root(L);  // the working directory is always the root
    } else {
        if (!tarvel_guest_fd(dirfd)) return -LX_EBADF;
        L->dir = L->start = dirfd;
        L->guest_known = false;
        L->outside = -1;
        if (g_view.nmnt) {
            int r = learn(L);
            if (r < 0) return r;
        }
    }
    int r = walk(L, buf, buf[0] == '/' && !L->links);
    if (r < 0) tarvel_loc_done(L);
    return r;
}

void tarvel_loc_done(tarvel_loc *L) {
    if (L->cached >= 0) dc_release(L->cached);
    else if (L->own && L->dir >= 0) close(L->dir);
    L->cached = -1;
    L->gen = 0;
    L->own = false;
    L->dir = -1;
}

bool tarvel_loc_root_path(const tarvel_loc *L, char *out, size_t n) {
    if (!L->gen || L->cached < 0 || L->dir_guest[0] != '/' || !L->name[0]) return false;
    size_t dl = strlen(L->dir_guest + 1), nl = strlen(L->name);
    if (dl + 1 + nl >= n) return false;
    memcpy(out, L->dir_guest + 1, dl);
    out[dl] = '/';
    memcpy(out + dl + 1, L->name, nl + 1);
    return true;
}

bool tarvel_loc_current(const tarvel_loc *L) { return L->gen && tarvel_dirgen_now() == L->gen; }

void tarvel_fs_fork_lock(int take) {
    if (take) g_dc_lock.lock();
    else g_dc_lock.unlock();
}

void tarvel_fs_forked() {
    for (auto &e : g_dc) {
        e.refs = 0;
        if (e.retired) {
            close(e.fd);
            e.fd = -1;
            e.text[0] = 0;
            e.retired = false;
        }
    }
}

void tarvel_loc_lift(tarvel_loc *L) {
    if (!L->own || !tarvel_guest_fd(L->dir)) return;
    int high = tarvel_priv_dup(L->dir);
    if (high < 0) return;
    close(L->dir);
    L->dir = high;
}

int tarvel_loc_follow(tarvel_loc *L) {
    if (L->host_dev) return -LX_EINVAL;
    char target[TARVEL_PATH_MAX];
    ssize_t n = readlinkat(L->dir, L->name, target, sizeof target - 1);
    if (n < 0) return lx_errno();
    target[n] = 0;
    char buf[TARVEL_PATH_MAX];
    int r = expand(L, target, L->slash ? "/" : "", buf);
    if (r < 0) return r;
    L->slash = false;
    return walk(L, buf, false);
}

int tarvel_loc_final(tarvel_loc *L, struct stat *st) {
    for (;;) {
        int flags = L->host_dev ? 0 : AT_SYMLINK_NOFOLLOW;
        if (fstatat(L->dir, L->name, st, flags) != 0) return lx_errno();
        if (!S_ISLNK(st->st_mode)) return 0;
        int r = tarvel_loc_follow(L);
        if (r < 0) return r;
    }
}

bool tarvel_is_root(int dir, const char *name) {
    struct stat st;
    if (root_fd() < 0) return false;
    int r = name ? fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) : fstat(dir, &st);
    return r == 0 && same_file(st, g_root_dev, g_root_ino);
}

bool tarvel_loc_guest(tarvel_loc *L, char *out, size_t n) {
    if (L->host_dev) return snprintf(out, n, "%s", L->name) < (int)n;
    if (learn(L) < 0 || L->outside == 1) return false;
    const char *dg = L->dir_guest[0] ? L->dir_guest : "/";
    int r = strcmp(L->name, ".") == 0 ? snprintf(out, n, "%s", dg)
                                      : snprintf(out, n, "%s%s%s", L->dir_guest, "/", L->name);
    return r >= 0 && (size_t)r < n;
}

bool tarvel_loc_outside(tarvel_loc *L) { return !L->host_dev && learn(L) == 0 && L->outside == 1; }

bool tarvel_loc_host(tarvel_loc *L, char *out, size_t n) {
    if (L->host_dev) return snprintf(out, n, "%s", L->name) < (int)n;
    char dir[TARVEL_PATH_MAX];
    if (L->dir == root_fd()) snprintf(dir, sizeof dir, "%s", g_view.root_len ? g_view.root : "");
    else if (!tarvel_fd_host_path(L->dir, dir, sizeof dir)) return false;
    if (strcmp(dir, "/") == 0) dir[0] = 0;
    int r = strcmp(L->name, ".") == 0 ? snprintf(out, n, "%s", dir[0] ? dir : "/")
                                      : snprintf(out, n, "%s/%s", dir, L->name);
    return r >= 0 && (size_t)r < n;
}

int tarvel_host_path(const char *guest, char *out, size_t n) {
    tarvel_loc L;
    int r = tarvel_resolve(LX_AT_FDCWD, guest, 0, &L);
    if (r < 0) return r;
    struct stat st;
    r = tarvel_loc_final(&L, &st);
    if (r < 0 && r != -LX_ENOENT) {
        tarvel_loc_done(&L);
        return r;
    }
    bool ok = tarvel_loc_host(&L, out, n);
    tarvel_loc_done(&L);
    return ok ? 0 : -LX_ENAMETOOLONG;
}

int tarvel_open_in_root(const char *guest, char *host, size_t n) {
    if (host && n) host[0] = 0;
    tarvel_loc L;
    int r = tarvel_resolve(LX_AT_FDCWD, guest, 0, &L);
    if (r < 0) return r;
    struct stat st;
    int fd = -1;
    // A link put in the file's place after the look is followed here too.
    while ((r = tarvel_loc_final(&L, &st)) == 0) {
        if (!S_ISREG(st.st_mode)) {
            r = -LX_EACCES;
            break;
        }
        do fd = openat(L.dir, L.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != ELOOP) break;
    }
    if (r == 0 && fd < 0) r = lx_errno();
    // What was opened is what counts: a FIFO swapped in meanwhile is no file to read.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0)) {
        close(fd);
        fd = -1;
        r = -LX_EACCES;
    }
    if (host && !tarvel_loc_host(&L, host, n)) snprintf(host, n, "%s", guest);
    tarvel_loc_done(&L);
    return fd >= 0 ? fd : r;
}

bool tarvel_mnt_guest_of(const char *host, char *out, size_t n) {
    for (int k = 0; k < g_view.nmnt; k++) {
        const tarvel_mount &m = g_view.mnt[k];
        if (!starts_with(host, m.host, m.hlen) || !ends_part(host, m.hlen)) continue;
        int r = snprintf(out, n, "%s%s", m.guest, host + m.hlen);
        return r >= 0 && (size_t)r < n;
    }
    return false;
}

bool tarvel_fd_host_path(int fd, char *out, size_t n) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, out, n - 1);
    if (len <= 0) return false;
    out[len] = 0;
    return true;
}

bool tarvel_is_fd_dir(int fd) {
    char host[64], own[64];
    if (!tarvel_fd_host_path(fd, host, sizeof host)) return false;
    snprintf(own, sizeof own, "/proc/%d/fd", (int)getpid());
    return strcmp(host, own) == 0 || strcmp(host, "/dev/fd") == 0;
}

int tarvel_fd_guest_path(int fd, char *out, size_t n, int *mount) {
    char host[TARVEL_PATH_MAX];
    if (!tarvel_fd_host_path(fd, host, sizeof host) || host[0] != '/') return -1;
    *mount = -1;
    for (int k = 0; k < g_view.nmnt; k++) {
        const tarvel_mount &m = g_view.mnt[k];
        if (starts_with(host, m.host, m.hlen) && ends_part(host, m.hlen)) {
            *mount = k;
            return snprintf(out, n, "%s%s", m.guest, host + m.hlen) < (int)n ? 1 : -1;
        }
    }
    if (g_view.root_len == 0) return snprintf(out, n, "%s", host) < (int)n ? 1 : -1;
    if (!starts_with(host, g_view.root, g_view.root_len) || !ends_part(host, g_view.root_len)) return 0;
    const char *rest = host + g_view.root_len;
    return snprintf(out, n, "%s", rest[0] ? rest : "/") < (int)n ? 1 : -1;
}

int tarvel_guest_path(uint64_t g, char *out) {
    if (!g) return -LX_EFAULT;
    const char *src = tarvel_gptr<const char>(g);
    size_t len = strnlen(src, TARVEL_PATH_MAX);
    if (len >= TARVEL_PATH_MAX) return -LX_ENAMETOOLONG;
    memcpy(out, src, len + 1);
    return 0;
}

namespace {

char g_tmp[96];

void choose_tmp() { tarvel_scratch_dir(g_view.root, g_settings.tmp, g_tmp, sizeof g_tmp); }

}  // namespace

const char *tarvel_tmp_dir() {
    if (!g_tmp[0]) choose_tmp();
    return g_tmp;
}

int tarvel_tmp_file(const char *kind) {
    char path[160];
    snprintf(path, sizeof path, "%s/tarvel.%s.XXXXXX", tarvel_tmp_dir(), kind);
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return -1;
    unlink(path);
    return fd;
}

int tarvel_priv_fd(int fd) {
    int p = tarvel_fd_to_private(fd);
    return p < 0 ? fd : p;
}

int tarvel_priv_dup(int fd) {
    if (fd < 0) return -1;
    return fcntl(fd, F_DUPFD_CLOEXEC, tarvel_fd_private_base());
}

bool tarvel_guest_fd(int fd) { return fd >= 0 && fd < tarvel_fd_private_base(); }

int64_t tarvel_guest_result(int fd) {
    if (fd < 0) return -tarvel_lx_errno(errno);
    if (!tarvel_guest_fd(fd)) {
        close(fd);
        return -LX_EMFILE;
    }
    return fd;
}

void tarvel_fs_argblock(uint64_t lo, uint64_t hi) {
    g_argblock_lo = lo;
    g_argblock_hi = hi;
}

void tarvel_fs_envblock(uint64_t lo, uint64_t hi) {
    g_envblock_lo = lo;
    g_envblock_hi = hi;
}
