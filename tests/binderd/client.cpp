#include "client.h"

#include "rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace bt {

daemon::daemon(const std::string &name, const std::vector<std::string> &env, bool verbose) {
    dir = rig::scratch("binderd-" + name);
    path = dir + "/binder";
    log = dir + "/binderd.err";
    std::string bin = rig::host_program("binderd/tarvel_binderd");
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) envs.push_back(*e);
    envs.push_back("TARVEL_SOCKDIR=" + sockdir());
    for (auto &e : env) envs.push_back(e);
    mkdir(sockdir().c_str(), 0700);
    // mkdir applies the umask and leaves an existing directory's mode alone, so the mode is set
    // again explicitly.
    chmod(sockdir().c_str(), 0700); // a socket directory is used only when private
    pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // Closes the log's first descriptor, now duplicated on 2, and every descriptor inherited
        // from the test, so the daemon holds no test connection open.
        close_range(3, ~0u, 0);
        std::vector<char *> av{(char *)bin.c_str(), (char *)path.c_str()}, ev;
        if (verbose) av.push_back((char *)"-v");
        av.push_back(nullptr);
        for (auto &e : envs) ev.push_back((char *)e.c_str());
        ev.push_back(nullptr);
        execve(av[0], av.data(), ev.data());
        // Reached only if execve fails. _exit skips the exit handlers copied from the test
        // process; the parent notices through the missing log line.
        _exit(127);
    }
    if (!wait_log("[binderd] listening on ")) throw std::runtime_error("the daemon did not start: " + err());
}

daemon::~daemon() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string daemon::err() const {
    return rig::read_file(log);
}

// Rereads the whole log on each pass, so text written before the call also matches. Only the
// sleeps are counted: ms = 30 checks at 0, 10, 20 and 30, and ms = 0 still checks once.
bool daemon::wait_log(const std::string &text, int ms) const {
    for (int waited = 0; waited <= ms; waited += 10) {
        if (err().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Yields 0 when the eight bytes don't fit in the payload. memcpy is used because the offset need
// not be aligned.
uint64_t event::u64(size_t off) const {
    uint64_t v = 0;
    if (off + 8 <= payload.size()) memcpy(&v, payload.data() + off, 8);
    return v;
}

// A payload shorter than the header gives an all-zero result, which data() and objs() then read as
// no data and no objects.
binderd_delivered event::txn() const {
    binderd_delivered d{};
    if (payload.size() >= sizeof d) memcpy(&d, payload.data(), sizeof d);
    return d;
}

std::string event::data() const {
    auto d = txn();
    if (payload.size() < sizeof d + d.data_size) return "";
    return std::string((const char *)payload.data() + sizeof d, d.data_size);
}

// The objects lie directly after the data bytes. If the payload is too short for them, the vector
// keeps its announced length but its entries stay zeroed.
std::vector<binderd_obj> event::objs() const {
    auto d = txn();
    std::vector<binderd_obj> v(d.object_count);
    size_t off = sizeof d + d.data_size;
    if (payload.size() >= off + v.size() * sizeof(binderd_obj) && !v.empty())
        memcpy(v.data(), payload.data() + off, v.size() * sizeof(binderd_obj));
    return v;
}

// The source gives up its descriptor, so exactly one object closes the connection.
thread::thread(thread &&o) noexcept : fd(o.fd), pid(o.pid), tid(o.tid) {
    o.fd = -1;
}
thread &thread::operator=(thread &&o) noexcept {
    close();
    fd = o.fd, pid = o.pid, tid = o.tid;
    o.fd = -1;
    return *this;
}
thread::~thread() {
    close();
}
void thread::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Sends everything despite partial writes. Descriptors go with the first successful sendmsg only:
// if 60 of 100 bytes are taken, the second call sends the last 40 with none attached, otherwise
// the peer would receive duplicates.
static void send_with_fds(int fd, const void *data, size_t len, const std::vector<int> &fds) {
    const uint8_t *p = (const uint8_t *)data;
    size_t done = 0;
    bool first = true;
    while (done < len) {
        iovec iov{(void *)(p + done), len - done};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[BINDERD_CTRL_SPACE];
        binderd_attach_fds(&mh, ctrl, fds.data(), first ? fds.size() : 0);
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // kill the test.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            // Nothing was sent, and first is still set, so the retry attaches the descriptors
            // again.
            if (errno == EINTR) continue;
            return; // the daemon dropped us; the test looks at what comes back
        }
        done += (size_t)n;
        first = false;
    }
}

void thread::send(uint32_t kind, const void *body, size_t len, const std::vector<int> &fds) const {
    std::vector<uint8_t> m(8 + len);
    binderd_put(m.data(), kind, body, (uint32_t)len);
    send_with_fds(fd, m.data(), m.size(), fds);
}

// No header is added, so a test can send malformed or partial frames.
void thread::raw(const std::string &bytes) const {
    send_with_fds(fd, bytes.data(), bytes.size(), {});
}

void thread::golden(const char *name) const {
    uint8_t buf[4096];
    size_t n = binderd_golden_bytes(name, buf, sizeof buf);
    if (!n) throw std::runtime_error(std::string("no golden frame ") + name);
    send_with_fds(fd, buf, n, {});
}

// A negative wake means no descriptor. The flag in the body and the attached list must agree, so
// both depend on the same condition.
void thread::hello(uint32_t uid, int wake) const {
    binderd_hello h{pid, tid, uid, wake >= 0 ? 1u : 0u};
    send(BINDERD_HELLO, &h, sizeof h, wake >= 0 ? std::vector<int>{wake} : std::vector<int>{});
}

void thread::read(bool block) const {
    u32_msg(BINDERD_READ, block ? 1 : 0);
}

// Fills buf completely or returns false on timeout, end of file or error. The limit ms applies to
// each wait, not to the total, and a negative value blocks. Descriptors received before a failure
// stay in fds.
static bool recv_exact(int fd, void *buf, size_t len, std::vector<int> &fds, int ms) {
    uint8_t *p = (uint8_t *)buf;
    size_t done = 0;
    while (done < len) {
        pollfd pf{fd, POLLIN, 0};
        if (ms >= 0 && poll(&pf, 1, ms) <= 0) return false;
        alignas(cmsghdr) char ctrl[BINDERD_CTRL_SPACE];
        iovec iov{p + done, len - done};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            errno = 0;
            return false;
        }
        binderd_each_fd(&mh, [&](int got) { fds.push_back(got); });
        done += (size_t)n;
    }
    return true;
}

// Reports a timeout only if nothing arrives before the first wait ends. After that a stall, a
// hangup, an unexpected frame kind or a body under 4 bytes all count as closed.
event thread::next(int ms) const {
    event e;
    binderd_frame f;
    pollfd pf{fd, POLLIN, 0};
    if (ms >= 0 && ::poll(&pf, 1, ms) <= 0) {
        e.timeout = true;
        return e;
    }
    if (!recv_exact(fd, &f, sizeof f, e.fds, ms)) {
        e.closed = true;
        return e;
    }
    std::vector<uint8_t> body(f.len);
    if (f.kind != BINDERD_EVENTS || f.len < 4 || !recv_exact(fd, body.data(), f.len, e.fds, ms)) {
        e.closed = true;
        return e;
    }
    memcpy(&e.count, body.data(), 4);
    // The payload starts after the first 12 bytes, so a 20-byte body leaves 8. Offsets passed to
    // event::u64 count from there.
    if (e.count && f.len >= 12) {
        binderd_event_head h;
        memcpy(&h, body.data(), sizeof h);
        e.ev = h.event;
        e.payload.assign(body.begin() + 12, body.end());
    }
    return e;
}

// Consumes nothing, so a waiting event is still there for next(). A hangup also makes poll return,
// and so counts as not quiet.
bool thread::quiet(int ms) const {
    pollfd pf{fd, POLLIN, 0};
    return ::poll(&pf, 1, ms) == 0;
}

// Packs header, data and objects without gaps, so with 24 data bytes the objects start at sizeof t
// + 24. Only the number of descriptors goes in the body; the descriptors themselves are handed to
// send().
static std::vector<uint8_t> txn_body(bool reply, uint32_t handle, uint32_t code, uint32_t flags,
                                     const std::string &data, const std::vector<binderd_obj> &objs,
                                     uint32_t nfds) {
    binderd_txn t{reply ? 1u : 0u,       handle, code, flags, (uint32_t)data.size(),
                  (uint32_t)objs.size(), nfds,   0};
    std::vector<uint8_t> b(sizeof t + data.size() + objs.size() * sizeof(binderd_obj));
    memcpy(b.data(), &t, sizeof t);
    memcpy(b.data() + sizeof t, data.data(), data.size());
    if (!objs.empty())
        memcpy(b.data() + sizeof t + data.size(), objs.data(), objs.size() * sizeof(binderd_obj));
    return b;
}

void thread::txn(uint32_t handle, uint32_t code, const std::string &data,
                 const std::vector<binderd_obj> &objs, const std::vector<int> &fds, uint32_t flags) const {
    auto b = txn_body(false, handle, code, flags, data, objs, (uint32_t)fds.size());
    send(BINDERD_TRANSACTION, b.data(), b.size(), fds);
}

// Uses the same message kind as txn(); the first header field marks it as a reply, and handle,
// code and flags are zero.
void thread::reply(const std::string &data, const std::vector<binderd_obj> &objs,
                   const std::vector<int> &fds) const {
    auto b = txn_body(true, 0, 0, 0, data, objs, (uint32_t)fds.size());
    send(BINDERD_TRANSACTION, b.data(), b.size(), fds);
}

void thread::context_mgr(uint64_t ptr, uint64_t cookie, uint32_t flags) const {
    binderd_ctxmgr m{ptr, cookie, flags, 0};
    send(BINDERD_CONTEXT_MGR, &m, sizeof m);
}

void thread::ref_op(uint32_t op, uint32_t handle) const {
    binderd_ref_op r{op, handle};
    send(BINDERD_REF_OP, &r, sizeof r);
}

void thread::ref_done(uint64_t ptr, bool acquire) const {
    binderd_ref_done r{ptr, acquire ? 1u : 0u, 0};
    send(BINDERD_REF_DONE, &r, sizeof r);
}

void thread::death(bool clear, uint32_t handle, uint64_t cookie) const {
    binderd_death d{clear ? 1u : 0u, handle, cookie};
    send(BINDERD_DEATH_NOTICE, &d, sizeof d);
}

// Ancillary data on a stream socket needs at least one ordinary byte to travel with. proc::connect
// reads exactly that byte.
static void send_fd(int sock, int fd) {
    char b = 'f';
    iovec iov{&b, 1};
    msghdr mh{};
    alignas(cmsghdr) char ctrl[BINDERD_CTRL_SPACE];
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    binderd_attach_fds(&mh, ctrl, &fd, 1);
    sendmsg(sock, &mh, MSG_NOSIGNAL);
}

// The uid is only stored for the hello message; the child does not change its own.
proc::proc(const daemon &d, uint32_t uid, const std::string &cwd) : path(d.path), uid(uid) {
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp);
    pid = fork();
    if (pid == 0) {
        // Only its own end: a connection of another stand-in left open here
        // would keep that process alive for the daemon.
        dup2(sp[1], 3);
        close_range(4, ~0u, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(1);
        char b;
        // One byte from the parent asks for one connection; the loop ends when the parent closes
        // its end.
        while (::read(3, &b, 1) == 1) {
            int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strcpy(sa.sun_path, path.c_str());
            // Connecting in the child makes the kernel record the child's credentials as the peer.
            // On failure the child exits, and proc::connect in the parent throws.
            if (::connect(s, (sockaddr *)&sa, sizeof sa) != 0) _exit(1);
            send_fd(3, s);
            ::close(s);
        }
        _exit(0);
    }
    ::close(sp[1]);
    ctl = sp[0];
    // A main thread's id equals its pid on Linux, so pid 500 announces tids 500, 501 and so on;
    // later ones are invented, as the child has one thread.
    next_tid = (uint32_t)pid;
}

proc::~proc() {
    ::close(ctl);
    // Must follow the close, which is what lets the child leave its read loop and exit.
    waitpid(pid, nullptr, 0);
}

thread proc::connect(bool say_hello, int wake) {
    char b = 'c';
    if (write(ctl, &b, 1) != 1) throw std::runtime_error("the stand-in process is gone");
    std::vector<int> fds;
    if (!recv_exact(ctl, &b, 1, fds, 3000) || fds.size() != 1) throw std::runtime_error("no connection");
    thread t(fds[0], (uint32_t)pid, next_tid++);
    if (say_hello) t.hello(uid, wake);
    return t;
}

binderd_obj binder_obj(uint32_t offset, uint64_t ptr, uint64_t cookie, bool weak, uint32_t flags) {
    return {offset, weak ? BINDERD_OBJ_BINDER | BINDERD_OBJ_WEAK : BINDERD_OBJ_BINDER, flags, 0, ptr, cookie};
}

// The handle number takes the slot that holds the pointer in binder_obj, and the cookie slot stays
// 0.
binderd_obj handle_obj(uint32_t offset, uint32_t handle, bool weak) {
    return {offset, weak ? BINDERD_OBJ_HANDLE | BINDERD_OBJ_WEAK : BINDERD_OBJ_HANDLE, 0, 0, handle, 0};
}

binderd_obj fd_obj(uint32_t offset, uint32_t index) {
    return {offset, BINDERD_OBJ_FD, 0, 0, index, 0};
}

// A timeout is recorded as 0 and a closed connection as ~0u, so one comparison with the expected
// list catches both.
std::vector<uint32_t> events(const thread &t, int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; i++) {
        event e = t.poll(true);
        v.push_back(e.timeout ? 0 : e.closed ? ~0u : e.ev);
    }
    return v;
}

static std::string flat(size_t n = 24) {
    return std::string(n, '\0');
}

// M becomes context manager, then S sends it an object through handle 0 and M must see it as
// handle 1. Each step consumes its events in order, so the connections start the test with none of
// these left over.
road::road(const daemon &d, bool weak)
    : m(d, 1000), s(d, 1001), c(d, 10001), mt(m.connect()), st(s.connect()), ct(c.connect()) {
    mt.context_mgr(0x100, 0x108);
    if (mt.next().count != 0) throw std::runtime_error("no context manager");
    st.txn(0, 1, flat(), {binder_obj(0, 0x5000, 0x5008, weak)});
    // S sees its reference events before the 1 that follows its own transaction; a strong object
    // adds event 6.
    std::vector<uint32_t> want = weak ? std::vector<uint32_t>{5, 1} : std::vector<uint32_t>{5, 6, 1};
    if (events(st, (int)want.size()) != want) throw std::runtime_error("S did not get its reference events");
    event e = mt.poll(true);
    m_hold = e.txn().hold_id;
    if (e.ev != BINDERD_EV_TRANSACTION || e.objs().size() != 1 || e.objs()[0].value != 1)
        throw std::runtime_error("M did not get handle 1");
    mt.reply("");
    // The acknowledgements name the same pointer S sent, one for each reference event it received.
    st.ref_done(0x5000, false);
    if (!weak) st.ref_done(0x5000, true);
    if (events(mt, 1) != std::vector<uint32_t>{1} || events(st, 1) != std::vector<uint32_t>{12})
        throw std::runtime_error("no reply to S");
}

// C asks M, and M answers with its handle 1. The final event is returned unchecked for the caller
// to examine; weak here is independent of the constructor's.
event road::lookup(bool weak) {
    ct.txn(0, 2, "svc");
    if (events(ct, 1) != std::vector<uint32_t>{1} || mt.poll(true).ev != BINDERD_EV_TRANSACTION)
        throw std::runtime_error("M did not get the lookup");
    mt.reply(flat(), {handle_obj(0, 1, weak)});
    if (events(mt, 1) != std::vector<uint32_t>{1}) throw std::runtime_error("M's reply was not taken");
    return ct.poll(true);
}

long rss_kb(pid_t pid) {
    std::string status = rig::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    // Skips the six characters of the label; strtol then passes over blanks and stops before the
    // unit. Without such a line the result is -1.
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

std::string hex(const void *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", ((const uint8_t *)p)[i]);
        s += b;
    }
    return s;
}

// An unknown name gives an empty string, whereas thread::golden throws.
std::string golden_hex(const char *name) {
    for (const auto &g : binderd_goldens)
        if (strcmp(g.name, name) == 0) return g.hex;
    return "";
}

} // namespace bt
