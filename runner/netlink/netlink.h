// Netlink route sockets (Linux domain 16) and the interface ioctls: a Unix
// datagram pair whose far end a kernel thread of this process serves, with
// the links, addresses and routes of two interfaces: lo (index 1) and eth0
// (index 2), which carries the host's IPv4 address, netmask and gateway.
#pragma once
#include <cstdint>

// A netlink route socket: the guest descriptor, or minus a Linux errno.
int64_t tarvel_nl_socket(int type_flags);
// Whether fd is a live netlink socket (made here and not replaced since).
bool tarvel_nl_is(int fd);
int64_t tarvel_nl_bind(int fd, uint64_t addr, uint32_t len);
// getsockname (peer false) and getpeername (peer true).
int64_t tarvel_nl_getname(int fd, bool peer, uint64_t addr, uint64_t len_ptr);
// Sends the guest's bytes to the kernel end unchanged; destinations are not
// looked at.
int64_t tarvel_nl_sendto(int fd, uint64_t buf, uint64_t len);
int64_t tarvel_nl_sendmsg(int fd, uint64_t gmsg);
// Receives one reply datagram (Linux flags: MSG_DONTWAIT, MSG_PEEK, MSG_TRUNC).
int64_t tarvel_nl_recvfrom(int fd, uint64_t buf, uint64_t len, int flags, uint64_t addr, uint64_t len_ptr);
int64_t tarvel_nl_recvmsg(int fd, uint64_t gmsg, int flags);
// Descriptor bookkeeping (close, dup) and the fork child's reset.
void tarvel_nl_closed(int fd);
void tarvel_nl_dup(int oldfd, int newfd);
void tarvel_nl_forked();

// The interface ioctls (0x8910..0x8933) on a socket: a Linux result, or 1
// when fd is no socket or the command is not one of them.
int64_t tarvel_nl_ifioctl(int fd, uint32_t cmd, uint64_t arg);

// The host's facts for eth0, in network byte order, found anew each time.
struct host_net {
    uint32_t address, netmask, gateway;
};
host_net tarvel_host_net();
