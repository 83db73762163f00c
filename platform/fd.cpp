/*
 * Keeps the runner's private descriptors in a high range whose base follows the soft descriptor
 * limit. The base is worked out once and cached, so the limit has to be raised before anything
 * first asks for it.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

long tarvel_fd_raise_limit(long want) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur < (rlim_t)want) {
        rlim_t to = rl.rlim_max < (rlim_t)want ? rl.rlim_max : (rlim_t)want;
        rl.rlim_cur = to;
        setrlimit(RLIMIT_NOFILE, &rl);
        // Read back so that the result is the limit in force even when setrlimit failed.
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return (long)rl.rlim_cur;
}

namespace {

int private_base_for(const struct rlimit &rl) {
    if (rl.rlim_cur >= (rlim_t)TARVEL_PRIV_FD_BASE + 4096) return TARVEL_PRIV_FD_BASE;
    // When the limit is too low for the usual base, 10000 gives 5904 and 1024 gives 512.
    return rl.rlim_cur > 8192 ? (int)rl.rlim_cur - 4096 : (int)rl.rlim_cur / 2;
}

} // namespace

int tarvel_fd_private_base() {
    static std::atomic<int> base{0};
    int b = base.load(std::memory_order_relaxed);
    if (b) return b;
    struct rlimit rl;
    b = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? private_base_for(rl) : TARVEL_PRIV_FD_BASE;
    base.store(b, std::memory_order_relaxed);
    return b;
}

void tarvel_fd_say_limit(FILE *to) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || private_base_for(rl) == TARVEL_PRIV_FD_BASE) return;
    fprintf(to, "tarvel: the descriptor limit is %ld, below %d: runner-private descriptors start at %d\n",
            (long)rl.rlim_cur, TARVEL_PRIV_FD_BASE + 4096, private_base_for(rl));
}

void tarvel_fd_grow_table() {
    long top = tarvel_fd_private_base() + 4095;
    struct rlimit rl;
    // F_DUPFD refuses a minimum at or above the limit: with 1024, top falls from 4607 to 1023.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && (long)rl.rlim_cur <= top)
        top = (long)rl.rlim_cur - 1;
    int fd = fcntl(0, F_DUPFD_CLOEXEC, (int)top);
    if (fd < 0) fd = fcntl(1, F_DUPFD_CLOEXEC, (int)top);
    if (fd >= 0) close(fd);
}

// On success the old number is closed unless it was already private; on failure fd stays open and
// remains the caller's.
int tarvel_fd_to_private(int fd) {
    if (fd < 0) return -1;
    if (fd >= tarvel_fd_private_base()) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    int nfd = fcntl(fd, F_DUPFD_CLOEXEC, tarvel_fd_private_base());
    if (nfd < 0) return -1;
    close(fd);
    return nfd;
}
