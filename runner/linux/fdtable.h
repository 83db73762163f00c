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

// What the areas behind descriptors are told. Each area defines its own;
// the ones not built are not called.
void tarvel_sock_closed(int fd) __attribute__((weak));
void tarvel_sock_dup(int oldfd, int newfd) __attribute__((weak));
void tarvel_bpf_closed(int fd) __attribute__((weak));
void tarvel_bpf_dup(int oldfd, int newfd) __attribute__((weak));
void tarvel_evfd_closed(int fd, int32_t value) __attribute__((weak));
void tarvel_tfd_closed(int fd, int32_t value) __attribute__((weak));
void tarvel_pcm_closed(int fd, int32_t value) __attribute__((weak));
// fd leaves the epoll sets that hold it.
void tarvel_epoll_closed(int fd) __attribute__((weak));
// Called after the Binder entry is cleared.
void tarvel_binder_fd_closed(int fd, int32_t value) __attribute__((weak));

// The Binder client's descriptor for a device (2 /dev/binder, 3 /dev/hwbinder)
// when a daemon serves it, else -1 (the device is then the stub).
int tarvel_binder_open(int device, bool cloexec) __attribute__((weak));
// F_GETFL and F_SETFL of an eventfd: its own flags in Linux values.
int64_t tarvel_evfd_getfl(int fd) __attribute__((weak));
int64_t tarvel_evfd_setfl(int fd, uint64_t lx_flags) __attribute__((weak));

// Reads and writes of the descriptor kinds whose areas serve them: a result
// or minus a Linux errno. A kind whose area is not built reads and writes as
// the host descriptor.
int64_t tarvel_evfd_read(int fd, void *buf, uint64_t n) __attribute__((weak));
int64_t tarvel_evfd_write(int fd, const void *buf, uint64_t n) __attribute__((weak));
int64_t tarvel_tfd_read(int fd, void *buf, uint64_t n) __attribute__((weak));
int64_t tarvel_evdev_read(int fd, int32_t value, void *buf, uint64_t n) __attribute__((weak));
// Android log records written to a logd socket (writev and sendmsg only).
int64_t tarvel_logd_writev(int fd, const struct iovec *iov, int n) __attribute__((weak));
// A plain read that failed with ECONNRESET, for the socket layer to answer.
int64_t tarvel_sock_fix_read(int fd, int64_t result) __attribute__((weak));
// Every plain write's bytes, for the diagnostics that watch for a text.
void tarvel_backtrace_on_text(const void *buf, uint64_t n) __attribute__((weak));
