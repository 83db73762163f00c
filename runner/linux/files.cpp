// File system calls.
#include "runner/linux/calls.h"
#include "runner/linux/fsview.h"

#include <unistd.h>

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
