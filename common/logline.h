// One log line of a host program that carries what a guest sent (names,
// values, paths): written to standard error with one write, its control
// characters before the last line feed escaped (\n, \x1b), so that no guest
// text makes a line of its own or moves the terminal's cursor.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <unistd.h>

// Escapes text[0..len) into out (cap bytes, at least 8) and returns the
// bytes written; what does not fit is left out whole, never half an escape.
inline size_t tarvel_log_escape(const char *text, size_t len, char *out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c != 0x7f) {
            if (n + 1 > cap) break;
            out[n++] = (char)c;
            continue;
        }
        const char *name = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        char hex[5];
        if (!name) {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            name = hex;
        }
        size_t k = name[2] ? 4 : 2;
        if (n + k > cap) break;
        for (size_t j = 0; j < k; j++) out[n++] = name[j];
    }
    return n;
}

// Writes prefix and the formatted text as one line on standard error. A text
// that ends in a line feed keeps it; one cut at the buffer's end gets one.
inline void tarvel_log_v(const char *prefix, const char *fmt, va_list ap) {
    char text[2048];
    int r = vsnprintf(text, sizeof text, fmt, ap);
    size_t len = r < 0 ? 0 : (size_t)r < sizeof text ? (size_t)r : sizeof text - 1;
    bool feed = len == sizeof text - 1 || (len > 0 && text[len - 1] == '\n');
    if (len > 0 && text[len - 1] == '\n') len--;
    char line[4 * sizeof text + 64];
    size_t n = 0;
    for (; prefix[n] && n < 32; n++) line[n] = prefix[n];
    n += tarvel_log_escape(text, len, line + n, sizeof line - n - 1);
    if (feed) line[n++] = '\n';
    (void)!write(2, line, n);
}
