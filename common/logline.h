// One log line of a host program, made safe for text that comes from the
// guest (first lines, queries, file names): every control character before
// the line's own line feed is written escaped ("\n", "\r", "\t", "\x1b"), so
// that no such text makes a line of its own or moves the terminal.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>

// prefix, then text (len bytes, its last line feed dropped) escaped, then a
// line feed, into out (cap bytes, at least 8); the bytes written, without a
// NUL. A text too long for out is cut, and the line still ends.
inline size_t tarvel_log_line(char *out, size_t cap, const char *prefix, const char *text, size_t len) {
    size_t n = 0, plen = strlen(prefix);
    if (plen > cap - 2) plen = cap - 2;
    memcpy(out, prefix, plen);
    n = plen;
    if (len > 0 && text[len - 1] == '\n') len--;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c != 0x7f) {
            if (n + 2 > cap) break;
            out[n++] = (char)c;
            continue;
        }
        const char *name = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        char esc[5];
        size_t el = name ? 2 : (size_t)snprintf(esc, sizeof esc, "\\x%02x", c);
        if (n + el + 1 > cap) break;
        memcpy(out + n, name ? name : esc, el);
        n += el;
    }
    out[n++] = '\n';
    return n;
}
