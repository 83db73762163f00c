// The provider's log lines, under its tag "camera.provider.ranchu". Failures
// read "%s:%d failure: %s" (function, line, the condition or value that
// failed) and, within a class or helper area, "%s:%s:%d failure: %s".
#pragma once
#include <cstdarg>

namespace provider {

enum log_level { LOG_DEBUG = 3, LOG_INFO = 4, LOG_WARN = 5, LOG_ERROR = 6, LOG_FATAL = 7 };

void log_print(log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Logs at the fatal level and aborts the provider: a fault of its own
// bookkeeping, never of what a peer sent.
[[noreturn]] void log_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

template <class T> T failure(const char *fn, int line, const char *text, T v) {
    log_print(LOG_ERROR, "%s:%d failure: %s", fn, line, text);
    return v;
}
template <class T> T failure_in(const char *area, const char *fn, int line, const char *text, T v) {
    log_print(LOG_ERROR, "%s:%s:%d failure: %s", area, fn, line, text);
    return v;
}

} // namespace provider

// The value of X, logged as a failure.
#define FAILURE(X) ::provider::failure(__func__, __LINE__, #X, (X))
#define FAILURE_IN(AREA, X) ::provider::failure_in(AREA, __func__, __LINE__, #X, (X))
#define FAILURE_TEXT(TEXT, X) ::provider::failure(__func__, __LINE__, TEXT, (X))
// A fault of the provider's own bookkeeping: when COND holds, the provider
// stops with its text.
#define FATAL_IF(COND)                                                                                       \
    do {                                                                                                     \
        if (COND) ::provider::log_fatal("%s:%d: %s", __func__, __LINE__, #COND);                             \
    } while (0)
// The same, logged with the text by which the condition is known.
#define FATAL_IF_TEXT(COND, TEXT)                                                                            \
    do {                                                                                                     \
        if (COND) ::provider::log_fatal("%s:%d: %s", __func__, __LINE__, TEXT);                              \
    } while (0)
