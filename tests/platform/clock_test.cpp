// The clock roles: one host clock behind each, the same in every program.
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

// Checks each clock role against the host clock it should read, and the boot time against a value
// derived from two host clocks. Both tests take their reference readings through one nanosecond
// helper.
int64_t host_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

TEST(Clock, EachRoleReadsItsHostClock) {
    const struct {
        tarvel_clock role;
        clockid_t host;
        int mac;
    } cases[] = {
        {TARVEL_CLOCK_REALTIME, CLOCK_REALTIME, 0},
        {TARVEL_CLOCK_UPTIME, CLOCK_MONOTONIC, 8},
        {TARVEL_CLOCK_BOOT, CLOCK_BOOTTIME, 6},
        {TARVEL_CLOCK_PROCESS_CPU, CLOCK_PROCESS_CPUTIME_ID, 12},
        {TARVEL_CLOCK_THREAD_CPU, CLOCK_THREAD_CPUTIME_ID, 16},
    };
    for (auto &c : cases) {
        EXPECT_EQ(tarvel_clock_id(c.role), c.host) << (int)c.role;
        EXPECT_EQ(tarvel_mac_clock_id[c.role], c.mac) << (int)c.role;
        // The initialisers run in order, so the role's reading must fall between two readings of
        // the same host clock.
        int64_t before = host_ns(c.host), t = tarvel_clock_ns(c.role), after = host_ns(c.host);
        EXPECT_LE(before, t) << (int)c.role;
        EXPECT_LE(t, after) << (int)c.role;
    }
}

TEST(Clock, BootTimeIsNowLessTheTimeSinceBoot) {
    int64_t boot = tarvel_boot_time_s();
    ASSERT_GT(boot, 0);
    // The clocks are read at different moments and cut to whole seconds, hence the tolerance of 2.
    int64_t derived = (host_ns(CLOCK_REALTIME) - host_ns(CLOCK_BOOTTIME)) / 1000000000;
    EXPECT_NEAR(boot, derived, 2);
}

}  // namespace
