// ioctl: a descriptor kind's own requests go to its record; the rest are the
// interface requests of netlink, the terminal and queue requests every
// descriptor answers, and ashmem's on memory files.
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/events.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"
#include "runner/linux/memfd.h"
#include "runner/netlink/netlink.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

int64_t lx_ioctl(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    uint64_t cmd = c.a[1] & 0xffffffffull;
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    if (ops && ops->ioctl) return ops->ioctl(fd, v, (uint32_t)cmd, c.a[2]);
    if (cmd >= 0x8910 && cmd <= 0x8933) {
        int64_t r = tarvel_nl_ifioctl(fd, (uint32_t)cmd, c.a[2]);
        if (r != 1) return r;
    }
    switch (cmd) {
    case 0x5401:  // TCGETS
        if (!isatty(fd)) return errno == EBADF ? -LX_EBADF : -LX_ENOTTY;
        memset(tarvel_gptr(c.a[2]), 0, 36);
        return 0;
    case 0x541b: {  // FIONREAD
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) != 0) return lx_err();
        *tarvel_gptr<int32_t>(c.a[2]) = n;
        return 0;
    }
    case 0x5421: {  // FIONBIO
        int on = *tarvel_gptr<int32_t>(c.a[2]);
        if (tarvel_eventfd_is(fd)) {
            tarvel_eventfd_set_blocking(fd, on == 0);
            return 0;
        }
        return lx_ret(ioctl(fd, FIONBIO, &on));
    }
    case 0x7704: case 0x7706: case 0x40087705:  // ashmem requests on memory files
        return tarvel_ashmem_ioctl(fd, cmd, c.a[2]);
    default:
        return fcntl(fd, F_GETFD) < 0 ? -LX_EBADF : -LX_ENOTTY;
    }
}
