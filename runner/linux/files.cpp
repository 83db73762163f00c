// Reads and writes on the descriptor kinds, vectored and copying I/O, the
// descriptor-level file calls, and record and whole-file locks.
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/code.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/files.h"
#include "runner/linux/fsview.h"
#include "runner/linux/memfd.h"
#include "runner/linux/owner.h"
#include "runner/run/diag.h"
#include "runner/run/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Also the size of the host array lx_iov keeps on its stack, so a larger count must be refused
// before any entry is converted.
constexpr int MAX_IOV = (int)LX_UIO_MAXIOV;
constexpr size_t COPY_STEP = 64 * 1024;

// Whether a write to fd should go to the stdio mirror too: descriptor 1 or 2
// turned into the null device while a mirror is set.
bool mirrored(int fd) {
    // The cheap tests come first: a write to another descriptor, or with no mirror set, costs no
    // fstat.
    if ((fd != 1 && fd != 2) || g_stdio_mirror < 0) return false;
    static struct stat null_st;
    static std::atomic<bool> have_null;
    if (!have_null.load(std::memory_order_acquire)) {
        if (stat("/dev/null", &null_st) != 0) return false;
        have_null.store(true, std::memory_order_release);
    }
    struct stat st;
    // Device and inode together identify the null device, whatever path the descriptor was opened
    // through.
    return fstat(fd, &st) == 0 && st.st_dev == null_st.st_dev && st.st_ino == null_st.st_ino;
}

// The result is dropped on purpose: a mirror that fails does not change what the guest's own write
// returns.
void mirror(const void *buf, size_t n) { (void)!write(g_stdio_mirror, buf, n); }

// The guest's iovec array as host iovecs: at most 1024 entries, each base
// rebased when it lies in the low window.
int take_iov(uint64_t g, uint64_t count, struct iovec *out, uint64_t *total) {
    if (count > MAX_IOV) return -LX_EINVAL;
    const linux_iovec *v = tarvel_gptr<const linux_iovec>(g);
    *total = 0;
    for (uint64_t i = 0; i < count; i++) {
        out[i].iov_base = tarvel_gptr(v[i].base);
        out[i].iov_len = v[i].len;
        // A length with the top bit set would be negative as a signed size, so the whole call is
        // refused before any I/O has started.
        if ((int64_t)v[i].len < 0) return -LX_EINVAL;
        *total += v[i].len;
    }
    return 0;
}

int64_t lx_iov(bool writing, int fd, uint64_t g, uint64_t count) {
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    struct iovec iov[MAX_IOV];
    uint64_t total;
    int r = take_iov(g, count, iov, &total);
    if (r < 0) return r;
    if (!writing) return lx_ret(readv(fd, iov, (int)count));
    // The watcher gets the buffers before the kind is looked up, so it also sees writes that a
    // kind's writev then answers.
    for (uint64_t i = 0; i < count; i++) tarvel_backtrace_on_text(iov[i].iov_base, iov[i].iov_len);
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    if (ops && ops->writev) return ops->writev(fd, v, iov, (int)count);
    // Offset -1 stands for a write at the descriptor's own position; lx_pwrite64 passes a real
    // offset instead. A nonzero answer is the error to return.
    if (int s = tarvel_seals_permit(fd, -1, (int64_t)total)) return s;
    if (mirrored(fd))
        for (uint64_t i = 0; i < count; i++) mirror(iov[i].iov_base, iov[i].iov_len);
    return lx_ret(writev(fd, iov, (int)count));
}

// TARVEL_LOCKS: one line before a lock call and one after it.
void lock_log(int fd, const char *call, int op, long result) {
    // Leaves before the path lookup, so locking pays nothing for the log when it is off.
    if (!g_settings.locks) return;
    char host[TARVEL_PATH_MAX];
    const char *shown = "?";
    if (tarvel_fd_host_path(fd, host, sizeof host)) {
        shown = host;
        size_t rl = strlen(tarvel_root());
        // Shows the path as the guest knows it: with root /srv/r, the host path /srv/r/data/a is
        // printed as /data/a. A root of one character is not stripped, as that would take the
        // leading slash.
        if (rl > 1 && strncmp(host, tarvel_root(), rl) == 0) shown = host + rl;
    }
    // -2 is the callers' mark for the line printed before the call, when there is no result yet. A
    // wait that never ends therefore still leaves a line in the log.
    if (result == -2)
        fprintf(stderr, "tarvel: [lock] tid %d %s fd %d op %d %s ...\n", tarvel_cur_tid(), call, fd, op, shown);
    else
        fprintf(stderr, "tarvel: [lock] tid %d %s fd %d op %d %s -> %ld\n", tarvel_cur_tid(), call, fd, op, shown,
                result);
}

// Keeping the two ranges apart lets both lock families use host fcntl locks on one file without a
// record lock ever conflicting with a whole-file lock.
constexpr int64_t LOCK_TOP = 1ll << 62;  // record locks end below it, whole-file locks sit at it

}  // namespace

int64_t lx_read(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    void *buf = tarvel_gptr(c.a[1]);
    uint64_t n = c.a[2];
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    // A kind with its own read answers alone; a kind whose member is null falls through to the
    // host descriptor like a plain one.
    if (ops && ops->read) return ops->read(fd, v, buf, n);
    ssize_t r = read(fd, buf, n);
    if (r < 0 && errno == ECONNRESET) return tarvel_sock_fix_read(fd, -tarvel_lx_errno(errno));
    return lx_ret(r);
}

int64_t lx_write(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    const void *buf = tarvel_gptr(c.a[1]);
    uint64_t n = c.a[2];
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    if (ops && ops->write) return ops->write(fd, v, buf, n);
    if (int s = tarvel_seals_permit(fd, -1, (int64_t)n)) return s;
    tarvel_backtrace_on_text(buf, n);
    ssize_t r = write(fd, buf, n);
    // Only the r bytes the descriptor accepted are mirrored. Testing r first also keeps mirrored's
    // fstat from disturbing errno before lx_ret turns a failure into a Linux error.
    if (r > 0 && mirrored(fd)) mirror(buf, (size_t)r);
    return lx_ret(r);
}

int64_t lx_pread64(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    if ((int64_t)c.a[3] < 0) return -LX_EINVAL;
    uint64_t buf = tarvel_g2h(c.a[1]);
    int64_t r = lx_ret(pread(fd, (void *)(uintptr_t)buf, c.a[2], (off_t)c.a[3]));
    // Both notes get the count really read, not the count asked for, so a short read never marks
    // bytes the call did not fill.
    if (r > 0) {
        pristine_note_read(fd, buf, (uint64_t)r);
        read_note(fd, buf, (uint64_t)r, c.a[3]);
    }
    return r;
}

int64_t lx_pwrite64(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    if ((int64_t)c.a[3] < 0) return -LX_EINVAL;
    if (int s = tarvel_seals_permit(fd, (int64_t)c.a[3], (int64_t)c.a[2])) return s;
    return lx_ret(pwrite(fd, tarvel_gptr(c.a[1]), c.a[2], (off_t)c.a[3]));
}

int64_t lx_readv(const lx_call &c) { return lx_iov(false, (int)c.a[0], c.a[1], c.a[2]); }
int64_t lx_writev(const lx_call &c) { return lx_iov(true, (int)c.a[0], c.a[1], c.a[2]); }

int64_t lx_lseek(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    off_t r = lseek(fd, (off_t)c.a[1], (int)c.a[2]);
    // Only a successful seek to the very start rewinds the directory state kept for fd; other
    // seeks leave that state alone.
    if (r == 0 && c.a[1] == 0 && c.a[2] == SEEK_SET) tarvel_dir_rewind(fd);
    return lx_ret(r);
}

namespace {

// Owns the copy buffer, so each return from copy_between frees it. The allocation can fail, and p
// must be checked before use.
struct copy_buf {
    char *p = (char *)malloc(COPY_STEP);
    ~copy_buf() { free(p); }
};

// Moves at most count bytes from in to out in 64 KiB steps, reading at *in_off
// when given and writing at *out_off when given. Bytes read but not written
// are given back to the input's position when it reads at its position, so
// that a retry sends them again. The total moved, or the first error when
// nothing moved.
int64_t copy_between(int in, int64_t *in_off, int out, int64_t *out_off, uint64_t count) {
    copy_buf b;
    if (!b.p) return -LX_ENOMEM;
    uint64_t done = 0;
    while (done < count) {
        // A count of 150000 is moved as 65536, 65536 and then 18928 bytes.
        size_t want = count - done < COPY_STEP ? (size_t)(count - done) : COPY_STEP;
        ssize_t got = in_off ? pread(in, b.p, want, *in_off) : read(in, b.p, want);
        if (got < 0) {
            // Once something has moved, the count is returned and the error is dropped; the caller
            // learns of it only if a later call fails again.
            if (done) break;
            return lx_err();
        }
        if (got == 0) break;
        // Asked after the read because only then is the real length known. A refusal must
        // therefore put the input position back by got bytes.
        if (int s = tarvel_seals_permit(out, out_off ? *out_off : -1, got)) {
            if (!in_off) lseek(in, -got, SEEK_CUR);
            if (done) break;
            return s;
        }
        ssize_t put = out_off ? pwrite(out, b.p, (size_t)got, *out_off) : write(out, b.p, (size_t)got);
        // Taken at once, since the lseek below may overwrite errno.
        int64_t err = put < 0 ? lx_err() : 0;
        ssize_t moved = put < 0 ? 0 : put;
        // With 65536 bytes read and 40000 written, an explicit offset advances by 40000, while an
        // input read at its own position is moved back by 25536. Either way the next read starts
        // at the first unsent byte.
        if (in_off) *in_off += moved;
        else if (moved < got) lseek(in, moved - got, SEEK_CUR);
        if (out_off) *out_off += moved;
        done += (uint64_t)moved;
        if (put < 0) {
            if (done) break;
            return err;
        }
        // A short write ends the copy instead of being retried here, and the caller gets the
        // partial count.
        if (moved < got) break;
    }
    return (int64_t)done;
}

}  // namespace

int64_t lx_sendfile(const lx_call &c) {
    int out = (int)c.a[0], in = (int)c.a[1];
    if (!tarvel_guest_fd(out) || !tarvel_guest_fd(in)) return -LX_EBADF;
    int64_t *off = c.a[2] ? tarvel_gptr<int64_t>(c.a[2]) : nullptr;
    if (off && *off < 0) return -LX_EINVAL;
    // The copy works on a local offset, and the input's own position stays where it was. When
    // nothing moves, the same value is written back.
    int64_t pos = off ? *off : 0;
    int64_t r = copy_between(in, off ? &pos : nullptr, out, nullptr, c.a[3]);
    if (off) *off = pos;
    return r;
}

int64_t lx_copy_file_range(const lx_call &c) {
    int in = (int)c.a[0], out = (int)c.a[2];
    // No flags are accepted.
    if (c.a[5]) return -LX_EINVAL;
    if (!tarvel_guest_fd(out) || !tarvel_guest_fd(in)) return -LX_EBADF;
    int64_t *ioff = c.a[1] ? tarvel_gptr<int64_t>(c.a[1]) : nullptr;
    int64_t *ooff = c.a[3] ? tarvel_gptr<int64_t>(c.a[3]) : nullptr;
    if ((ioff && *ioff < 0) || (ooff && *ooff < 0)) return -LX_EINVAL;
    int64_t ipos = ioff ? *ioff : 0, opos = ooff ? *ooff : 0;
    int64_t r = copy_between(in, ioff ? &ipos : nullptr, out, ooff ? &opos : nullptr, c.a[4]);
    if (ioff) *ioff = ipos;
    if (ooff) *ooff = opos;
    return r;
}

int64_t lx_ftruncate(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    if ((int64_t)c.a[1] < 0) return -LX_EINVAL;
    // A size change is asked about with the new size as the offset and -1 as the length.
    if (int s = tarvel_seals_permit(fd, (int64_t)c.a[1], -1)) return s;
    return lx_ret(ftruncate(fd, (off_t)c.a[1]));
}

int64_t lx_truncate(const lx_call &c) {
    char path[TARVEL_PATH_MAX];
    int r = tarvel_guest_path(c.a[0], path);
    if (r < 0) return r;
    if ((int64_t)c.a[1] < 0) return -LX_EINVAL;
    tarvel_loc L;
    r = tarvel_resolve(LX_AT_FDCWD, path, 0, &L);
    if (r < 0) return r;
    struct stat st;
    r = tarvel_loc_final(&L, &st);
    if (r == 0) r = tarvel_may_write(&L, -1);
    int64_t result = r;
    if (r == 0) {
        // The path is already resolved, so O_NOFOLLOW refuses a link found at the name now.
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
        int fd = openat(L.dir, L.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // The result is fixed before close runs, which could change errno.
        result = fd < 0 ? lx_err() : lx_ret(ftruncate(fd, (off_t)c.a[1]));
        if (fd >= 0) close(fd);
    }
    // Once tarvel_resolve has succeeded, each path through the function ends here, failures
    // included, so that L is released.
    tarvel_loc_done(&L);
    return result;
}

int64_t lx_fallocate(const lx_call &c) {
    int fd = (int)c.a[0];
    uint64_t mode = c.a[1];
    int64_t off = (int64_t)c.a[2], len = (int64_t)c.a[3];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    // Compared by subtraction so that the test itself cannot overflow; the sums off + len further
    // down rely on it.
    if (off < 0 || len <= 0 || off > INT64_MAX - len) return -LX_EINVAL;
    constexpr uint64_t KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2, ZERO_RANGE = 0x10;
    if (mode & ~(KEEP_SIZE | PUNCH_HOLE | ZERO_RANGE)) return -LX_EOPNOTSUPP;
    if ((mode & PUNCH_HOLE) && !(mode & KEEP_SIZE)) return -LX_EINVAL;
    if ((mode & PUNCH_HOLE) && (mode & ZERO_RANGE)) return -LX_EINVAL;
    struct stat st;
    if (fstat(fd, &st) != 0) return lx_err();
    if (S_ISDIR(st.st_mode)) return -LX_EISDIR;
    if (!S_ISREG(st.st_mode)) return -LX_ENODEV;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) return -LX_EBADF;
    // The range reads back as zeros: what lies inside the file is overwritten.
    if (mode & (PUNCH_HOLE | ZERO_RANGE)) {
        if (int s = tarvel_seals_permit(fd, off, 0)) return s;
        // Zeros are written only up to the old end. For a 10000-byte file, ZERO_RANGE at 8192 for
        // 8192 bytes writes 1808 zeros here, and the ftruncate below extends the file to 16384.
        int64_t end = off + len < st.st_size ? off + len : st.st_size;
        static const char zeros[4096] = {};
        for (int64_t at = off; at < end;) {
            size_t n = end - at < (int64_t)sizeof zeros ? (size_t)(end - at) : sizeof zeros;
            ssize_t w = pwrite(fd, zeros, n, at);
            if (w <= 0) return lx_err();
            at += w;
        }
    }
    // The file only ever grows here: a range already inside it, or KEEP_SIZE, needs no size
    // change.
    if ((mode & KEEP_SIZE) || st.st_size >= off + len) return 0;
    if (int s = tarvel_seals_permit(fd, off + len, -1)) return s;
    return lx_ret(ftruncate(fd, off + len));
}

int64_t lx_fsync(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    return lx_ret(fsync(fd));
}

// A full fsync also flushes the file's data, so it meets the weaker promise of fdatasync.
int64_t lx_fdatasync(const lx_call &c) { return lx_fsync(c); }

int64_t lx_pipe2(const lx_call &c) {
    uint64_t flags = c.a[1];
    if (flags & ~(uint64_t)(LX_O_CLOEXEC | LX_O_NONBLOCK)) return -LX_EINVAL;
    int fds[2];
    int hf = ((flags & LX_O_CLOEXEC) ? O_CLOEXEC : 0) | ((flags & LX_O_NONBLOCK) ? O_NONBLOCK : 0);
    if (pipe2(fds, hf) != 0) return lx_err();
    // Both ends must be numbers a guest may hold. If either is not, both are closed so that
    // neither leaks, and the guest's array stays unwritten.
    if (!tarvel_guest_fd(fds[0]) || !tarvel_guest_fd(fds[1])) {
        close(fds[0]);
        close(fds[1]);
        return -LX_EMFILE;
    }
    int32_t *out = tarvel_gptr<int32_t>(c.a[0]);
    out[0] = fds[0];
    out[1] = fds[1];
    return 0;
}

// cmd is a Linux number: 5, 6 and 7 get, set and set with waiting, and 36 to 38 are the same for
// locks owned by the open file description. The range is turned into an absolute one first. fd is
// not checked here, so the caller must have done it.
int64_t tarvel_record_lock(int fd, int cmd, uint64_t g) {
    linux_flock *gl = tarvel_gptr<linux_flock>(g);
    linux_flock fl = *gl;
    int64_t start = fl.l_start;
    switch (fl.l_whence) {
    case 0:
        break;
    case 1: {
        off_t pos = lseek(fd, 0, SEEK_CUR);
        if (pos < 0) return lx_err();
        start += pos;
        break;
    }
    case 2: {
        struct stat st;
        if (fstat(fd, &st) != 0) return lx_err();
        start += st.st_size;
        break;
    }
    default:
        return -LX_EINVAL;
    }
    int64_t len = fl.l_len;
    // A negative length covers the bytes before start: start 100 with length -10 becomes start 90
    // with length 10, bytes 90 to 99.
    if (len < 0) {
        start += len;
        len = -len;
    }
    if (start < 0 || fl.l_type < 0 || fl.l_type > 2 || start >= LOCK_TOP) return -LX_EINVAL;
    // Length 0 means to the end of the file, however far it grows. It is cut to stop just below
    // LOCK_TOP, or the record lock would cover the byte lx_flock uses.
    if (len == 0 || len > LOCK_TOP - start) len = LOCK_TOP - start;
    struct flock h = {};
    h.l_type = fl.l_type == 0 ? F_RDLCK : fl.l_type == 1 ? F_WRLCK : F_UNLCK;
    h.l_whence = SEEK_SET;
    h.l_start = start;
    h.l_len = len;
    bool ofd = cmd >= 36;
    int hcmd = cmd == 5 ? F_GETLK : cmd == 6 ? F_SETLK : cmd == 7 ? F_SETLKW
               : cmd == 36 ? F_OFD_GETLK : cmd == 37 ? F_OFD_SETLK : F_OFD_SETLKW;
    if (cmd == 5 || cmd == 36) {
        if (fcntl(fd, hcmd, &h) != 0) return lx_err();
        // With no conflict only the type changes, to 2 for unlocked; the guest's other fields stay
        // as it set them.
        if (h.l_type == F_UNLCK) {
            gl->l_type = 2;
            return 0;
        }
        gl->l_type = h.l_type == F_WRLCK ? 1 : 0;
        gl->l_whence = 0;
        gl->l_start = h.l_start;
        // Undoes the cut above: a range that reaches LOCK_TOP is reported with length 0, to the
        // end of the file.
        gl->l_len = h.l_start + h.l_len >= LOCK_TOP ? 0 : h.l_len;
        gl->l_pid = h.l_pid;
        return 0;
    }
    // A code for the log only: 10 or, when waiting, 20, plus the lock type, plus 100 for an open
    // file description lock. A waiting write lock with cmd 38 gives 121.
    int op = (cmd == 7 || cmd == 38 ? 20 : 10) + fl.l_type + (ofd ? 100 : 0);
    lock_log(fd, "fcntl", op, -2);
    int64_t r = lx_ret(fcntl(fd, hcmd, &h));
    lock_log(fd, "fcntl", op, (long)r);
    return r;
}

int64_t lx_flock(const lx_call &c) {
    int fd = (int)c.a[0];
    int op = (int)c.a[1];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    short type;
    // The bits are tested in this order, so unlock wins over exclusive and exclusive over shared
    // when several are set. Bit 4 only asks not to wait.
    if (op & 8) type = F_UNLCK;
    else if (op & 2) type = F_WRLCK;
    else if (op & 1) type = F_RDLCK;
    else return -LX_EINVAL;
    bool nb = op & 4;
    lock_log(fd, "flock", op, -2);
    struct flock h = {};
    h.l_type = type;
    h.l_whence = SEEK_SET;
    // The whole-file lock is one byte at LOCK_TOP. Open file description locks fit because, like
    // flock locks, they belong to the open file and not to the process.
    h.l_start = LOCK_TOP;
    h.l_len = 1;
    int r = fcntl(fd, nb ? F_OFD_SETLK : F_OFD_SETLKW, &h);
    // fcntl gives EBADF when the descriptor's access mode does not suit the lock type, such as an
    // exclusive lock on a read-only descriptor, which flock allows. The host's own flock is used
    // then, and also after EINVAL.
    if (r != 0 && (errno == EINVAL || errno == EBADF)) {
        int how = type == F_UNLCK ? LOCK_UN : type == F_WRLCK ? LOCK_EX : LOCK_SH;
        r = flock(fd, how | (nb ? LOCK_NB : 0));
    }
    int64_t result = r == 0 ? 0 : lx_err();
    // fcntl may report a conflict as EACCES, but flock callers expect EAGAIN.
    if (result == -LX_EACCES) result = -LX_EAGAIN;
    lock_log(fd, "flock", op, (long)result);
    return result;
}

int64_t lx_fadvise64(const lx_call &c) {
    int fd = (int)c.a[0];
    // The advice itself is ignored. F_GETFD only tests that the descriptor is open.
    return tarvel_guest_fd(fd) && fcntl(fd, F_GETFD) >= 0 ? 0 : -LX_EBADF;
}
