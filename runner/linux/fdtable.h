// The descriptor table: which emulated object a guest descriptor is. A guest
// descriptor is the host descriptor of the same number; the table says what
// stands behind the numbers that are more than a host file, pipe or socket.
// Each descriptor has at most one kind, with a value the kind's area gives
// it; nothing here is copied by dup.
#pragma once
#include <cstdint>

enum tarvel_fd_kind : uint8_t {
    TARVEL_FD_PLAIN = 0,
    TARVEL_FD_BINDER,   // 1 stub device, 2 /dev/binder, 3 /dev/hwbinder (daemon connections)
    TARVEL_FD_EVDEV,    // 1 touch screen, 2 keyboard
    TARVEL_FD_PCM,      // 1 playback, 2 capture
    TARVEL_FD_SNDCTL,   // 1
    TARVEL_FD_LOGD,     // 1: a socket connected to logd's writer socket
    TARVEL_FD_TXN,      // 1 SELinux context file, 2 the thread's fscreate file
    TARVEL_FD_SYNTH,    // synthesized /proc file: pool slot + 1
    TARVEL_FD_EVENTFD,  // value of the event area's choosing
    TARVEL_FD_TIMERFD,  // value of the event area's choosing
    TARVEL_FD_PIDFD,    // the process id
};

constexpr int TARVEL_FD_TABLE = 32768;

// Marks fd (a guest descriptor) as kind k with value v (non-zero). Numbers
// outside the table are not marked.
void tarvel_fd_set(int fd, tarvel_fd_kind k, int32_t v);
// One past the highest descriptor ever set: every descriptor of a kind is below it.
int tarvel_fd_top();
tarvel_fd_kind tarvel_fd_kind_of(int fd);
// The value of fd when it is of kind k, else 0.
int32_t tarvel_fd_value(int fd, tarvel_fd_kind k);
// Clears fd's entry (the kind becomes plain).
void tarvel_fd_clear(int fd);

// Whether fd was opened on /proc or a path below it (relative lookups
// against it go to the synthesized /proc).
bool tarvel_fd_procdir(int fd);
void tarvel_fd_set_procdir(int fd, bool on);

// Ends everything the table and the areas keep for fd; called before fd is
// closed or replaced by dup3.
void tarvel_fd_forget(int fd);

// What the areas behind descriptors are told.
void tarvel_sock_closed(int fd);
void tarvel_sock_dup(int oldfd, int newfd);
void tarvel_bpf_closed(int fd);
void tarvel_bpf_dup(int oldfd, int newfd);
// fd leaves the epoll sets that hold it.
void tarvel_epoll_closed(int fd);
// A plain read that failed with ECONNRESET, for the socket layer to answer.
int64_t tarvel_sock_fix_read(int fd, int64_t result);
// Every plain write's bytes, for the diagnostics that watch for a text.
void tarvel_backtrace_on_text(const void *buf, uint64_t n);

struct iovec;

// What a descriptor kind does in the generic calls, one const record in the
// kind's own file, the way a driver's file operations are. The generic call
// checks the descriptor, then calls the member; a null member leaves the
// call to the host descriptor. value is the descriptor's value in the table;
// results are Linux results.
struct tarvel_fd_ops {
    tarvel_fd_kind kind = TARVEL_FD_PLAIN;
    // The kind's own name where the host's view of the descriptor would
    // mislead (a pipe that is an eventfd): its /proc/self/fd link reads
    // anon_inode:[name], and the dumps show the name.
    const char *name = nullptr;
    int64_t (*read)(int fd, int32_t value, void *buf, uint64_t n) = nullptr;
    int64_t (*write)(int fd, int32_t value, const void *buf, uint64_t n) = nullptr;
    int64_t (*writev)(int fd, int32_t value, const struct iovec *iov, int n) = nullptr;
    int64_t (*ioctl)(int fd, int32_t value, uint32_t request, uint64_t arg) = nullptr;
    // Readiness the host cannot see (poll and ppoll): the events (Linux
    // bits) the descriptor gives when ready, with *in 0 when it is ready now,
    // -1 never, else the nanoseconds until it becomes ready.
    short (*poll)(int fd, int32_t value, int64_t *in) = nullptr;
    // The guest added the descriptor to an epoll set.
    void (*epoll_added)(int fd, int32_t value) = nullptr;
    // F_GETFL and F_SETFL, in Linux flags.
    int64_t (*getfl)(int fd, int32_t value) = nullptr;
    int64_t (*setfl)(int fd, int32_t value, uint64_t lx_flags) = nullptr;
    // A copy of fd was made at to.
    void (*dup)(int fd, int32_t value, int to) = nullptr;
    // The entry was cleared; fd closes or is replaced next.
    void (*close)(int fd, int32_t value) = nullptr;
};

// The records, each defined in its kind's file.
extern const tarvel_fd_ops tarvel_binder_fd_ops, tarvel_evdev_fd_ops, tarvel_pcm_fd_ops, tarvel_sndctl_fd_ops,
    tarvel_logd_fd_ops, tarvel_txn_fd_ops, tarvel_synth_fd_ops, tarvel_eventfd_fd_ops, tarvel_timerfd_fd_ops;

// The record of fd's kind with its value in *value, or null for a plain
// descriptor.
const tarvel_fd_ops *tarvel_fd_ops_of(int fd, int32_t *value);
// The record of a kind, or null.
const tarvel_fd_ops *tarvel_fd_kind_ops(tarvel_fd_kind k);
