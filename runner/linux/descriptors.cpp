// The calls that copy and end descriptors: close, dup, dup3 and fcntl.
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/files.h"
#include "runner/linux/fsview.h"
#include "runner/linux/memfd.h"
#include "runner/run/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Closes and copies guest descriptors on the host while keeping the runner's records, which go by
// descriptor number, in step. Records are forgotten before a number is closed or replaced, and a
// successful copy goes through copied, so that dup, dup3 and the F_DUPFD commands inform the same
// areas. Status flags are translated between Linux and host values unless the descriptor's kind
// has its own handlers.
std::atomic<int> g_double_close_reports;

}  // namespace

int64_t tarvel_close_guest(int fd) {
    if (fd >= 0 && tarvel_guest_fd(fd)) {
        // Must come before close: once closed, the number can go to another thread at once, and
        // forgetting it then would drop the new descriptor's records.
        tarvel_fd_forget(fd);
        if (close(fd) == 0) return 0;
        if (errno != EBADF) return lx_err();
    }
    // Reached for a number that is not the guest's or that the host calls EBADF. Negative numbers
    // are not counted, and only the first ten reports are printed.
    if (fd >= 0 && g_double_close_reports.fetch_add(1) < 10) {
        tarvel_thread *t = tarvel_self();
        fprintf(stderr, "tarvel: thread %d \"%s\" closed descriptor %d, which was not open (a double close?)\n",
                tarvel_cur_tid(), t->name, fd);
    }
    return -LX_EBADF;
}

int64_t lx_close(const lx_call &c) {
    int fd = (int)c.a[0];
    tarvel_close_watch(fd, c.f);
    int64_t r = tarvel_close_guest(fd);
    if (r == -LX_EBADF && fd >= 0) tarvel_close_stale(g_double_close_reports.load(), c.f);
    return r;
}

namespace {

// What every copy of a descriptor tells the areas behind it.
void copied(int from, int to) {
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(from, &v);
    if (ops && ops->dup) ops->dup(from, v, to);
    tarvel_memfd_copied(from, to);
    tarvel_sock_dup(from, to);
    tarvel_bpf_dup(from, to);
}

int64_t dup_from(int fd, int min, bool cloexec) {
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    if (min < 0) return -LX_EINVAL;
    // A minimum outside the guest's range leaves no number to give, hence EMFILE rather than
    // EINVAL.
    if (!tarvel_guest_fd(min)) return -LX_EMFILE;
    int64_t r = tarvel_guest_result(fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, min));
    if (r >= 0) copied(fd, (int)r);
    return r;
}

int64_t get_flags(int fd) {
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    // The kind answers first because host flags can differ from what the guest set: an eventfd's
    // pipe is always non-blocking on the host.
    if (ops && ops->getfl) return ops->getfl(fd, v);
    int h = fcntl(fd, F_GETFL);
    if (h < 0) return lx_err();
    int64_t lx = (h & O_ACCMODE) | LX_O_LARGEFILE;
    if (h & O_APPEND) lx |= LX_O_APPEND;
    if (h & O_NONBLOCK) lx |= LX_O_NONBLOCK;
    return lx;
}

int64_t set_flags(int fd, uint64_t lx) {
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    if (ops && ops->setfl) return ops->setfl(fd, v, lx);
    int h = fcntl(fd, F_GETFL);
    if (h < 0) return lx_err();
    // Only these two flags follow the guest; the other host flags are written back as read, and
    // other guest bits are ignored.
    h &= ~(O_APPEND | O_NONBLOCK);
    if (lx & LX_O_APPEND) h |= O_APPEND;
    if (lx & LX_O_NONBLOCK) h |= O_NONBLOCK;
    return lx_ret(fcntl(fd, F_SETFL, h));
}

// A pipe's capacity: the host's default, as it is never changed. Event and
// input descriptors made of pipes are no pipes to the guest.
int64_t pipe_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || tarvel_fd_kind_of(fd) != TARVEL_FD_PLAIN)
        return -LX_EBADF;
    return 65536;
}

}  // namespace

int64_t lx_dup(const lx_call &c) { return dup_from((int)c.a[0], 0, false); }

int64_t lx_dup3(const lx_call &c) {
    int from = (int)c.a[0], to = (int)c.a[1];
    uint64_t flags = c.a[2];
    if (flags & ~(uint64_t)LX_O_CLOEXEC) return -LX_EINVAL;
    if (from == to) return -LX_EINVAL;
    // An unopened source is refused before the target's records are forgotten, so this failure
    // leaves the target as it was.
    if (!tarvel_guest_fd(from) || fcntl(from, F_GETFD) < 0) return -LX_EBADF;
    if (!tarvel_guest_fd(to)) return -LX_EBADF;
    // dup3 closes the target silently, so its records go first; copied then sets up those of the
    // new descriptor.
    tarvel_fd_forget(to);
    if (dup3(from, to, (flags & LX_O_CLOEXEC) ? O_CLOEXEC : 0) < 0) return lx_err();
    copied(from, to);
    return to;
}

int64_t lx_fcntl(const lx_call &c) {
    int fd = (int)c.a[0];
    uint64_t cmd = c.a[1], arg = c.a[2];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    switch (cmd) {
    case 0:  // F_DUPFD
        return dup_from(fd, (int)arg, false);
    case 1030:  // F_DUPFD_CLOEXEC
        return dup_from(fd, (int)arg, true);
    case 1:  // F_GETFD
        return lx_ret(fcntl(fd, F_GETFD));
    case 2:  // F_SETFD
        return lx_ret(fcntl(fd, F_SETFD, (arg & 1) ? FD_CLOEXEC : 0));
    case 3:  // F_GETFL
        return get_flags(fd);
    case 4:  // F_SETFL
        return set_flags(fd, arg);
    case 5: case 6: case 7: case 36: case 37: case 38:
        return tarvel_record_lock(fd, (int)cmd, arg);
    case 1032:  // F_GETPIPE_SZ
        return pipe_size(fd);
    case 1033:  // F_ADD_SEALS
        // The mask keeps the value within 0 to 63, so it can never be the -1 that F_GET_SEALS
        // passes below.
        return tarvel_memfd_seals(fd, (int64_t)(arg & 0x3f));
    case 1034:  // F_GET_SEALS
        return tarvel_memfd_seals(fd, -1);
    // F_SETPIPE_SZ (1031) lands here too, which fits the fixed size pipe_size reports.
    default:
        return -LX_EINVAL;
    }
}
