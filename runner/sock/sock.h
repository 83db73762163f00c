// Guest sockets and the socket directory: Linux sockets on host sockets. Unix
// sockets of every runner of one guest meet in the socket directory, which
// also holds each runner's id file (its guest ids) and signal post file.
#pragma once
#include <cstdint>

// The socket directory of this process's guest root, computed and made on
// first use (the id file is written then); null when it cannot be had.
const char *tarvel_sock_dir();

// The calls. Descriptors are guest descriptors; addresses are guest addresses
// of guest-layout structures. Results are a count or descriptor, or minus a
// Linux errno.
int64_t tarvel_sock_socket(int domain, int type_flags, int protocol);
int64_t tarvel_sock_socketpair(int domain, int type_flags, int protocol, uint64_t out);
int64_t tarvel_sock_bind(int fd, uint64_t addr, uint32_t len);
int64_t tarvel_sock_accept(int fd, uint64_t addr, uint64_t len_ptr, int flags);
int64_t tarvel_sock_connect(int fd, uint64_t addr, uint32_t len);
int64_t tarvel_sock_getname(int fd, bool peer, uint64_t addr, uint64_t len_ptr);
int64_t tarvel_sock_sendto(int fd, uint64_t buf, uint64_t len, int flags, uint64_t addr, uint32_t addrlen);
int64_t tarvel_sock_recvfrom(int fd, uint64_t buf, uint64_t len, int flags, uint64_t addr, uint64_t len_ptr);
int64_t tarvel_sock_sendmsg(int fd, uint64_t msg, int flags);
int64_t tarvel_sock_recvmsg(int fd, uint64_t msg, int flags);
int64_t tarvel_sock_setsockopt(int fd, int level, int option, uint64_t value, int32_t len);
int64_t tarvel_sock_getsockopt(int fd, int level, int option, uint64_t value, uint64_t len_ptr);
int64_t tarvel_sock_shutdown(int fd, int how);
// A plain read of fd failed with result (-ECONNRESET): a Unix datagram
// socket whose peer is gone reads as end of data.
int64_t tarvel_sock_fix_read(int fd, int64_t result);

// Descriptor bookkeeping for the close and dup family: the socket state of a
// closed number is forgotten, a duplicate gets a copy of it. A socket the
// guest connects to the Android log ("/dev/socket/logdw") is marked in the
// descriptor table instead of connected.
void tarvel_sock_closed(int fd);
void tarvel_sock_dup(int oldfd, int newfd);
struct iovec;
// Android log records written to a logd socket (writev and sendmsg): the
// bytes taken.
int64_t tarvel_logd_writev(int fd, const struct iovec *iov, int n);
// Records guest_path as the name of a listening socket made for the guest.
void tarvel_sock_named(int fd, const char *guest_path);
// A descriptor was just sent to another process: a socket is kept open here
// for about 5 s, so that a sender closing it at once does not end the
// connection before the receiver has it; a synthesized file becomes shared.
void tarvel_sock_hold_sent(int fd);

// Process changes. In the child right after a fork:
void tarvel_sock_forked();
// In the parent right after a fork or a spawn: writes the child's id file
// (with the ids it runs as) at once, so that a signal sent to the child right
// away finds it a guest process.
void tarvel_sock_child_started(int pid, int64_t uid, int64_t gid);
// After the guest changed its uid or gid.
void tarvel_sock_ids_changed();

// Whether pid is a live runner process of this guest (its id file was
// written after the process started).
bool tarvel_is_guest_pid(int pid);
// A process's ids as the signal rule compares them: the effective uid and
// gid, and the real and saved uid.
struct tarvel_sig_ids {
    int64_t uid, gid, ruid, suid;
};
// How pid stands to this guest: 1 a runner of it, with the ids its id file
// gives; 0 a runner of it (working in this root) whose id file is gone and
// that did not write it again when asked; -1 no process of the guest.
int tarvel_guest_peer(int pid, tarvel_sig_ids *ids);
// The other live processes of the guest, at most max: those of the id files
// and the runners among this process's children.
int tarvel_guest_pids(int *out, int max);
// The guest ids of another live runner process, from its id file.
bool tarvel_guest_ids_of(int pid, int64_t *uid, int64_t *gid);
// Posts a Linux signal to another runner process: its signal post file,
// which names the sender's real and effective uid, CAP_KILL and session,
// then host SIGUSR1. Returns -1 when the file cannot be made, else kill's
// result.
int tarvel_post_signal_to(int pid, int sig);
// The sender of a posted signal; known is false for a post of a host program.
struct tarvel_sig_from {
    bool known;
    int64_t ruid, euid;
    bool cap_kill;
    int32_t sid;
};
// Takes this process's posted signal: -1 when none was posted, 0 when it
// was only asked to write its id file again (which it does whenever it is
// missing). Safe in a signal handler.
int tarvel_take_posted_signal(tarvel_sig_from *from);

// A connection to the host hardware service with its request line written,
// non-blocking, in the runner-private range; -1 on any failure.
int tarvel_hw_connect(const char *request_line);
