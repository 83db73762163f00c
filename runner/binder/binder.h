// The Binder devices of the guest: /dev/binder and /dev/hwbinder served by
// their Binder daemons (TARVEL_BINDER, TARVEL_HWBINDER) over one connection
// per guest thread, and a built-in stub binder where no daemon is configured.
// A Binder descriptor's entry in the descriptor table (TARVEL_FD_BINDER) is
// 1 for a stub, 2 for /dev/binder and 3 for /dev/hwbinder served by a daemon;
// the device index is the value minus 2.
#pragma once
#include <atomic>
#include <cstdint>

// Per device, the descriptor that owns the device's wake socket, or -1.
extern std::atomic<int> g_binder_primary[2];
// Increased and woken whenever a stub or primary Binder descriptor closes.
extern std::atomic<uint32_t> g_binder_gen;

// Whether the device's daemon is configured (its variable set, not empty).
bool tarvel_binder_enabled(int dev);

// Opening a served device (2 /dev/binder, 3 /dev/hwbinder): its first open
// gives the guest end of a new wake socket pair, a later one the null device;
// -1 when no daemon serves it (it is then a stub).
int tarvel_binder_open(int device, bool cloexec);
// The device's primary descriptor closed: every connection is shut down.
void tarvel_binder_closed(int dev);
// Every ioctl on a Binder descriptor, as its record of operations
// (tarvel_binder_fd_ops) answers it.
int64_t binder_ioctl(int fd, uint32_t cmd, uint64_t arg);

// In the child after a fork: the connections, wake descriptors and flags of
// the parent are dropped; inherited Binder descriptors become stubs.
void tarvel_binder_forked();
