// The vsync estimator on a clock of the test's own: stamps every 16.67 ms,
// stamps with gaps, stamps that stop, and no stamps at all.
#include "common/vsync.h"
#include "hal/vsync.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t P = TARVEL_VSYNC_PERIOD_NS, MS = 1000000, T0 = 1000 * MS * 1000;

// Runs the loop as the vsync thread does, on a fake clock: each round
// waits as vsync_wait says, or until the next stamp arrives (delivered
// `delay` after its time). Returns the ticks until `until`.
struct sim {
    tarvel_vsync v;
    int64_t now = T0;
    std::vector<int64_t> ticks, periods;
    std::vector<bool> from_host;
    explicit sim() { vsync_init(&v, now); }
    void run(const std::vector<int64_t> &stamps, int64_t delay, int64_t until) {
        size_t next = 0;
        while (now < until) {
            int64_t wake = now + vsync_wait(&v, now);
            if (wake > until && (next >= stamps.size() || stamps[next] + delay > until)) break;
            bool have = false;
            uint64_t stamp = 0;
            if (next < stamps.size() && stamps[next] + delay <= wake) {
                wake = std::max(now, stamps[next] + delay);
                stamp = (uint64_t)stamps[next++];
                have = true;
            }
            now = wake;
            int64_t t;
            if (vsync_round(&v, now, have, stamp, &t)) {
                ticks.push_back(t);
                periods.push_back(v.period);
                from_host.push_back(have);
            }
        }
    }
};

std::vector<int64_t> every(int64_t from, int64_t step, int n) {
    std::vector<int64_t> s;
    for (int i = 0; i < n; i++) s.push_back(from + i * step);
    return s;
}

TEST(Vsync, TimerAloneTicksEveryPeriod) {
    sim s;
    s.run({}, 0, T0 + 10 * P + 1);
    ASSERT_EQ(s.ticks.size(), 10u);
    for (size_t i = 0; i < s.ticks.size(); i++) EXPECT_EQ(s.ticks[i], T0 + (int64_t)(i + 1) * P);
    EXPECT_EQ(s.v.timer_ticks, 10);
    EXPECT_EQ(s.v.timer_late_max, 0);
}

TEST(Vsync, StampsSteerPeriodAndPhase) {
    // The Mac's refresh at 60.00 Hz: 16,666,667 ns, arriving 1 ms late.
    sim s;
    std::vector<int64_t> stamps = every(T0 + 5 * MS, 16666667, 200);
    s.run(stamps, MS, stamps.back() + MS);
    ASSERT_EQ(s.ticks.size(), 200u);
    for (size_t i = 0; i < s.ticks.size(); i++) {
        EXPECT_TRUE(s.from_host[i]) << i;
        EXPECT_LE(std::llabs(s.ticks[i] - stamps[i]), 200000) << "tick " << i << " follows its stamp";
    }
    EXPECT_NEAR((double)s.v.period, 16666667.0, 40.0);
    EXPECT_EQ(s.v.host_ticks, 200);
    EXPECT_EQ(s.v.host_late_min, MS);
    // The next deadline is one period after the last tick.
    EXPECT_EQ(s.v.next_deadline, s.ticks.back() + s.v.period);
}

TEST(Vsync, GapsOutsideTheWindowLeaveThePeriod) {
    struct {
        int64_t gap;
        bool counts;
    } cases[] = {{4 * MS, false}, {4 * MS + 1, true}, {59 * MS, true}, {60 * MS, false}};
    for (auto &c : cases) {
        tarvel_vsync v;
        vsync_init(&v, T0);
        int64_t t;
        ASSERT_TRUE(vsync_round(&v, T0 + MS, true, (uint64_t)(T0 + MS), &t));
        ASSERT_TRUE(vsync_round(&v, T0 + MS + c.gap, true, (uint64_t)(T0 + MS + c.gap), &t));
        int64_t want = c.counts ? (31 * P + c.gap) / 32 : P;
        EXPECT_EQ(v.period, want) << c.gap;
    }
}

TEST(Vsync, PhaseFollowsOrJumps) {
    tarvel_vsync v;
    vsync_init(&v, T0);
    int64_t t;
    vsync_round(&v, T0 + 2 * P, true, (uint64_t)(T0 + P), &t);
    EXPECT_EQ(t, T0 + P) << "the first stamp is the phase";
    // 1.6 ms after the prediction: the phase moves a sixteenth of the way.
    vsync_round(&v, T0 + 3 * P, true, (uint64_t)(T0 + 2 * P + 1600000), &t);
    int64_t predicted = T0 + P + v.period;
    EXPECT_EQ(t, predicted + (T0 + 2 * P + 1600000 - predicted) / 16);
    // More than half a period away: the phase becomes the stamp.
    int64_t far = t + v.period + v.period / 2 + MS;
    vsync_round(&v, far + MS, true, (uint64_t)far, &t);
    EXPECT_EQ(t, far);
    // A stamp from the future is taken as now.
    int64_t now = far + 5 * MS;
    vsync_round(&v, now, true, (uint64_t)(now + v.period - 100), &t);
    EXPECT_EQ(t, now);
}

TEST(Vsync, TimerTakesOver50msAfterTheLastStampArrived) {
    sim s;
    std::vector<int64_t> stamps = every(T0 + 3 * MS, P, 30);
    int64_t last_arrival = stamps.back() + 2 * MS;
    s.run(stamps, 2 * MS, last_arrival + 50 * MS + 5 * P + 1);
    // The stamps' ticks, then the first timer tick 50 ms after the last
    // arrival, then one every period.
    size_t host = 0;
    while (host < s.ticks.size() && s.from_host[host]) host++;
    ASSERT_EQ(host, stamps.size());
    ASSERT_GE(s.ticks.size(), host + 5);
    int64_t first_timer_round = last_arrival + 50 * MS;
    EXPECT_EQ(s.ticks[host], s.ticks[host - 1] + s.periods[host - 1]) << "the overdue deadline";
    EXPECT_EQ(s.periods[host], P);
    for (size_t i = host + 1; i < host + 5; i++)
        EXPECT_EQ(s.ticks[i], first_timer_round + (int64_t)(i - host) * P) << i;
    EXPECT_EQ(s.v.timer_ticks, (int64_t)(s.ticks.size() - host));
    EXPECT_GT(s.v.timer_late_max, 16 * MS);
}

TEST(Vsync, LateTimerRoundsAreCounted) {
    tarvel_vsync v;
    vsync_init(&v, T0);
    int64_t t;
    EXPECT_FALSE(vsync_round(&v, T0 + P - 1, false, 0, &t)) << "before the deadline";
    ASSERT_TRUE(vsync_round(&v, T0 + P + 3 * MS, false, 0, &t));
    EXPECT_EQ(t, T0 + P);
    EXPECT_EQ(v.next_deadline, T0 + 2 * P) << "a little late: the deadlines keep their phase";
    ASSERT_TRUE(vsync_round(&v, T0 + 2 * P + 9 * MS, false, 0, &t));
    ASSERT_TRUE(vsync_round(&v, T0 + 5 * P, false, 0, &t));
    EXPECT_EQ(v.next_deadline, T0 + 5 * P + P) << "more than a period late: from now";
    EXPECT_EQ(v.timer_ticks, 3);
    EXPECT_EQ(v.timer_over2, 3);
    EXPECT_EQ(v.timer_over8, 2);
    EXPECT_FALSE(vsync_stats_due(&v, T0 + TARVEL_VSYNC_STATS_NS - 1));
    EXPECT_TRUE(vsync_stats_due(&v, T0 + TARVEL_VSYNC_STATS_NS));
    char line[512];
    vsync_stats_line(&v, T0 + TARVEL_VSYNC_STATS_NS, line, sizeof line);
    EXPECT_STREQ(line,
                 "vsync: 0 from the Mac display (period 16.67 ms), 3 from the timer in 10.0 s; timer late by "
                 "15.11 ms on average, at most 33.33 ms, 3 over 2 ms, 2 over 8 ms; host ticks arrive 0.00 ms "
                 "after their time on average (0.00 to 0.00)");
    EXPECT_EQ(v.timer_ticks, 0) << "a new period";
}

} // namespace
