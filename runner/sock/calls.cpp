// The socket system calls as the dispatcher routes them: descriptor checks,
// the Android log and netlink sockets, and recvmmsg and sendmmsg as loops over one message.
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"
#include "runner/netlink/netlink.h"
#include "runner/sock/sock.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

namespace {

constexpr int LX_MSG_DONTWAIT = 0x40, LX_MSG_WAITFORONE = 0x10000;
// Too many messages are cut down to MAX_MMSG, while too many log pieces are refused. MAX_LOG_IOV
// also sizes an array on the stack of log_sendmsg, so raising it costs stack.
constexpr uint64_t MAX_MMSG = 1024, MAX_LOG_IOV = 1024;

int fd_of(const lx_call &c) { return (int)c.a[0]; }
// Handlers that take a descriptor call this first, so one that is not the guest's gets EBADF
// before its kind is looked up or the host sees it.
bool bad(const lx_call &c) { return !tarvel_guest_fd(fd_of(c)); }

bool is_log(const lx_call &c) { return tarvel_fd_kind_of(fd_of(c)) == TARVEL_FD_LOGD; }
bool is_nl(const lx_call &c) { return tarvel_nl_is(fd_of(c)); }
constexpr int LX_SOL_NETLINK = 270;

// A message to the Android log is its records, as a writev would give them.
int64_t log_sendmsg(int fd, uint64_t gmsg) {
    if (!gmsg) return -LX_EFAULT;
    linux_msghdr m;
    memcpy(&m, tarvel_gptr(gmsg), sizeof m);
    // This must come before the loop, which fills a fixed array of MAX_LOG_IOV entries.
    if (m.iovlen > MAX_LOG_IOV) return -LX_EMSGSIZE;
    if (m.iovlen && !m.iov) return -LX_EFAULT;
    iovec iov[MAX_LOG_IOV];
    // Each entry is copied out of guest memory and its base turned into a host pointer; the data
    // itself is not copied.
    for (uint64_t i = 0; i < m.iovlen; i++) {
        linux_iovec v;
        memcpy(&v, tarvel_gptr<linux_iovec>(m.iov) + i, sizeof v);
        iov[i].iov_base = tarvel_gptr(v.base);
        iov[i].iov_len = v.len;
    }
    return tarvel_logd_writev(fd, iov, (int)m.iovlen);
}

// One message after another: the first as asked, the rest without waiting;
// the first failure ends the loop. Each handled message gets its length.
template <typename F> int64_t each_message(uint64_t vec, uint64_t count, int flags, F one) {
    // A larger count is not an error: the caller sees fewer messages handled and can call again
    // for the rest.
    if (count > MAX_MMSG) count = MAX_MMSG;
    uint64_t i = 0;
    for (; i < count; i++) {
        uint64_t hdr = vec + i * sizeof(linux_mmsghdr);
        // The header address is passed on as that of a plain message header, which relies on it
        // being the first member of linux_mmsghdr. Only the first message may block.
        int64_t r = one(hdr, i ? flags | LX_MSG_DONTWAIT : flags);
        if (r < 0) {
            // An error is reported only if no message was handled. If the fourth of 8 fails, the
            // result is 3 and that error code is dropped. A count of 0 returns 0.
            if (i == 0) return r;
            break;
        }
        uint32_t len = (uint32_t)r;
        memcpy(tarvel_gptr<uint8_t>(hdr) + offsetof(linux_mmsghdr, len), &len, 4);
    }
    return (int64_t)i;
}

}  // namespace

int64_t lx_socket(const lx_call &c) { return tarvel_sock_socket((int)c.a[0], (int)c.a[1], (int)c.a[2]); }

int64_t lx_socketpair(const lx_call &c) {
    // The last argument is the guest address that receives the two descriptors; it is passed on
    // untranslated.
    return tarvel_sock_socketpair((int)c.a[0], (int)c.a[1], (int)c.a[2], c.a[3]);
}

int64_t lx_bind(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    if (is_nl(c)) return tarvel_nl_bind(fd_of(c), c.a[1], (uint32_t)c.a[2]);
    return tarvel_sock_bind(fd_of(c), c.a[1], (uint32_t)c.a[2]);
}

int64_t lx_listen(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    // There is no guest memory to translate, so the host call is made directly.
    return lx_ret(listen(fd_of(c), (int)c.a[1]));
}

int64_t lx_accept(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    // Same as accept4 with no flags.
    return tarvel_sock_accept(fd_of(c), c.a[1], c.a[2], 0);
}

int64_t lx_accept4(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    return tarvel_sock_accept(fd_of(c), c.a[1], c.a[2], (int)c.a[3]);
}

int64_t lx_connect(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    // Log and netlink descriptors report success without the address being read.
    if (is_log(c) || is_nl(c)) return 0;
    return tarvel_sock_connect(fd_of(c), c.a[1], (uint32_t)c.a[2]);
}

int64_t lx_getsockname(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    // The flag selects the side: false for the socket's own name, true for the peer's in
    // lx_getpeername.
    if (is_nl(c)) return tarvel_nl_getname(fd_of(c), false, c.a[1], c.a[2]);
    return tarvel_sock_getname(fd_of(c), false, c.a[1], c.a[2]);
}

int64_t lx_getpeername(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    if (is_nl(c)) return tarvel_nl_getname(fd_of(c), true, c.a[1], c.a[2]);
    return tarvel_sock_getname(fd_of(c), true, c.a[1], c.a[2]);
}

int64_t lx_sendto(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    // The whole length is reported as sent without reading the buffer; lx_sendmsg is the call that
    // passes records to the log.
    if (is_log(c)) return (int64_t)c.a[2];
    if (is_nl(c)) return tarvel_nl_sendto(fd_of(c), c.a[1], c.a[2]);
    return tarvel_sock_sendto(fd_of(c), c.a[1], c.a[2], (int)c.a[3], c.a[4], (uint32_t)c.a[5]);
}

int64_t lx_recvfrom(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    if (is_nl(c)) return tarvel_nl_recvfrom(fd_of(c), c.a[1], c.a[2], (int)c.a[3], c.a[4], c.a[5]);
    return tarvel_sock_recvfrom(fd_of(c), c.a[1], c.a[2], (int)c.a[3], c.a[4], c.a[5]);
}

int64_t lx_setsockopt(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    // Netlink-level options are accepted without being applied, but only on netlink descriptors.
    // Other levels on such a descriptor still go to the general socket code.
    if (is_log(c) || ((int)c.a[1] == LX_SOL_NETLINK && is_nl(c))) return 0;
    return tarvel_sock_setsockopt(fd_of(c), (int)c.a[1], (int)c.a[2], c.a[3], (int32_t)c.a[4]);
}

int64_t lx_getsockopt(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    if (is_log(c)) return 0;
    return tarvel_sock_getsockopt(fd_of(c), (int)c.a[1], (int)c.a[2], c.a[3], c.a[4]);
}

int64_t lx_shutdown(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    return tarvel_sock_shutdown(fd_of(c), (int)c.a[1]);
}

int64_t lx_sendmsg(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    // Log records take the writev route, so the message flags play no part.
    if (is_log(c)) return log_sendmsg(fd_of(c), c.a[1]);
    if (is_nl(c)) return tarvel_nl_sendmsg(fd_of(c), c.a[1]);
    return tarvel_sock_sendmsg(fd_of(c), c.a[1], (int)c.a[2]);
}

int64_t lx_recvmsg(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    if (is_nl(c)) return tarvel_nl_recvmsg(fd_of(c), c.a[1], (int)c.a[2]);
    return tarvel_sock_recvmsg(fd_of(c), c.a[1], (int)c.a[2]);
}

// The timeout is not looked at.
int64_t lx_recvmmsg(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    int fd = fd_of(c);
    // The wait-for-one flag is removed because each_message already works that way: after the
    // first message it never waits.
    return each_message(c.a[1], c.a[2], (int)c.a[3] & ~LX_MSG_WAITFORONE,
                        [fd](uint64_t hdr, int flags) { return tarvel_sock_recvmsg(fd, hdr, flags); });
}

int64_t lx_sendmmsg(const lx_call &c) {
    if (bad(c)) return -LX_EBADF;
    int fd = fd_of(c);
    // The flags go unchanged to the first message. The result is the number of messages sent,
    // while the byte count of each lands in its own header.
    return each_message(c.a[1], c.a[2], (int)c.a[3],
                        [fd](uint64_t hdr, int flags) { return tarvel_sock_sendmsg(fd, hdr, flags); });
}
