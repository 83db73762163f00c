// Inside the socket unit: the socket table, address conversions and the
// send rules shared by its files.
#pragma once
#include "runner/linux/syscall.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <atomic>
#include <cstdint>

// Socket table: one entry per descriptor below 4096. The small fields share
// one word so that each store is a single atomic one; the address bytes are
// written before the word that makes them valid.
constexpr int SK_TABLE = 4096;
constexpr uint32_t SK_FAMILY = 0xff, SK_SEQPACKET = 1u << 8, SK_NAMED = 1u << 9;
struct sk_entry {
    std::atomic<uint32_t> meta;  // family, seqpacket, named, address length << 16
    char addr[110] = {};         // the guest sockaddr_un as the guest passed it
    // The peer's guest ids as they were when the connection was made
    // (uid << 32 | gid), 0 when not taken: a peer that has ended since
    // still has them, as on Linux.
    std::atomic<uint64_t> peer_ids;
};
extern sk_entry g_sk[SK_TABLE];

// Linux family of fd (1, 2, 10), asked of the host and remembered when not
// yet known; 0 when it is no socket of those families.
int sk_family(int fd);
bool sk_seqpacket(int fd);
// A new descriptor's entry.
void sk_reset(int fd, int family, bool seqpacket);
// Takes the guest ids of a connected Unix socket's peer while it is there.
void sk_take_peer(int fd);
// The ids taken by sk_take_peer; false when none were.
bool sk_peer_ids(int fd, uint32_t *uid, uint32_t *gid);
// The guest name recorded by bind; false when there is none.
bool sk_name(int fd, char *addr, unsigned *len);
// Whether fd is a Unix datagram socket (the dead-peer rules).
bool sk_unix_dgram(int fd);
// 0 for a socket, else minus the Linux errno (EBADF, ENOTSOCK).
int64_t sk_check_socket(int fd);

// A guest Unix address as the host socket of its directory entry.
int64_t sk_unix_addr(uint64_t gaddr, uint32_t len, sockaddr_un *out);
// A guest IPv4 or IPv6 address (or the unspecified family) in host layout.
int64_t sk_inet_addr(uint64_t gaddr, uint32_t len, sockaddr_storage *out, socklen_t *outlen);
// Reads a guest length word; negative lengths are -EINVAL.
int64_t sk_read_len(uint64_t len_ptr, int32_t *len);
// Hands a host IPv4/IPv6 address back in Linux layout: at most glen bytes, the
// full size (0 when there is no address) in the length word.
void sk_inet_out(const sockaddr_storage *ss, socklen_t sl, uint64_t gaddr, int32_t glen, uint64_t len_ptr);
// A Unix address handed back: the bare family word, length 2.
void sk_unix_out(uint64_t gaddr, int32_t glen, uint64_t len_ptr);

bool sk_dgram_enobufs();

// One send under the Unix rules. A datagram receiver whose queue is full makes
// the host answer ENOBUFS: the send waits and tries again (1 ms steps, ended
// by a guest signal), or gives EAGAIN when it may not block. A datagram peer
// that is gone gives EPIPE.
template <typename F> int64_t sk_send(int fd, int lx_flags, F send_once) {
    for (;;) {
        ssize_t r = send_once();
        if (r >= 0) return r;
        int e = errno;
        bool peer_err = e == ENOBUFS || e == ECONNREFUSED || e == ENOTCONN || e == ECONNRESET;
        if (!peer_err || !sk_unix_dgram(fd)) return -(int64_t)tarvel_lx_errno(e);
        if (e != ENOBUFS) return -LX_EPIPE;
        if (sk_dgram_enobufs()) return -LX_ENOBUFS;
        if ((lx_flags & 0x40) || (fcntl(fd, F_GETFL) & O_NONBLOCK)) return -LX_EAGAIN;
        if (tarvel_self()->deliver_sig.load(std::memory_order_acquire)) return -LX_EINTR;
        timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

// The held-descriptor table after a fork: the holding thread is gone.
void sk_hold_reset();
// The table of reported options after a fork: a thread of the parent may
// have held its lock.
void sk_opt_forked();
