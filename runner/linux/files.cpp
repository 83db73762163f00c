// File system calls.
#include "runner/binder/binder.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/code.h"
#include "runner/linux/fsview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

int64_t lx_read(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    return lx_ret(read(fd, tarvel_gptr(c.a[1]), c.a[2]));
}

int64_t lx_write(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    return lx_ret(write(fd, tarvel_gptr(c.a[1]), c.a[2]));
}

// The least of opening and examining files, for guest loaders: absolute
// paths under the root, and the stat of an open descriptor.
int64_t lx_openat(const lx_call &c) {
    const char *path = tarvel_gptr<const char>(c.a[1]);
    char host[4096];
    if (path[0] != '/') return -LX_ENOENT;
    int64_t binder = tarvel_binder_openat(path, c.a[2] & O_CLOEXEC);
    if (binder != TARVEL_BINDER_NOT_MINE) return binder;
    if (tarvel_host_path(path, host, sizeof host) != 0) return -LX_ENOENT;
    return lx_ret(open(host, (int)c.a[2] | O_NOFOLLOW, (mode_t)c.a[3]));
}

int64_t lx_close(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    tarvel_binder_fd_closing(fd);
    return lx_ret(close(fd));
}

int64_t lx_pread64(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    uint64_t buf = tarvel_g2h(c.a[1]);
    int64_t r = lx_ret(pread(fd, (void *)(uintptr_t)buf, c.a[2], (off_t)c.a[3]));
    if (r > 0) {
        pristine_note_read(fd, buf, (uint64_t)r);
        read_note(fd, buf, (uint64_t)r, c.a[3]);
    }
    return r;
}

static int64_t put_stat(const struct stat &st, uint64_t out) {
    linux_stat l{};
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.mode = st.st_mode;
    l.nlink = (uint32_t)st.st_nlink;
    l.uid = st.st_uid;
    l.gid = st.st_gid;
    l.rdev = st.st_rdev;
    l.size = st.st_size;
    l.blksize = (int32_t)st.st_blksize;
    l.blocks = st.st_blocks;
    l.atime_sec = st.st_atim.tv_sec, l.atime_nsec = st.st_atim.tv_nsec;
    l.mtime_sec = st.st_mtim.tv_sec, l.mtime_nsec = st.st_mtim.tv_nsec;
    l.ctime_sec = st.st_ctim.tv_sec, l.ctime_nsec = st.st_ctim.tv_nsec;
    memcpy(tarvel_gptr(out), &l, sizeof l);
    return 0;
}

int64_t lx_fstat(const lx_call &c) {
    struct stat st;
    if (!tarvel_guest_fd((int)c.a[0])) return -LX_EBADF;
    if (fstat((int)c.a[0], &st) != 0) return lx_err();
    return put_stat(st, c.a[1]);
}

int64_t lx_newfstatat(const lx_call &c) {
    const char *path = tarvel_gptr<const char>(c.a[1]);
    struct stat st;
    if (path[0] == 0 && (c.a[3] & AT_EMPTY_PATH)) {
        if (!tarvel_guest_fd((int)c.a[0])) return -LX_EBADF;
        if (fstat((int)c.a[0], &st) != 0) return lx_err();
        return put_stat(st, c.a[2]);
    }
    char host[4096];
    if (path[0] != '/' || tarvel_host_path(path, host, sizeof host) != 0) return -LX_ENOENT;
    if (fstatat(AT_FDCWD, host, &st, (int)(c.a[3] & AT_SYMLINK_NOFOLLOW)) != 0) return lx_err();
    return put_stat(st, c.a[2]);
}
