// Host error numbers as the guest sees them (Linux numbers, positive).
#pragma once

// Every host error that reaches the guest passes through here. On this host
// the host numbers are Linux's own, so the mapping is the identity.
int tarvel_lx_errno(int host);

// The target host's numbering (macOS), kept as data and checked by a unit test
// so that a port has its table ready: the listed numbers map as given, other
// numbers below 35 stay, every other becomes EIO.
struct tarvel_errno_pair {
    int host, lx;
};
extern const tarvel_errno_pair tarvel_mac_errno_table[];
extern const int tarvel_mac_errno_count;
int tarvel_mac_lx_errno(int mac);
