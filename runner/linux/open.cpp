// Opening a file: openat with its special paths (the devices, the
// transaction files, /proc and the guest's own descriptors by name) and the
// host file behind a guest path.
#include "runner/binder/binder.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/files.h"
#include "runner/linux/fsview.h"
#include "runner/linux/owner.h"
#include "runner/linux/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

struct flag_pair {
    uint32_t lx;
    int host;
};
// Every open flag the guest may pass on; all others are dropped.
const flag_pair k_open_flags[] = {
    {LX_O_CREAT, O_CREAT},       {LX_O_EXCL, O_EXCL},           {LX_O_NOCTTY, O_NOCTTY},
    {LX_O_TRUNC, O_TRUNC},       {LX_O_APPEND, O_APPEND},       {LX_O_NONBLOCK, O_NONBLOCK},
    {LX_O_DIRECTORY, O_DIRECTORY}, {LX_O_NOFOLLOW, O_NOFOLLOW}, {LX_O_CLOEXEC, O_CLOEXEC},
};


bool starts(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

bool ends(const char *s, const char *p) {
    size_t n = strlen(s), m = strlen(p);
    return n >= m && strcmp(s + n - m, p) == 0;
}

int64_t open_null(uint32_t flags, tarvel_fd_kind kind, int32_t value) {
    int fd = open("/dev/null", O_RDWR | ((flags & LX_O_CLOEXEC) ? O_CLOEXEC : 0));
    int64_t r = tarvel_guest_result(fd);
    if (r >= 0) tarvel_fd_set((int)r, kind, value);
    return r;
}

// A relative all-digit name against the host's descriptor directory.
bool in_fd_dir(int dirfd, const char *path) {
    return dirfd != LX_AT_FDCWD && path[0] && strspn(path, "0123456789") == strlen(path) && tarvel_is_fd_dir(dirfd);
}

// Opening one of the guest's own descriptors by name opens that
// descriptor's file again, checked as an open of the file by its path is:
// a descriptor open for reading gives no right to write.
int64_t reopen_own(int n, uint32_t flags) {
    if (!tarvel_guest_fd(n) || fcntl(n, F_GETFD) < 0) return -LX_ENOENT;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", n);
    int hflags = tarvel_open_flags(flags);
    int fd = open(link, hflags & ~O_TRUNC);
    if (fd < 0) return lx_err();
    int64_t r = tarvel_may_open(nullptr, fd, flags);
    if (r == 0 && (hflags & O_TRUNC) && (flags & LX_O_ACCMODE) != 0 && ftruncate(fd, 0) != 0 && errno != EINVAL)
        r = lx_err();
    if (r < 0) {
        close(fd);
        return r;
    }
    return tarvel_guest_result(fd);
}

int64_t open_host_file(int dirfd, const char *path, uint32_t flags, mode_t mode) {
    int hflags = tarvel_open_flags(flags);
    bool create = flags & LX_O_CREAT;
    tarvel_loc L;
    int r = tarvel_resolve(dirfd, path, TARVEL_RES_HOSTDEV, &L);
    if (r < 0) return r;
    int64_t result;
    for (;;) {
        if (L.host_dev) {
            result = tarvel_guest_result(openat(AT_FDCWD, L.name, hflags, mode));
            break;
        }
        tarvel_loc_lift(&L);
        // A name with a trailing slash is a folder's, which O_CREAT never makes.
        if (create && L.slash) {
            result = -LX_EISDIR;
            break;
        }
        // O_TRUNC waits for the access check; links are followed here, not by the host.
        int of = (hflags | O_NOFOLLOW) & ~O_TRUNC;
        if (L.slash) of |= O_DIRECTORY;
        int fd = -1;
        bool made = false;
        if (create) {
            int c = tarvel_may_create(&L);
            if (c < 0) {
                result = c;
                break;
            }
        }
        if (create && tarvel_stamps_new()) {
            fd = openat(L.dir, L.name, of | O_EXCL, mode);
            made = fd >= 0;
            if (!made && errno == EEXIST && !(flags & LX_O_EXCL)) fd = openat(L.dir, L.name, of, mode);
        } else {
            fd = openat(L.dir, L.name, of, mode);
        }
        // The host refuses a link with ELOOP, or with ENOTDIR when a folder
        // was asked for. A trailing slash follows a link even with O_NOFOLLOW.
        int err = errno;
        struct stat lst;
        bool link = fd < 0 && (err == ELOOP || (err == ENOTDIR && (of & O_DIRECTORY) &&
                                                fstatat(L.dir, L.name, &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                                                S_ISLNK(lst.st_mode)));
        errno = err;
        if (link && (!(flags & LX_O_NOFOLLOW) || L.slash) && !(create && (flags & LX_O_EXCL))) {
            int f = tarvel_loc_follow(&L);
            if (f == 0) continue;
            result = f == -LX_EINVAL ? -LX_ELOOP : f;
            break;
        }
        if (fd < 0) {
            result = lx_err();
            break;
        }
        if (made) {
            tarvel_stamp_new(fd, nullptr, L.mount >= 0);
        } else {
            int a = tarvel_may_open(&L, fd, flags);
            if (a < 0) {
                close(fd);
                result = a;
                break;
            }
        }
        if ((hflags & O_TRUNC) && (flags & LX_O_ACCMODE) != 0 && ftruncate(fd, 0) != 0 && errno != EINVAL) {
            result = lx_err();
            close(fd);
            break;
        }
        result = tarvel_guest_result(fd);
        break;
    }
    tarvel_loc_done(&L);
    return result;
}

}  // namespace

int tarvel_open_flags(uint32_t lx) {
    int h = (int)(lx & LX_O_ACCMODE);
    for (const flag_pair &f : k_open_flags)
        if (lx & f.lx) h |= f.host;
    return h;
}

int64_t tarvel_open_guest(int dirfd, const char *path, uint32_t flags, mode_t mode) {
    bool cloexec = flags & LX_O_CLOEXEC;
    if (path[0] == '/') {
        if (strcmp(path, "/dev/binder") == 0 || strcmp(path, "/dev/hwbinder") == 0) {
            int dev = path[5] == 'b' ? 2 : 3;
            int fd = tarvel_binder_open(dev, cloexec);
            if (fd < 0) return open_null(flags, TARVEL_FD_BINDER, 1);
            int64_t r = tarvel_guest_result(fd);
            if (r >= 0) tarvel_fd_set((int)r, TARVEL_FD_BINDER, dev);
            return r;
        }
        if (strcmp(path, "/dev/vndbinder") == 0 || starts(path, "/dev/binderfs/"))
            return open_null(flags, TARVEL_FD_BINDER, 1);
        if (strcmp(path, "/dev/snd/controlC0") == 0) return open_null(flags, TARVEL_FD_SNDCTL, 1);
        if (strcmp(path, "/dev/snd/pcmC0D0p") == 0) return open_null(flags, TARVEL_FD_PCM, 1);
        if (strcmp(path, "/dev/snd/pcmC0D0c") == 0) return open_null(flags, TARVEL_FD_PCM, 2);
        if (starts(path, "/dev/input/event")) {
            uint32_t f = (flags & ~LX_O_ACCMODE) | 2 | LX_O_NONBLOCK;
            int64_t r = open_host_file(LX_AT_FDCWD, path, f, 0);
            if (r >= 0) tarvel_fd_set((int)r, TARVEL_FD_EVDEV, strcmp(path, "/dev/input/event0") == 0 ? 1 : 2);
            return r;
        }
        if (strcmp(path, "/sys/fs/selinux/context") == 0) return tarvel_txn_open(1, "", cloexec);
        if (strlen(path) >= 15 && starts(path, "/proc/") && ends(path, "/attr/fscreate"))
            return tarvel_txn_open(2, tarvel_self()->fscreate, cloexec);
        int own = tarvel_proc_fd_num(path);
        if (own >= 0) return reopen_own(own, flags);
        if (starts(path, "/proc/") || strcmp(path, "/proc") == 0) {
            int fd = tarvel_proc_open(path, cloexec);
            if (fd != TARVEL_PROC_PASS) return fd;
        }
    } else if (in_fd_dir(dirfd, path)) {
        return reopen_own(atoi(path), flags);
    }
    return open_host_file(dirfd, path, flags, mode);
}

int64_t lx_openat(const lx_call &c) {
    char path[TARVEL_PATH_MAX];
    int r = tarvel_guest_path(c.a[1], path);
    if (r < 0) return r;
    int dirfd = (int)c.a[0];
    char prepared[TARVEL_PATH_MAX];
    if (tarvel_proc_prepare(dirfd, path, false, prepared)) {
        dirfd = LX_AT_FDCWD;
        memcpy(path, prepared, strlen(prepared) + 1);
    }
    int64_t fd = tarvel_open_guest(dirfd, path, (uint32_t)c.a[2], (mode_t)(c.a[3] & 07777));
    if (fd >= 0 && (strcmp(path, "/proc") == 0 || starts(path, "/proc/"))) tarvel_fd_set_procdir((int)fd, true);
    return fd;
}
