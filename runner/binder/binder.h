// The Binder devices of the guest: /dev/binder and /dev/hwbinder served by
// their Binder daemons (TARVEL_BINDER, TARVEL_HWBINDER) over one connection
// per guest thread, and a built-in stub binder where no daemon is configured.
#pragma once
#include <atomic>
#include <cstdint>

// Per guest descriptor: 0 none, 1 stub binder, 2 served /dev/binder,
// 3 served /dev/hwbinder (device index = mark - 2).
extern std::atomic<uint8_t> g_binderfd[32768];
// Per device, the descriptor that owns the device's wake socket, or -1.
extern std::atomic<int> g_binder_primary[2];
// Increased and woken whenever a stub or primary Binder descriptor closes.
extern std::atomic<uint32_t> g_binder_gen;

// Whether the device's daemon is configured (its variable set, not empty).
bool tarvel_binder_enabled(int dev);

// Opening a guest path: a Binder device gives its descriptor, marked, with
// close-on-exec when asked; any other path gives TARVEL_BINDER_NOT_MINE.
constexpr int64_t TARVEL_BINDER_NOT_MINE = INT64_MIN;
int64_t tarvel_binder_openat(const char *guest_path, bool cloexec);
// The guest end of a new wake socket pair of the device.
int tarvel_binder_open(int dev);
// The guest added a served descriptor of the device to an epoll set.
void tarvel_binder_polled(int dev);
// The device's primary descriptor closed: every connection is shut down.
void tarvel_binder_closed(int dev);
// A guest descriptor is about to close: clears its mark, and for a primary or
// stub descriptor tells the device and wakes the waiters of g_binder_gen.
void tarvel_binder_fd_closing(int fd);

// Every ioctl on a marked descriptor.
int64_t binder_ioctl(int fd, uint32_t cmd, uint64_t arg);

// In the child after a fork: the connections, wake descriptors and flags of
// the parent are dropped; inherited Binder descriptors become stubs.
void tarvel_binder_forked();
