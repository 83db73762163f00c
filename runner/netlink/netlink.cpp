// Netlink route sockets: the guest holds one end of a Unix datagram pair, the
// kernel thread of this process reads requests from the other end and sends
// back what a Linux kernel with the two interfaces lo and eth0 would.
#include "runner/netlink/netlink.h"

#include "platform/kq.h"
#include "platform/netroute.h"
#include "runner/linux/abi.h"
#include "runner/linux/fsview.h"
#include "runner/linux/syscall.h"
#include "runner/linux/thread.h"
#include "runner/netlink/nlabi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Emulates netlink route sockets with a datagram pair per socket. Creation records the pair in
// tables indexed by guest descriptor and registers the kernel end with one queue, whose thread
// starts with the first socket. A guest send reaches that thread, which walks the messages, builds
// records in a reply buffer and sends them back for the receive calls to spread over guest memory.
// One lock guards the tables and is held while a request is answered. Close, dup and fork must be
// reported here, or the tables no longer match the descriptors.
constexpr int NL_TABLE = 4096;
// These are the guest's flag values; they are translated one by one and not passed to host calls
// as they are.
constexpr int LX_MSG_TRUNC = 0x20, LX_MSG_DONTWAIT = 0x40, LX_MSG_PEEK = 0x2;
constexpr int LX_SOCK_NONBLOCK = 0x800, LX_SOCK_CLOEXEC = 0x80000;

// Guards the tables below and g_kq; functions ending in _locked expect the caller to hold it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Storing the end plus one lets zeroed memory mean an empty table, even though 0 is a valid
// descriptor. Duplicated guest descriptors hold the same value.
int g_kern[NL_TABLE];       // kernel end + 1; 0: no netlink socket
int g_kern_top;             // one past the highest entry ever set
uint32_t g_port[NL_TABLE];  // port id
uint64_t g_ino[NL_TABLE];   // inode of the guest end when it was made
// -1 until the first socket is made, and again in a fork child, which makes the next socket open a
// queue and start a thread.
int g_kq = -1;

bool in_table(int fd) { return fd >= 0 && fd < NL_TABLE; }

uint64_t inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (uint64_t)st.st_ino : 0;
}

// Comparing inodes catches a descriptor number that was closed and reused for something else
// without the tables being told.
bool live_locked(int fd) { return in_table(fd) && g_kern[fd] && g_ino[fd] == inode_of(fd); }

// The reply being gathered for one socket.
struct reply {
    uint8_t o[8192];
    size_t len;
    // Where flush sends the buffer; the thread sets it before each request.
    int kern;
};

void flush(reply &r) {
    // Never waits: a guest that does not read loses replies, as a full
    // netlink socket drops them, and the kernel thread never blocks holding
    // the lock.
    if (r.len) (void)!send(r.kern, r.o, r.len, MSG_DONTWAIT | MSG_NOSIGNAL);
    r.len = 0;
}

// A record begins: a buffer already well filled is sent first.
linux_nlmsghdr *begin(reply &r, uint16_t type, uint16_t flags, const linux_nlmsghdr &req, uint32_t port) {
    // A record thus starts at offset 7168 at the latest, which leaves at least 1024 bytes. The
    // records built here are far smaller: the link record of eth0 takes 112. Nothing later checks
    // the bound, so a larger record needs a lower threshold.
    if (r.len >= 7169) flush(r);
    // The record is built in place, and r.len does not move until end() is called. Only one record
    // can be open at a time.
    auto *h = (linux_nlmsghdr *)(r.o + r.len);
    *h = {sizeof *h, type, flags, req.seq, port};
    return h;
}

// The header's own length doubles as the write position.
void put(linux_nlmsghdr *h, const void *p, size_t n) {
    memcpy((uint8_t *)h + h->len, p, n);
    h->len += (uint32_t)n;
}

void attr(linux_nlmsghdr *h, uint16_t type, const void *p, size_t n) {
    linux_rtattr a = {(uint16_t)(sizeof a + n), type};
    put(h, &a, sizeof a);
    put(h, p, n);
    static const uint8_t zero[4] = {};
    // The attribute's length leaves out the padding while the message's length includes it. "eth0"
    // with its terminator is 5 bytes: the attribute says 9, and 3 bytes of padding bring the
    // message forward by 12.
    size_t pad = (4 - (n & 3)) & 3;
    put(h, zero, pad);
}
void attr32(linux_nlmsghdr *h, uint16_t type, uint32_t v) { attr(h, type, &v, 4); }
void attr8(linux_nlmsghdr *h, uint16_t type, uint8_t v) { attr(h, type, &v, 1); }

// Commits the record and keeps the next header on a 4-byte boundary.
void end(reply &r, linux_nlmsghdr *h) { r.len += (h->len + 3) & ~3u; }

const uint8_t ETH0_MAC[6] = {0x02, 0x54, 0x41, 0x52, 0x45, 0x01};

// The flags differ by use: the multipart flag within a dump, 0 for the answer to a single request.
void link_record(reply &r, const linux_nlmsghdr &req, uint32_t port, int index, uint16_t flags) {
    bool lo = index == 1;
    auto *h = begin(r, LX_RTM_NEWLINK, flags, req, port);
    // The low 16 bits of the interface flags, 0x49 and 0x1043, are also what the flags ioctl
    // returns, so the two places must be changed together.
    linux_ifinfomsg m = {0, 0, (uint16_t)(lo ? 772 : 1), index, lo ? 0x10049u : 0x11043u, 0};
    put(h, &m, sizeof m);
    const char *name = lo ? "lo" : "eth0";
    attr(h, 3, name, strlen(name) + 1);  // IFLA_IFNAME
    attr32(h, 13, 1000);                 // IFLA_TXQLEN
    attr8(h, 16, 6);                     // IFLA_OPERSTATE: up
    attr8(h, 17, 0);                     // IFLA_LINKMODE
    attr32(h, 4, lo ? 65536 : 1500);     // IFLA_MTU
    attr(h, 6, "noqueue", 8);            // IFLA_QDISC
    static const uint8_t zero[6] = {}, bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    attr(h, 1, lo ? zero : ETH0_MAC, 6);  // IFLA_ADDRESS
    attr(h, 2, lo ? zero : bcast, 6);     // IFLA_BROADCAST
    end(r, h);
}

int prefix_of(uint32_t netmask) { return __builtin_popcount(netmask); }

// The loopback address is fixed with prefix 8, while eth0 takes its address and prefix from the
// host.
void addr4_record(reply &r, const linux_nlmsghdr &req, uint32_t port, int index, const host_net &net) {
    bool lo = index == 1;
    uint32_t a = lo ? htonl(INADDR_LOOPBACK) : net.address;
    auto *h = begin(r, LX_RTM_NEWADDR, LX_NLM_F_MULTI, req, port);
    linux_ifaddrmsg m = {2, (uint8_t)(lo ? 8 : prefix_of(net.netmask)), 0x80, (uint8_t)(lo ? 254 : 0),
                         (uint32_t)index};
    put(h, &m, sizeof m);
    attr32(h, 1, a);  // IFA_ADDRESS
    attr32(h, 2, a);  // IFA_LOCAL
    if (!lo) attr32(h, 4, net.address | ~net.netmask);  // IFA_BROADCAST
    attr(h, 3, lo ? "lo" : "eth0", lo ? 3 : 5);           // IFA_LABEL
    attr32(h, 8, 0x80);                                   // IFA_FLAGS
    end(r, h);
}

// Reports ::1 with prefix 128 on lo, the one IPv6 address the guest is shown.
void addr6_lo_record(reply &r, const linux_nlmsghdr &req, uint32_t port) {
    auto *h = begin(r, LX_RTM_NEWADDR, LX_NLM_F_MULTI, req, port);
    linux_ifaddrmsg m = {10, 128, 0x80, 254, 1};
    put(h, &m, sizeof m);
    uint8_t one[16] = {};
    one[15] = 1;
    attr(h, 1, one, 16);
    attr32(h, 8, 0x80);
    end(r, h);
}

void route_record(reply &r, const linux_nlmsghdr &req, uint32_t port, bool dflt, const host_net &net) {
    auto *h = begin(r, LX_RTM_NEWROUTE, LX_NLM_F_MULTI, req, port);
    linux_rtmsg m = {2, (uint8_t)(dflt ? 0 : prefix_of(net.netmask)), 0, 0, 254, (uint8_t)(dflt ? 3 : 2),
                     (uint8_t)(dflt ? 0 : 253), 1, 0};
    put(h, &m, sizeof m);
    attr32(h, 15, 254);  // RTA_TABLE
    if (dflt) {
        attr32(h, 5, net.gateway);  // RTA_GATEWAY
    } else {
        attr32(h, 1, net.address & net.netmask);  // RTA_DST
        attr32(h, 7, net.address);                // RTA_PREFSRC
    }
    attr32(h, 4, 2);  // RTA_OIF
    end(r, h);
}

void error_record(reply &r, const linux_nlmsghdr &req, uint32_t port, int32_t err) {
    auto *h = begin(r, LX_NLMSG_ERROR, 0, req, port);
    put(h, &err, 4);
    // Only the header of the failed request is echoed, not its payload; its sequence number lets
    // the guest match the error.
    put(h, &req, sizeof req);
    end(r, h);
}

// Family 0 asks for all families, 2 for IPv4 and 10 for IPv6. A type with no case here still gets
// the closing record, so a guest reading until the end of the dump sees an empty list and does not
// wait on.
void dump(reply &r, const linux_nlmsghdr &req, uint32_t port, uint8_t family) {
    switch (req.type) {
    case LX_RTM_GETLINK:
        link_record(r, req, port, 1, LX_NLM_F_MULTI);
        link_record(r, req, port, 2, LX_NLM_F_MULTI);
        break;
    case LX_RTM_GETADDR: {
        // Read once, so that all address records of this dump describe the same state of the host.
        host_net net = tarvel_host_net();
        if (family == 0 || family == 2) {
            addr4_record(r, req, port, 1, net);
            addr4_record(r, req, port, 2, net);
        }
        if (family == 0 || family == 10) addr6_lo_record(r, req, port);
        break;
    }
    case LX_RTM_GETROUTE:
        if (family == 0 || family == 2) {
            host_net net = tarvel_host_net();
            route_record(r, req, port, true, net);
            route_record(r, req, port, false, net);
        }
        break;
    default:
        break;
    }
    // Sends the records first, so the closing one travels in a datagram of its own.
    flush(r);
    auto *h = begin(r, LX_NLMSG_DONE, LX_NLM_F_MULTI, req, port);
    int32_t zero = 0;
    put(h, &zero, 4);
    end(r, h);
    flush(r);
}

// The link a single RTM_GETLINK asks for: by index, else by its IFLA_IFNAME
// attribute, read only within the message; 0 for a name of no link.
int link_asked(const uint8_t *msg, uint32_t len) {
    if (len < sizeof(linux_nlmsghdr) + sizeof(linux_ifinfomsg)) return -LX_EINVAL;
    linux_ifinfomsg m;
    memcpy(&m, msg + sizeof(linux_nlmsghdr), sizeof m);
    if (m.index) return m.index;
    for (uint32_t at = sizeof(linux_nlmsghdr) + sizeof m; at + sizeof(linux_rtattr) <= len;) {
        linux_rtattr a;
        memcpy(&a, msg + at, sizeof a);
        // A length below the 4-byte header would stall the walk, and one past the message would
        // read beyond it; both end in EINVAL.
        if (a.len < sizeof a || a.len > len - at) break;
        if (a.type == 3) {
            const char *name = (const char *)msg + at + sizeof a;
            size_t n = a.len - sizeof a;
            // The length has to include the terminator: 3 for "lo", 5 for "eth0".
            if (n == 3 && memcmp(name, "lo", 3) == 0) return 1;
            if (n == 5 && memcmp(name, "eth0", 5) == 0) return 2;
            return 0;
        }
        // Rounding up may step past the end; the loop condition then stops the walk before
        // anything is read.
        at += (a.len + 3u) & ~3u;
    }
    return -LX_EINVAL;  // neither an index nor a name: the kernel's answer too
}

// One request datagram: its messages in order, each answered.
void answer(reply &r, const uint8_t *d, size_t n, uint32_t port) {
    // The subtraction is unsigned and relies on at never exceeding n, which the capped step at the
    // bottom of the loop ensures.
    for (size_t at = 0; n - at >= sizeof(linux_nlmsghdr);) {
        linux_nlmsghdr h;
        memcpy(&h, d + at, sizeof h);
        // A length that cannot be a message, or runs past the datagram, ends
        // the walk, as the kernel's does.
        if (h.len < sizeof h || h.len > n - at) break;
        // Types below 16 are netlink's control messages; they are stepped over without a reply.
        if (h.type >= 16) {
            // The family is the first payload byte of the request types served here; a bare header
            // counts as family 0.
            uint8_t family = h.len > sizeof h ? d[at + sizeof h] : 0;
            // The mask has two bits, and either one is enough to make the request a dump.
            if (h.flags & LX_NLM_F_DUMP) {
                dump(r, h, port, family);
            } else if (h.type == LX_RTM_GETLINK) {
                int index = link_asked(d + at, h.len);
                if (index == 1 || index == 2)
                    link_record(r, h, port, index, 0);
                else
                    error_record(r, h, port, index < 0 ? index : (int32_t)-LX_ENODEV);
                flush(r);
            } else {
                error_record(r, h, port, (int32_t)-LX_EOPNOTSUPP);
                flush(r);
            }
        }
        at += std::min<size_t>((h.len + 3u) & ~3u, n - at);
    }
}

void *kernel_thread(void *) {
    // Signals meant for the process then go to other threads and do not run handlers on this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Static buffers suffice because one such thread runs per process, and they keep large arrays
    // off its stack.
    static uint8_t req[16384];
    static reply r;
    int kq = g_kq;
    for (;;) {
        tarvel_kevent ev[16];
        int n = tarvel_kq_wait(kq, ev, 16, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return nullptr;  // the queue is gone (a fork child's copy)
        }
        for (int i = 0; i < n; i++) {
            int fd = (int)ev[i].udata;
            pthread_mutex_lock(&g_lock);
            // The socket may have been closed or its number reused between the wait and the lock;
            // an event whose kernel end no longer matches the table is dropped.
            if (in_table(fd) && g_kern[fd] - 1 == (int)ev[i].ident) {
                // Must not block, since the lock is held and would stall every other netlink call.
                ssize_t got = recv((int)ev[i].ident, req, sizeof req, MSG_DONTWAIT);
                r.kern = (int)ev[i].ident;
                r.len = 0;
                // The signed comparison also filters out a failed receive, where got is -1.
                if (got >= (ssize_t)sizeof(linux_nlmsghdr)) answer(r, req, (size_t)got, g_port[fd]);
            }
            pthread_mutex_unlock(&g_lock);
        }
    }
}

bool watch(int kern, int fd) {
    // The guest descriptor rides along as udata, which is how the thread finds the table entry for
    // an event.
    tarvel_kevent e = {(uint64_t)kern, TARVEL_KQ_READ, TARVEL_KQ_ADD, 0, 0, (uint64_t)fd};
    return tarvel_kq_ctl(g_kq, &e, 1) == 0;
}

void unwatch(int kern) {
    tarvel_kevent e = {(uint64_t)kern, TARVEL_KQ_READ, TARVEL_KQ_DELETE, 0, 0, 0};
    tarvel_kq_ctl(g_kq, &e, 1);
}

// Clears fd's entries; the kernel end is closed when no other descriptor
// shares it, else watched again under one that does.
void forget_locked(int fd) {
    if (!in_table(fd) || !g_kern[fd]) return;
    int kern = g_kern[fd] - 1;
    // Cleared before the search below, which would otherwise find this entry and keep the kernel
    // end open.
    g_kern[fd] = 0;
    g_port[fd] = 0;
    g_ino[fd] = 0;
    for (int i = 0; i < NL_TABLE; i++)
        if (g_kern[i] - 1 == kern) {
            watch(kern, i);
            return;
        }
    // Done before the close, while the number still refers to this socket.
    if (g_kq >= 0) unwatch(kern);
    close(kern);
}

// The guest's bytes are one iovec list: gathered into one datagram.
int64_t send_iov(int fd, const linux_iovec *v, uint64_t count) {
    constexpr uint64_t MAX = 64;
    if (count > MAX) return -LX_EMSGSIZE;
    iovec iov[MAX];
    for (uint64_t i = 0; i < count; i++) {
        // Lengths with the top bit set are negative in Linux's signed size type and are refused.
        if ((int64_t)v[i].len < 0) return -LX_EINVAL;
        iov[i] = {tarvel_gptr(v[i].base), v[i].len};
    }
    msghdr h = {};
    h.msg_iov = iov;
    h.msg_iovlen = count;
    // One call makes one datagram, so a request scattered over several pieces reaches the thread
    // whole.
    return lx_ret(sendmsg(fd, &h, MSG_NOSIGNAL));
}

// The netlink address: own port id, or the kernel's 0 for the peer.
void put_name(int fd, bool peer, uint64_t addr, uint32_t room, uint64_t len_ptr) {
    linux_sockaddr_nl a = {16, 0, 0, 0};
    if (!peer) {
        pthread_mutex_lock(&g_lock);
        a.pid = in_table(fd) ? g_port[fd] : 0;
        pthread_mutex_unlock(&g_lock);
    }
    // A short buffer gets a cut address, but the length written back is the full 12, so with room
    // for 8 the guest can tell that 4 bytes are lacking.
    if (addr) memcpy(tarvel_gptr(addr), &a, std::min<uint32_t>(room, sizeof a));
    uint32_t n = sizeof a;
    if (len_ptr) memcpy(tarvel_gptr(len_ptr), &n, 4);
}

// One datagram from the guest end, spread over the iovecs: the bytes
// copied, or the datagram's length with MSG_TRUNC. *cut tells that bytes
// were left over.
thread_local uint8_t *t_buf;

int64_t recv_one(int fd, const iovec *iov, uint64_t count, int flags, bool *cut) {
    constexpr size_t MAX = 65536;
    // Allocated on a thread's first receive and kept for its later ones.
    if (!t_buf && !(t_buf = (uint8_t *)malloc(MAX))) return -LX_ENOMEM;
    int hf = (flags & LX_MSG_DONTWAIT ? MSG_DONTWAIT : 0) | (flags & LX_MSG_PEEK ? MSG_PEEK : 0);
    // Receiving into a buffer larger than any reply, which is at most 8192 bytes, reveals the full
    // length even when the guest's space is smaller.
    ssize_t n = recv(fd, t_buf, MAX, hf);
    // *cut is left unset here, so callers must check for an error before reading it.
    if (n < 0) return lx_err();
    size_t done = 0;
    for (uint64_t i = 0; i < count && done < (size_t)n; i++) {
        size_t k = std::min(iov[i].iov_len, (size_t)n - done);
        if (k) memcpy(iov[i].iov_base, t_buf + done, k);
        done += k;
    }
    *cut = done < (size_t)n;
    // For a 220-byte datagram and 100 bytes of space, the result is 100, or 220 with MSG_TRUNC;
    // *cut is true both times.
    return flags & LX_MSG_TRUNC ? n : (int64_t)done;
}

}  // namespace

int64_t tarvel_nl_socket(int type_flags) {
    int sv[2];
    // Datagrams keep message boundaries, so a send or a reply is not merged with its neighbour.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return lx_err();
    int guest = sv[0];
    int kern = tarvel_priv_dup(sv[1]);
    // If no private descriptor is to be had, the kernel end is placed at 3000 or above.
    if (kern < 0) kern = fcntl(sv[1], F_DUPFD_CLOEXEC, 3000);
    close(sv[1]);
    // A guest descriptor of 4096 or more has no table slot and could not be served.
    if (kern < 0 || !in_table(guest)) {
        if (kern >= 0) close(kern);
        close(guest);
        return -LX_EMFILE;
    }
    // The pair was created close-on-exec, so the flag is taken off when the guest did not ask for
    // it.
    if (!(type_flags & LX_SOCK_CLOEXEC)) fcntl(guest, F_SETFD, 0);
    if (type_flags & LX_SOCK_NONBLOCK) fcntl(guest, F_SETFL, fcntl(guest, F_GETFL) | O_NONBLOCK);
    fcntl(kern, F_SETFL, fcntl(kern, F_GETFL) | O_NONBLOCK);
    int size = 262144;
    for (int s : {guest, kern}) {
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    pthread_mutex_lock(&g_lock);
    bool ok = true;
    // True for the first socket of a process, including a fork child.
    if (g_kq < 0) {
        g_kq = tarvel_kq_open(true);
        ok = g_kq >= 0 && tarvel_start_background(kernel_thread, nullptr);
        // Putting g_kq back to -1 lets a later socket try again.
        if (!ok && g_kq >= 0) {
            tarvel_kq_close(g_kq);
            g_kq = -1;
        }
    }
    if (ok) {
        // The entries are filled in under the lock before the watch begins, so the thread cannot
        // see a request for a half-made socket.
        g_kern[guest] = kern + 1;
        if (guest >= g_kern_top) g_kern_top = guest + 1;
        // The process id serves as port id until a bind names another.
        g_port[guest] = (uint32_t)getpid();
        g_ino[guest] = inode_of(guest);
        ok = watch(kern, guest);
        if (!ok) g_kern[guest] = 0;
    }
    pthread_mutex_unlock(&g_lock);
    if (!ok) {
        close(kern);
        close(guest);
        return -LX_ENOMEM;
    }
    return guest;
}

// The unlocked look can only rule a descriptor out; a nonzero entry is confirmed under the lock,
// with the inode check.
bool tarvel_nl_is(int fd) {
    // Most sockets are no netlink socket: that is known without the lock.
    if (!in_table(fd) || !__atomic_load_n(&g_kern[fd], __ATOMIC_RELAXED)) return false;
    pthread_mutex_lock(&g_lock);
    bool live = live_locked(fd);
    pthread_mutex_unlock(&g_lock);
    return live;
}

int64_t tarvel_nl_bind(int fd, uint64_t addr, uint32_t len) {
    if (len < sizeof(linux_sockaddr_nl) || !addr) return -LX_EINVAL;
    linux_sockaddr_nl a;
    memcpy(&a, tarvel_gptr(addr), sizeof a);
    if (a.family != 16) return -LX_EINVAL;
    pthread_mutex_lock(&g_lock);
    // A pid of 0 keeps the port id the socket already has.
    if (a.pid && live_locked(fd)) g_port[fd] = a.pid;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

int64_t tarvel_nl_getname(int fd, bool peer, uint64_t addr, uint64_t len_ptr) {
    if (!len_ptr) return -LX_EFAULT;
    int32_t room;
    memcpy(&room, tarvel_gptr(len_ptr), 4);
    if (room < 0) return -LX_EINVAL;
    // A null address is accepted with room 0, in which case just the length is written.
    if (room && !addr) return -LX_EFAULT;
    put_name(fd, peer, addr, (uint32_t)room, len_ptr);
    return 0;
}

int64_t tarvel_nl_sendto(int fd, uint64_t buf, uint64_t len) {
    linux_iovec v = {buf, len};
    return send_iov(fd, &v, 1);
}

int64_t tarvel_nl_sendmsg(int fd, uint64_t gmsg) {
    if (!gmsg) return -LX_EFAULT;
    linux_msghdr m;
    memcpy(&m, tarvel_gptr(gmsg), sizeof m);
    // Checked before the copy, since v holds 64 entries.
    if (m.iovlen > 64) return -LX_EMSGSIZE;
    if (m.iovlen && !m.iov) return -LX_EFAULT;
    linux_iovec v[64];
    if (m.iovlen) memcpy(v, tarvel_gptr(m.iov), m.iovlen * sizeof v[0]);
    return send_iov(fd, v, m.iovlen);
}

int64_t tarvel_nl_recvfrom(int fd, uint64_t buf, uint64_t len, int flags, uint64_t addr, uint64_t len_ptr) {
    int32_t room = 0;
    if (addr && len_ptr) {
        memcpy(&room, tarvel_gptr(len_ptr), 4);
        // Refused before receiving, so that a bad length does not use up a datagram.
        if (room < 0) return -LX_EINVAL;
    }
    iovec v = {tarvel_gptr(buf), (size_t)len};
    bool cut;
    int64_t r = recv_one(fd, &v, 1, flags, &cut);
    // The sender is reported as the kernel, port id 0.
    if (r >= 0 && addr && len_ptr) put_name(fd, true, addr, (uint32_t)room, len_ptr);
    return r;
}

int64_t tarvel_nl_recvmsg(int fd, uint64_t gmsg, int flags) {
    if (!gmsg) return -LX_EFAULT;
    linux_msghdr m;
    memcpy(&m, tarvel_gptr(gmsg), sizeof m);
    if (m.iovlen > 1024) return -LX_EMSGSIZE;
    if (m.iovlen && !m.iov) return -LX_EFAULT;
    if ((int32_t)m.namelen < 0) return -LX_EINVAL;
    iovec iov[1024];
    for (uint64_t i = 0; i < m.iovlen; i++) {
        linux_iovec v;
        memcpy(&v, tarvel_gptr<linux_iovec>(m.iov) + i, sizeof v);
        if ((int64_t)v.len < 0) return -LX_EINVAL;
        iov[i] = {tarvel_gptr(v.base), v.len};
    }
    bool cut;
    int64_t r = recv_one(fd, iov, m.iovlen, flags, &cut);
    if (r < 0) return r;
    // The guest's header is written only after a successful receive; on an error it stays as it
    // was.
    auto *gm = tarvel_gptr<linux_msghdr>(gmsg);
    if (m.name) put_name(fd, true, m.name, m.namelen, gmsg + offsetof(linux_msghdr, namelen));
    else gm->namelen = 0;
    // No control data is ever delivered.
    gm->controllen = 0;
    gm->flags = cut ? LX_MSG_TRUNC : 0;
    return r;
}

void tarvel_nl_closed(int fd) {
    if (!in_table(fd)) return;
    pthread_mutex_lock(&g_lock);
    forget_locked(fd);
    pthread_mutex_unlock(&g_lock);
}

void tarvel_nl_dup(int oldfd, int newfd) {
    // Duplicating onto itself must change nothing; without this check the entry would be forgotten
    // and its kernel end closed.
    if (!in_table(newfd) || oldfd == newfd) return;
    pthread_mutex_lock(&g_lock);
    // The new number replaces whatever it stood for. If it shared the kernel end with oldfd, that
    // end survives through oldfd's entry.
    forget_locked(newfd);
    if (live_locked(oldfd)) {
        g_kern[newfd] = g_kern[oldfd];
        g_port[newfd] = g_port[oldfd];
        g_ino[newfd] = g_ino[oldfd];
    }
    pthread_mutex_unlock(&g_lock);
}

void tarvel_nl_forked() {
    // Another thread of the parent may have held the lock at the fork and does not exist here to
    // release it.
    g_lock = PTHREAD_MUTEX_INITIALIZER;
    // The parent's kernel thread is not here: inherited sockets get no more
    // answers, and the next netlink socket starts a thread of this process.
    for (int i = 0; i < g_kern_top; i++) {
        if (!g_kern[i]) continue;
        int kern = g_kern[i] - 1;
        // Clears every entry sharing this kernel end, so that it is closed exactly once.
        for (int j = i; j < g_kern_top; j++)
            if (g_kern[j] - 1 == kern) g_kern[j] = 0;
        close(kern);
    }
    g_kq = -1;
}
