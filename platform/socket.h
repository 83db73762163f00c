// Socket numbers as the guest (Linux) and the host see them: families,
// message flags and the options of the IPv4 and IPv6 table. On this host most
// of them agree and the tables are the identity, written with the host's
// symbolic constants; the target host's numbering is kept as data beside them.
#pragma once

#include <sys/types.h>

// A socket file at (dirfd, name) with no socket behind it, as a Unix socket
// bound there and closed leaves one; mode as for a new file (the umask
// applies). 0, or -1 with errno (EEXIST when something is there).
int tarvel_socket_node(int dirfd, const char *name, mode_t mode);

// Linux family to host family and back (2, 10, 1; anything else is 0 / -1).
int tarvel_host_family(int lx);
int tarvel_lx_family(int host);

// Send and receive flags, Linux to host: out-of-band, peek, don't-route,
// don't-wait, end-of-record and wait-all pass; every other bit is dropped.
int tarvel_host_msg_flags(int lx);
// Flags of a received message, host to Linux: truncated, control truncated,
// end of record.
int tarvel_lx_msg_flags(int host);

// The host option of a socket-level (Linux level 1) option served by name on
// every family, or -1 for any other option.
int tarvel_host_sol_option(int lx);

// One row of the IPv4/IPv6 option table: a Linux level and option, and the
// host's; host_level -1 marks an option accepted without effect.
struct tarvel_sockopt_row {
    int lx_level, lx_opt, host_level, host_opt;
};
// The row of a Linux option, or null when the table has none.
const tarvel_sockopt_row *tarvel_sockopt_lookup(int lx_level, int lx_opt);
extern const tarvel_sockopt_row tarvel_sockopt_table[];
extern const int tarvel_sockopt_count;

// The target host's numbers (macOS), in the same shapes, for a port.
struct tarvel_flag_pair {
    int from, to;
};
extern const tarvel_flag_pair tarvel_mac_msg_flags_out[];  // Linux -> host
extern const tarvel_flag_pair tarvel_mac_msg_flags_in[];   // host -> Linux
extern const int tarvel_mac_msg_flags_out_count, tarvel_mac_msg_flags_in_count;
extern const tarvel_flag_pair tarvel_mac_families[];  // host -> Linux
extern const int tarvel_mac_family_count;
extern const tarvel_flag_pair tarvel_mac_sol_options[];  // Linux -> host
extern const int tarvel_mac_sol_option_count;
extern const tarvel_sockopt_row tarvel_mac_sockopt_table[];
extern const int tarvel_mac_sockopt_count;
