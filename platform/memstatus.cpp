#include "platform/memstatus.h"

#include <cstdio>
#include <cstring>

int tarvel_mem_free_percent() {
    FILE *f = fopen("/proc/meminfo", "re");
    if (!f) return -1;
    long total = -1, avail = -1;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        sscanf(line, "MemTotal: %ld kB", &total);
        sscanf(line, "MemAvailable: %ld kB", &avail);
    }
    fclose(f);
    if (total <= 0 || avail < 0) return -1;
    return (int)(avail * 100 / total);
}

// Stall information stands in for the pressure level: warning when some task
// waited on memory a fifth of the last ten seconds, critical when all did.
// A kernel without it gives no level: unknown, as an unreadable sysctl is.
int tarvel_mem_pressure_level() {
    FILE *f = fopen("/proc/pressure/memory", "re");
    if (!f) return -1;
    double some = 0, full = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        sscanf(line, "some avg10=%lf", &some);
        sscanf(line, "full avg10=%lf", &full);
    }
    fclose(f);
    if (full >= 20) return 4;
    if (some >= 20) return 2;
    return 1;
}
