/*
 * Each watched process is a pidfd in an epoll set, readable once the process ends, so a wait
 * yields one pid.
 */
#include "platform/procwatch.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

int tarvel_pw_create() { return epoll_create1(EPOLL_CLOEXEC); }

int tarvel_pw_add(int set, int pid) {
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return -errno;
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    // The pid rides in the high half for the answer, the pidfd in the low half for tarvel_pw_wait
    // to close.
    ev.data.u64 = (uint64_t)(uint32_t)pid << 32 | (uint32_t)fd;
    if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    return 0;
}

int tarvel_pw_wait(int set) {
    epoll_event ev;
    int n = epoll_wait(set, &ev, 1, -1);
    if (n < 0) return -errno;
    if (n == 0) return -EINTR;
    close((int)(uint32_t)ev.data.u64);
    return (int)(ev.data.u64 >> 32);
}
