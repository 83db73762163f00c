#include "platform/proc.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int64_t tarvel_proc_start_us(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    char *p = strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long ticks = 0;
    int field = 2;
    char *save;
    for (char *tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(nullptr, " ", &save))
        if (++field == 22) {
            ticks = strtoull(tok, nullptr, 10);
            break;
        }
    if (field != 22) return -1;
    // The start time counts clock ticks of the boot-time clock; the offset
    // between that clock and real time, taken now, turns it into real time.
    timespec real, boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    int64_t offset_us = (real.tv_sec - boot.tv_sec) * 1000000LL + (real.tv_nsec - boot.tv_nsec) / 1000;
    long hz = sysconf(_SC_CLK_TCK);
    return offset_us + (int64_t)(ticks * 1000000ULL / (unsigned long long)(hz > 0 ? hz : 100));
}

int64_t tarvel_proc_footprint(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "re");
    if (!f) return -1;
    long anon = -1, swap = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        sscanf(line, "RssAnon: %ld kB", &anon);
        sscanf(line, "VmSwap: %ld kB", &swap);
    }
    fclose(f);
    return anon < 0 ? -1 : (int64_t)(anon + swap) * 1024;
}

bool tarvel_proc_stopped(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = pid > 0 ? fopen(path, "re") : nullptr;
    if (!f) return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The state follows the command name, which may hold blanks and ')'.
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' && (p[2] == 'T' || p[2] == 't');
}

int tarvel_peer_pid(int fd) {
    struct ucred cr;
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.pid <= 0) return -1;
    return cr.pid;
}
