/* Guest sockets from an ordinary C program, one role per run:
     stream-serve NAME | stream-call NAME [LINE]   Unix stream echo
     seq-serve NAME | seq-call NAME                Unix sequenced packets
     dgram-serve NAME PEER | dgram-call NAME PEER  Unix datagrams, each side named
     pass-serve NAME | pass-call NAME              a socket passed with SCM_RIGHTS
     tcp-serve FAMILY PORT | tcp-call FAMILY PORT  TCP echo on loopback (4 or 6)
     setprop NAME VALUE                            a property set through the property service
     pingpong-serve NAME N | pingpong-call NAME N  N one-byte round trips, timed
     bulk-serve NAME MIB | bulk-call NAME MIB      MIB mebibytes one way, timed
     local                                         calls within one process
     iov                                           vectored I/O at Linux's limit of entries and past it
   A NAME beginning with '@' is an abstract name. Callers retry while nobody
   listens yet. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// Fills sa and returns the address length to hand to bind, connect or sendto. The length matters
// for an abstract name, because every byte it covers belongs to the name: "@ab" gives the offset
// of sun_path + 3, for a zero byte and "ab".
static socklen_t unix_name(const char *name, struct sockaddr_un *sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    size_t n = strlen(name);
    if (name[0] == '@') {
        // The '@' itself is not copied: its place keeps the zero byte from memset, which is what
        // makes the address abstract.
        memcpy(sa->sun_path + 1, name + 1, n - 1);
        return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n);
    }
    memcpy(sa->sun_path, name, n);
    // A path counts its terminating zero as well, so "/a" gives the offset + 3.
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + 1);
}

// tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
static void nap_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, NULL);
}

// The monotonic clock does not jump when the wall clock is set, so only the difference between two
// calls has a meaning.
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Must be called while errno still holds the failed call's error. The result 1 serves as a role's
// return value or as an exit status.
static int die(const char *what) {
    printf("%s: %s\n", what, strerror(errno));
    return 1;
}

// Blocks until one client has connected and returns that connection. Any failure ends the process,
// so callers need not check the result. The listening socket stays open until the process ends.
static int serve_unix(int type, const char *name) {
    struct sockaddr_un sa;
    socklen_t len = unix_name(name, &sa);
    int l = socket(AF_UNIX, type, 0);
    if (l < 0 || bind(l, (struct sockaddr *)&sa, len) != 0 || listen(l, 4) != 0) {
        die("serve");
        exit(1);
    }
    int c = accept(l, NULL, NULL);
    if (c < 0) exit(die("accept"));
    return c;
}

// Tries up to 1000 times, 10 ms apart, so it waits about ten seconds for a server. Only
// ECONNREFUSED is retried; another error, such as ENOENT for a path that does not exist, ends the
// process. Callers therefore always get a connected socket.
static int call_unix(int type, const char *name) {
    struct sockaddr_un sa;
    socklen_t len = unix_name(name, &sa);
    for (int i = 0; i < 1000; i++) {
        int s = socket(AF_UNIX, type, 0);
        if (connect(s, (struct sockaddr *)&sa, len) == 0) return s;
        // close may change errno, so the error of connect is kept first and put back for die.
        int e = errno;
        close(s);
        if (e != ECONNREFUSED) {
            errno = e;
            exit(die("connect"));
        }
        nap_ms(10);
    }
    printf("connect: nobody listens\n");
    exit(1);
}

// The kernel recorded these ids when the connection was set up; the peer does not send them. A
// failure is printed, but the role goes on.
static void print_peer(int fd, const char *who) {
    struct ucred cr;
    socklen_t n = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &n) != 0) die("SO_PEERCRED");
    else printf("%s pid=%d uid=%u gid=%u\n", who, (int)cr.pid, cr.uid, cr.gid);
}

// Starting from 0, which is no socket type, makes a failed query visible in the output.
static int sock_type(int fd) {
    int type = 0;
    socklen_t n = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n);
    return type;
}

// Serves one client and one message, for stream and sequenced packet sockets alike. A single read
// is taken as the whole message, at most 255 bytes.
static int stream_serve(int type, const char *name) {
    int c = serve_unix(type, name);
    char buf[256];
    ssize_t n = read(c, buf, sizeof buf - 1);
    if (n < 0) return die("read");
    // The read left one byte free for this terminator.
    buf[n] = 0;
    print_peer(c, "client");
    struct sockaddr_un me;
    socklen_t ml = sizeof me;
    // An accepted socket carries the name its listener was bound to, so this shows the server's
    // own address as the kernel reports it.
    getsockname(c, (struct sockaddr *)&me, &ml);
    printf("served %s on %s, type %d, pid=%d\n", buf, me.sun_path[0] ? me.sun_path : "(abstract)", sock_type(c),
           (int)getpid());
    char out[300];
    // At most 5 + 255 characters and the terminator, which fits in the 300 bytes.
    int m = snprintf(out, sizeof out, "echo:%s", buf);
    write(c, out, (size_t)m);
    close(c);
    return 0;
}

static int stream_call(int type, const char *name, const char *line) {
    int s = call_unix(type, name);
    write(s, line, strlen(line));
    char buf[300];
    ssize_t n = read(s, buf, sizeof buf - 1);
    if (n < 0) return die("read");
    buf[n] = 0;
    printf("got %s, type %d, pid=%d\n", buf, sock_type(s), (int)getpid());
    // The peer's ids outlive the peer: asked once the server has ended.
    while (read(s, buf, sizeof buf) > 0) {
    }
    // The server closes its connection just before it exits, so the end of the stream can arrive
    // while it still runs. The pause gives it time to be gone.
    nap_ms(500);
    print_peer(s, "server");
    return 0;
}

// Both sides bind a name, since a datagram socket without one has no address a reply could be sent
// to.
static int dgram_bound(const char *name) {
    struct sockaddr_un sa;
    socklen_t len = unix_name(name, &sa);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (bind(s, (struct sockaddr *)&sa, len) != 0) exit(die("bind"));
    return s;
}

// The reply goes to the name given as peer, not to an address learned from the message, so peer
// must be the name the caller bound.
static int dgram_serve(const char *name, const char *peer) {
    int s = dgram_bound(name);
    char buf[256];
    ssize_t n = recv(s, buf, sizeof buf - 1, 0);
    if (n < 0) return die("recv");
    buf[n] = 0;
    struct sockaddr_un to;
    socklen_t tl = unix_name(peer, &to);
    char out[300];
    int m = snprintf(out, sizeof out, "echo:%s", buf);
    if (sendto(s, out, (size_t)m, 0, (struct sockaddr *)&to, tl) != m) return die("sendto");
    printf("served %s\n", buf);
    return 0;
}

// Takes its two names in the same order as the server: the server binds the first, this side the
// second. It binds before sending, so that the reply has somewhere to arrive.
static int dgram_call(const char *name, const char *own) {
    int s = dgram_bound(own);
    struct sockaddr_un to;
    socklen_t tl = unix_name(name, &to);
    // The same socket is used for each try, as it is never connected. After 1000 pauses of 10 ms a
    // further refusal is final.
    for (int i = 0; sendto(s, "ping", 4, 0, (struct sockaddr *)&to, tl) != 4; i++) {
        if (errno != ECONNREFUSED || i == 1000) return die("sendto");
        nap_ms(10);
    }
    char buf[300];
    ssize_t n = recv(s, buf, sizeof buf - 1, 0);
    if (n < 0) return die("recv");
    buf[n] = 0;
    printf("got %s\n", buf);
    return 0;
}

/* A one-byte message with room for one descriptor. */
struct rights_msg {
    // On a stream socket a descriptor has to travel with at least one byte of real data; iov
    // covers only the first of these two.
    char data[2];
    struct iovec iov;
    // The cmsghdr member gives the byte buffer the alignment that the control header needs.
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } ctl;
    // Points into the same struct once initialised, so a rights_msg must not be copied or moved
    // afterwards.
    struct msghdr m;
};

// Prepares a message for either direction: a sender then fills in the control header, a receiver
// lets recvmsg write it. msg_controllen has to be set before CMSG_FIRSTHDR, which returns NULL if
// there is no room for a header.
static void rights_msg_init(struct rights_msg *r) {
    memset(r, 0, sizeof *r);
    r->data[0] = 'x';
    r->iov.iov_base = r->data;
    r->iov.iov_len = 1;
    r->m.msg_iov = &r->iov;
    r->m.msg_iovlen = 1;
    r->m.msg_control = r->ctl.space;
    r->m.msg_controllen = sizeof r->ctl.space;
}

/* Sends one end of a new pair and closes it at once; the receiver closes its
   copy after a second. The sender's own hold keeps the pair connected for
   some seconds more. */
static int pass_serve(const char *name) {
    int c = serve_unix(SOCK_STREAM, name);
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return die("socketpair");
    struct rights_msg r;
    rights_msg_init(&r);
    struct cmsghdr *h = CMSG_FIRSTHDR(&r.m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN counts the header and the data without the padding at the end, which CMSG_SPACE
    // includes in the buffer's size.
    h->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(h), &sp[1], sizeof(int));
    if (sendmsg(c, &r.m, 0) != 1) return die("sendmsg");
    double t0 = now();
    // The descriptor in the message is a reference of its own, so this drops only the local one.
    // If it stayed open, the loop below would never see the end of the pair.
    close(sp[1]);
    char buf[64];
    ssize_t n = read(sp[0], buf, sizeof buf - 1);
    if (n <= 0) return die("read");
    buf[n] = 0;
    printf("through the passed socket: %s\n", buf);
    while ((n = read(sp[0], buf, sizeof buf)) > 0) {
    }
    printf("end of the pair after %.0f s\n", now() - t0);
    return 0;
}

static int pass_call(const char *name) {
    int s = call_unix(SOCK_STREAM, name);
    struct rights_msg r;
    rights_msg_init(&r);
    if (recvmsg(s, &r.m, 0) != 1) return die("recvmsg");
    // There is no header when the byte came without control data.
    struct cmsghdr *h = CMSG_FIRSTHDR(&r.m);
    if (!h || h->cmsg_type != SCM_RIGHTS) {
        printf("no descriptor came\n");
        return 1;
    }
    int fd;
    // The number is a new descriptor of this process, which has to close it; it need not equal the
    // sender's. memcpy avoids relying on the alignment of the data.
    memcpy(&fd, CMSG_DATA(h), sizeof fd);
    printf("received a socket, type %d\n", sock_type(fd));
    write(fd, "hello", 5);
    // Holds the passed end open, so that the server's measured time includes this second.
    nap_ms(1000);
    close(fd);
    return 0;
}

// Any family other than 6 means IPv4. The storage has room for either address, and the returned
// length is that of the type really used.
static socklen_t inet_name(int family, int port, struct sockaddr_storage *ss) {
    memset(ss, 0, sizeof *ss);
    if (family == 6) {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((unsigned short)port);
        a->sin6_addr = in6addr_loopback;
        return sizeof *a;
    }
    struct sockaddr_in *a = (struct sockaddr_in *)ss;
    a->sin_family = AF_INET;
    a->sin_port = htons((unsigned short)port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
}

static const char *addr_text(struct sockaddr_storage *ss, char *out, size_t n) {
    if (ss->ss_family == AF_INET6) return inet_ntop(AF_INET6, &((struct sockaddr_in6 *)ss)->sin6_addr, out, n);
    return inet_ntop(AF_INET, &((struct sockaddr_in *)ss)->sin_addr, out, n);
}

static int tcp_serve(int family, int port) {
    struct sockaddr_storage ss;
    socklen_t len = inet_name(family, port, &ss);
    int l = socket(ss.ss_family, SOCK_STREAM, 0);
    int one = 1;
    // Has to come before bind; it lets a new run take the port while connections of an earlier one
    // are still in TIME_WAIT.
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(l, (struct sockaddr *)&ss, len) != 0 || listen(l, 4) != 0) return die("serve");
    struct sockaddr_storage peer;
    // Goes in as the size of the buffer and comes back as the length of the address: 16 for IPv4,
    // 28 for IPv6.
    socklen_t pl = sizeof peer;
    int c = accept(l, (struct sockaddr *)&peer, &pl);
    if (c < 0) return die("accept");
    char buf[256], text[64];
    ssize_t n = read(c, buf, sizeof buf - 1);
    if (n < 0) return die("read");
    buf[n] = 0;
    char out[300];
    int m = snprintf(out, sizeof out, "echo:%s", buf);
    write(c, out, (size_t)m);
    printf("served %s from %s (family %d, length %u)\n", buf, addr_text(&peer, text, sizeof text),
           peer.ss_family, (unsigned)pl);
    close(c);
    return 0;
}

static int tcp_call(int family, int port) {
    struct sockaddr_storage ss;
    socklen_t len = inet_name(family, port, &ss);
    int s = -1;
    for (int i = 0; i < 1000; i++) {
        s = socket(ss.ss_family, SOCK_STREAM, 0);
        if (connect(s, (struct sockaddr *)&ss, len) == 0) break;
        if (errno != ECONNREFUSED) return die("connect");
        close(s);
        // Marks that this try failed, so that after the last one the check below the loop can
        // tell.
        s = -1;
        nap_ms(10);
    }
    if (s < 0) return die("connect");
    int one = 1;
    setsockopt(s, IPPROTO_TCP, 1, &one, sizeof one);
    write(s, "ping", 4);
    char buf[300];
    ssize_t n = read(s, buf, sizeof buf - 1);
    if (n < 0) return die("read");
    buf[n] = 0;
    printf("got %s\n", buf);
    return 0;
}

// Sends command, name length, name, value length and value in one write, with integers in native
// byte order and no terminators: "a.b" and "1" make 4 + 4 + 3 + 4 + 1 = 16 bytes. The result 0
// means only that an answer came; its value is printed, not judged.
static int setprop(const char *name, const char *value) {
    int s = call_unix(SOCK_STREAM, "/dev/socket/property_service");
    char msg[512];
    unsigned cmd = 0x20001, nl = (unsigned)strlen(name), vl = (unsigned)strlen(value);
    size_t n = 0;
    memcpy(msg + n, &cmd, 4), n += 4;
    memcpy(msg + n, &nl, 4), n += 4;
    memcpy(msg + n, name, nl), n += nl;
    memcpy(msg + n, &vl, 4), n += 4;
    memcpy(msg + n, value, vl), n += vl;
    write(s, msg, n);
    unsigned answer;
    if (read(s, &answer, 4) != 4) return die("read");
    printf("setprop %s: %#x\n", name, answer);
    return 0;
}

// Needs the same n as the caller: a server that expects more rounds reads the end of the stream
// and fails.
static int pingpong_serve(const char *name, long n) {
    int c = serve_unix(SOCK_STREAM, name);
    char b;
    for (long i = 0; i < n; i++)
        if (read(c, &b, 1) != 1 || write(c, &b, 1) != 1) return die("pingpong");
    return 0;
}

static int pingpong_call(const char *name, long n) {
    int s = call_unix(SOCK_STREAM, name);
    char b = 'p';
    // Taken after the connection stands, so waiting for the server is not timed.
    double t0 = now();
    for (long i = 0; i < n; i++)
        if (write(s, &b, 1) != 1 || read(s, &b, 1) != 1) return die("pingpong");
    printf("pingpong %ld in %.3f s\n", n, now() - t0);
    return 0;
}

// Counts until the caller closes, whatever sizes the reads return, and fails unless exactly mib
// mebibytes came.
static int bulk_serve(const char *name, long mib) {
    int c = serve_unix(SOCK_STREAM, name);
    static char buf[65536];
    long long total = 0;
    ssize_t k;
    while ((k = read(c, buf, sizeof buf)) > 0) total += k;
    if (total != mib * 1048576LL) printf("bulk: %lld bytes arrived\n", total);
    return total == mib * 1048576LL ? 0 : 1;
}

static int bulk_call(const char *name, long mib) {
    int s = call_unix(SOCK_STREAM, name);
    static char buf[65536];
    memset(buf, 'b', sizeof buf);
    double t0 = now();
    // 16 buffers of 65536 bytes make one mebibyte.
    for (long i = 0; i < mib * 16; i++)
        for (size_t done = 0; done < sizeof buf;) {
            // A write may take only part of the buffer, so done moves on by what was accepted.
            ssize_t k = write(s, buf + done, sizeof buf - done);
            if (k <= 0) return die("bulk");
            done += (size_t)k;
        }
    // Gives the server its end of stream. The time covers handing the data to the kernel, not the
    // server's last reads.
    close(s);
    printf("bulk %ld MiB in %.3f s\n", mib, now() - t0);
    return 0;
}

static int local(void) {
    /* The Android log takes records without a listener. */
    int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa;
    socklen_t len = unix_name("/dev/socket/logdw", &sa);
    printf("logdw connect %d\n", connect(log, (struct sockaddr *)&sa, len));
    char tag[] = "tag", msg[] = "message";
    // The array sizes include the terminators, so the record is 1 + 4 + 8 = 13 bytes.
    struct iovec iov[3] = {{"\3", 1}, {tag, sizeof tag}, {msg, sizeof msg}};
    struct msghdr m = {0};
    m.msg_iov = iov;
    m.msg_iovlen = 3;
    printf("logdw sendmsg %zd\n", sendmsg(log, &m, 0));
    /* An option nobody knows, twice: reported once. */
    int s = socket(AF_INET, SOCK_DGRAM, 0), v = 1;
    for (int i = 0; i < 2; i++) {
        int r = setsockopt(s, IPPROTO_IP, 99, &v, sizeof v);
        printf("unknown option %d %s\n", r, r ? strerror(errno) : "");
    }
    printf("seqpacket type %d\n", sock_type(socket(AF_UNIX, SOCK_SEQPACKET, 0)));
    return 0;
}

/* readv, writev, sendmsg and recvmsg with 1024 one-byte entries, then 1025. */
static int iov_limits(void) {
    static char bytes[1025];
    static struct iovec v[1025];
    for (int i = 0; i < 1025; i++) v[i].iov_base = &bytes[i], v[i].iov_len = 1;
    int p[2], s[2];
    if (pipe(p) || socketpair(AF_UNIX, SOCK_STREAM, 0, s)) return die("iov");
    for (int n = 1024; n <= 1025; n++) {
        struct msghdr m = {0};
        m.msg_iov = v;
        m.msg_iovlen = (size_t)n;
        ssize_t r[4];
        // Shows n for success and the negative errno otherwise, so it must be taken right after
        // the call. Each write supplies the bytes that the read after it takes; without them that
        // read would block.
        r[0] = writev(p[1], v, n) < 0 ? -errno : n;
        r[1] = readv(p[0], v, n) < 0 ? -errno : n;
        r[2] = sendmsg(s[0], &m, 0) < 0 ? -errno : n;
        // MSG_WAITALL makes the stream read wait until all n entries are filled.
        r[3] = recvmsg(s[1], &m, MSG_WAITALL) < 0 ? -errno : n;
        printf("%d entries: writev %zd readv %zd sendmsg %zd recvmsg %zd\n", n, r[0], r[1], r[2], r[3]);
    }
    return 0;
}

int main(int argc, char **argv) {
    // Unbuffered, so a line is visible at once even if the role then blocks or is killed.
    setvbuf(stdout, NULL, _IONBF, 0);
    const char *role = argc > 1 ? argv[1] : "";
    // Missing arguments become empty strings, which atoi and atol turn into 0.
    const char *a = argc > 2 ? argv[2] : "", *b = argc > 3 ? argv[3] : "";
    if (!strcmp(role, "stream-serve")) return stream_serve(SOCK_STREAM, a);
    // The count is tested, not the text, so an empty LINE is sent as given and only a missing one
    // becomes "ping".
    if (!strcmp(role, "stream-call")) return stream_call(SOCK_STREAM, a, argc > 3 ? b : "ping");
    if (!strcmp(role, "seq-serve")) return stream_serve(SOCK_SEQPACKET, a);
    if (!strcmp(role, "seq-call")) return stream_call(SOCK_SEQPACKET, a, "ping");
    if (!strcmp(role, "dgram-serve")) return dgram_serve(a, b);
    if (!strcmp(role, "dgram-call")) return dgram_call(a, b);
    if (!strcmp(role, "pass-serve")) return pass_serve(a);
    if (!strcmp(role, "pass-call")) return pass_call(a);
    if (!strcmp(role, "tcp-serve")) return tcp_serve(atoi(a), atoi(b));
    if (!strcmp(role, "tcp-call")) return tcp_call(atoi(a), atoi(b));
    if (!strcmp(role, "setprop")) return setprop(a, b);
    if (!strcmp(role, "pingpong-serve")) return pingpong_serve(a, atol(b));
    if (!strcmp(role, "pingpong-call")) return pingpong_call(a, atol(b));
    if (!strcmp(role, "bulk-serve")) return bulk_serve(a, atol(b));
    if (!strcmp(role, "bulk-call")) return bulk_call(a, atol(b));
    if (!strcmp(role, "local")) return local();
    if (!strcmp(role, "iov")) return iov_limits();
    printf("unknown role %s\n", role);
    // Differs from the 1 of a role that failed.
    return 2;
}
