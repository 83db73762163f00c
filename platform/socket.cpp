/*
 * Translates socket numbers between Linux and the host by table or switch, keeping no state. Flags
 * go through map_bits, which rebuilds a word bit by bit, while families and options are matched
 * whole. Socket-level options are split between k_sol_options and tarvel_sockopt_table with none
 * in both, so covering level 1 takes both lookups. The tables with mac in their names hold macOS
 * numbers, and no function here reads them.
 */
#include "platform/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

constexpr tarvel_flag_pair k_flags_out[] = {
    {0x1, MSG_OOB}, {0x2, MSG_PEEK}, {0x4, MSG_DONTROUTE}, {0x40, MSG_DONTWAIT}, {0x80, MSG_EOR}, {0x100, MSG_WAITALL},
};
// Rows run the other way here, host bit first, so the two flag tables cannot be swapped.
constexpr tarvel_flag_pair k_flags_in[] = {{MSG_TRUNC, 0x20}, {MSG_CTRUNC, 0x8}, {MSG_EOR, 0x80}};

// Tests read v while results gather in r, because a bit can be a source in one row and a target in
// another. Rewriting v in place with the macOS pairs would turn 0x40 into 0x80 and then into 0x8.
// Bits without a row vanish: with k_flags_out, 0x4042 gives 0x42.
int map_bits(const tarvel_flag_pair *t, int n, int v) {
    int r = 0;
    for (int i = 0; i < n; i++)
        if (v & t[i].from) r |= t[i].to;
    return r;
}

}  // namespace

// This host makes socket nodes for anyone; the target host only by binding
// a socket there (bindat).
int tarvel_socket_node(int dirfd, const char *name, mode_t mode) {
    // The mask strips file type bits from mode, which would otherwise mix with S_IFSOCK and could
    // ask for another kind of node.
    return mknodat(dirfd, name, S_IFSOCK | (mode & 07777), 0);
}

int tarvel_host_family(int lx) {
    switch (lx) {
    case 1: return AF_UNIX;
    case 2: return AF_INET;
    case 10: return AF_INET6;
    }
    // 0 would be AF_UNSPEC, a real family number, so failure needs -1.
    return -1;
}

int tarvel_lx_family(int host) {
    switch (host) {
    case AF_UNIX: return 1;
    case AF_INET: return 2;
    case AF_INET6: return 10;
    }
    return 0;
}

int tarvel_host_msg_flags(int lx) { return map_bits(k_flags_out, sizeof k_flags_out / sizeof *k_flags_out, lx); }
int tarvel_lx_msg_flags(int host) { return map_bits(k_flags_in, sizeof k_flags_in / sizeof *k_flags_in, host); }

// Linux 32 and 33, the forced buffer sizes, share the host options of 7 and 8, so the mapping
// cannot be run backwards.
constexpr tarvel_flag_pair k_sol_options[] = {
    {2, SO_REUSEADDR}, {3, SO_TYPE},       {4, SO_ERROR},     {6, SO_BROADCAST},  {7, SO_SNDBUF},
    {32, SO_SNDBUF},   {8, SO_RCVBUF},     {33, SO_RCVBUF},   {9, SO_KEEPALIVE},  {15, SO_REUSEPORT},
    {20, SO_RCVTIMEO}, {21, SO_SNDTIMEO},  {30, SO_ACCEPTCONN},
};

int tarvel_host_sol_option(int lx) {
    for (const auto &p : k_sol_options)
        if (p.from == lx) return p.to;
    return -1;
}

// Stands in the host level of options with no host counterpart to set; a caller has to test for it
// before using host_opt, which is 0 in those rows.
constexpr int INERT = -1;

const tarvel_sockopt_row tarvel_sockopt_table[] = {
    {0, 1, IPPROTO_IP, IP_TOS},
    {0, 2, IPPROTO_IP, IP_TTL},
    {0, 3, IPPROTO_IP, IP_HDRINCL},
    {0, 8, IPPROTO_IP, IP_PKTINFO},
    {0, 12, IPPROTO_IP, IP_RECVTTL},
    {0, 13, IPPROTO_IP, IP_RECVTOS},
    {0, 32, IPPROTO_IP, IP_MULTICAST_IF},
    {0, 33, IPPROTO_IP, IP_MULTICAST_TTL},
    {0, 34, IPPROTO_IP, IP_MULTICAST_LOOP},
    {0, 35, IPPROTO_IP, IP_ADD_MEMBERSHIP},
    {0, 36, IPPROTO_IP, IP_DROP_MEMBERSHIP},
    {0, 10, INERT, 0},
    {0, 11, INERT, 0},
    {0, 49, INERT, 0},
    {1, 5, SOL_SOCKET, SO_DONTROUTE},
    {1, 10, SOL_SOCKET, SO_OOBINLINE},
    {1, 13, SOL_SOCKET, SO_LINGER},
    {1, 18, SOL_SOCKET, SO_RCVLOWAT},
    {1, 19, SOL_SOCKET, SO_SNDLOWAT},
    {1, 29, SOL_SOCKET, SO_TIMESTAMP},
    {1, 11, INERT, 0},
    {1, 12, INERT, 0},
    {1, 14, INERT, 0},
    {1, 16, INERT, 0},
    {1, 25, INERT, 0},
    {1, 34, INERT, 0},
    {1, 35, INERT, 0},
    {1, 36, INERT, 0},
    {6, 1, IPPROTO_TCP, TCP_NODELAY},
    {6, 2, IPPROTO_TCP, TCP_MAXSEG},
    {6, 4, IPPROTO_TCP, TCP_KEEPIDLE},
    {6, 5, IPPROTO_TCP, TCP_KEEPINTVL},
    {6, 6, IPPROTO_TCP, TCP_KEEPCNT},
    {6, 23, IPPROTO_TCP, TCP_FASTOPEN},
    {6, 25, IPPROTO_TCP, TCP_NOTSENT_LOWAT},
    {6, 3, INERT, 0},
    {6, 7, INERT, 0},
    {6, 8, INERT, 0},
    {6, 9, INERT, 0},
    {6, 10, INERT, 0},
    {6, 12, INERT, 0},
    {6, 13, INERT, 0},
    {6, 18, INERT, 0},
    {6, 30, INERT, 0},
    {41, 16, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
    {41, 17, IPPROTO_IPV6, IPV6_MULTICAST_IF},
    {41, 18, IPPROTO_IPV6, IPV6_MULTICAST_HOPS},
    {41, 19, IPPROTO_IPV6, IPV6_MULTICAST_LOOP},
    {41, 20, IPPROTO_IPV6, IPV6_JOIN_GROUP},
    {41, 21, IPPROTO_IPV6, IPV6_LEAVE_GROUP},
    {41, 26, IPPROTO_IPV6, IPV6_V6ONLY},
    {41, 49, IPPROTO_IPV6, IPV6_RECVPKTINFO},
    {41, 67, IPPROTO_IPV6, IPV6_TCLASS},
    {41, 23, INERT, 0},
    {41, 25, INERT, 0},
};
// Exported because the header declares the array without a size, so other files cannot apply
// sizeof to it.
const int tarvel_sockopt_count = sizeof tarvel_sockopt_table / sizeof *tarvel_sockopt_table;

// A null answer means no row at all, which differs from a row marked INERT. The pointer refers to
// static data and is not to be freed.
const tarvel_sockopt_row *tarvel_sockopt_lookup(int lx_level, int lx_opt) {
    for (const auto &r : tarvel_sockopt_table)
        if (r.lx_level == lx_level && r.lx_opt == lx_opt) return &r;
    return nullptr;
}

const tarvel_flag_pair tarvel_mac_msg_flags_out[] = {
    {0x1, 0x1}, {0x2, 0x2}, {0x4, 0x4}, {0x40, 0x80}, {0x80, 0x8}, {0x100, 0x40},
};
const tarvel_flag_pair tarvel_mac_msg_flags_in[] = {{0x10, 0x20}, {0x20, 0x8}, {0x8, 0x80}};
const int tarvel_mac_msg_flags_out_count = sizeof tarvel_mac_msg_flags_out / sizeof *tarvel_mac_msg_flags_out;
const int tarvel_mac_msg_flags_in_count = sizeof tarvel_mac_msg_flags_in / sizeof *tarvel_mac_msg_flags_in;

// Host number first: 30 is AF_INET6 on macOS, 10 on Linux.
const tarvel_flag_pair tarvel_mac_families[] = {{1, 1}, {2, 2}, {30, 10}};
const int tarvel_mac_family_count = sizeof tarvel_mac_families / sizeof *tarvel_mac_families;

const tarvel_flag_pair tarvel_mac_sol_options[] = {
    {2, 0x4},      {3, 0x1008},   {4, 0x1007},   {6, 0x20},     {7, 0x1001}, {32, 0x1001}, {8, 0x1002},
    {33, 0x1002},  {9, 0x8},      {15, 0x200},   {20, 0x1006},  {21, 0x1005}, {30, 0x2},
};
const int tarvel_mac_sol_option_count = sizeof tarvel_mac_sol_options / sizeof *tarvel_mac_sol_options;

// Rows keep the Linux pairs and the order of tarvel_sockopt_table, so the two can be compared row
// by row. Level 0xffff is SOL_SOCKET on macOS.
const tarvel_sockopt_row tarvel_mac_sockopt_table[] = {
    {0, 1, 0, 3},         {0, 2, 0, 4},         {0, 3, 0, 2},         {0, 8, 0, 26},      {0, 12, 0, 24},
    {0, 13, 0, 27},       {0, 32, 0, 9},        {0, 33, 0, 10},       {0, 34, 0, 11},     {0, 35, 0, 12},
    {0, 36, 0, 13},       {0, 10, INERT, 0},    {0, 11, INERT, 0},    {0, 49, INERT, 0},  {1, 5, 0xffff, 0x10},
    {1, 10, 0xffff, 0x100}, {1, 13, 0xffff, 0x1080}, {1, 18, 0xffff, 0x1004}, {1, 19, 0xffff, 0x1003},
    {1, 29, 0xffff, 0x400}, {1, 11, INERT, 0},  {1, 12, INERT, 0},    {1, 14, INERT, 0},  {1, 16, INERT, 0},
    {1, 25, INERT, 0},    {1, 34, INERT, 0},    {1, 35, INERT, 0},    {1, 36, INERT, 0},  {6, 1, 6, 1},
    {6, 2, 6, 2},         {6, 4, 6, 0x10},      {6, 5, 6, 0x101},     {6, 6, 6, 0x102},   {6, 23, 6, 0x105},
    {6, 25, 6, 0x201},    {6, 3, INERT, 0},     {6, 7, INERT, 0},     {6, 8, INERT, 0},   {6, 9, INERT, 0},
    {6, 10, INERT, 0},    {6, 12, INERT, 0},    {6, 13, INERT, 0},    {6, 18, INERT, 0},  {6, 30, INERT, 0},
    {41, 16, 41, 4},      {41, 17, 41, 9},      {41, 18, 41, 10},     {41, 19, 41, 11},   {41, 20, 41, 12},
    {41, 21, 41, 13},     {41, 26, 41, 27},     {41, 49, 41, 61},     {41, 67, 41, 36},   {41, 23, INERT, 0},
    {41, 25, INERT, 0},
};
const int tarvel_mac_sockopt_count = sizeof tarvel_mac_sockopt_table / sizeof *tarvel_mac_sockopt_table;
