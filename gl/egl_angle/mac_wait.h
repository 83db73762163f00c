// The wait on a buffer's Mac hold deadline: before the driver draws into a
// window buffer that the Mac display may still be showing, it waits until the
// deadline in the buffer's trailer has passed, 50 ms at the most.
#pragma once
#include <cstdint>

struct tarvel_wait_clock {
    uint64_t (*now)();        // CLOCK_MONOTONIC in ns: the clock the display writes deadlines in
    void (*nap)(uint64_t ns);
};

struct tarvel_wait_stats {
    int64_t waits, us_waited, give_ups;
};

// The clock of the process.
extern const tarvel_wait_clock tarvel_wait_real_clock;

// Waits on the deadline (the u64 at trailer + 24), counting into st.
void tarvel_wait_mac(const uint8_t *trailer, const tarvel_wait_clock &clock, tarvel_wait_stats &st);
