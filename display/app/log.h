// The display app's log: one line per event on standard error, each written
// with one write so that lines from the pause queue and the vsync thread do
// not mix with the main thread's.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

// Writes "[display] " and the formatted text.
__attribute__((format(printf, 1, 2))) inline void dlog(const char *fmt, ...) {
    char buf[4096] = "[display] ";
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + 10, sizeof buf - 10, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 10 : (size_t)n + 10 < sizeof buf ? (size_t)n + 10 : sizeof buf - 1;
    ssize_t w = write(2, buf, len);
    (void)w;
}

// Seconds of the monotonic clock: the app's media time.
inline double media_time() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
