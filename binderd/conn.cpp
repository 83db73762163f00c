// Connections: receiving frames and the descriptors that came with them,
// queued sending, and the short keeping of passed socket descriptors.
#include "binderd/binderd.h"

#include "common/logline.h"
#include "platform/proc.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Moves framed messages and file descriptors between client sockets and the daemon, using
// non-blocking calls on descriptors watched by epoll. On input, conn_receive fills a buffer,
// keep_fds ties descriptors to a stream offset, and handle_frames passes each complete frame to
// handle_frame. On output, conn_send queues and conn_flush writes what the socket takes. Ending a
// connection is staged: conn_drop only marks it, conn_drops tears it down, and conns_free_closed
// deletes closed records, so a conn pointer outlives the closing of its socket.
int g_epoll = -1;

namespace {

std::unordered_map<uint64_t, conn *> g_conns;
// Ids only grow, so a stored id whose connection is gone finds nothing rather than a newer client;
// 0 names no connection.
uint64_t g_next_conn_id = 1;
std::vector<conn *> g_drops, g_closed;

// Answers a client has not taken yet; beyond this the client is dropped, so
// that one that stops reading costs only its own connection. A client that
// waits for each answer before its next read has at most one message out.
constexpr size_t OUT_LIMIT = 4u << 20;
constexpr size_t RECV_START = 128u << 10, RECV_FREE = 64u << 10;
// Bounds one client's turn on the single thread. Unread input stays in the socket, and the
// level-triggered epoll reports it again.
constexpr int RECVS_PER_PASS = 16;

struct later_fd {
    int fd;
    long deadline;
};
// The first g_nlater entries are in use, in no particular order.
later_fd g_later[1024];
int g_nlater;

} // namespace

void binderd_log(const char *fmt, ...) {
    char text[2048], line[4 * sizeof text + 16];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored: 3000 is cut to 2047 here, and an
    // error logs an empty text.
    size_t len = n < 0 ? 0 : (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    (void)!write(2, line, tarvel_log_line(line, sizeof line, "[binderd] ", text, len));
}

// Takes over fd and never returns null. If epoll refuses the socket, the record comes back already
// closed and is freed with the others of this pass.
conn *conn_new(int fd) {
    conn *c = new conn{};
    c->id = g_next_conn_id++;
    c->fd = fd;
    int peer = tarvel_peer_pid(fd);
    c->peer_pid = peer > 0 ? (uint32_t)peer : 0;
    g_conns[c->id] = c;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        LOG("cannot watch a new connection: %s\n", strerror(errno));
        close(fd);
        c->fd = -1;
        c->closed = true;
        g_closed.push_back(c);
    }
    return c;
}

// Must run once per connection: a second call would list the record twice in g_closed and so
// delete it twice.
void conn_close(conn *c) {
    c->closed = true;
    close(c->fd); // leaves the epoll set with it
    c->fd = -1;
    g_closed.push_back(c);
}

// Writability is watched only while answers wait for room.
static void watch_out(conn *c) {
    bool want = !c->out.empty();
    if (want == c->watch_out || c->closed) return;
    epoll_event ev{};
    ev.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.ptr = c;
    // The flag changes only on success, so a failed change is tried again at the next flush.
    if (epoll_ctl(g_epoll, EPOLL_CTL_MOD, c->fd, &ev) == 0) c->watch_out = want;
}

conn *conn_by_id(uint64_t id) {
    auto it = g_conns.find(id);
    // A closed record stays in the map until conns_free_closed, but counts as gone here.
    return it == g_conns.end() || it->second->closed ? nullptr : it->second;
}

void conn_drop(conn *c) {
    if (c->drop || c->closed) return;
    c->drop = true;
    g_drops.push_back(c);
}

void conn_drops() {
    // The list is read afresh after each teardown, so a connection dropped during one is handled
    // in the same call.
    while (!g_drops.empty()) {
        conn *c = g_drops.back();
        g_drops.pop_back();
        teardown(c);
    }
}

void conns_free_closed() {
    for (conn *c : g_closed) {
        g_conns.erase(c->id);
        delete c;
    }
    g_closed.clear();
}

void close_fds(std::vector<int> &fds) {
    for (int fd : fds)
        if (fd >= 0) close(fd);
    fds.clear();
}

static long wall_seconds() {
    return (long)time(nullptr);
}

void dispose_fds(std::vector<int> &fds) {
    for (int fd : fds) {
        if (fd < 0) continue;
        struct stat st;
        // When the table is full, sockets are closed at once like other descriptors. Times are
        // whole seconds: one disposed of at second 100 is closed by the first later_close_due at
        // 105 or after.
        if (g_nlater < 1024 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            g_later[g_nlater++] = {fd, wall_seconds() + 5};
        else
            close(fd);
    }
    fds.clear();
}

bool later_pending() {
    return g_nlater > 0;
}

void later_close_due() {
    long now = wall_seconds();
    for (int i = 0; i < g_nlater;) {
        if (g_later[i].deadline <= now) {
            close(g_later[i].fd);
            // The last entry fills the gap and i stays put, so the moved entry is checked too.
            g_later[i] = g_later[--g_nlater];
        } else {
            i++;
        }
    }
}

// ---- receiving ----

// Descriptors belong to the frame whose first sendmsg carried them: the last
// frame that starts in the bytes of the receive they came with.
static void keep_fds(conn *c, uint64_t r0, uint64_t r1, const int *fds, int n) {
    // Walks frame headers from the buffer's start. With rbase 1000, a first frame of 300 bytes in
    // all and a receive covering 1200 to 1350, the frame at 1000 starts too early and the one at
    // 1300 becomes the owner, even if its header is still incomplete.
    uint64_t s = c->rbase, owner = UINT64_MAX;
    while (s < r1) {
        if (s >= r0) owner = s;
        if (s + sizeof(binderd_frame) > r1) break;
        binderd_frame f;
        memcpy(&f, c->rbuf.data() + (s - c->rbase), sizeof f);
        s += sizeof f + (uint64_t)f.len;
    }
    fd_batch b{owner, {}};
    for (int i = 0; i < n; i++) {
        if (owner == UINT64_MAX || c->nqueued_fds >= BINDERD_MAX_FDS) {
            close(fds[i]);
            continue;
        }
        b.fds.push_back(fds[i]);
        c->nqueued_fds++;
    }
    if (owner == UINT64_MAX)
        LOG("descriptors from %u/%u came inside a frame; closed\n", c->p ? c->p->pid : 0, c->tid);
    if (!b.fds.empty()) c->batches.push_back(std::move(b));
}

static std::vector<int> take_fds(conn *c, uint64_t frame) {
    std::vector<int> fds;
    // Batches lie in stream order, so any with a smaller offset belong to a frame already passed
    // and are closed.
    while (!c->batches.empty() && c->batches.front().frame <= frame) {
        fd_batch &b = c->batches.front();
        c->nqueued_fds -= (uint32_t)b.fds.size();
        if (b.frame == frame)
            fds.insert(fds.end(), b.fds.begin(), b.fds.end());
        else
            close_fds(b.fds);
        c->batches.pop_front();
    }
    return fds;
}

static void handle_frames(conn *c) {
    size_t pos = 0;
    while (!c->drop && c->rlen - pos >= sizeof(binderd_frame)) {
        binderd_frame f;
        memcpy(&f, c->rbuf.data() + pos, sizeof f);
        // Checked before waiting for the body, so an oversized length cannot make the buffer grow.
        if (f.len > BINDERD_MAX_BODY) {
            LOG("dropping the connection of %u/%u: a frame of %u bytes\n", c->p ? c->p->pid : 0, c->tid,
                f.len);
            conn_drop(c);
            break;
        }
        if (c->rlen - pos - sizeof f < f.len) break;
        std::vector<int> fds = take_fds(c, c->rbase + pos);
        // The body points into rbuf and is valid only during this call; the memmove below
        // overwrites it.
        handle_frame(c, f.kind, c->rbuf.data() + pos + sizeof f, f.len, fds);
        close_fds(fds); // whatever the frame did not take
        pos += sizeof f + f.len;
    }
    if (pos) {
        memmove(c->rbuf.data(), c->rbuf.data() + pos, c->rlen - pos);
        c->rlen -= pos;
        // rbase advances by what was removed, which keeps the absolute offsets in batches matching
        // their frames.
        c->rbase += pos;
    }
}

void conn_receive(conn *c) {
    for (int round = 0; round < RECVS_PER_PASS && !c->closed && !c->drop; round++) {
        // Ensures 64 KiB of room per receive: with 70 KiB held in a 128 KiB buffer, 58 KiB is
        // free, so it doubles to 256 KiB.
        if (c->rbuf.size() - c->rlen < RECV_FREE) {
            size_t cap = std::max(RECV_START, c->rbuf.size());
            while (cap - c->rlen < RECV_FREE) cap *= 2;
            c->rbuf.resize(cap);
        }
        alignas(cmsghdr) char ctrl[BINDERD_CTRL_SPACE];
        iovec iov{c->rbuf.data() + c->rlen, c->rbuf.size() - c->rlen};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        ssize_t n = recvmsg(c->fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n > 0) {
            uint64_t r0 = c->rbase + c->rlen;
            c->rlen += (size_t)n;
            int got[BINDERD_MAX_FDS], ngot = 0;
            binderd_each_fd(&mh, [&](int fd) {
                if (ngot < (int)BINDERD_MAX_FDS)
                    got[ngot++] = fd;
                else
                    close(fd);
            });
            // Must come before handle_frames, which looks the descriptors up by frame offset and
            // moves rbase.
            if (ngot) keep_fds(c, r0, r0 + (uint64_t)n, got, ngot);
            if (mh.msg_flags & MSG_CTRUNC)
                LOG("descriptors from %u/%u were cut off (MSG_CTRUNC): out of descriptors?\n",
                    c->p ? c->p->pid : 0, c->tid);
            handle_frames(c);
            // Less than there was room for, and no descriptors (a receive
            // stops after those): the socket was empty, poll says when not.
            if ((size_t)n < iov.iov_len && !mh.msg_controllen) return;
            continue;
        }
        if (n == 0) {
            teardown(c);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        LOG("dropping the connection of %u/%u: receive failed: %s\n", c->p ? c->p->pid : 0, c->tid,
            strerror(errno));
        teardown(c);
        return;
    }
}

// ---- sending ----

void conn_flush(conn *c) {
    while (!c->out.empty() && !c->closed) {
        out_msg &m = c->out.front();
        iovec iov{m.bytes.data() + m.off, m.bytes.size() - m.off};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[BINDERD_CTRL_SPACE];
        // Descriptors go only with the first byte. If 600 of 1000 bytes are taken, the next send
        // resumes at 600 without them.
        bool with_fds = m.off == 0 && !m.fds.empty();
        binderd_attach_fds(&mh, ctrl, m.fds.data(), with_fds ? m.fds.size() : 0);
        ssize_t n = sendmsg(c->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            VLOG("send to %u/%u failed: %s\n", c->p ? c->p->pid : 0, c->tid, strerror(errno));
            c->out_bytes -= m.bytes.size() - m.off;
            close_fds(m.fds);
            // Half a message cannot be followed by anything the client understands.
            if (m.off) conn_drop(c);
            c->out.pop_front();
            continue;
        }
        // Any successful send has passed the descriptors on, even if bytes remain; clearing the
        // list leaves the daemon's copies to dispose_fds.
        if (with_fds) dispose_fds(m.fds);
        m.off += (size_t)n;
        c->out_bytes -= (size_t)n;
        if (m.off == m.bytes.size()) c->out.pop_front();
    }
    watch_out(c);
}

void conn_send(conn *c, std::vector<uint8_t> &&bytes, std::vector<int> &&fds) {
    // The descriptors belong to this function even when the message is refused, so they are closed
    // here.
    if (c->closed || c->drop) {
        close_fds(fds);
        return;
    }
    c->out_bytes += bytes.size();
    c->out.push_back({std::move(bytes), 0, std::move(fds)});
    conn_flush(c);
    // Tested after the flush, so only bytes the socket did not take count: a 5 MiB message passes
    // if at least 1 MiB goes out at once.
    if (c->out_bytes > OUT_LIMIT) {
        LOG("dropping the connection of %u/%u: it does not take its answers\n", c->p ? c->p->pid : 0, c->tid);
        conn_drop(c);
    }
}
