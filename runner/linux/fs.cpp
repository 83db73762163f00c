// File system calls on paths and directories: the Linux stat, statx and
// statfs records, directory listing, links, and the path calls.
#include "common/dirgen.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/files.h"
#include "runner/linux/fsview.h"
#include "runner/linux/memfd.h"
#include "runner/linux/owner.h"
#include "runner/linux/proc.h"
#include "runner/linux/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// Birth time is requested on top of the basic set because put_statx can report it; a host file
// system without one leaves STATX_BTIME out of stx_mask.
constexpr unsigned STATX_WANT = STATX_BASIC_STATS | STATX_BTIME;

// The low 8 bits of the minor stay at the bottom, the low 12 bits of the major follow from bit 8,
// the rest of the minor starts at bit 20 and the rest of the major at bit 44. Major 259 (0x103)
// and minor 300 (0x12c) give 0x2c | 0x10300 | 0x100000 = 0x11032c.
uint64_t lx_makedev(uint64_t maj, uint64_t min) {
    return (min & 0xff) | ((maj & 0xfff) << 8) | ((min & ~0xffull) << 12) | ((maj & ~0xfffull) << 32);
}
// The inverse of lx_makedev: 0x11032c >> 8 masked to 12 bits is 0x103 again.
uint32_t lx_major(uint64_t d) { return (uint32_t)(((d >> 8) & 0xfff) | ((d >> 32) & ~0xfffull)); }
// After the shift by 12 the high major bits lie at bit 32 and above, so the cast to 32 bits drops
// them. For 0x11032c this joins 0x2c and 0x100 to 0x12c.
uint32_t lx_minor(uint64_t d) { return (uint32_t)((d & 0xff) | ((d >> 12) & ~0xffull)); }

bool starts(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

uid_t own_uid() {
    static constinit tarvel_lazy<uid_t> uid;
    return uid.get([] { return geteuid(); });
}

// The Linux stat record of a host one; the runner's own host user shows as 0.
void put_stat(linux_stat *o, const struct statx &s) {
    // Callers copy the whole record to the guest, so padding and fields not set below must be zero
    // rather than leftover stack bytes.
    memset(o, 0, sizeof *o);
    o->st_dev = lx_makedev(s.stx_dev_major, s.stx_dev_minor);
    o->st_ino = s.stx_ino;
    o->st_mode = s.stx_mode;
    o->st_nlink = s.stx_nlink;
    o->st_uid = s.stx_uid == own_uid() ? 0 : s.stx_uid;
    // The group follows the owner test, not a test of its own: a file of the runner's user shows
    // as 0:0 whatever its host group, and any other file keeps both host numbers.
    o->st_gid = s.stx_uid == own_uid() ? 0 : s.stx_gid;
    o->st_rdev = lx_makedev(s.stx_rdev_major, s.stx_rdev_minor);
    o->st_size = (int64_t)s.stx_size;
    o->st_blksize = (int32_t)s.stx_blksize;
    o->st_blocks = (int64_t)s.stx_blocks;
    o->st_atime_sec = s.stx_atime.tv_sec;
    o->st_atime_nsec = s.stx_atime.tv_nsec;
    o->st_mtime_sec = s.stx_mtime.tv_sec;
    o->st_mtime_nsec = s.stx_mtime.tv_nsec;
    o->st_ctime_sec = s.stx_ctime.tv_sec;
    o->st_ctime_nsec = s.stx_ctime.tv_nsec;
}

// Nearly everything comes from the finished linux_stat, so that statx reports the same mapped
// owner and device as fstat. The host record serves for the birth time alone, which linux_stat has
// no field for.
void put_statx(linux_statx *o, const linux_stat &s, const struct statx &h) {
    memset(o, 0, sizeof *o);
    o->stx_mask = 0xfff;
    o->stx_blksize = (uint32_t)s.st_blksize;
    o->stx_nlink = s.st_nlink;
    o->stx_uid = s.st_uid;
    o->stx_gid = s.st_gid;
    o->stx_mode = (uint16_t)s.st_mode;
    o->stx_ino = s.st_ino;
    o->stx_size = (uint64_t)s.st_size;
    o->stx_blocks = (uint64_t)s.st_blocks;
    o->stx_atime = {s.st_atime_sec, (uint32_t)s.st_atime_nsec, 0};
    o->stx_ctime = {s.st_ctime_sec, (uint32_t)s.st_ctime_nsec, 0};
    o->stx_mtime = {s.st_mtime_sec, (uint32_t)s.st_mtime_nsec, 0};
    if (h.stx_mask & STATX_BTIME) o->stx_btime = {h.stx_btime.tv_sec, h.stx_btime.tv_nsec, 0};
    // Split again from the combined numbers instead of taken from the host record, since st_dev
    // may have been replaced by an app device row.
    o->stx_rdev_major = lx_major(s.st_rdev);
    o->stx_rdev_minor = lx_minor(s.st_rdev);
    o->stx_dev_major = lx_major(s.st_dev);
    o->stx_dev_minor = lx_minor(s.st_dev);
}

// A number relative to the host's descriptor directory names the guest's
// own descriptor: "/proc/self/fd/N".
void own_fd_name(int *dirfd, char *path) {
    // The path must be nothing but digits, ten at most, and the directory a descriptor directory;
    // otherwise both arguments stay as they are. The cheap text tests run before the question
    // about the descriptor.
    if (*dirfd == LX_AT_FDCWD || !path[0] || strspn(path, "0123456789") != strlen(path) || strlen(path) > 10 ||
        !tarvel_is_fd_dir(*dirfd))
        return;
    // The prefix has 14 characters, so with ten digits and the terminator at most 25 bytes are
    // written here and back into path. The caller's buffer must have room for them even when the
    // name was a single digit.
    char own[32];
    snprintf(own, sizeof own, "/proc/self/fd/%s", path);
    memcpy(path, own, strlen(own) + 1);
    *dirfd = LX_AT_FDCWD;
}

// Turns the host's -1 and errno into the 0 or minus Linux errno that the callers here pass on. An
// empty name together with AT_EMPTY_PATH asks about dir itself.
int host_statx(int dir, const char *name, int flags, struct statx *st) {
    return statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, STATX_WANT, st) == 0 ? 0 : -tarvel_lx_errno(errno);
}

// The app device row of a stat, by the guest path the file was found at, so
// that a file has one device however it is reached (relative, absolute, by
// descriptor).
void app_dev(linux_stat *s, tarvel_loc *L) {
    if (tarvel_cur_uid() <= 9999) return;  // only apps see these devices
    char guest[TARVEL_PATH_MAX];
    // A host device is looked up by its own name, any other file by the guest path of its
    // location. If no guest path can be found the row is -1 and the host's device number stays.
    int row = L->host_dev                                ? tarvel_app_fs_of(L->name)
              : tarvel_loc_guest(L, guest, sizeof guest) ? tarvel_app_fs_of(guest)
                                                         : -1;
    if (row >= 0) s->st_dev = tarvel_app_fs_dev(row);
}

// Builds the guest record in steps: host values, then a recorded owner, then the app device. The
// adjustments go to out alone; h keeps the host's values, which put_statx needs afterwards.
int64_t stat_fd(int fd, linux_stat *out, struct statx *h) {
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    int r = host_statx(fd, "", AT_EMPTY_PATH, h);
    if (r < 0) return r;
    put_stat(out, *h);
    tarvel_owner o;
    if (tarvel_owner_get(fd, nullptr, true, &o, h->stx_mode & S_IFMT)) tarvel_owner_apply(out, o);
    int row = tarvel_app_fs_of_fd(fd);
    if (row >= 0) out->st_dev = tarvel_app_fs_dev(row);
    return 0;
}

// The owner attribute of a resolved file. A directory from the cache is
// read by the file's path from the root: one short host walk, where the
// descriptor's path through /proc costs several. A rename through a runner
// meanwhile sends it the long way, since the host walked that path itself.
bool owner_of(const tarvel_loc *L, mode_t type, tarvel_owner *o) {
    char path[TARVEL_PATH_MAX];
    if (tarvel_loc_root_path(L, path, sizeof path)) {
        bool had = tarvel_owner_get(AT_FDCWD, path, true, o, type);
        // The check must come after the read: it shows that the location still held once the
        // attribute was fetched. Checked earlier, a rename between the two steps could yield
        // another file's owner.
        if (tarvel_loc_current(L)) return had;
    }
    return tarvel_owner_get(L->dir, L->name, true, o, type);
}

// The stat of a guest path (newfstatat and statx).
int64_t stat_path(int dirfd, uint64_t gpath, uint64_t flags, linux_stat *out, struct statx *h) {
    // The two plain numbers are flag bits accepted without effect: below, only the no-follow and
    // empty-path flags are looked at. Any other bit is refused.
    if (flags & ~(uint64_t)(LX_AT_SYMLINK_NOFOLLOW | LX_AT_EMPTY_PATH | 0x800 | 0x6000)) return -LX_EINVAL;
    char path[TARVEL_PATH_MAX];
    int r = tarvel_guest_path(gpath, path);
    if (r < 0) return r;
    // With the flag, an empty path means dirfd itself. For LX_AT_FDCWD that is the working
    // directory, which is the guest root here, so it becomes "/" and takes the normal route.
    if (!path[0] && (flags & LX_AT_EMPTY_PATH)) {
        if (dirfd == LX_AT_FDCWD) strcpy(path, "/");
        else return stat_fd(dirfd, out, h);
    }
    bool nofollow = flags & LX_AT_SYMLINK_NOFOLLOW;
    char prepared[TARVEL_PATH_MAX];
    if (tarvel_proc_prepare(dirfd, path, nofollow, prepared)) {
        // The prepared path replaces the guest's and no longer depends on the directory it was
        // given with.
        dirfd = LX_AT_FDCWD;
        memcpy(path, prepared, strlen(prepared) + 1);
    }
    own_fd_name(&dirfd, path);
    int target = -1;
    // Three outcomes matter: an error is returned as it is, 0 means the path was answered here,
    // and TARVEL_PROC_PASS sends it on to the ordinary lookup. This runs before tarvel_resolve so
    // that descriptor names are judged by the guest's own descriptors.
    int own = tarvel_proc_fd_stat(path, nofollow, h, &target);
    if (own < 0 && own != TARVEL_PROC_PASS) return own;
    if (own == 0) {
        // A target descriptor is described by stat_fd, with its own owner and device handling.
        // Without one, h already holds the answer.
        if (target >= 0) return stat_fd(target, out, h);
        put_stat(out, *h);
        // Replaces the owner put_stat derived from the host: such an entry belongs to the calling
        // guest user.
        out->st_uid = (uint32_t)tarvel_cur_uid();
        out->st_gid = (uint32_t)tarvel_cur_gid();
        return 0;
    }
    tarvel_loc L;
    r = tarvel_resolve(dirfd, path, TARVEL_RES_HOSTDEV, &L);
    if (r == 0) {
        // Links are followed one step at a time through tarvel_loc_follow, never by the host,
        // which would take an absolute target from its own root instead of the guest's. A host
        // device is the exception and is looked up with the host's following.
        for (;;) {
            r = host_statx(L.dir, L.name, L.host_dev ? 0 : AT_SYMLINK_NOFOLLOW, h);
            if (r < 0 || nofollow || L.host_dev || !S_ISLNK(h->stx_mode)) break;
            r = tarvel_loc_follow(&L);
            if (r < 0) break;
        }
        // A trailing slash requires a directory. The test waits for the loop to end, so it applies
        // to the file a link leads to and not to the link.
        if (r == 0 && L.slash && !S_ISDIR(h->stx_mode)) r = -LX_ENOTDIR;
    }
    if (r < 0) {
        tarvel_loc_done(&L);
        // Synthesized entries are tried only after the lookup reports a missing file, so a file
        // that exists wins. Any other error goes back unchanged.
        if (r != -LX_ENOENT || tarvel_proc_synth_stat(path, h) != 0) return r;
        put_stat(out, *h);
        return 0;
    }
    put_stat(out, *h);
    // A host device keeps what put_stat made of its owner; the owner attribute is consulted for
    // other files only.
    if (!L.host_dev) {
        tarvel_owner o;
        if (owner_of(&L, h->stx_mode & S_IFMT, &o)) tarvel_owner_apply(out, o);
    }
    // Needs the location, so it has to run before tarvel_loc_done.
    app_dev(out, &L);
    tarvel_loc_done(&L);
    return 0;
}

}  // namespace

// The record is built locally and copied out only on success, so a failed call leaves the guest's
// buffer untouched. lx_newfstatat and lx_statx do the same.
int64_t lx_fstat(const lx_call &c) {
    linux_stat s;
    struct statx h;
    int64_t r = stat_fd((int)c.a[0], &s, &h);
    if (r == 0) *tarvel_gptr<linux_stat>(c.a[1]) = s;
    return r;
}

int64_t lx_newfstatat(const lx_call &c) {
    linux_stat s;
    struct statx h;
    int64_t r = stat_path((int)c.a[0], c.a[1], c.a[3], &s, &h);
    if (r == 0) *tarvel_gptr<linux_stat>(c.a[2]) = s;
    return r;
}

// The flags are the third argument here and the fourth in newfstatat. The guest's field mask in
// c.a[3] is not looked at: the record is filled the same way for every request.
int64_t lx_statx(const lx_call &c) {
    linux_stat s;
    struct statx h;
    int64_t r = stat_path((int)c.a[0], c.a[1], c.a[2], &s, &h);
    if (r < 0) return r;
    linux_statx x;
    put_statx(&x, s, h);
    *tarvel_gptr<linux_statx>(c.a[4]) = x;
    return 0;
}

// statfs and fstatfs: the host's figures under Linux's record, with the
// type of the file system the guest expects there.
namespace {

// guest is the path that decides the type, or null when it is unknown; then the general type and a
// zero f_fsid remain and the caller may refine them.
void put_statfs(linux_statfs *o, const struct statfs &h, const char *guest) {
    memset(o, 0, sizeof *o);
    o->f_type = 0xef53;
    o->f_bsize = h.f_bsize;
    o->f_blocks = h.f_blocks;
    o->f_bfree = h.f_bfree;
    o->f_bavail = h.f_bavail;
    o->f_files = h.f_files;
    o->f_ffree = h.f_ffree;
    o->f_namelen = 255;
    o->f_frsize = h.f_bsize;
    if (!guest) return;
    if (strcmp(guest, "/proc") == 0 || starts(guest, "/proc/")) o->f_type = 0x9fa0;
    else if (starts(guest, "/sys/fs/selinux")) o->f_type = 0xf97cff8c;
    // Tested last, so an app row overrides the types chosen above.
    int row = tarvel_app_fs_of(guest);
    if (row >= 0) {
        o->f_type = tarvel_app_fs_magic(row);
        o->f_fsid[0] = (int32_t)tarvel_app_fs_fsid0(row);
        o->f_fsid[1] = (int32_t)tarvel_app_fs_magic(row);
    }
}

}  // namespace

int64_t lx_statfs(const lx_call &c) {
    char path[TARVEL_PATH_MAX];
    int r = tarvel_guest_path(c.a[0], path);
    if (r < 0) return r;
    struct statfs h = {};
    tarvel_loc L;
    r = tarvel_resolve(LX_AT_FDCWD, path, TARVEL_RES_HOSTDEV, &L);
    struct stat st;
    if (r == 0) r = tarvel_loc_final(&L, &st);
    if (r == 0) {
        // O_PATH gives a descriptor good enough for fstatfs without needing read permission on the
        // file. O_NOFOLLOW is right because tarvel_loc_final has already gone through the links; a
        // host device is opened by its name alone.
        int fd = L.host_dev ? open(L.name, O_PATH | O_CLOEXEC) : openat(L.dir, L.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // errno is turned into the result before close runs, which could overwrite it.
        if (fd < 0 || fstatfs(fd, &h) != 0) r = -tarvel_lx_errno(errno);
        if (fd >= 0) close(fd);
    }
    tarvel_loc_done(&L);
    // A synthesized path has no host file to ask, so it reports zero counts with a block size of
    // 4096, and put_statfs still picks the type by the path.
    if (r == -LX_ENOENT && tarvel_proc_is_synth(path)) {
        memset(&h, 0, sizeof h);
        h.f_bsize = 4096;
        r = 0;
    }
    if (r < 0) return r;
    linux_statfs s;
    put_statfs(&s, h, path);
    *tarvel_gptr<linux_statfs>(c.a[1]) = s;
    return 0;
}

int64_t lx_fstatfs(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    struct statfs h;
    if (fstatfs(fd, &h) != 0) return lx_err();
    char guest[TARVEL_PATH_MAX];
    int mount;
    // Only a return of 1 counts as a known guest path; for any other value guest is not read.
    bool known = tarvel_fd_guest_path(fd, guest, sizeof guest, &mount) == 1;
    linux_statfs s;
    put_statfs(&s, h, known ? guest : nullptr);
    // Without a path the app row is found through the descriptor, and the type and f_fsid are set
    // as put_statfs would have done.
    if (!known) {
        int row = tarvel_app_fs_of_fd(fd);
        if (row >= 0) {
            s.f_type = tarvel_app_fs_magic(row);
            s.f_fsid[0] = (int32_t)tarvel_app_fs_fsid0(row);
            s.f_fsid[1] = (int32_t)tarvel_app_fs_magic(row);
        }
    }
    *tarvel_gptr<linux_statfs>(c.a[1]) = s;
    return 0;
}

// Directory listing: a host directory stream on a private copy of the
// descriptor, per descriptor.
namespace {

// Every member has its initializer, so that the table is zero at load rather
// than written at start (a table of partly initialized entries is filled in by
// a loop before main, every page of it touched).
struct dir_state {
    // Null until the first listing. The entry owns the stream, and closing the stream also closes
    // the private descriptor under it.
    std::atomic<DIR *> dir;
    uint8_t mode = 0;   // 0 plain, 1 the host descriptor directory, 2 the guest root's /proc
    uint8_t extra = 0;  // the next synthesized /proc entry
};
// Indexed by guest descriptor number. The state has to be dropped with tarvel_dir_forget when a
// number is closed, or a later directory under the same number would continue the old listing.
dir_state g_dirs[TARVEL_FD_TABLE];

// Entries of descriptor directories that name runner-private descriptors.
bool private_number(const char *name) {
    // Names that don't start with a digit, "." and ".." among them, are never hidden.
    if (name[0] < '0' || name[0] > '9') return false;
    long n = 0;
    // Digits are taken while n is below 100000000, so the result is at most 999999999 and a long
    // name cannot overflow.
    for (const char *p = name; *p >= '0' && *p <= '9' && n < 100000000; p++) n = n * 10 + (*p - '0');
    return !tarvel_guest_fd((int)(n > 0x7fffffff ? 0x7fffffff : n));
}

// Tells whether a link's target text lies in a guest mount. An unreadable or empty link counts as
// no, which leaves the entry's type alone.
bool link_into_mount(DIR *d, const char *name) {
    char target[TARVEL_PATH_MAX];
    // One byte is held back because readlinkat does not write a terminator.
    ssize_t n = readlinkat(dirfd(d), name, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    char guest[TARVEL_PATH_MAX];
    return tarvel_mnt_guest_of(target, guest, sizeof guest);
}

// Writes one record if it fits: its length, or 0.
size_t put_dirent(char *buf, size_t room, uint64_t ino, int64_t off, uint8_t type, const char *name) {
    size_t nl = strlen(name);
    // 19 bytes of fixed fields, the name and its terminator, rounded up to a multiple of 8. For
    // "lib" that is 19 + 3 + 1 = 23, so 24.
    size_t len = (19 + nl + 1 + 7) & ~(size_t)7;
    if (len > room) return 0;
    auto *e = (linux_dirent64 *)buf;
    e->d_ino = ino;
    e->d_off = off;
    e->d_reclen = (uint16_t)len;
    e->d_type = type;
    memcpy(e->d_name, name, nl + 1);
    // Clears the rounding bytes, one for "lib", so that no old memory content goes out with the
    // record.
    memset(e->d_name + nl + 1, 0, len - 19 - nl - 1);
    return len;
}

// Returns the descriptor's stream, creating it at the first listing; on failure it returns null
// with minus a Linux errno in err. The stream belongs to the table, so callers must not close it.
DIR *dir_of(int fd, dir_state &ds, int *err) {
    DIR *d = ds.dir.load(std::memory_order_acquire);
    if (d) return d;
    // fdopendir takes over the descriptor it gets and closedir closes it, so it must not be the
    // guest's own. If no private number can be had, an ordinary duplicate serves.
    int copy = tarvel_priv_dup(fd);
    if (copy < 0) copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        *err = -tarvel_lx_errno(errno);
        return nullptr;
    }
    char host[TARVEL_PATH_MAX], fds[64], proc[TARVEL_PATH_MAX + 8];
    snprintf(fds, sizeof fds, "/proc/%d/fd", (int)getpid());
    snprintf(proc, sizeof proc, "%s/proc", tarvel_root());
    uint8_t mode = 0;
    // The kind of directory is settled once, from its host path; if that can't be found it is
    // listed as a plain one.
    if (tarvel_fd_host_path(copy, host, sizeof host)) {
        if (starts(host, "/dev/fd") || strcmp(host, fds) == 0) mode = 1;
        else if (strcmp(host, proc) == 0) mode = 2;
    }
    d = fdopendir(copy);
    if (!d) {
        *err = -tarvel_lx_errno(errno);
        // A failed fdopendir leaves the copy with us. The error is saved first because close may
        // change errno.
        close(copy);
        return nullptr;
    }
    // Stored before the exchange below publishes the stream, so that a thread finding it through
    // the acquire load sees them too.
    ds.mode = mode;
    ds.extra = 0;
    DIR *none = nullptr;
    // Two threads may open the stream at once. The loser closes its own, and the copy with it, and
    // returns the winner's, which the failed exchange has put into none.
    if (!ds.dir.compare_exchange_strong(none, d)) {
        closedir(d);
        return none;
    }
    return d;
}

}  // namespace

void tarvel_dir_forget(int fd) {
    if (fd < 0 || fd >= TARVEL_FD_TABLE) return;
    // The exchange hands the stream to one caller only, so two concurrent calls cannot close it
    // twice.
    DIR *d = g_dirs[fd].dir.exchange(nullptr);
    if (d) closedir(d);
    g_dirs[fd].mode = g_dirs[fd].extra = 0;
}

void tarvel_dir_rewind(int fd) {
    if (fd < 0 || fd >= TARVEL_FD_TABLE) return;
    DIR *d = g_dirs[fd].dir.load(std::memory_order_acquire);
    // With no listing begun there is nothing to reset. Otherwise mode is kept, since the directory
    // is still the same one.
    if (!d) return;
    rewinddir(d);
    g_dirs[fd].extra = 0;
}

int64_t lx_getdents64(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    char *buf = tarvel_gptr<char>(c.a[1]);
    size_t size = c.a[2] > 0x7fffffff ? 0x7fffffff : (size_t)c.a[2];
    dir_state &ds = g_dirs[fd];
    int err = 0;
    DIR *d = dir_of(fd, ds, &err);
    if (!d) return err;
    size_t used = 0;
    bool full = false;
    for (;;) {
        // The position before each entry is kept so that one that doesn't fit can be put back.
        long pos = telldir(d);
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            // Entries already written are handed over rather than lost; the error is returned only
            // if there are none.
            if (errno) return used ? (int64_t)used : -tarvel_lx_errno(errno);
            break;
        }
        if (ds.mode && private_number(e->d_name)) continue;
        uint8_t type = e->d_type;
        // A host link that leads into a guest mount is listed as a directory. With no mounts the
        // readlink per link is skipped.
        if (type == DT_LNK && g_view.nmnt && link_into_mount(d, e->d_name)) type = DT_DIR;
        // telldir now gives the position after this entry, which is what d_off has to hold for the
        // guest to continue from.
        size_t n = put_dirent(buf + used, size - used, e->d_ino, telldir(d), type, e->d_name);
        if (!n) {
            // Steps back to the entry that didn't fit, so the next call starts with it.
            seekdir(d, pos);
            full = true;
            break;
        }
        used += n;
    }
    // Synthesized /proc entries follow once the host's are used up. A later call finds the host
    // stream at its end and resumes here at ds.extra.
    while (!full && ds.mode == 2) {
        char name[64];
        uint8_t type;
        uint64_t ino;
        if (!tarvel_proc_dirent(ds.extra, name, sizeof name, &type, &ino)) break;
        size_t n = put_dirent(buf + used, size - used, ino, ds.extra + 1000, type, name);
        if (!n) {
            full = true;
            break;
        }
        used += n;
        // Moves on only after the record is written, so an entry that didn't fit is offered again
        // by the next call.
        ds.extra++;
    }
    // A buffer too small for even one entry is an error, as on Linux, not
    // the end of the directory.
    if (used == 0 && full) return -LX_EINVAL;
    return (int64_t)used;
}

// Links.
namespace {

// The link text of one of the process's own descriptors.
int64_t own_fd_link(int n, char *out, size_t size) {
    // A runner-private number is reported as missing, matching the listing, which leaves it out.
    if (!tarvel_guest_fd(n)) return -LX_ENOENT;
    struct stat st;
    if (fstat(n, &st) != 0) return lx_err();
    char name[256];
    // A negative length means the descriptor has no memfd name. The text is printed by its length
    // and does not rely on a terminator.
    ssize_t nl = tarvel_memfd_name(n, name, sizeof name);
    if (nl >= 0) return snprintf(out, size, "/memfd:%.*s (deleted)", (int)nl, name);
    char host[TARVEL_PATH_MAX];
    if (tarvel_fd_host_path(n, host, sizeof host) && host[0] == '/') {
        char fds[64];
        snprintf(fds, sizeof fds, "/proc/%d/fd", (int)getpid());
        // The host's descriptor directory has several spellings; the guest sees a single one,
        // under /proc with the process id.
        if (strcmp(host, "/dev/fd") == 0 || strcmp(host, "/dev/fd/") == 0 || strcmp(host, fds) == 0)
            return snprintf(out, size, "/proc/%d/fd", (int)getpid());
        char guest[TARVEL_PATH_MAX];
        int mount;
        // The guest's name for the file is preferred; the host path is the fallback when there is
        // none.
        if (tarvel_fd_guest_path(n, guest, sizeof guest, &mount) == 1) return snprintf(out, size, "%s", guest);
        return snprintf(out, size, "%s", host);
    }
    // Gives a number from 10000 to 9009999, the same for every look at one inode: inode 12345678
    // leaves 3345678 and shows as 3355678. Without an inode the process id and descriptor number
    // stand in, e.g. process 100 and descriptor 5 give 6405 + 10000 = 16405.
    unsigned long long num = (st.st_ino ? (unsigned long long)st.st_ino : (unsigned long long)getpid() * 64 + n) %
                                 9000000 + 10000;
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(n, &v);
    // Asked before the pipe and socket tests, so a descriptor with named operations shows that
    // name whatever host object is behind it.
    if (ops && ops->name) return snprintf(out, size, "anon_inode:[%s]", ops->name);
    if (S_ISFIFO(st.st_mode)) return snprintf(out, size, "pipe:[%llu]", num);
    if (S_ISSOCK(st.st_mode)) return snprintf(out, size, "socket:[%llu]", num);
    return snprintf(out, size, "anon_inode:[eventpoll]");
}

// The program's own file as /proc/self/exe names it: the file itself, its
// links resolved, not the path it was started by.
char g_exe_real[TARVEL_PATH_MAX];
// find_exe is the sole writer of g_exe_real and runs once under this guard, so readers that have
// passed pthread_once need no lock.
pthread_once_t g_exe_once = PTHREAD_ONCE_INIT;

void find_exe() {
    // The start path goes in first, so every failure below leaves a usable answer.
    snprintf(g_exe_real, sizeof g_exe_real, "%s", g_view.guest_exe);
    tarvel_loc L;
    if (tarvel_resolve(LX_AT_FDCWD, g_view.guest_exe, 0, &L) != 0) return;
    struct stat st;
    char guest[TARVEL_PATH_MAX];
    if (tarvel_loc_final(&L, &st) == 0 && tarvel_loc_guest(&L, guest, sizeof guest))
        memcpy(g_exe_real, guest, strlen(guest) + 1);
    tarvel_loc_done(&L);
}

// Returns the length of the link text or minus a Linux errno. The length counts, not a terminator,
// which the readlinkat branch does not write; and since snprintf returns the length it wanted, the
// result can exceed size and the caller must cut it.
int64_t link_text(int dirfd, const char *path, char *out, size_t size) {
    if (int g = tarvel_proc_guarded(path)) return g;
    const char *rest = tarvel_proc_self_rest(path);
    if (rest) {
        unsigned long long lo, hi;
        int used = 0;
        // The 11 is the length of "/map_files/". %n stores how far the scan got, and the name must
        // end there: "1000-2000" is taken, "1000-2000x" goes on to the ordinary lookup.
        if (starts(rest, "/map_files/") && sscanf(rest + 11, "%llx-%llx%n", &lo, &hi, &used) == 2 &&
            rest[11 + used] == 0)
            return tarvel_proc_map_file(lo, hi, out, size) ? (int64_t)strlen(out) : -LX_ENOENT;
        if (strcmp(rest, "/root") == 0 || strcmp(rest, "/cwd") == 0) return snprintf(out, size, "/");
        if (strcmp(rest, "/exe") == 0 && g_view.guest_exe) {
            pthread_once(&g_exe_once, find_exe);
            return snprintf(out, size, "%s", g_exe_real);
        }
    }
    // Must precede the resolve, or the host's link text would be returned for the guest's own
    // descriptors.
    int own = tarvel_proc_fd_num(path);
    if (own >= 0) return own_fd_link(own, out, size);
    tarvel_loc L;
    int r = tarvel_resolve(dirfd, path, 0, &L);
    if (r < 0) return r;
    ssize_t n = readlinkat(L.dir, L.name, out, size - 1);
    int64_t result = n < 0 ? lx_err() : n;
    tarvel_loc_done(&L);
    return result;
}

}  // namespace

int64_t lx_readlinkat(const lx_call &c) {
    int dirfd = (int)c.a[0];
    // The size is judged as signed, so zero and values with the top bit set are both refused.
    if ((int64_t)c.a[3] <= 0) return -LX_EINVAL;
    char path[TARVEL_PATH_MAX];
    int r = tarvel_guest_path(c.a[1], path);
    if (r < 0) return r;
    own_fd_name(&dirfd, path);
    char prepared[TARVEL_PATH_MAX];
    if (tarvel_proc_prepare(dirfd, path, true, prepared)) {
        dirfd = LX_AT_FDCWD;
        memcpy(path, prepared, strlen(prepared) + 1);
    }
    char text[TARVEL_PATH_MAX];
    int64_t n = link_text(dirfd, path, text, sizeof text);
    if (n < 0) return n;
    // Brings a length reported by snprintf for a cut text back to the bytes that text really
    // holds.
    if (n >= (int64_t)sizeof text) n = sizeof text - 1;
    // As readlink does, a small buffer gets a cut text without a terminator and the count copied:
    // "/proc/42/fd" into 4 bytes gives "/pro" and 4.
    size_t copy = (uint64_t)n < c.a[3] ? (size_t)n : (size_t)c.a[3];
    memcpy(tarvel_gptr(c.a[2]), text, copy);
    return (int64_t)copy;
}

// Path calls.
namespace {

// Resolves a guest path argument (without following a last link).
int take_loc(int dirfd, uint64_t gpath, tarvel_loc *L) {
    char path[TARVEL_PATH_MAX];
    int r = tarvel_guest_path(gpath, path);
    if (r < 0) return r;
    // After 0 the caller holds the location and must end it with tarvel_loc_done; the callers here
    // don't do so after an error.
    return tarvel_resolve(dirfd, path, 0, L);
}

// Counts mount calls; fetch_add returns the value before the addition, so the calls that see 0, 1
// and 2 are reported and later ones are silent.
std::atomic<int> g_mount_reports;

// Text for a report: a null guest pointer prints as "-", and a long string is cut to the buffer.
void guest_text(uint64_t g, char *out, size_t n) {
    if (!g) {
        snprintf(out, n, "-");
        return;
    }
    snprintf(out, n, "%s", tarvel_gptr<const char>(g));
}

}  // namespace

int64_t lx_mkdirat(const lx_call &c) {
    tarvel_loc L;
    int r = take_loc((int)c.a[0], c.a[1], &L);
    if (r < 0) return r;
    // Holds 0 or an error to return, so a refusal skips the host call but still reaches
    // tarvel_loc_done.
    int64_t result = tarvel_may_create(&L);
    if (result == 0) {
        result = mkdirat(L.dir, L.name, (mode_t)(c.a[2] & 07777)) == 0 ? 0 : lx_err();
        // Stamped only after the directory exists; the last argument tells whether it lies in a
        // mount.
        if (result == 0) tarvel_stamp_new(L.dir, L.name, L.mount >= 0);
    }
    tarvel_loc_done(&L);
    return result;
}

int64_t lx_unlinkat(const lx_call &c) {
    uint64_t flags = c.a[2];
    if (flags & ~(uint64_t)LX_AT_REMOVEDIR) return -LX_EINVAL;
    tarvel_loc L;
    int r = take_loc((int)c.a[0], c.a[1], &L);
    if (r < 0) return r;
    bool rmdir = flags & LX_AT_REMOVEDIR;
    int64_t result = tarvel_may_remove(&L);
    struct stat st;
    // A trailing slash without the remove-directory flag can't succeed: a missing name gives the
    // host's error, a directory LX_EISDIR, anything else LX_ENOTDIR. The result is thus nonzero
    // and unlinkat is not reached.
    if (result == 0 && L.slash && !rmdir) {
        result = fstatat(L.dir, L.name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? lx_err()
                 : S_ISDIR(st.st_mode)                                ? -LX_EISDIR
                                                                      : -LX_ENOTDIR;
    }
    // Begin and end bracket the removal even if the call is already refused, so they stay paired;
    // no return may be put between them. rename_guest follows the same rule.
    if (rmdir) tarvel_dirgen_begin();
    if (result == 0 && unlinkat(L.dir, L.name, rmdir ? AT_REMOVEDIR : 0) != 0) {
        result = lx_err();
        // A host may answer EPERM for unlinking a directory where Linux says EISDIR. The type is
        // checked so that a true refusal on a file stays EPERM.
        if (!rmdir && result == -LX_EPERM && fstatat(L.dir, L.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            result = -LX_EISDIR;
    }
    if (rmdir) tarvel_dirgen_end();
    tarvel_loc_done(&L);
    return result;
}

int64_t lx_symlinkat(const lx_call &c) {
    char target[TARVEL_PATH_MAX];
    // The target is stored as the guest wrote it; it is not resolved here, only when the link is
    // followed.
    int r = tarvel_guest_path(c.a[0], target);
    if (r < 0) return r;
    tarvel_loc L;
    r = take_loc((int)c.a[1], c.a[2], &L);
    if (r < 0) return r;
    int64_t result = tarvel_may_create(&L);
    if (result == 0) {
        if (symlinkat(target, L.dir, L.name) == 0) {
            tarvel_stamp_new(L.dir, L.name, L.mount >= 0);
        } else {
            result = lx_err();
            char old[TARVEL_PATH_MAX];
            // An existing link with the very same text counts as success; a different text, or a
            // file that isn't a link, keeps LX_EEXIST. The lengths are compared first because old
            // has no terminator.
            ssize_t n = result == -LX_EEXIST ? readlinkat(L.dir, L.name, old, sizeof old - 1) : -1;
            if (n >= 0 && (size_t)n == strlen(target) && memcmp(old, target, (size_t)n) == 0) result = 0;
        }
    }
    tarvel_loc_done(&L);
    return result;
}

namespace {

int64_t rename_guest(int olddir, uint64_t oldpath, int newdir, uint64_t newpath, unsigned flags) {
    constexpr unsigned NOREPLACE = 1, EXCHANGE = 2;
    // The two flags contradict each other: an exchange needs the destination to exist, no-replace
    // needs it absent.
    if (flags & ~(NOREPLACE | EXCHANGE) || flags == (NOREPLACE | EXCHANGE)) return -LX_EINVAL;
    tarvel_loc from, to;
    int r = take_loc(olddir, oldpath, &from);
    if (r < 0) return r;
    r = take_loc(newdir, newpath, &to);
    if (r < 0) {
        // The first location is already held, so a failure on the second has to release it.
        tarvel_loc_done(&from);
        return r;
    }
    int64_t result = tarvel_may_remove(&from);
    // In an exchange the destination leaves its place too, so it is checked like a removal;
    // otherwise a name is created there.
    if (result == 0) result = (flags & EXCHANGE) ? tarvel_may_remove(&to) : tarvel_may_create(&to);
    tarvel_dirgen_begin();
    if (result == 0 && renameat2(from.dir, from.name, to.dir, to.name, flags) != 0) result = lx_err();
    tarvel_dirgen_end();
    tarvel_loc_done(&from);
    tarvel_loc_done(&to);
    return result;
}

}  // namespace

int64_t lx_renameat(const lx_call &c) { return rename_guest((int)c.a[0], c.a[1], (int)c.a[2], c.a[3], 0); }

int64_t lx_renameat2(const lx_call &c) {
    return rename_guest((int)c.a[0], c.a[1], (int)c.a[2], c.a[3], (unsigned)c.a[4]);
}

int64_t lx_mount(const lx_call &c) {
    if (g_mount_reports.fetch_add(1) < 3) {
        char src[256], dst[256];
        guest_text(c.a[0], src, sizeof src);
        guest_text(c.a[1], dst, sizeof dst);
        fprintf(stderr, "tarvel: mount %s on %s accepted, not done\n", src, dst);
    }
    return 0;
}

int64_t lx_utimensat(const lx_call &c) {
    int dirfd = (int)c.a[0];
    uint64_t flags = c.a[3];
    if (flags & ~(uint64_t)(LX_AT_SYMLINK_NOFOLLOW | LX_AT_EMPTY_PATH)) return -LX_EINVAL;
    struct timespec ts[2];
    const struct timespec *times = nullptr;
    if (c.a[2]) {
        const linux_timespec *g = tarvel_gptr<const linux_timespec>(c.a[2]);
        for (int i = 0; i < 2; i++) {
            int64_t ns = g[i].nsec;
            // The two special values stand for "now" and "leave unchanged" and are exempt from the
            // nanosecond range; they are then translated to the host's UTIME_NOW and UTIME_OMIT.
            if (ns != 0x3fffffff && ns != 0x3ffffffe && (ns < 0 || ns > 999999999)) return -LX_EINVAL;
            ts[i].tv_sec = g[i].sec;
            ts[i].tv_nsec = ns == 0x3fffffff ? UTIME_NOW : ns == 0x3ffffffe ? UTIME_OMIT : ns;
        }
        // Without a guest array times stays null, which sets both times to the present.
        times = ts;
    }
    char path[TARVEL_PATH_MAX] = "";
    if (c.a[1]) {
        int r = tarvel_guest_path(c.a[1], path);
        if (r < 0) return r;
    }
    if (!path[0]) {
        // A null path pointer means the descriptor itself and needs no flag; an empty string does
        // need LX_AT_EMPTY_PATH.
        if (c.a[1] && !(flags & LX_AT_EMPTY_PATH)) return -LX_ENOENT;
        if (!tarvel_guest_fd(dirfd)) return -LX_EBADF;
        if (int d = tarvel_may_write(nullptr, dirfd)) return d;
        return lx_ret(futimens(dirfd, times));
    }
    tarvel_loc L;
    int r = tarvel_resolve(dirfd, path, 0, &L);
    if (r < 0) return r;
    struct stat st;
    // Links are followed here, inside the guest's view, so the host call below can use the
    // no-follow flag in both cases. The write check comes after this, so it judges the file that
    // will really change.
    if (!(flags & LX_AT_SYMLINK_NOFOLLOW)) r = tarvel_loc_final(&L, &st);
    if (r == 0) r = tarvel_may_write(&L, -1);
    int64_t result = r;
    if (r == 0) result = utimensat(L.dir, L.name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : lx_err();
    tarvel_loc_done(&L);
    return result;
}

// The working directory is always the guest root: going there succeeds,
// going anywhere else is not served.
int64_t lx_chdir(const lx_call &c) {
    tarvel_loc L;
    int r = take_loc(LX_AT_FDCWD, c.a[0], &L);
    if (r < 0) return r;
    struct stat st;
    r = tarvel_loc_final(&L, &st);
    // Compared while the location is still held; tarvel_loc_done ends it on the next line.
    bool root = r == 0 && tarvel_is_root(L.dir, L.name);
    tarvel_loc_done(&L);
    if (r < 0) return r;
    // st is filled only when tarvel_loc_final succeeded, hence the error return before it.
    if (!S_ISDIR(st.st_mode)) return -LX_ENOTDIR;
    return root ? 0 : unimplemented(c.nr, c.a[0], c.a[1], c.a[2]);
}

int64_t lx_fchdir(const lx_call &c) {
    int fd = (int)c.a[0];
    struct stat st;
    if (!tarvel_guest_fd(fd) || fstat(fd, &st) != 0) return -LX_EBADF;
    if (!S_ISDIR(st.st_mode)) return -LX_ENOTDIR;
    // The null name asks about the descriptor itself. As with lx_chdir, a directory other than the
    // root is reported as unimplemented.
    return tarvel_is_root(fd, nullptr) ? 0 : unimplemented(c.nr, c.a[0], c.a[1], c.a[2]);
}

int64_t lx_getcwd(const lx_call &c) {
    // "/" and its terminator need 2 bytes, and that is also the result, since the Linux call
    // counts the terminator.
    if (c.a[1] < 2) return -LX_ERANGE;
    memcpy(tarvel_gptr(c.a[0]), "/", 2);
    return 2;
}
