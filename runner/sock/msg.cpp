// Sending and receiving: message headers, iovecs and descriptors passed with
// SCM_RIGHTS, between the guest's Linux layout and the host's.
#include "platform/socket.h"
#include "runner/linux/abi.h"
#include "runner/linux/fsview.h"
#include "runner/linux/memfd.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"
#include "runner/sock/sockint.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Carries guest message calls over to host calls. Each call looks up the socket's family first.
// IPv4 and IPv6 sockets get their address translated and carry no control data, while for the rest
// a name is used on sending only when the family is Unix, and descriptors can travel along. The
// msghdr calls share one path: take_msg builds the host header, then rights_in turns guest control
// data into host form before a send, or rights_out and put_results write back what a receive
// brought. Errors go back as negative Linux numbers.
constexpr int MAX_IOV = (int)LX_UIO_MAXIOV, MAX_FDS = 64;
constexpr int LX_MSG_CTRUNC = 0x8, LX_MSG_CMSG_CLOEXEC = 0x40000000;

// Families are compared by their Linux numbers: 2 is IPv4, 10 is IPv6.
bool is_inet(int family) { return family == 2 || family == 10; }

// The guest's msghdr and its iovecs, rebased, as a host msghdr without name
// or control.
int64_t take_msg(uint64_t gmsg, linux_msghdr *m, iovec *iov, msghdr *h) {
    if (!gmsg) return -LX_EFAULT;
    memcpy(m, tarvel_gptr(gmsg), sizeof *m);
    // The callers' iov arrays hold MAX_IOV entries, so the count has to be checked before the loop
    // fills them.
    if (m->iovlen > MAX_IOV) return -LX_EMSGSIZE;
    if (m->iovlen && !m->iov) return -LX_EFAULT;
    for (uint64_t i = 0; i < m->iovlen; i++) {
        linux_iovec v;
        // Copied through memcpy, so the guest's array needs no particular alignment.
        memcpy(&v, tarvel_gptr<linux_iovec>(m->iov) + i, sizeof v);
        iov[i].iov_base = tarvel_gptr(v.base);
        iov[i].iov_len = v.len;
    }
    *h = {};
    h->msg_iov = iov;
    h->msg_iovlen = m->iovlen;
    return 0;
}

// The descriptors of the first SCM_RIGHTS record of a guest control buffer;
// every other record is dropped. The runner's own descriptors are not the
// guest's to send: they count as not open.
int64_t rights_in(uint64_t gctl, uint64_t clen, int *fds, int *nfds) {
    const uint8_t *c = tarvel_gptr<const uint8_t>(gctl);
    // A record is looked at only when its whole header still fits in the buffer.
    for (uint64_t off = 0; off + sizeof(linux_cmsghdr) <= clen;) {
        linux_cmsghdr h;
        memcpy(&h, c + off, sizeof h);
        // A length that is too short or runs past the buffer ends the walk without an error. Since
        // h.len is at least a header here, off grows on every round and the loop ends.
        if (h.len < sizeof h || h.len > clen - off) break;
        if (h.level == 1 && h.type == 1) {
            uint64_t payload = h.len - sizeof h;
            // The limit is in bytes, 64 * 4 = 256, and keeps the copy below within the caller's
            // fds array.
            if (payload > MAX_FDS * sizeof(int)) return -LX_EINVAL;
            // Bytes that make no whole descriptor are dropped: a payload of 10 gives 2
            // descriptors.
            int n = (int)(payload / sizeof(int));
            memcpy(fds, c + off + sizeof h, n * sizeof(int));
            // One bad number fails the whole call, and as this runs before the send, nothing has
            // gone out by then.
            for (int i = 0; i < n; i++)
                if (!tarvel_guest_fd(fds[i])) return -LX_EBADF;
            *nfds = n;
            return 0;
        }
        // Records start at multiples of 8: a length of 20 moves on by 24.
        off += (h.len + 7) & ~7ull;
    }
    return 0;
}

// Host SCM_RIGHTS records into the guest's control buffer: what does not fit
// is closed and the message is marked control-truncated.
uint64_t rights_out(msghdr *h, uint64_t gctl, uint64_t glen, int lx_flags, int *out_flags) {
    uint8_t *g = tarvel_gptr<uint8_t>(gctl);
    uint64_t off = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(h); c; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int n = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        int fds[MAX_FDS];
        n = std::min(n, MAX_FDS);
        memcpy(fds, CMSG_DATA(c), n * sizeof(int));
        // Numbers past the guest's range mean its descriptors ran out: those
        // are not received, as Linux drops what it cannot install.
        int kept = 0;
        // Packs the usable numbers to the front of the same array; kept never passes i, so no
        // unread entry is overwritten.
        for (int i = 0; i < n; i++) {
            if (tarvel_guest_fd(fds[i])) fds[kept++] = fds[i];
            else close(fds[i]);
        }
        if (kept < n) *out_flags |= LX_MSG_CTRUNC;
        n = kept;
        uint64_t room = glen - off;
        // Counts how many descriptors fit behind the 16-byte header. With 24 bytes left and 3
        // descriptors, (24 - 16) / 4 = 2 fit; the third is closed and the message marked
        // truncated.
        int fit = room < sizeof(linux_cmsghdr) ? 0 : (int)std::min<uint64_t>(n, (room - sizeof(linux_cmsghdr)) / 4);
        // The guest never learns these numbers, so left open they would leak.
        for (int i = fit; i < n; i++) close(fds[i]);
        if (fit < n) *out_flags |= LX_MSG_CTRUNC;
        for (int i = 0; i < fit; i++) {
            tarvel_sock_closed(fds[i]);  // the number is new to this process
            tarvel_fd_received(fds[i]);
            if (lx_flags & LX_MSG_CMSG_CLOEXEC) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
        }
        // As Linux does, no record at all when not one descriptor fits.
        if (!fit) continue;
        linux_cmsghdr lh = {sizeof(linux_cmsghdr) + 4ull * fit, 1, 1};
        memcpy(g + off, &lh, sizeof lh);
        memcpy(g + off + sizeof lh, fds, 4ull * fit);
        // Capped at glen because the padding may not fit: one descriptor in a 20-byte buffer has
        // length 20, padded 24, and off becomes 20. This also keeps glen - off from wrapping in
        // the next round.
        off = std::min<uint64_t>(glen, off + ((lh.len + 7) & ~7ull));
    }
    return off;
}

void put_u32(uint64_t gaddr, uint32_t v) { memcpy(tarvel_gptr(gaddr), &v, 4); }
void put_u64(uint64_t gaddr, uint64_t v) { memcpy(tarvel_gptr(gaddr), &v, 8); }

// Received-message fields of the guest's msghdr.
void put_results(uint64_t gmsg, uint32_t namelen, uint64_t controllen, int flags) {
    put_u32(gmsg + offsetof(linux_msghdr, namelen), namelen);
    put_u64(gmsg + offsetof(linux_msghdr, controllen), controllen);
    put_u32(gmsg + offsetof(linux_msghdr, flags), (uint32_t)flags);
}

}  // namespace

bool sk_dgram_enobufs() { return g_settings.dgram_enobufs; }

int64_t tarvel_sock_sendto(int fd, uint64_t buf, uint64_t len, int flags, uint64_t addr, uint32_t addrlen) {
    int family = sk_family(fd);
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the runner.
    int hf = tarvel_host_msg_flags(flags) | MSG_NOSIGNAL;
    const void *b = tarvel_gptr(buf);
    if (is_inet(family)) {
        if (!addr) return lx_ret(send(fd, b, len, hf));
        sockaddr_storage ss;
        socklen_t sl;
        int64_t r = sk_inet_addr(addr, addrlen, &ss, &sl);
        if (r) return r;
        return lx_ret(sendto(fd, b, len, hf, (sockaddr *)&ss, sl));
    }
    sockaddr_un sa;
    // Only a Unix socket uses the address here; for other families that get this far it is
    // ignored.
    bool to = addr && family == 1;
    if (to) {
        int64_t r = sk_unix_addr(addr, addrlen, &sa);
        if (r) return r;
    }
    return sk_send(fd, flags, [&] { return sendto(fd, b, len, hf, to ? (sockaddr *)&sa : nullptr, to ? sizeof sa : 0); });
}

int64_t tarvel_sock_recvfrom(int fd, uint64_t buf, uint64_t len, int flags, uint64_t addr, uint64_t len_ptr) {
    int32_t glen = 0;
    bool want = addr && len_ptr;
    if (want) {
        // Read before receiving: a bad length found afterwards would cost the guest data already
        // taken off the socket.
        int64_t r = sk_read_len(len_ptr, &glen);
        if (r) return r;
    }
    int family = sk_family(fd);
    int hf = tarvel_host_msg_flags(flags);
    void *b = tarvel_gptr(buf);
    if (is_inet(family)) {
        sockaddr_storage ss;
        socklen_t sl = sizeof ss;
        ssize_t r = recvfrom(fd, b, len, hf, (sockaddr *)&ss, &sl);
        if (r < 0) return lx_err();
        if (want) sk_inet_out(&ss, sl, addr, glen, len_ptr);
        return r;
    }
    ssize_t r = recvfrom(fd, b, len, hf, nullptr, nullptr);
    if (r < 0) {
        // Saved at once, since sk_unix_dgram makes host calls that may change errno. A reset on a
        // Unix datagram socket then counts as an empty read.
        int e = errno;
        if (e != ECONNRESET || !sk_unix_dgram(fd)) return -(int64_t)tarvel_lx_errno(e);
        r = 0;
    }
    if (want) sk_unix_out(addr, glen, len_ptr);
    return r;
}

int64_t tarvel_sock_sendmsg(int fd, uint64_t gmsg, int flags) {
    linux_msghdr m;
    iovec iov[MAX_IOV];
    msghdr h;
    int64_t r = take_msg(gmsg, &m, iov, &h);
    if (r) return r;
    int hf = tarvel_host_msg_flags(flags) | MSG_NOSIGNAL;
    int family = sk_family(fd);
    if (is_inet(family)) {
        sockaddr_storage ss;
        socklen_t sl;
        if (m.name) {
            r = sk_inet_addr(m.name, m.namelen, &ss, &sl);
            if (r) return r;
            h.msg_name = &ss;
            h.msg_namelen = sl;
        }
        // The control fields are still empty from take_msg, so control data the guest gave is not
        // passed on.
        return lx_ret(sendmsg(fd, &h, hf));
    }
    sockaddr_un sa;
    if (m.name && family == 1) {
        r = sk_unix_addr(m.name, m.namelen, &sa);
        if (r) return r;
        h.msg_name = &sa;
        h.msg_namelen = sizeof sa;
    }
    int fds[MAX_FDS];
    int nfds = 0;
    if (m.control && m.controllen) {
        r = rights_in(m.control, m.controllen, fds, &nfds);
        if (r) return r;
    }
    alignas(cmsghdr) char ctl[CMSG_SPACE(MAX_FDS * sizeof(int))] = {};
    if (nfds) {
        h.msg_control = ctl;
        // Must be set before CMSG_FIRSTHDR, which gives null when the length is too small for a
        // header.
        h.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
        memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
    }
    // Descriptors are held only after a successful send; after a failure no receiver is on its way
    // to take them.
    r = sk_send(fd, flags, [&] { return sendmsg(fd, &h, hf); });
    if (r >= 0)
        for (int i = 0; i < nfds; i++) tarvel_sock_hold_sent(fds[i]);
    return r;
}

int64_t tarvel_sock_recvmsg(int fd, uint64_t gmsg, int flags) {
    linux_msghdr m;
    iovec iov[MAX_IOV];
    msghdr h;
    int64_t r = take_msg(gmsg, &m, iov, &h);
    if (r) return r;
    int hf = tarvel_host_msg_flags(flags);
    int family = sk_family(fd);
    if (is_inet(family)) {
        if ((int32_t)m.namelen < 0) return -LX_EINVAL;
        sockaddr_storage ss;
        h.msg_name = &ss;
        h.msg_namelen = sizeof ss;
        ssize_t n = recvmsg(fd, &h, hf);
        if (n < 0) return lx_err();
        uint32_t namelen = 0;
        if (m.name) {
            // sk_inet_out gets the msghdr's own namelen field as its length pointer. The value is
            // read back so that put_results stores it again rather than a 0.
            uint64_t len_ptr = gmsg + offsetof(linux_msghdr, namelen);
            sk_inet_out(&ss, h.msg_namelen, m.name, (int32_t)m.namelen, len_ptr);
            memcpy(&namelen, tarvel_gptr(len_ptr), 4);
        }
        put_results(gmsg, namelen, 0, tarvel_lx_msg_flags(h.msg_flags));
        return n;
    }
    // Room for 64 descriptors, whatever the guest's buffer holds.
    alignas(cmsghdr) char ctl[CMSG_SPACE(MAX_FDS * sizeof(int))];
    bool want_ctl = m.control && m.controllen;
    if (want_ctl) {
        h.msg_control = ctl;
        h.msg_controllen = sizeof ctl;
    }
    ssize_t n = recvmsg(fd, &h, hf);
    if (n < 0) {
        int e = errno;
        if (e != ECONNRESET || !sk_unix_dgram(fd)) return -(int64_t)tarvel_lx_errno(e);
        n = 0;
        // A failed recvmsg filled nothing in, yet the length still gives the size of ctl. Without
        // this reset rights_out would walk uninitialised bytes.
        h.msg_controllen = 0;
        h.msg_flags = 0;
    }
    int out_flags = tarvel_lx_msg_flags(h.msg_flags);
    // Runs on flags already in Linux form, because rights_out adds the Linux truncation bit to
    // them.
    uint64_t clen = want_ctl ? rights_out(&h, m.control, m.controllen, flags, &out_flags) : 0;
    // The sender of a Unix message is not reported.
    if (m.name && m.namelen >= 2) {
        uint16_t family_word = 1;
        memcpy(tarvel_gptr(m.name), &family_word, 2);
    }
    put_results(gmsg, 0, clen, out_flags);
    return n;
}
