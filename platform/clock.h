// Host clocks by the part they play. The same roles stand behind the same
// host clocks in every program of the system, so that time stamps written by
// one process (vsync stamps, hold deadlines, input event times) compare
// directly with another's clock readings.
#pragma once
#include <time.h>

#include <cstdint>

enum tarvel_clock : uint8_t {
    TARVEL_CLOCK_REALTIME,     // wall-clock time
    TARVEL_CLOCK_UPTIME,       // stops while the machine sleeps; behind the guest's CLOCK_MONOTONIC
    TARVEL_CLOCK_BOOT,        // counts sleep too; behind CLOCK_BOOTTIME and the runner's deadlines
    TARVEL_CLOCK_PROCESS_CPU,
    TARVEL_CLOCK_THREAD_CPU,
    TARVEL_NCLOCKS
};

// The host clock id of a role.
clockid_t tarvel_clock_id(tarvel_clock c);
// The time of a role's clock in nanoseconds.
int64_t tarvel_clock_ns(tarvel_clock c);
// The clock of the runner's internal deadlines and relative waits.
inline int64_t tarvel_deadline_now() { return tarvel_clock_ns(TARVEL_CLOCK_BOOT); }

// The boot time in seconds since the epoch, as every program sees it; -1 when
// the host does not say.
int64_t tarvel_boot_time_s();

// The target host's clock ids for each role, kept as data: CLOCK_REALTIME 0,
// CLOCK_UPTIME_RAW 8, CLOCK_MONOTONIC 6, CLOCK_PROCESS_CPUTIME_ID 12,
// CLOCK_THREAD_CPUTIME_ID 16.
extern const int tarvel_mac_clock_id[TARVEL_NCLOCKS];
