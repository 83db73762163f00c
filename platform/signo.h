// Host signal numbers and wait statuses as the guest sees them (Linux's).
#pragma once

// On this host the host's signal numbers are Linux's own: the identity.
int tarvel_lx_signo(int host);

// A host wait status in Linux's encoding: exit code << 8, a terminating
// signal (0x80 for a core), signal << 8 | 0x7f for a stop, 0xffff for a
// continued child.
int tarvel_lx_wait_status(int host_status);

// The target host's (macOS) numbering of signals 1 to 31, kept as data and
// checked by a unit test so that a port has its table ready.
extern const int tarvel_mac_signo_table[32];
int tarvel_mac_lx_signo(int mac);
