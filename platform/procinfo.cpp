#include "platform/procinfo.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static int64_t clock_us(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// The start time is field 22 of /proc/<pid>/stat, in clock ticks since boot;
// the boot clock then converts it to wall-clock time (the boot time in whole
// seconds would be too coarse to compare with file times).
int64_t tarvel_proc_start_us(int pid) {
    if (pid <= 0) return -1;
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    char *p = strrchr(buf, ')');
    if (!p) return -1;
    p++;
    // p is at the space before field 3 (the state); step to the one before 22.
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (!p) return -1;
    }
    char *end;
    unsigned long long ticks = strtoull(p + 1, &end, 10);
    if (end == p + 1) return -1;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    int64_t since_boot = (int64_t)(ticks * 1000000ull / (unsigned long long)hz);
    return clock_us(CLOCK_REALTIME) - (clock_us(CLOCK_BOOTTIME) - since_boot);
}
