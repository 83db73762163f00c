// The DNS proxy: the guest's C library asks "/dev/socket/dnsproxyd" to
// resolve names, and the host's resolver answers. A listener thread hands
// each connection (one request) to a thread of its own.
#include "initd/initd.h"

#include "platform/proc.h"
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr size_t REQ_MAX = 2048;
constexpr int WORDS_MAX = 16;
// Connections served at once. Half of them are open to any sender (a guest
// uid, else a process); beyond that a sender gets more only within its share,
// so that one app's trickle of slow connections leaves room for the others.
constexpr int CONN_MAX = 32;
constexpr int SENDER_SHARE = 8;
// A request has this long from its accept, in time its sender runs (as
// the property service's); its answer goes out within the same time.
constexpr double REQ_DEADLINE = 2.0;
constexpr uint16_t LX_AF_INET = 2, LX_AF_INET6 = 10;
constexpr int REFUSED = 7;

// The connections being served, by sender; the listener and the connection
// threads share it.
struct active {
    int64_t sender;
    int n;
};
active g_active[CONN_MAX];
int g_nactive;
pthread_mutex_t g_active_lock = PTHREAD_MUTEX_INITIALIZER;

// Counts a connection of sender in, when the rules let it.
bool admit(int64_t sender) {
    pthread_mutex_lock(&g_active_lock);
    active *mine = nullptr;
    for (active &a : g_active)
        if (a.n > 0 && a.sender == sender) mine = &a;
    bool ok = g_nactive < CONN_MAX && (g_nactive < CONN_MAX / 2 || !mine || mine->n < SENDER_SHARE);
    if (ok && !mine)
        for (active &a : g_active)
            if (a.n == 0) {
                mine = &a;
                a.sender = sender;
                break;
            }
    if (ok) {
        mine->n++;
        g_nactive++;
    }
    pthread_mutex_unlock(&g_active_lock);
    return ok;
}

void leave(int64_t sender) {
    pthread_mutex_lock(&g_active_lock);
    for (active &a : g_active)
        if (a.n > 0 && a.sender == sender) {
            a.n--;
            g_nactive--;
            break;
        }
    pthread_mutex_unlock(&g_active_lock);
}

struct dns_req {
    int fd, pid;
    int64_t sender;
    double accepted;
};

// Linux resolver flags to the host's flags of the same names.
int host_flags(long lx) {
    if (lx == -1) return 0;
    int f = (int)(lx & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST));
    if (lx & 0x8) f |= AI_V4MAPPED;
    if (lx & 0x10) f |= AI_ALL;
    if (lx & 0x20) f |= AI_ADDRCONFIG;
    if (lx & 0x400) f |= AI_NUMERICSERV;
    return f;
}

void put_be(std::string &s, uint32_t v) {
    uint32_t be = htonl(v);
    s.append((const char *)&be, 4);
}

void put_raw(std::string &s, const void *p, size_t n) {
    s.append((const char *)p, n);
}

// One result record; false for a family the guest is not told of.
bool put_result(std::string &s, const addrinfo *ai, uint32_t flags) {
    std::string addr;
    uint16_t fam;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        const sockaddr_in *in = (const sockaddr_in *)ai->ai_addr;
        fam = LX_AF_INET;
        put_raw(addr, &fam, 2);
        put_raw(addr, &in->sin_port, 2);
        put_raw(addr, &in->sin_addr, 4);
        addr.append(8, '\0');
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
        const sockaddr_in6 *in6 = (const sockaddr_in6 *)ai->ai_addr;
        fam = LX_AF_INET6;
        put_raw(addr, &fam, 2);
        put_raw(addr, &in6->sin6_port, 2);
        put_raw(addr, &in6->sin6_flowinfo, 4);
        put_raw(addr, &in6->sin6_addr, 16);
        put_raw(addr, &in6->sin6_scope_id, 4);
    } else {
        return false;
    }
    put_be(s, 1);
    put_be(s, flags);
    put_be(s, fam);
    put_be(s, (uint32_t)ai->ai_socktype);
    put_be(s, (uint32_t)ai->ai_protocol);
    put_be(s, (uint32_t)addr.size());
    s += addr;
    size_t cn = ai->ai_canonname ? strlen(ai->ai_canonname) + 1 : 0;
    put_be(s, (uint32_t)cn);
    if (cn) put_raw(s, ai->ai_canonname, cn);
    return true;
}

void send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += (size_t)w;
    }
}

std::string error_answer(int code) {
    std::string s("401", 4);
    put_raw(s, &code, 4);
    return s;
}

// Reads one request up to its NUL, the buffer's end or the peer's close,
// within the request's deadline; the length read, or -1 when the client went
// silent or failed.
long read_request(const dns_req &q, char *buf) {
    size_t n = 0;
    double deadline = q.accepted + REQ_DEADLINE;
    while (n < REQ_MAX - 1 && !memchr(buf, 0, n)) {
        double left = deadline - mono_now();
        if (left <= 0) {
            if (!tarvel_proc_stopped(q.pid)) return -1;
            deadline = mono_now() + REQ_DEADLINE;
            continue;
        }
        pollfd p = {q.fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)(left * 1000) + 1);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        ssize_t r = recv(q.fd, buf + n, REQ_MAX - 1 - n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        n += (size_t)r;
    }
    buf[n] = 0;
    return (long)n;
}

void answer(int fd, char *req) {
    char *w[WORDS_MAX];
    int nw = 0;
    char *save;
    for (char *t = strtok_r(req, " ", &save); t && nw < WORDS_MAX; t = strtok_r(nullptr, " ", &save))
        w[nw++] = t;
    if (nw < 8 || strcmp(w[0], "getaddrinfo") != 0) {
        if (g_verbose) say("dns: refused %s\n", nw ? w[0] : "(empty)");
        send_all(fd, error_answer(REFUSED));
        return;
    }
    const char *host = strcmp(w[1], "^") == 0 ? nullptr : w[1];
    const char *service = strcmp(w[2], "^") == 0 ? nullptr : w[2];
    long flags = strtol(w[3], nullptr, 10), family = strtol(w[4], nullptr, 10);
    long socktype = strtol(w[5], nullptr, 10), protocol = strtol(w[6], nullptr, 10);
    addrinfo hints = {};
    hints.ai_flags = host_flags(flags);
    hints.ai_family = family == LX_AF_INET6 ? AF_INET6 : family == LX_AF_INET ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = socktype < 0 ? 0 : (int)socktype;
    hints.ai_protocol = protocol < 0 ? 0 : (int)protocol;
    addrinfo *res = nullptr;
    int r = tarvel_getaddrinfo(host, service, &hints, &res);
    if (g_verbose) say("dns: getaddrinfo %s %s -> %d\n", w[1], w[2], r);
    if (r != 0) {
        send_all(fd, error_answer(r));
        return;
    }
    std::string out("222", 4);
    for (const addrinfo *ai = res; ai; ai = ai->ai_next)
        put_result(out, ai, flags == -1 ? 0 : (uint32_t)flags);
    put_be(out, 0);
    freeaddrinfo(res);
    send_all(fd, out);
}

void *dns_conn(void *arg) {
    dns_req *q = (dns_req *)arg;
    char req[REQ_MAX];
    long n = read_request(*q, req);
    if (n > 0) answer(q->fd, req);
    close(q->fd);
    leave(q->sender);
    delete q;
    return nullptr;
}

void *dns_listener(void *arg) {
    int lfd = (int)(intptr_t)arg;
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory for a moment: the lookups being
            // served give theirs back.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                usleep(100000);
                continue;
            }
            say("dnsproxyd accept: %s\n", strerror(errno));
            return nullptr;
        }
        double accepted = mono_now();
        int pid = tarvel_peer_pid(fd);
        long uid, gid;
        int64_t sender = guest_ids_of(pid, &uid, &gid) ? uid : (int64_t)1 << 32 | (uint32_t)pid;
        if (!admit(sender)) {
            close(fd);
            continue;
        }
        timeval tv = {(time_t)REQ_DEADLINE, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        dns_req *q = new dns_req{fd, pid, sender, accepted};
        pthread_t t;
        pthread_attr_t at;
        pthread_attr_init(&at);
        pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&t, &at, dns_conn, q) != 0) {
            close(fd);
            leave(sender);
            delete q;
        }
        pthread_attr_destroy(&at);
    }
}
} // namespace

void dns_start() {
    int fd = listen_at("/dev/socket/dnsproxyd");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    pthread_t t;
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    // The thread takes no signal meant for the daemon's main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    if (pthread_create(&t, &at, dns_listener, (void *)(intptr_t)fd) != 0)
        say("dnsproxyd: no thread: the proxy does not answer\n");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&at);
}
