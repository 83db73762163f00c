// The vsync estimator: a period estimate from the spacing of the Mac's
// stamps, a phase that follows them, and a timer that takes over 50 ms after
// the last stamp arrived.
#include "hal/vsync.h"

#include "common/vsync.h"

#include <cstdio>

namespace {
// An arrival of 0 means no stamp has ever come, so the timer may tick from the start.
bool flowing(const tarvel_vsync *v, int64_t now) {
    return v->arrival != 0 && now - v->arrival < TARVEL_VSYNC_FLOWING_NS;
}

void reset_stats(tarvel_vsync *v, int64_t now) {
    v->stats_start = now;
    v->timer_ticks = v->timer_late_sum = v->timer_late_max = v->timer_over2 = v->timer_over8 = 0;
    v->host_ticks = v->host_late_sum = v->host_late_min = v->host_late_max = 0;
}
} // namespace

void vsync_init(tarvel_vsync *v, int64_t now) {
    *v = {};
    v->next_deadline = now + TARVEL_VSYNC_PERIOD_NS;
    v->period = TARVEL_VSYNC_PERIOD_NS;
    reset_stats(v, now);
}

int64_t vsync_wait(const tarvel_vsync *v, int64_t now) {
    // While stamps flow, vsync_round refuses timer ticks, so waking at the deadline would be
    // useless; the wait lasts until the stamps count as stopped.
    int64_t until = flowing(v, now) ? v->arrival + TARVEL_VSYNC_FLOWING_NS : v->next_deadline;
    return until > now ? until - now : 0;
}

bool vsync_round(tarvel_vsync *v, int64_t now, bool have_stamp, uint64_t stamp, int64_t *time) {
    if (have_stamp) {
        int64_t s = (int64_t)stamp;
        if (v->last_stamp) {
            int64_t d = s - (int64_t)v->last_stamp;
            // Spacings outside this range, such as repeats, backward steps or long gaps, leave the
            // estimate alone. Others weigh 1/32: a spacing 320000 ns above the period raises it by
            // 10000 ns.
            if (d >= 4000001 && d < 60000000) v->period = (31 * v->period + d) / 32;
        }
        if (v->phase == 0) {
            v->phase = s;
        } else {
            int64_t predicted = v->phase + v->period;
            int64_t off = s - predicted;
            // Within half a period of the prediction, only 1/16 of the error is taken, so a stamp
            // 1.6 ms off shifts the phase by 0.1 ms. A larger error, as after a skipped refresh,
            // jumps to the stamp.
            v->phase = (off < 0 ? -off : off) < v->period / 2 ? predicted + off / 16 : s;
        }
        // A tick's time is never later than now, which also keeps the lateness below from going
        // negative.
        int64_t t = v->phase < now ? v->phase : now;
        v->phase = t;
        int64_t late = now - t;
        // The reset minimum of 0 is no measurement, so the first tick replaces it; this must run
        // before host_ticks is raised.
        if (v->host_ticks == 0 || late < v->host_late_min) v->host_late_min = late;
        if (late > v->host_late_max) v->host_late_max = late;
        v->host_late_sum += late;
        v->host_ticks++;
        v->next_deadline = t + v->period;
        v->arrival = now;
        v->last_stamp = stamp;
        *time = t;
        return true;
    }
    if (flowing(v, now) || now < v->next_deadline) return false;
    int64_t late = now - v->next_deadline;
    v->timer_ticks++;
    v->timer_late_sum += late;
    if (late > v->timer_late_max) v->timer_late_max = late;
    if (late > 2000000) v->timer_over2++;
    if (late > 8000000) v->timer_over8++;
    *time = v->next_deadline;
    // More than a period late, the deadlines restart from now instead of ticking in a burst to
    // catch up; otherwise they keep their even spacing.
    v->next_deadline = (late > TARVEL_VSYNC_PERIOD_NS ? now : v->next_deadline) + TARVEL_VSYNC_PERIOD_NS;
    v->period = TARVEL_VSYNC_PERIOD_NS;
    return true;
}

bool vsync_stats_due(const tarvel_vsync *v, int64_t now) {
    return now - v->stats_start >= TARVEL_VSYNC_STATS_NS;
}

void vsync_stats_line(tarvel_vsync *v, int64_t now, char *line, unsigned size) {
    auto ms = [](double ns) { return ns / 1e6; };
    double timer_avg = v->timer_ticks ? ms((double)v->timer_late_sum / (double)v->timer_ticks) : 0;
    double host_avg = v->host_ticks ? ms((double)v->host_late_sum / (double)v->host_ticks) : 0;
    snprintf(line, size,
             "vsync: %ld from the Mac display (period %.2f ms), %ld from the timer in %.1f s; timer late by "
             "%.2f ms "
             "on average, at most %.2f ms, %ld over 2 ms, %ld over 8 ms; host ticks arrive %.2f ms after "
             "their time "
             "on average (%.2f to %.2f)",
             (long)v->host_ticks, ms((double)v->period), (long)v->timer_ticks,
             (double)(now - v->stats_start) / 1e9, timer_avg, ms((double)v->timer_late_max),
             (long)v->timer_over2, (long)v->timer_over8, host_avg, ms((double)v->host_late_min),
             ms((double)v->host_late_max));
    // Only after the line is formatted, since this clears the counts it prints.
    reset_stats(v, now);
}
