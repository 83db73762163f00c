// What the benchmarks share: the clock they read and a process's resident size.
#pragma once
#include <sys/types.h>
#include <time.h>

#include <fstream>
#include <string>

// Seconds on the monotonic clock.
inline double bench_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// VmRSS of pid in KiB; -1 when it cannot be read.
inline long bench_rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
