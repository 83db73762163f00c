// The socket table and the calls that make, name and connect sockets.
#include "runner/sock/sock.h"

#include "common/sockdir.h"
#include "platform/proc.h"
#include "platform/socket.h"
#include "runner/linux/abi.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"
#include "runner/netlink/netlink.h"
#include "runner/sock/sockint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

sk_entry g_sk[SK_TABLE];

namespace {

constexpr int LX_SOCK_NONBLOCK = 0x800, LX_SOCK_CLOEXEC = 0x80000;

bool in_table(int fd) { return fd >= 0 && fd < SK_TABLE; }

// A new socket the guest gets must lie below the private range: beyond it
// the guest's descriptors have run out.
bool guest_new(int fd) {
    if (tarvel_guest_fd(fd)) return true;
    close(fd);
    return false;
}

int host_type_flags(int lx_flags) {
    return (lx_flags & LX_SOCK_NONBLOCK ? SOCK_NONBLOCK : 0) | (lx_flags & LX_SOCK_CLOEXEC ? SOCK_CLOEXEC : 0);
}

void set_name(int fd, const void *addr, unsigned len) {
    if (!in_table(fd) || len > sizeof g_sk[fd].addr) return;
    sk_entry &e = g_sk[fd];
    memcpy(e.addr, addr, len);
    uint32_t m = e.meta.load(std::memory_order_relaxed);
    e.meta.store((m & (SK_FAMILY | SK_SEQPACKET)) | SK_NAMED | len << 16, std::memory_order_release);
}

}  // namespace

int sk_family(int fd) {
    if (in_table(fd)) {
        uint32_t m = g_sk[fd].meta.load(std::memory_order_acquire);
        if (m & SK_FAMILY) return (int)(m & SK_FAMILY);
    }
    sockaddr_storage ss;
    socklen_t n = sizeof ss;
    if (getsockname(fd, (sockaddr *)&ss, &n) != 0) return 0;
    int f = tarvel_lx_family(ss.ss_family);
    if (f && in_table(fd)) g_sk[fd].meta.fetch_or((uint32_t)f, std::memory_order_release);
    return f;
}

bool sk_seqpacket(int fd) { return in_table(fd) && (g_sk[fd].meta.load(std::memory_order_acquire) & SK_SEQPACKET); }

void sk_reset(int fd, int family, bool seqpacket) {
    if (!in_table(fd)) return;
    g_sk[fd].peer_ids.store(0, std::memory_order_relaxed);
    g_sk[fd].meta.store((uint32_t)family | (seqpacket ? SK_SEQPACKET : 0), std::memory_order_release);
}

void sk_take_peer(int fd) {
    int pid = tarvel_peer_pid(fd);
    int64_t uid, gid;
    if (!in_table(fd) || pid <= 0 || pid == getpid() || !tarvel_guest_ids_of(pid, &uid, &gid)) return;
    g_sk[fd].peer_ids.store((uint64_t)(uint32_t)uid << 32 | (uint32_t)gid, std::memory_order_release);
}

bool sk_peer_ids(int fd, uint32_t *uid, uint32_t *gid) {
    uint64_t v = in_table(fd) ? g_sk[fd].peer_ids.load(std::memory_order_acquire) : 0;
    if (!v) return false;
    *uid = (uint32_t)(v >> 32), *gid = (uint32_t)v;
    return true;
}

bool sk_name(int fd, char *addr, unsigned *len) {
    if (!in_table(fd)) return false;
    uint32_t m = g_sk[fd].meta.load(std::memory_order_acquire);
    if (!(m & SK_NAMED)) return false;
    *len = m >> 16;
    memcpy(addr, g_sk[fd].addr, *len);
    return true;
}

bool sk_unix_dgram(int fd) {
    if (sk_family(fd) != 1) return false;
    int type = 0;
    socklen_t n = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_DGRAM;
}

int64_t sk_check_socket(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return lx_err();
    return S_ISSOCK(st.st_mode) ? 0 : -LX_ENOTSOCK;
}

void tarvel_sock_closed(int fd) {
    sk_reset(fd, 0, false);
    tarvel_nl_closed(fd);
}

void tarvel_sock_dup(int oldfd, int newfd) {
    if (oldfd == newfd) return;
    sk_reset(newfd, 0, false);
    tarvel_nl_dup(oldfd, newfd);
    if (!in_table(oldfd) || !in_table(newfd)) return;
    uint32_t m = g_sk[oldfd].meta.load(std::memory_order_acquire);
    memcpy(g_sk[newfd].addr, g_sk[oldfd].addr, sizeof g_sk[newfd].addr);
    g_sk[newfd].meta.store(m, std::memory_order_release);
}

void tarvel_sock_named(int fd, const char *guest_path) {
    size_t n = strlen(guest_path);
    if (n + 3 > LINUX_SUN_MAX) return;
    char a[LINUX_SUN_MAX] = {1};  // AF_UNIX, little-endian family word
    memcpy(a + 2, guest_path, n + 1);
    sk_reset(fd, 1, false);
    set_name(fd, a, (unsigned)(n + 3));
}

int64_t tarvel_sock_socket(int domain, int type_flags, int protocol) {
    int type = type_flags & ~(LX_SOCK_NONBLOCK | LX_SOCK_CLOEXEC);
    int hf = host_type_flags(type_flags);
    int fd;
    switch (domain) {
    case 15:  // key management: a descriptor that is no socket at all
        fd = open("/dev/null", O_RDWR | O_CLOEXEC | (type_flags & LX_SOCK_NONBLOCK ? O_NONBLOCK : 0));
        if (fd < 0) return lx_err();
        if (!guest_new(fd)) return -LX_EMFILE;
        sk_reset(fd, 0, false);
        return fd;
    case 2:
    case 10:
        if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_RAW) return -LX_ESOCKTNOSUPPORT;
        fd = socket(tarvel_host_family(domain), type | hf, protocol);
        if (fd < 0) return lx_err();
        if (!guest_new(fd)) return -LX_EMFILE;
        sk_reset(fd, domain, false);
        return fd;
    case 16:
        if (protocol != 0) return -LX_EACCES;
        return tarvel_nl_socket(type_flags);
    case 1:
        // Sequenced packets are stream sockets on the host, as on the target
        // host, which has no such Unix sockets.
        if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_SEQPACKET) return -LX_ESOCKTNOSUPPORT;
        tarvel_sock_dir();
        fd = socket(AF_UNIX, (type == SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM) | hf, protocol);
        if (fd < 0) return lx_err();
        if (!guest_new(fd)) return -LX_EMFILE;
        sk_reset(fd, 1, type == SOCK_SEQPACKET);
        return fd;
    }
    return -LX_EACCES;
}

int64_t tarvel_sock_socketpair(int domain, int type_flags, int protocol, uint64_t out) {
    if (domain != 1) return -LX_EAFNOSUPPORT;
    int type = type_flags & ~(LX_SOCK_NONBLOCK | LX_SOCK_CLOEXEC);
    if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_SEQPACKET) return -LX_ESOCKTNOSUPPORT;
    if (!out) return -LX_EFAULT;
    int32_t *gout = tarvel_gptr<int32_t>(out);
    gout[0] = gout[1] = -1;  // a bad address faults here, before anything is made
    int sv[2];
    // A datagram pair keeps the record boundaries of sequenced packets.
    int host_type = type == SOCK_SEQPACKET ? SOCK_DGRAM : type;
    if (socketpair(AF_UNIX, host_type | host_type_flags(type_flags), protocol, sv) != 0) return lx_err();
    if (!tarvel_guest_fd(sv[0]) || !tarvel_guest_fd(sv[1])) {
        close(sv[0]);
        close(sv[1]);
        return -LX_EMFILE;
    }
    for (int fd : sv) {
        if (type == SOCK_SEQPACKET) {
            int size = 262144;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sk_reset(fd, 1, type == SOCK_SEQPACKET);
    }
    gout[0] = sv[0];
    gout[1] = sv[1];
    return 0;
}

namespace {

// An entry that refuses connections is left over from a socket that is gone.
// A full backlog or anything else means someone may still be there.
bool stale_entry(int fd, const sockaddr_un *sa) {
    int type = SOCK_STREAM;
    socklen_t n = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n);
    int probe = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    int c = connect(probe, (const sockaddr *)sa, sizeof *sa);
    int e = errno;
    close(probe);
    return c != 0 && (e == ECONNREFUSED || e == ENOENT);
}

std::atomic<uint32_t> g_autobind_next;

// A bind that names the family alone: the socket gets an abstract name of
// five hex digits, the first that is free, as Linux gives it.
int64_t unix_autobind(int fd) {
    const char *dir = tarvel_sock_dir();
    if (!dir) return -LX_EACCES;
    for (int tries = 0; tries < 0x100000; tries++) {
        char name[9] = {1, 0, 0};  // the family word, the leading NUL, five digits
        snprintf(name + 3, 6, "%05x", ((uint32_t)getpid() * 16 + g_autobind_next.fetch_add(1)) & 0xfffff);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        if (tarvel_sockdir_entry(dir, 'a', name + 3, 5, sa.sun_path, sizeof sa.sun_path) != 0)
            return -LX_ENAMETOOLONG;
        if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0) {
            set_name(fd, name, 8);
            return 0;
        }
        if (errno != EADDRINUSE) return lx_err();
    }
    return -LX_ENOSPC;
}

// The guest sees a socket at a path it bound; one that is there already
// stays. Made where the path resolves inside the root, not at a host path
// the guest could redirect meanwhile.
void socket_node(const char *name, uint32_t len) {
    char gpath[LINUX_SUN_MAX];
    size_t n = strnlen(name, len);
    memcpy(gpath, name, n);
    gpath[n] = 0;
    tarvel_loc L;
    if (tarvel_resolve(LX_AT_FDCWD, gpath, 0, &L) != 0) return;
    tarvel_socket_node(L.dir, L.name, 0777);
    tarvel_loc_done(&L);
}

int64_t unix_bind(int fd, uint64_t addr, uint32_t len) {
    if (len == 2 && addr && *tarvel_gptr<uint16_t>(addr) == 1) return unix_autobind(fd);
    sockaddr_un sa;
    int64_t r = sk_unix_addr(addr, len, &sa);
    if (r) return r;
    // The host programs' names are theirs while they are down too: a guest
    // that took one would be every other guest's hardware service or init.
    if (tarvel_sockdir_host_entry(tarvel_sock_dir(), sa.sun_path)) return -LX_EADDRINUSE;
    char name[LINUX_SUN_MAX];
    memcpy(name, tarvel_gptr(addr), len);
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        if (errno != EADDRINUSE) return lx_err();
        if (!stale_entry(fd, &sa)) return -LX_EADDRINUSE;
        unlink(sa.sun_path);
        if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0) return lx_err();
    }
    if (name[2]) socket_node(name + 2, len - 2);
    set_name(fd, name, len);
    return 0;
}

bool is_inet(int family) { return family == 2 || family == 10; }

// A call on a descriptor that is no socket of a family served here.
int64_t not_served(int fd) {
    int64_t r = sk_check_socket(fd);
    return r ? r : -LX_EOPNOTSUPP;
}

}  // namespace

int64_t tarvel_sock_bind(int fd, uint64_t addr, uint32_t len) {
    int family = sk_family(fd);
    if (family == 1) return unix_bind(fd, addr, len);
    if (!is_inet(family)) return not_served(fd);
    sockaddr_storage ss;
    socklen_t sl;
    int64_t r = sk_inet_addr(addr, len, &ss, &sl);
    if (r) return r;
    return lx_ret(bind(fd, (sockaddr *)&ss, sl));
}

int64_t tarvel_sock_connect(int fd, uint64_t addr, uint32_t len) {
    int family = sk_family(fd);
    if (family == 1) {
        // The whole path, ended by the address's length or a NUL: a longer
        // name that begins with it is another socket.
        static const char LOGDW[] = "/dev/socket/logdw";
        const char *path = addr ? tarvel_gptr<char>(addr) + 2 : nullptr;
        if (path && len >= 19 && memcmp(path, LOGDW, sizeof LOGDW - 1) == 0 && (len == 19 || path[17] == 0)) {
            tarvel_fd_set(fd, TARVEL_FD_LOGD, 1);
            return 0;
        }
        sockaddr_un sa;
        int64_t r = sk_unix_addr(addr, len, &sa);
        if (r) return r;
        if (connect(fd, (sockaddr *)&sa, sizeof sa) == 0) {
            sk_take_peer(fd);
            return 0;
        }
        return errno == ENOENT ? -LX_ECONNREFUSED : lx_err();
    }
    if (!is_inet(family)) return not_served(fd);
    sockaddr_storage ss;
    socklen_t sl;
    int64_t r = sk_inet_addr(addr, len, &ss, &sl);
    if (r) return r;
    if (connect(fd, (sockaddr *)&ss, sl) == 0) return 0;
    if (ss.ss_family == AF_UNSPEC && errno == EAFNOSUPPORT) return 0;
    return lx_err();
}

int64_t tarvel_sock_accept(int fd, uint64_t addr, uint64_t len_ptr, int flags) {
    int32_t glen = 0;
    if (addr) {
        int64_t r = sk_read_len(len_ptr, &glen);
        if (r) return r;
    }
    int family = sk_family(fd);
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // Blocking or not as the flags say, never as the listener is.
    int nfd = accept4(fd, (sockaddr *)&ss, &sl, host_type_flags(flags));
    if (nfd < 0) return lx_err();
    if (!guest_new(nfd)) return -LX_EMFILE;
    sk_reset(nfd, family, sk_seqpacket(fd));
    if (is_inet(family)) {
        if (addr) sk_inet_out(&ss, sl, addr, glen, len_ptr);
        return nfd;
    }
    // getsockname on the new socket reports the listener's guest name.
    char name[LINUX_SUN_MAX];
    unsigned n;
    if (family == 1 && sk_name(fd, name, &n)) set_name(nfd, name, n);
    if (family == 1) sk_take_peer(nfd);
    if (addr) sk_unix_out(addr, glen, len_ptr);
    return nfd;
}

int64_t tarvel_sock_getname(int fd, bool peer, uint64_t addr, uint64_t len_ptr) {
    int32_t glen;
    int64_t r = sk_read_len(len_ptr, &glen);
    if (r) return r;
    if (glen && !addr) return -LX_EFAULT;
    int family = sk_family(fd);
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if ((peer ? getpeername(fd, (sockaddr *)&ss, &sl) : getsockname(fd, (sockaddr *)&ss, &sl)) != 0) return lx_err();
    if (is_inet(family)) {
        sk_inet_out(&ss, sl, addr, glen, len_ptr);
        return 0;
    }
    char name[LINUX_SUN_MAX];
    unsigned n;
    if (!peer && sk_name(fd, name, &n)) {
        memcpy(tarvel_gptr(addr), name, std::min<unsigned>(n, (unsigned)glen));
        memcpy(tarvel_gptr(len_ptr), &n, 4);
        return 0;
    }
    sk_unix_out(addr, glen, len_ptr);
    return 0;
}

int64_t tarvel_sock_shutdown(int fd, int how) {
    if (shutdown(fd, how) == 0) return 0;
    int e = errno;
    if (e == ENOTCONN && sk_unix_dgram(fd)) return 0;
    return -(int64_t)tarvel_lx_errno(e);
}

int64_t tarvel_sock_fix_read(int fd, int64_t result) {
    return result == -LX_ECONNRESET && sk_unix_dgram(fd) ? 0 : result;
}
