// The Binder devices: opening and closing them, each guest thread's
// connection to the device's daemon, the ioctls, the protocol layer below
// them, and the stub binder.
#include "runner/binder/binder.h"

#include "platform/fd.h"
#include "platform/futex.h"
#include "runner/binder/internal.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"
#include "runner/linux/process.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Answers Binder ioctls through a device's daemon, over one Unix stream socket per guest thread,
// or from a local stub; the descriptor's table value picks which. In a served write-read the
// guest's commands become frames, batched and sent with one read request; the event that comes
// back is turned into return commands in the thread's pending buffer, and those fill the guest's
// read buffer. The first open leaves a wake socket in g_dev for the first thread that connects to
// send with its hello. Closing the primary descriptor shuts the registered connections down, and a
// fork child closes its copies.
std::atomic<int> g_binder_primary[2] = {-1, -1};
std::atomic<uint32_t> g_binder_gen;
binder_dev g_dev[2];

namespace {

tarvel_spin g_lock; // the connection slots of both devices
// A served device was opened in this process or before its fork: only then
// can there be connections or served descriptors to drop in a fork child.
std::atomic<bool> g_served;
// Counted per thread and not per device, so a thread that loses both connections reports the first
// loss alone.
thread_local int t_said_lost;
// Made by bnd_thread and freed by forget_thread and tarvel_binder_forked; a reference taken from
// bnd_thread must not be used after either of them.
thread_local binder_thread_dev *t_dev[2];
const char *const DEV_NAME[2] = {"binder", "hwbinder"};
constexpr int VERSION = 8;

// The daemon's socket path, read once. One too long for a socket address is
// refused when connecting, rather than cut to name some other socket.
const char *dev_path(int dev) {
    binder_dev &d = g_dev[dev];
    if (!d.path_read) {
        const char *v = dev ? g_settings.hwbinder : g_settings.binder;
        // A longer setting is cut to 107 characters, which is still above the 103 that
        // connect_thread accepts, so the cut path is refused there.
        snprintf(d.path, sizeof d.path, "%s", v ? v : "");
        d.path_read = true;
    }
    return d.path;
}

// The counter rises before the wake, so a waiter that read the old value finds it changed even if
// it had not gone to sleep yet.
void wake_gen() {
    g_binder_gen.fetch_add(1);
    tarvel_addr_wake(&g_binder_gen, false, TARVEL_WAKE_ALL);
}

void lost(int dev, const char *what, int err, int fd) {
    // tarvel_binder_closed sets the closed flag before it shuts the connections down, which keeps
    // that deliberate loss out of the log.
    if (g_dev[dev].closed.load() || t_said_lost++) return;
    fprintf(stderr,
            "tarvel: binder: thread %d lost its connection to the %s daemon (%s: %s, descriptor %d)\n",
            tarvel_cur_tid(), DEV_NAME[dev], what, err ? strerror(err) : "closed by the daemon", fd);
}

// Receives at least min and at most max bytes; the number received, or -1.
// The wait is a poll for input: a thread asleep in the receive itself is
// woken each time the daemon takes this thread's frames.
ssize_t recv_upto(int dev, void *buf, size_t min, size_t max, int *fds, int *nfds) {
    // Descriptors are appended to fds from *nfds on and belong to the caller even when the result
    // is -1, so the caller closes them on its error paths too.
    int fd = bnd_thread(dev).conn1 - 1;
    uint8_t *p = (uint8_t *)buf;
    size_t got = 0;
    while (got < min) {
        pollfd pf{fd, POLLIN, 0};
        // A poll that fails for another reason falls through to recvmsg, whose own error is then
        // the one reported.
        if (poll(&pf, 1, -1) < 0 && errno == EINTR) continue;
        // Set up anew for each receive, because recvmsg overwrites the control length with what it
        // delivered.
        alignas(cmsghdr) char ctrl[BINDERD_CTRL_SPACE];
        iovec iov{p + got, max - got};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means that the daemon closed its end; it is passed on as error 0, which lost
        // prints as "closed by the daemon".
        if (n <= 0) {
            lost(dev, "receive", n < 0 ? errno : 0, fd);
            return -1;
        }
        // A descriptor beyond the array's room is closed at once, since it is already open in this
        // process and would otherwise leak.
        binderd_each_fd(&mh, [&](int got_fd) {
            if (*nfds < (int)BINDERD_MAX_FDS)
                fds[(*nfds)++] = got_fd;
            else
                close(got_fd);
        });
        got += (size_t)n;
    }
    return (ssize_t)got;
}

// With min equal to max, no byte after the wanted ones is taken from the stream.
int recv_all(int dev, void *buf, size_t len, int *fds, int *nfds) {
    return recv_upto(dev, buf, len, len, fds, nfds) < 0 ? -1 : 0;
}

void close_all(int *fds, int n) {
    for (int i = 0; i < n; i++)
        if (fds[i] >= 0) close(fds[i]);
}

// Connects the calling thread to the device's daemon on its first ioctl.
int64_t connect_thread(int dev) {
    binder_thread_dev &td = bnd_thread(dev);
    if (td.conn1) return 0;
    binder_dev &d = g_dev[dev];
    const char *path = dev_path(dev);
    // The daemon checks the hello's uid against this process's id file.
    tarvel_sock_dir();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // ENAMETOOLONG stays the reported error when the path is too long and the block below is
    // skipped.
    int s = -1, err = ENAMETOOLONG;
    if (strlen(path) < 104) {
        strcpy(sa.sun_path, path);
        s = tarvel_priv_fd(socket(AF_UNIX, SOCK_STREAM, 0));
        err = errno;
        if (s >= 0 && connect(s, (sockaddr *)&sa, sizeof sa) != 0) {
            err = errno;
            close(s);
            s = -1;
        }
    }
    if (s < 0) {
        fprintf(stderr, "tarvel: cannot reach the binder daemon at %s: %s\n", path, strerror(err));
        return -LX_EBADF;
    }
    // Set before the hello, because bnd_send finds the socket through this field. It holds the
    // descriptor plus one, so that a zeroed record means not connected even though descriptor 0 is
    // valid.
    td.conn1 = s + 1;
    // Registering the socket lets tarvel_binder_closed shut it down from another thread and lets a
    // fork child find and close its copy.
    g_lock.lock();
    for (auto &slot : d.conns) {
        if (slot.load() == 0) {
            slot.store(s + 1);
            break;
        }
    }
    g_lock.unlock();
    // The exchange gives the wake socket to a single thread. An empty slot holds 0 and becomes -1
    // here, so later threads say hello without a descriptor.
    int wake = d.wake1.exchange(0) - 1;
    binderd_hello h{(uint32_t)getpid(), (uint32_t)tarvel_cur_tid(), (uint32_t)tarvel_guest_uid(),
                    wake >= 0 ? 1u : 0u};
    int r = bnd_send(dev, BINDERD_HELLO, &h, sizeof h, &wake, wake >= 0 ? 1 : 0);
    // The daemon receives its own duplicate of the descriptor, so this copy is closed whether or
    // not the hello was sent.
    if (wake >= 0) close(wake);
    return r == 0 ? 0 : -LX_EBADF;
}

void forget_thread(int dev) {
    binder_thread_dev &td = bnd_thread(dev);
    if (!td.conn1) return;
    // The slot is emptied before the socket is closed. In the other order the number could be
    // reused, and tarvel_binder_closed would shut down some unrelated socket.
    g_lock.lock();
    for (auto &slot : g_dev[dev].conns) {
        int expected = td.conn1;
        if (slot.compare_exchange_strong(expected, 0)) break;
    }
    g_lock.unlock();
    close(td.conn1 - 1);
    // This drops the pending return commands and any batched frames as well; the thread's next
    // ioctl starts with a new record and a new connection.
    free(t_dev[dev]);
    t_dev[dev] = nullptr;
}

// The answer to a context-manager request: count 0 when taken.
int64_t context_mgr(int dev, uint64_t ptr, uint64_t cookie, uint32_t flags) {
    binderd_ctxmgr m{ptr, cookie, flags, 0};
    // Batching is off here, since served_ioctl ends a leftover batch first. The request therefore
    // leaves at once, and the receive below does not wait for the answer to an unsent frame.
    if (bnd_send(dev, BINDERD_CONTEXT_MGR, &m, sizeof m) != 0) return -LX_EBADF;
    // The frame's kind, its body length and the number of events, the same 12 bytes that
    // bnd_read_event starts with.
    uint32_t head[3];
    int fds[BINDERD_MAX_FDS], nfds = 0;
    if (recv_all(dev, head, sizeof head, fds, &nfds) != 0) return -LX_EBADF;
    if (head[2] == 0) return 0;
    uint32_t ev[2];
    if (recv_all(dev, ev, sizeof ev, fds, &nfds) != 0) return -LX_EBADF;
    close_all(fds, nfds);
    return ev[0] == BINDERD_EV_BUSY ? -LX_EBUSY : 0;
}

void write_commands(int dev, const uint8_t *buf, uint64_t size) {
    // Each command is a 4-byte word followed by a payload whose size the word itself encodes.
    // BC_ENTER_LOOPER (no payload) and then BC_ACQUIRE (4 bytes) fill 12 bytes and move pos from 0
    // to 4 to 12. A payload that would pass the end stops the walk.
    for (uint64_t pos = 0; pos + 4 <= size;) {
        uint32_t cmd;
        // Copied rather than read through a pointer, because payloads follow 4-byte words and
        // their 8-byte fields may be unaligned.
        memcpy(&cmd, buf + pos, 4);
        uint32_t psz = linux_ioc_size(cmd);
        if (pos + 4 + psz > size) break;
        const uint8_t *p = buf + pos + 4;
        pos += 4 + psz;
        uint32_t u = 0;
        if (psz >= 4) memcpy(&u, p, 4);
        switch (cmd) {
        case LX_BC_TRANSACTION:
        case LX_BC_REPLY:
        case LX_BC_TRANSACTION_SG:
        case LX_BC_REPLY_SG: {
            // The _SG forms' buffers size is not needed: the objects tell.
            linux_binder_transaction_data t;
            // Both forms start with the plain transaction data, so the same copy serves the longer
            // _SG payload.
            memcpy(&t, p, sizeof t);
            bnd_transaction(dev, cmd == LX_BC_REPLY || cmd == LX_BC_REPLY_SG, t);
            break;
        }
        case LX_BC_INCREFS:
        case LX_BC_ACQUIRE:
        case LX_BC_RELEASE:
        case LX_BC_DECREFS: {
            // The low bytes of the four commands are consecutive, so the difference numbers them 0
            // to 3: BC_ACQUIRE is 5 - 4 = 1.
            binderd_ref_op op{(cmd & 0xff) - (LX_BC_INCREFS & 0xff), u};
            bnd_send(dev, BINDERD_REF_OP, &op, sizeof op);
            break;
        }
        case LX_BC_REQUEST_DEATH_NOTIFICATION:
        case LX_BC_CLEAR_DEATH_NOTIFICATION: {
            linux_binder_handle_cookie hc;
            memcpy(&hc, p, sizeof hc);
            binderd_death d{cmd == LX_BC_CLEAR_DEATH_NOTIFICATION ? 1u : 0u, hc.handle, hc.cookie};
            bnd_send(dev, BINDERD_DEATH_NOTICE, &d, sizeof d);
            break;
        }
        case LX_BC_INCREFS_DONE:
        case LX_BC_ACQUIRE_DONE: {
            linux_binder_ptr_cookie pc;
            memcpy(&pc, p, sizeof pc);
            binderd_ref_done r{pc.ptr, cmd == LX_BC_ACQUIRE_DONE ? 1u : 0u, 0};
            bnd_send(dev, BINDERD_REF_DONE, &r, sizeof r);
            break;
        }
        case LX_BC_ENTER_LOOPER:
        case LX_BC_REGISTER_LOOPER:
        case LX_BC_EXIT_LOOPER: {
            uint32_t op = cmd == LX_BC_ENTER_LOOPER ? 0 : cmd == LX_BC_REGISTER_LOOPER ? 1 : 2;
            bnd_send(dev, BINDERD_LOOPER, &op, 4);
            break;
        }
        case LX_BC_DEAD_BINDER_DONE:
            bnd_send(dev, BINDERD_DEAD_BINDER_DONE, p, 8);
            break;
        case LX_BC_FREE_BUFFER: {
            uint64_t addr;
            memcpy(&addr, p, 8);
            // The buffer lies in the runner's heap, so it is freed here; the daemon hears just of
            // the references and one-way work tied to it.
            bnd_free_buffer(dev, addr);
            break;
        }
        default:
            break;
        }
    }
}

// Hands whole return commands from the pending buffer to the guest's read
// buffer, after a BR_NOOP; the rest waits for the next read.
uint64_t read_commands(int dev, uint8_t *out, uint64_t size) {
    binder_thread_dev &td = bnd_thread(dev);
    uint64_t used = 0;
    if (size >= 4) {
        memcpy(out, &LX_BR_NOOP, 4);
        used = 4;
    }
    uint32_t pos = 0;
    // With a read buffer of 40 bytes, BR_NOOP and a pending BR_TRANSACTION_COMPLETE take 8; a
    // BR_REPLY of 4 + 64 bytes would reach 76, so it stays pending whole. A command cut in two
    // could not be parsed by the guest.
    while (pos + 4 <= td.plen) {
        uint32_t cmd;
        memcpy(&cmd, td.pending + pos, 4);
        uint32_t n = 4 + linux_ioc_size(cmd);
        if (used + n > size || pos + n > td.plen) break;
        memcpy(out + used, td.pending + pos, n);
        used += n;
        pos += n;
    }
    // The regions may overlap when a command is left over, hence memmove.
    memmove(td.pending, td.pending + pos, td.plen - pos);
    td.plen -= pos;
    return used;
}

int64_t write_read(int dev, int fd, uint64_t arg) {
    auto *bwr = tarvel_gptr<linux_binder_write_read>(arg);
    binder_thread_dev &td = bnd_thread(dev);
    uint64_t wsize = bwr->write_size;
    // From here until the flush, frames without descriptors collect in td.batch, so that the
    // writes and the read request can leave in one send.
    td.batching = true;
    if (wsize >= 4) write_commands(dev, tarvel_gptr<const uint8_t>(bwr->write_buffer), wsize);
    bwr->write_consumed = wsize;
    int64_t r = 0;
    if (bwr->read_size) {
        bwr->read_consumed = 0;
        bool got = true;
        // Return commands left from an earlier read, or added by a write that just failed, are
        // handed out before the daemon is asked, so the thread does not block while it has
        // something to deliver.
        if (td.plen == 0) {
            // A short read has taken every byte that was waiting.
            char junk[256];
            // Wake bytes are drained before the fetch, so one that arrives later keeps the
            // descriptor readable for the guest's next poll. On a descriptor open on the null
            // device, recv fails and the loop ends at once.
            while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) == (ssize_t)sizeof junk) {
            }
            got = bnd_read_event(dev) == 0;
            // If the call also wrote something it still succeeds, with nothing read; a guest told
            // of an error could repeat commands already reported as consumed.
            if (!got && wsize == 0) r = -LX_EBADF;
        }
        if (got)
            bwr->read_consumed = read_commands(dev, tarvel_gptr<uint8_t>(bwr->read_buffer), bwr->read_size);
    }
    td.batching = false;
    bnd_flush(dev); // the frames of a write without a read
    return r;
}

int64_t served_ioctl(int dev, int fd, uint32_t cmd, uint64_t arg) {
    // The primary descriptor closed: nothing of the device works until it is opened again.
    if (g_dev[dev].closed.load()) return -LX_EBADF;
    // Each request connects first, so even a version query answers EBADF while the daemon cannot
    // be reached.
    if (int64_t r = connect_thread(dev)) return r;
    // A write-read that ended on a fault of its buffers (EFAULT) left its
    // batch open: what it did before the fault goes now, and this call's
    // frames are not held back for a flush that never comes.
    binder_thread_dev &td = bnd_thread(dev);
    if (td.batching) {
        td.batching = false;
        bnd_flush(dev);
    }
    switch (cmd) {
    case LX_BINDER_WRITE_READ:
        return write_read(dev, fd, arg);
    case LX_BINDER_SET_MAX_THREADS:
        return bnd_send(dev, BINDERD_MAX_THREADS, tarvel_gptr(arg), 4) == 0 ? 0 : -LX_EBADF;
    case LX_BINDER_SET_CONTEXT_MGR:
        return context_mgr(dev, 0, 0, 0);
    case LX_BINDER_SET_CONTEXT_MGR_EXT: {
        auto *o = tarvel_gptr<linux_flat_binder_object>(arg);
        return context_mgr(dev, o->binder, o->cookie, o->flags);
    }
    case LX_BINDER_THREAD_EXIT:
        // Frees the record that td refers to, so nothing after this may touch td.
        forget_thread(dev);
        return 0;
    case LX_BINDER_ENABLE_ONEWAY_SPAM_DETECTION:
        return 0;
    case LX_BINDER_VERSION:
        *tarvel_gptr<int32_t>(arg) = VERSION;
        return 0;
    case LX_BINDER_GET_EXTENDED_ERROR:
        memset(tarvel_gptr(arg), 0, 12);
        return 0;
    default:
        return -LX_EINVAL;
    }
}

// ---- the stub binder ----

const uint64_t g_empty[2] = {0, 0};

int64_t stub_write_read(int fd, uint64_t arg) {
    auto *bwr = tarvel_gptr<linux_binder_write_read>(arg);
    uint64_t wsize = bwr->write_size;
    bwr->write_consumed = wsize;
    bwr->read_consumed = 0;
    bool have = false;
    linux_binder_transaction_data last{};
    const uint8_t *w = tarvel_gptr<const uint8_t>(bwr->write_buffer);
    for (uint64_t pos = 0; wsize >= 4 && pos + 4 <= wsize;) {
        uint32_t cmd;
        memcpy(&cmd, w + pos, 4);
        uint32_t psz = linux_ioc_size(cmd);
        if (pos + 4 + psz > wsize) break;
        // A later transaction replaces an earlier one, so the answer below is for the last one in
        // the buffer.
        if (cmd == LX_BC_TRANSACTION || cmd == LX_BC_TRANSACTION_SG) {
            memcpy(&last, w + pos + 4, sizeof last);
            have = true;
        }
        pos += 4 + psz;
    }
    if (!bwr->read_size) return 0;
    // Holds the longest answer exactly: BR_NOOP, BR_TRANSACTION_COMPLETE and BR_REPLY at 4 bytes
    // each, plus 64 bytes of transaction data, make 76. Another put on that path needs a larger
    // array.
    uint8_t out[76];
    uint32_t n = 0;
    auto put = [&](const void *p, uint32_t len) {
        memcpy(out + n, p, len);
        n += len;
    };
    put(&LX_BR_NOOP, 4);
    if (have) {
        put(&LX_BR_TRANSACTION_COMPLETE, 4);
        bool oneway = last.flags & BINDERD_TF_ONE_WAY;
        // One code sent to handle 0 gets an empty reply; other two-way calls get BR_DEAD_REPLY, so
        // their caller does not wait. A one-way call gets the completion alone.
        if (!oneway && last.code == 0x5f504e47 && (uint32_t)last.target == 0) {
            linux_binder_transaction_data r{};
            r.buffer = r.offsets = (uint64_t)(uintptr_t)g_empty;
            put(&LX_BR_REPLY, 4);
            put(&r, sizeof r);
        } else if (!oneway) {
            put(&LX_BR_DEAD_REPLY, 4);
        }
    } else if (wsize == 0) {
        // A looper with nothing to do sleeps until its descriptor is closed.
        for (;;) {
            // Read before the descriptor is checked: a close in between changes the counter, and
            // the wait then sees a value other than gen instead of sleeping through the close.
            uint32_t gen = g_binder_gen.load();
            if (tarvel_fd_kind_of(fd) != TARVEL_FD_BINDER) return -LX_EBADF;
            tarvel_addr_wait(&g_binder_gen, gen, false);
        }
    }
    // Whole commands only, as many as the read buffer takes.
    uint32_t fit = 0;
    // With room for 32 bytes, BR_NOOP and BR_TRANSACTION_COMPLETE fit (8), while the 68 bytes of a
    // reply would reach 76, so 8 are copied.
    for (uint32_t pos = 0; pos < n;) {
        uint32_t cmd;
        memcpy(&cmd, out + pos, 4);
        uint32_t len = 4 + linux_ioc_size(cmd);
        if (pos + len > bwr->read_size) break;
        pos += len;
        fit = pos;
    }
    memcpy(tarvel_gptr(bwr->read_buffer), out, fit);
    bwr->read_consumed = fit;
    return 0;
}

int64_t stub_ioctl(int fd, uint32_t cmd, uint64_t arg) {
    switch (cmd) {
    case LX_BINDER_VERSION:
        *tarvel_gptr<int32_t>(arg) = VERSION;
        return 0;
    case LX_BINDER_GET_EXTENDED_ERROR:
        memset(tarvel_gptr(arg), 0, 12);
        return 0;
    case LX_BINDER_SET_MAX_THREADS:
    case LX_BINDER_THREAD_EXIT:
    case LX_BINDER_ENABLE_ONEWAY_SPAM_DETECTION:
        return 0;
    case LX_BINDER_WRITE_READ:
        return stub_write_read(fd, arg);
    // The context-manager requests end here too: the stub lets no guest process become the context
    // manager.
    default:
        return -LX_EINVAL;
    }
}

} // namespace

binder_thread_dev &bnd_thread(int dev) {
    // Zeroed memory is the right starting state: not connected, nothing pending, nothing batched.
    if (!t_dev[dev]) t_dev[dev] = (binder_thread_dev *)calloc(1, sizeof(binder_thread_dev));
    return *t_dev[dev];
}

bool bnd_pend(int dev, const void *p, uint32_t n) {
    binder_thread_dev &td = bnd_thread(dev);
    // All or nothing, so a partly copied item cannot upset the parsing of what follows. A caller
    // that adds a command and its payload separately must take the command back when the payload
    // does not fit.
    if (td.plen + n > BND_PENDING) return false;
    memcpy(td.pending + td.plen, p, n);
    td.plen += n;
    return true;
}

// Sends the iovecs whole, the descriptors with the first bytes; 0 or -1.
static int send_iov(int dev, iovec *iov, int niov, const int *fds, int nfds) {
    int fd = bnd_thread(dev).conn1 - 1;
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)niov;
    alignas(cmsghdr) char ctrl[BINDERD_CTRL_SPACE];
    binderd_attach_fds(&mh, ctrl, fds, nfds > 0 ? (size_t)nfds : 0);
    size_t left = 0;
    for (int i = 0; i < niov; i++) left += iov[i].iov_len;
    while (left) {
        // Without MSG_NOSIGNAL, a daemon that has gone away would raise SIGPIPE in the guest's
        // process instead of returning EPIPE.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // EBADF on a send with descriptors may mean that one of them was closed by another
            // guest thread, which says nothing about the connection.
            if (!(errno == EBADF && nfds > 0)) lost(dev, "send", errno, fd);
            return -1;
        }
        left -= (size_t)n;
        // The descriptors went with the first bytes; keeping them for the rest of a partial send
        // would pass them twice.
        mh.msg_control = nullptr;
        mh.msg_controllen = 0;
        // Moves the iovecs past what was sent. With an 8-byte header and a 100-byte body, a send
        // of 50 uses up the header and 42 bytes of the body, leaving 58.
        while (n > 0 && mh.msg_iovlen) {
            size_t take = (size_t)n < mh.msg_iov->iov_len ? (size_t)n : mh.msg_iov->iov_len;
            mh.msg_iov->iov_base = (uint8_t *)mh.msg_iov->iov_base + take;
            mh.msg_iov->iov_len -= take;
            n -= (ssize_t)take;
            if (!mh.msg_iov->iov_len) mh.msg_iov++, mh.msg_iovlen--;
        }
    }
    return 0;
}

int bnd_flush(int dev) {
    binder_thread_dev &td = bnd_thread(dev);
    if (!td.blen) return 0;
    iovec iov{td.batch, td.blen};
    // Emptied before the send, so a batch that fails is dropped and not sent again by a later
    // flush.
    td.blen = 0;
    return send_iov(dev, &iov, 1, nullptr, 0);
}

int bnd_send(int dev, uint32_t kind, const void *body, uint32_t len, const int *fds, int nfds) {
    binder_thread_dev &td = bnd_thread(dev);
    binderd_frame f{kind, len};
    // The frame's 8-byte header counts too: with 4090 of the 4096 bytes used, even an empty frame
    // goes to the direct path, after the batch, which keeps the frames in order.
    if (td.batching && nfds <= 0 && sizeof f + len <= BND_BATCH - td.blen) {
        memcpy(td.batch + td.blen, &f, sizeof f);
        if (len) memcpy(td.batch + td.blen + sizeof f, body, len);
        td.blen += (uint32_t)(sizeof f + len);
        return 0;
    }
    // Descriptors belong to the frame their send starts: the batch goes first.
    if (bnd_flush(dev) != 0) return -1;
    iovec iov[2] = {{&f, sizeof f}, {(void *)body, len}};
    return send_iov(dev, iov, len ? 2 : 1, fds, nfds);
}

int bnd_read_event(int dev) {
    binder_thread_dev &td = bnd_thread(dev);
    // On a polled device the daemon is asked to answer at once, possibly with no event, so the
    // guest's thread goes back to its own poll loop.
    uint32_t block = g_dev[dev].polled.load() ? 0 : 1;
    // Inside a write-read the request joins the batch, and the flush is what sends it; without the
    // flush, the receive below would wait for an answer to nothing.
    if (bnd_send(dev, BINDERD_READ, &block, 4) != 0 || bnd_flush(dev) != 0) return -1;
    // The daemon sends nothing but the answer, so one receive mostly takes it whole.
    int fds[BINDERD_MAX_FDS], nfds = 0;
    // At least 12 bytes: the 8-byte frame header and the 4-byte event count.
    ssize_t got = recv_upto(dev, td.in, 12, sizeof td.in, fds, &nfds);
    if (got < 0) return -1;
    uint32_t head[3];
    memcpy(head, td.in, sizeof head);
    uint64_t total = sizeof(binderd_frame) + (uint64_t)head[1];
    // Receiving more than the frame's length is an error as well, since an answer has nothing
    // after it that could be kept for later.
    if (head[0] != BINDERD_EVENTS || head[1] < 4 || head[1] > BINDERD_MAX_BODY || (uint64_t)got > total) {
        lost(dev, "receive", EPROTO, td.conn1 - 1);
        close_all(fds, nfds);
        return -1;
    }
    uint8_t *msg = td.in;
    if (total > sizeof td.in) {
        msg = (uint8_t *)malloc(total);
        if (msg) memcpy(msg, td.in, (size_t)got);
    }
    if (!msg || (total > (uint64_t)got && recv_all(dev, msg + got, total - (uint64_t)got, fds, &nfds) != 0)) {
        if (msg && msg != td.in) free(msg);
        close_all(fds, nfds);
        return -1;
    }
    uint32_t ev[2] = {0, 0};
    if (head[2] != 0 && head[1] >= 12) memcpy(ev, msg + 12, sizeof ev);
    // An event has its kind and size after the count, so its payload must be the body less 12
    // bytes. A 16-byte payload means a body of 28 and a frame of 36. No event is a normal result
    // and returns 0.
    if (head[2] == 0 || head[1] < 12 || ev[1] != head[1] - 12) {
        if (msg != td.in) free(msg);
        close_all(fds, nfds);
        return head[2] == 0 || head[1] < 12 ? 0 : -1;
    }
    const uint8_t *payload = msg + 20;
    uint64_t u[3] = {0, 0, 0};
    memcpy(u, payload, ev[1] < sizeof u ? ev[1] : sizeof u);
    // Indexed by the event number itself, so the order must match the BINDERD_EV values; entry 0
    // is a filler.
    static const uint32_t simple[] = {0, LX_BR_TRANSACTION_COMPLETE, LX_BR_DEAD_REPLY, LX_BR_FAILED_REPLY,
                                      LX_BR_SPAWN_LOOPER};
    static const uint32_t refs[] = {LX_BR_INCREFS, LX_BR_ACQUIRE, LX_BR_RELEASE, LX_BR_DECREFS};
    uint32_t e = ev[0];
    if (e >= BINDERD_EV_COMPLETE && e <= BINDERD_EV_SPAWN) {
        bnd_pend_cmd(dev, simple[e]);
    } else if (e >= BINDERD_EV_INCREFS && e <= BINDERD_EV_DECREFS) {
        // The payload is a pointer and a cookie. If it does not fit, taking 4 off plen removes the
        // command word just added, so the guest sees no command without its payload.
        if (bnd_pend_cmd(dev, refs[e - BINDERD_EV_INCREFS]) && !bnd_pend(dev, u, 16)) td.plen -= 4;
    } else if (e == BINDERD_EV_DEAD_BINDER || e == BINDERD_EV_CLEAR_DONE) {
        uint32_t cmd = e == BINDERD_EV_DEAD_BINDER ? LX_BR_DEAD_BINDER : LX_BR_CLEAR_DEATH_NOTIFICATION_DONE;
        if (bnd_pend_cmd(dev, cmd) && !bnd_pend(dev, u, 8)) td.plen -= 4;
        if (e == BINDERD_EV_DEAD_BINDER && g_settings.binder_debug)
            fprintf(stderr, "tarvel: binder: death notification delivered (device %d)\n", dev);
    } else if (e == BINDERD_EV_TRANSACTION || e == BINDERD_EV_REPLY) {
        bnd_received(dev, e, payload, ev[1], fds, nfds);
        // bnd_received has closed or handed over each descriptor, so close_all below must not see
        // them again.
        nfds = 0;
    }
    close_all(fds, nfds);
    if (msg != td.in) free(msg);
    return 0;
}

bool tarvel_binder_enabled(int dev) {
    return dev_path(dev)[0] != 0;
}

// The guest end of a new wake socket pair; the runner's end waits in the
// device table for the first hello.
static int wake_pair(int dev) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return -1;
    int mine = tarvel_priv_fd(sp[1]);
    if (mine < 0) {
        close(sp[0]);
        close(sp[1]);
        return -1;
    }
    // A wake end that no thread has claimed since an earlier open is replaced and closed here.
    int old = g_dev[dev].wake1.exchange(mine + 1) - 1;
    if (old >= 0) close(old);
    // Reopening the device lifts the refusal that served_ioctl has given since the primary
    // descriptor closed.
    g_dev[dev].closed.store(0);
    return sp[0];
}

int tarvel_binder_open(int device, bool cloexec) {
    int dev = device - 2;
    if (dev < 0 || dev > 1 || !tarvel_binder_enabled(dev)) return -1;
    int fd = -1;
    // Set before any socket exists, so a fork from here on finds it and cleans up in the child.
    g_served.store(true);
    if (g_binder_primary[dev].load() < 0) {
        fd = wake_pair(dev);
        int none = -1;
        if (fd >= 0 && !g_binder_primary[dev].compare_exchange_strong(none, fd)) {
            close(fd);
            fd = -1;
        }
    }
    // Also the way out when the wake pair could not be made. The ioctls go by the table entry and
    // the device's connections, so what the descriptor is open on does not matter to them.
    if (fd < 0) fd = open("/dev/null", O_RDWR);
    if (fd >= 0) fcntl(fd, F_SETFD, cloexec ? FD_CLOEXEC : 0);
    return fd;
}

void tarvel_binder_closed(int dev) {
    binder_dev &d = g_dev[dev];
    // Set first, so that threads woken by the shutdown stay quiet in lost and new ioctls are
    // refused.
    d.closed.store(1);
    g_lock.lock();
    for (auto &slot : d.conns) {
        int c = slot.load();
        // Shut down rather than closed: a thread may still be using the number, and forget_thread
        // closes it later. The shutdown also ends a poll that waits for input.
        if (c) shutdown(c - 1, SHUT_RDWR);
    }
    g_lock.unlock();
}

namespace {

int64_t fd_ioctl(int fd, int32_t value, uint32_t cmd, uint64_t arg) {
    if (value == 1) return stub_ioctl(fd, cmd, arg);
    if (value == 2 || value == 3) return served_ioctl(value - 2, fd, cmd, arg);
    return -LX_ENOTTY;
}

// A process that polls its served descriptor never waits in the daemon.
void fd_epoll_added(int, int32_t value) {
    if (value >= 2) g_dev[value - 2].polled.store(1);
}

// A primary tells its device, and a primary or stub wakes the waiters of
// g_binder_gen.
void fd_close(int fd, int32_t value) {
    if (value >= 2) {
        int dev = value - 2, me = fd;
        // Closing a later descriptor of the device fails this swap and leaves the connections
        // alone. The swap goes through the copy me, because a failed one overwrites its expected
        // value.
        if (!g_binder_primary[dev].compare_exchange_strong(me, -1)) return;
        tarvel_binder_closed(dev);
    }
    wake_gen();
}

}  // namespace

const tarvel_fd_ops tarvel_binder_fd_ops = {
    .kind = TARVEL_FD_BINDER,
    .ioctl = fd_ioctl,
    .epoll_added = fd_epoll_added,
    .close = fd_close,
};

int64_t binder_ioctl(int fd, uint32_t cmd, uint64_t arg) {
    return fd_ioctl(fd, tarvel_fd_value(fd, TARVEL_FD_BINDER), cmd, arg);
}

void tarvel_binder_forked() {
    // Another thread may have held the lock at the fork; it does not exist in the child and would
    // never release it.
    g_lock.v.store(0);
    if (!g_served.load()) return;
    for (int dev = 0; dev < 2; dev++) {
        binder_dev &d = g_dev[dev];
        for (auto &slot : d.conns) {
            int c = slot.load() ? slot.exchange(0) : 0;  // untouched slots stay unwritten
            // Closed without a shutdown, which would act on the connection itself and so cut off
            // the parent.
            if (c) close(c - 1);
        }
        int w = d.wake1.exchange(0);
        if (w) close(w - 1);
        d.closed.store(0);
        d.polled.store(0);
        free(t_dev[dev]);
        t_dev[dev] = nullptr;
        g_binder_primary[dev].store(-1);
    }
    // The device is no longer connected here, so inherited descriptors get value 1 and are
    // answered by the stub; the child must open the device again to reach the daemon.
    for (int fd = 0, top = tarvel_fd_top(); fd < top; fd++)
        if (tarvel_fd_kind_of(fd) == TARVEL_FD_BINDER) tarvel_fd_set(fd, TARVEL_FD_BINDER, 1);
}
