// Event queues in the manner of the target host's kqueue, written on epoll
// with eventfd, timerfd and pidfd. A queue holds registrations named by an
// identifier and a filter; a wait returns those that fired. A descriptor
// watched for reading and for writing gives two registrations and two events.
//
// Queues are not inherited: a fork child finds every queue closed (as the
// target host does), and every descriptor of this layer is close-on-exec.
#pragma once
#include <signal.h>

#include <cstdint>

enum : int16_t {
    TARVEL_KQ_READ = 1,  // ident: a descriptor; readable, or at its end
    TARVEL_KQ_WRITE,     // ident: a descriptor; writable, or its peer gone
    TARVEL_KQ_USER,      // ident: any number; fires when triggered
    TARVEL_KQ_TIMER,     // ident: any number; data: period (or delay) in ns
    TARVEL_KQ_PROC,      // ident: a process id; fires once when it exits
};

// Flags of a change; ONESHOT and CLEAR stay with the registration.
constexpr uint16_t TARVEL_KQ_ADD = 0x1;       // add, or change an existing one
constexpr uint16_t TARVEL_KQ_DELETE = 0x2;
constexpr uint16_t TARVEL_KQ_DISABLE = 0x8;   // timers: stop it, keeping the registration for a later ADD
constexpr uint16_t TARVEL_KQ_ONESHOT = 0x10;  // removed after it fired once
constexpr uint16_t TARVEL_KQ_CLEAR = 0x20;    // reported once per change of state
constexpr uint16_t TARVEL_KQ_TRIGGER = 0x100; // user registrations: fire now
// Flags of a returned event.
constexpr uint16_t TARVEL_KQ_ERROR = 0x4000;  // the descriptor reports an error
constexpr uint16_t TARVEL_KQ_EOF = 0x8000;    // end of file, peer gone, process ended

struct tarvel_kevent {
    uint64_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t pad;
    int64_t data;  // timers: the period in, the expirations out; reads of a file: bytes left
    uint64_t udata;
};

// Readies the layer; the first queue does it too. A fork handler of another
// area that makes queues must be registered after this, so that it runs after
// the layer has closed the parent's queues in the child.
void tarvel_kq_init();
// A new queue: its descriptor, in the runner-private range when priv, or -1
// with errno.
int tarvel_kq_open(bool priv);
// Applies n changes in order; 0, or -1 with errno of the first that failed
// (ENOENT: no such registration; ESRCH: no such process; EBADF).
int tarvel_kq_ctl(int kq, const tarvel_kevent *changes, int n);
// Waits up to timeout_ns (negative: without a limit) for events, with the host
// signal mask mask during the wait when given. The number of events (0 on
// timeout), or -1 with errno (EINTR, EBADF for a descriptor that is no queue).
int tarvel_kq_wait(int kq, tarvel_kevent *out, int n, int64_t timeout_ns, const sigset_t *mask = nullptr);
// Closes a queue and everything it holds.
int tarvel_kq_close(int kq);
// Whether fd is a queue of this layer.
bool tarvel_kq_is(int fd);
// The registrations of a queue (at most n copied, the total returned; -1 when
// kq is no queue).
int tarvel_kq_list(int kq, tarvel_kevent *out, int n);
// Called before descriptor fd is closed or replaced: a queue at fd is
// forgotten (the caller closes the descriptor), and fd's read and write
// registrations leave every queue, as the target host drops them on close.
void tarvel_kq_forget_fd(int fd);
