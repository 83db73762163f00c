// Reports of the guest GL libraries: "[angle]" lines on standard error, and
// the counters that keep reports that can repeat to a few.
#pragma once
#include <cstdio>

// One whole line per call, so that threads do not mix their reports.
#define TARVEL_ANGLE_SAY(fmt, ...) fprintf(stderr, "[angle] " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

// Counts one more occurrence of a report and says whether to show it: the
// first `first` times, then every `every`th time when every is not 0. The
// counters are plain process-wide integers: two threads may both show one.
inline bool tarvel_report_due(long &count, long first, long every = 0) {
    long c = count;
    if (every == 0 && c >= first) return false;
    count = c + 1;
    return c < first || (every && c % every == 0);
}
