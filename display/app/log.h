// The display app's log: one line per event on standard error, each written
// with one write so that lines from the pause queue and the vsync thread do
// not mix with the main thread's.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

// Writes "[display] " and the formatted text as one line: control
// characters before its last line feed are written escaped (\n, \x1b), so
// that a name or a text from the guest cannot make a line of its own.
__attribute__((format(printf, 1, 2))) inline void dlog(const char *fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    // A text cut at the buffer's end still ends its line.
    bool feed = (len > 0 && text[len - 1] == '\n') || len == sizeof text - 1;
    if (len > 0 && text[len - 1] == '\n') len--;
    char buf[4096 + 16] = "[display] ";
    size_t out = 10;
    for (size_t i = 0; i < len && out + 5 < sizeof buf; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c != 0x7f) {
            buf[out++] = (char)c;
            continue;
        }
        if (out + 5 >= sizeof buf - 1) break;
        const char *name = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        out +=
            name ? (size_t)snprintf(buf + out, 3, "%s", name) : (size_t)snprintf(buf + out, 5, "\\x%02x", c);
    }
    if (feed) buf[out++] = '\n';
    ssize_t w = write(2, buf, out);
    (void)w;
}

// Whether every event is logged (--verbose), not only the usual ones: the
// log's own setting, made once at start-up before any other thread runs.
bool log_verbose();
void log_set_verbose(bool on);

// Seconds of the monotonic clock: the app's media time.
inline double media_time() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
