/*
 * Writes log lines to Android's log when its header is there at build time, otherwise to stderr;
 * log_fatal then aborts the process.
 */
#include "camera/core/log.h"

#if __has_include(<android/log.h>)
#include <android/log.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace provider {

namespace {
constexpr char kTag[] = "camera.provider.ranchu";

void vlog(log_level level, const char *fmt, va_list ap) {
#if __has_include(<android/log.h>)
    __android_log_vprint(level, kTag, fmt, ap);
#else
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    // The level indexes the letters, so LOG_DEBUG (3) prints D; new levels must stay within the
    // string.
    fprintf(stderr, "%c/%s: %s\n", "??VDIWEFS"[level], kTag, line);
#endif
}
} // namespace

void log_print(log_level level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}

void log_fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_FATAL, fmt, ap);
    va_end(ap);
    abort();
}

} // namespace provider
