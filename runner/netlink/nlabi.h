// Netlink and rtnetlink records as the guest sees them, and the bpf
// attribute fields the runner reads.
#pragma once
#include <cstddef>
#include <cstdint>

// Defines the byte layouts in which netlink messages and interface requests pass between guest and
// runner, with the Linux constants that go with them. A message is a header, a fixed record for
// its type, then attributes padded to 4 bytes. The structs are copied to and from guest memory as
// they stand, so field order and widths must not change, and the size assertions catch a slip at
// build time.
struct linux_nlmsghdr {
    uint32_t len;
    uint16_t type, flags;
    uint32_t seq, pid;
};
static_assert(sizeof(linux_nlmsghdr) == 16);

struct linux_sockaddr_nl {
    uint16_t family, pad;
    uint32_t pid, groups;
};
static_assert(sizeof(linux_sockaddr_nl) == 12);

struct linux_ifinfomsg {
    uint8_t family, pad;
    uint16_t type;
    int32_t index;
    uint32_t flags, change;
};
static_assert(sizeof(linux_ifinfomsg) == 16);

struct linux_ifaddrmsg {
    uint8_t family, prefixlen, flags, scope;
    uint32_t index;
};
static_assert(sizeof(linux_ifaddrmsg) == 8);

struct linux_rtmsg {
    uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
    uint32_t flags;
};
static_assert(sizeof(linux_rtmsg) == 12);

struct linux_rtattr {
    // The length counts this 4-byte header plus the value, without padding.
    uint16_t len, type;
};
static_assert(sizeof(linux_rtattr) == 4);

// struct ifreq: a 16-byte name and a 24-byte union.
struct linux_ifreq {
    char name[16];
    union {
        struct {
            uint16_t family, port;
            uint32_t addr;
            uint8_t zero[8];
        } in;
        struct {
            uint16_t family;
            uint8_t data[14];
        } hw;
        int32_t ivalue;
        uint8_t raw[24];
    } u;
};
static_assert(sizeof(linux_ifreq) == 40);

struct linux_ifconf {
    // On input the room in the buffer, on output the bytes written.
    int32_t len, pad;
    uint64_t buf;
};
static_assert(sizeof(linux_ifconf) == 16);

constexpr uint16_t LX_NLMSG_ERROR = 2, LX_NLMSG_DONE = 3;
constexpr uint16_t LX_NLM_F_MULTI = 2, LX_NLM_F_DUMP = 0x300;
constexpr uint16_t LX_RTM_NEWLINK = 16, LX_RTM_GETLINK = 18, LX_RTM_NEWADDR = 20, LX_RTM_GETADDR = 22,
                   LX_RTM_NEWROUTE = 24, LX_RTM_GETROUTE = 26;
