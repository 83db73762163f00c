// The composer's vsync clock: the Mac display's refresh stamps when they
// come, a 60 Hz timer when they do not. The arithmetic is kept apart from
// the thread that waits, so that it runs on any clock.
#pragma once
#include <cstdint>

struct tarvel_vsync {
    int64_t next_deadline;
    int64_t period;      // estimate, ns
    uint64_t last_stamp; // 0: none yet
    int64_t phase;       // estimate of the refresh time, 0: none yet
    int64_t arrival;     // when the last stamp arrived, 0: never
    int64_t stats_start;
    // Statistics since stats_start.
    int64_t timer_ticks, timer_late_sum, timer_late_max, timer_over2, timer_over8;
    int64_t host_ticks, host_late_sum, host_late_min, host_late_max;
};

constexpr int64_t TARVEL_VSYNC_FLOWING_NS = 50000000;    // stamps this recent keep the timer quiet
constexpr int64_t TARVEL_VSYNC_STATS_NS = 10000000000ll; // statistics period

void vsync_init(tarvel_vsync *v, int64_t now);
// How long to wait from now for the next round (0: none).
int64_t vsync_wait(const tarvel_vsync *v, int64_t now);
// One round at now, with the newest stamp that came (have_stamp). True when
// it is a tick, with its vsync time in *time.
bool vsync_round(tarvel_vsync *v, int64_t now, bool have_stamp, uint64_t stamp, int64_t *time);
// Whether the statistics period is over at now.
bool vsync_stats_due(const tarvel_vsync *v, int64_t now);
// The statistics line (without the prefix), then a new period from now.
void vsync_stats_line(tarvel_vsync *v, int64_t now, char *line, unsigned size);
