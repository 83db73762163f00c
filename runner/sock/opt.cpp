// Socket options: the socket-level options every family has, the IPv4/IPv6
// option table, and the few answers a Unix socket gives.
#include "platform/proc.h"
#include "platform/socket.h"
#include "runner/linux/abi.h"
#include "runner/linux/state.h"
#include "runner/sock/sock.h"
#include "runner/sock/sockint.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Answers the guest's option calls, which name levels and options by Linux numbers. Both calls
// first try the socket-level options that have a host counterpart, whatever the family. What
// remains is split by family: IPv4 and IPv6 go through a few fixed answers and the option table,
// other sockets get the Unix answers. Values on their way to the guest pass through put_value,
// which cuts them to the guest's length. Pairs nobody handles end in unknown, whose list of
// reported pairs is shared by all threads under a spin lock.
constexpr int LX_SOL_SOCKET = 1;
constexpr int LX_SO_TYPE = 3, LX_SO_ERROR = 4, LX_SO_SNDBUF = 7, LX_SO_RCVBUF = 8, LX_SO_LINGER = 13,
              LX_SO_PEERCRED = 17, LX_SO_RCVTIMEO = 20, LX_SO_SNDTIMEO = 21, LX_SO_SNDBUFFORCE = 32,
              LX_SO_RCVBUFFORCE = 33, LX_SO_PROTOCOL = 38, LX_SO_DOMAIN = 39;
constexpr int LX_IPPROTO_TCP = 6, LX_TCP_INFO = 11, TCP_INFO_SIZE = 232, LX_SOCK_SEQPACKET = 5;
// The peer of a Unix socket that is no guest process of ours gets Android's
// unprivileged "nobody", never root.
constexpr uint32_t AID_NOBODY = 9999;

bool is_inet(int family) { return family == 2 || family == 10; }

bool is_timeout(int opt) { return opt == LX_SO_RCVTIMEO || opt == LX_SO_SNDTIMEO; }

bool is_bufsize(int opt) {
    return opt == LX_SO_SNDBUF || opt == LX_SO_RCVBUF || opt == LX_SO_SNDBUFFORCE || opt == LX_SO_RCVBUFFORCE;
}

// Each unknown (level, option) pair is reported once; a pair that finds the
// list full is reported every time.
struct seen_pair {
    int level, opt;
};
// Entries are only ever added, and g_seen_lock guards both the array and its count.
seen_pair g_seen[32];
int g_nseen;
tarvel_spin g_seen_lock;

}  // namespace

// Fork copies the lock's state but not the other threads. A lock one of them held would stay taken
// in the child for good, so it is released without asking who holds it.
void sk_opt_forked() { g_seen_lock.unlock(); }

namespace {

int64_t unknown(const char *call, int fd, int family, int level, int opt) {
    bool report = true;
    g_seen_lock.lock();
    for (int i = 0; i < g_nseen && report; i++) report = !(g_seen[i].level == level && g_seen[i].opt == opt);
    if (report && g_nseen < (int)(sizeof g_seen / sizeof *g_seen)) g_seen[g_nseen++] = {level, opt};
    // Released before printing, so other threads do not spin while standard error is written.
    g_seen_lock.unlock();
    if (report)
        fprintf(stderr, "tarvel: %s(level %ld, option %ld) on descriptor %d (family %d) is not known here: ENOPROTOOPT\n",
                call, (long)level, (long)opt, fd, family);
    return -LX_ENOPROTOOPT;
}

// Copies at most glen bytes of a value out and stores the count copied.
int64_t put_value(uint8_t *v, int32_t glen, uint64_t len_ptr, const void *value, uint32_t size) {
    // A short buffer is no error: for a 232-byte value and room for 104, 104 bytes are copied and
    // 104 is stored.
    uint32_t n = std::min<uint32_t>(size, (uint32_t)glen);
    // With a length of 0 the guest may pass a null value address, so nothing may be copied then.
    if (n) memcpy(v, value, n);
    memcpy(tarvel_gptr(len_ptr), &n, 4);
    return 0;
}

int64_t put_int(uint8_t *v, int32_t glen, uint64_t len_ptr, int32_t value) {
    // Unlike put_value, this refuses a short buffer: room for 2 bytes gives EINVAL, not half a
    // number.
    if (glen < 4) return -LX_EINVAL;
    return put_value(v, glen, len_ptr, &value, 4);
}

int host_type(int fd) {
    // Stays 0 when the host call fails, which get_inet then reports as protocol 0.
    int type = 0;
    socklen_t n = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n);
    return type;
}

int64_t get_host(int fd, int level, int opt, uint8_t *v, int32_t glen, uint64_t len_ptr) {
    uint8_t buf[256] = {};
    // The host is asked for at most 256 bytes, even if the guest offers 1000, and sets n to the
    // size it really wrote.
    socklen_t n = std::min<uint32_t>((uint32_t)glen, sizeof buf);
    if (getsockopt(fd, level, opt, buf, &n) != 0) return lx_err();
    return put_value(v, glen, len_ptr, buf, n);
}

int64_t get_served(int fd, int opt, uint8_t *v, int32_t glen, uint64_t len_ptr) {
    // Not negative here, as tarvel_sock_getsockopt checks that before calling.
    int host = tarvel_host_sol_option(opt);
    if (is_timeout(opt)) {
        if (glen < (int32_t)sizeof(linux_timeval)) return -LX_EINVAL;
        timeval tv = {};
        socklen_t n = sizeof tv;
        if (getsockopt(fd, SOL_SOCKET, host, &tv, &n) != 0) return lx_err();
        // Converted member by member, so the host's and the guest's layouts need not agree.
        linux_timeval lt = {tv.tv_sec, tv.tv_usec};
        return put_value(v, glen, len_ptr, &lt, sizeof lt);
    }
    int value = 0;
    socklen_t n = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, host, &value, &n) != 0) return lx_err();
    // The host socket behind sequenced packets is a stream or datagram one, so the type comes from
    // the socket table's flag.
    if (opt == LX_SO_TYPE && sk_seqpacket(fd)) value = LX_SOCK_SEQPACKET;
    // Reading the pending error clears it on the host; 0 means there is none and stays 0.
    if (opt == LX_SO_ERROR && value) value = tarvel_lx_errno(value);
    return put_value(v, glen, len_ptr, &value, 4);
}

// TCP_INFO: only the state is known (1 connected, 10 listening, 7 closed).
int64_t get_tcp_info(int fd, uint8_t *v, int32_t glen, uint64_t len_ptr) {
    uint8_t info[TCP_INFO_SIZE] = {};
    int listening = 0;
    socklen_t n = sizeof listening;
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // Listening is asked first: a listening socket has no peer, so getpeername alone would make it
    // look closed.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) == 0 && listening) info[0] = 10;
    else if (getpeername(fd, (sockaddr *)&ss, &sl) == 0) info[0] = 1;
    else info[0] = 7;
    return put_value(v, glen, len_ptr, info, sizeof info);
}

int64_t get_inet(int fd, int family, int level, int opt, uint8_t *v, int32_t glen, uint64_t len_ptr) {
    if (level == LX_IPPROTO_TCP && opt == LX_TCP_INFO) return get_tcp_info(fd, v, glen, len_ptr);
    if (level == LX_SOL_SOCKET && opt == LX_SO_PROTOCOL) {
        int type = host_type(fd);
        // Derived from the type: 6 is TCP, 17 is UDP, and other types, such as raw sockets, give
        // 0.
        return put_int(v, glen, len_ptr, type == SOCK_STREAM ? 6 : type == SOCK_DGRAM ? 17 : 0);
    }
    if (level == LX_SOL_SOCKET && opt == LX_SO_DOMAIN) return put_int(v, glen, len_ptr, family);
    const tarvel_sockopt_row *row = tarvel_sockopt_lookup(level, opt);
    if (!row) return unknown("getsockopt", fd, family, level, opt);
    // A negative host level marks an option the host is not asked about: setting it succeeds
    // without effect, and it reads as 0.
    if (row->host_level < 0) {
        static const uint8_t zero[4] = {};
        return put_value(v, glen, len_ptr, zero, sizeof zero);
    }
    return get_host(fd, row->host_level, row->host_opt, v, glen, len_ptr);
}

// The ids of a Unix socket's peer: its own when it is this process, those
// taken at connection time or the id file's for another runner of this guest.
linux_ucred peer_cred(int fd) {
    int pid = tarvel_peer_pid(fd);
    // No peer process is known: pid 0 goes out with this guest's own ids.
    if (pid <= 0) return {0, (uint32_t)g_guest_uid, (uint32_t)g_guest_gid};
    if (pid == getpid()) return {pid, (uint32_t)g_guest_uid, (uint32_t)g_guest_gid};
    uint32_t taken_uid, taken_gid;
    // These were stored by sk_take_peer on connect or accept. A stored 0 counts as nothing taken,
    // so uid 0 with gid 0 goes on to the lookup below.
    if (sk_peer_ids(fd, &taken_uid, &taken_gid)) return {pid, taken_uid, taken_gid};
    int64_t uid, gid;
    if (tarvel_guest_ids_of(pid, &uid, &gid)) return {pid, (uint32_t)uid, (uint32_t)gid};
    return {pid, AID_NOBODY, AID_NOBODY};
}

// Also reached by sockets of families not served here; the family serves only for the report.
int64_t get_unix(int fd, int family, int level, int opt, uint8_t *v, int32_t glen, uint64_t len_ptr) {
    if (level == LX_SOL_SOCKET) {
        switch (opt) {
        case LX_SO_PEERCRED: {
            if (glen < (int32_t)sizeof(linux_ucred)) return -LX_EINVAL;
            linux_ucred cr = peer_cred(fd);
            return put_value(v, glen, len_ptr, &cr, sizeof cr);
        }
        case LX_SO_PROTOCOL:
            return put_int(v, glen, len_ptr, 0);
        case LX_SO_DOMAIN:
            return put_int(v, glen, len_ptr, 1);
        case LX_SO_LINGER: {
            // Eight zero bytes are a Linux linger structure with lingering off and a time of 0.
            static const uint8_t zero[8] = {};
            return put_value(v, glen, len_ptr, zero, sizeof zero);
        }
        }
    }
    return unknown("getsockopt", fd, family, level, opt);
}

}  // namespace

int64_t tarvel_sock_setsockopt(int fd, int level, int opt, uint64_t value, int32_t len) {
    if (len < 0) return -LX_EINVAL;
    if (len && !value) return -LX_EFAULT;
    const void *v = tarvel_gptr(value);
    // Other levels get -1, so an equal option number there is not mistaken for a socket-level one.
    int host = level == LX_SOL_SOCKET ? tarvel_host_sol_option(opt) : -1;
    if (host >= 0) {
        if (is_timeout(opt)) {
            if (len < (int32_t)sizeof(linux_timeval)) return -LX_EINVAL;
            linux_timeval lt;
            memcpy(&lt, v, sizeof lt);
            timeval tv = {};
            tv.tv_sec = lt.sec;
            tv.tv_usec = lt.usec;
            return lx_ret(setsockopt(fd, SOL_SOCKET, host, &tv, sizeof tv));
        }
        // EBADF and ENOTSOCK are still returned for buffer sizes, because they speak of the
        // descriptor and not of the size.
        if (setsockopt(fd, SOL_SOCKET, host, v, len) == 0) return 0;
        // A buffer size the host will not take is no failure of the guest's.
        if (is_bufsize(opt) && errno != EBADF && errno != ENOTSOCK) return 0;
        return lx_err();
    }
    int family = sk_family(fd);
    if (is_inet(family)) {
        const tarvel_sockopt_row *row = tarvel_sockopt_lookup(level, opt);
        if (!row) return unknown("setsockopt", fd, family, level, opt);
        if (row->host_level < 0) return 0;
        return lx_ret(setsockopt(fd, row->host_level, row->host_opt, v, len));
    }
    // Family 0 may mean a closed descriptor, a plain file or an unknown kind of socket; the first
    // two fail here with their own errors.
    if (!family) {
        int64_t r = sk_check_socket(fd);
        if (r) return r;
    }
    // Setting a socket-level option that gets here succeeds silently, while reading one that
    // get_unix does not list gives ENOPROTOOPT.
    if (level == LX_SOL_SOCKET) return 0;
    return unknown("setsockopt", fd, family, level, opt);
}

int64_t tarvel_sock_getsockopt(int fd, int level, int opt, uint64_t value, uint64_t len_ptr) {
    int32_t glen;
    int64_t r = sk_read_len(len_ptr, &glen);
    if (r) return r;
    // A null value address is accepted only with length 0.
    if (glen && !value) return -LX_EFAULT;
    uint8_t *v = tarvel_gptr<uint8_t>(value);
    if (level == LX_SOL_SOCKET && tarvel_host_sol_option(opt) >= 0) return get_served(fd, opt, v, glen, len_ptr);
    int family = sk_family(fd);
    if (is_inet(family)) return get_inet(fd, family, level, opt, v, glen, len_ptr);
    if (!family) {
        r = sk_check_socket(fd);
        if (r) return r;
    }
    return get_unix(fd, family, level, opt, v, glen, len_ptr);
}
