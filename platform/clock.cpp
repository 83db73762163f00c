#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The target host's uptime clock stops in sleep, like Linux's CLOCK_MONOTONIC;
// its monotonic clock counts sleep, like CLOCK_BOOTTIME.
static const clockid_t k_host_id[TARVEL_NCLOCKS] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME,
                                                    CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};

const int tarvel_mac_clock_id[TARVEL_NCLOCKS] = {0, 8, 6, 12, 16};

clockid_t tarvel_clock_id(tarvel_clock c) { return k_host_id[c < TARVEL_NCLOCKS ? c : TARVEL_CLOCK_REALTIME]; }

int64_t tarvel_clock_ns(tarvel_clock c) {
    timespec ts;
    clock_gettime(tarvel_clock_id(c), &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t tarvel_boot_time_s() {
    FILE *f = fopen("/proc/stat", "re");
    if (!f) return -1;
    // The interrupt line before it can be long: read line by line.
    char *line = nullptr;
    size_t cap = 0;
    int64_t t = -1;
    while (getline(&line, &cap, f) > 0)
        if (strncmp(line, "btime ", 6) == 0) {
            t = strtoll(line + 6, nullptr, 10);
            break;
        }
    free(line);
    fclose(f);
    return t;
}
