/*
 * Gives small programs a runtime of their own: self-relocation, memory and string helpers, number
 * parsing and output. tv_relocate has to run before any code that relies on an absolute pointer.
 * Text goes from tv_puts or tv_printf through tv_write to the system call, and tv_printf gathers
 * its whole message in a stack buffer first. No heap or global state is kept.
 */
#include "probe.h"

#include <stdarg.h>

typedef struct {
    i64 tag;
    u64 val;
} dyn_t;
typedef struct {
    u64 off, info;
    i64 addend;
} rela_t;

// Runs before any absolute pointer is used: only pc-relative addressing here.
__attribute__((used)) void tv_relocate(u64 base, const dyn_t *dyn) {
    u64 rela = 0, relasz = 0;
    // A zero tag ends the table. Without a size entry relasz stays 0 and the loop below does
    // nothing.
    for (; dyn->tag; dyn++) {
        if (dyn->tag == 7) rela = dyn->val;    // DT_RELA
        if (dyn->tag == 8) relasz = dyn->val;  // DT_RELASZ
    }
    const rela_t *r = (const rela_t *)(base + rela);
    // The size is in bytes: 72 makes three entries of 24. The type sits in the low 32 bits of
    // info, and entries of other types are left alone.
    for (u64 i = 0; i < relasz / sizeof(rela_t); i++)
        if ((u32)r[i].info == 1027)  // R_AARCH64_RELATIVE
            *(u64 *)(base + r[i].off) = base + (u64)r[i].addend;
}

void *tv_memset(void *d, int c, u64 n) {
    // volatile keeps the compiler from turning this loop into a call to memset, which would come
    // straight back here.
    volatile u8 *p = (volatile u8 *)d;
    while (n--) *p++ = (u8)c;
    return d;
}

void *tv_memcpy(void *d, const void *s, u64 n) {
    volatile u8 *p = (volatile u8 *)d;
    const u8 *q = (const u8 *)s;
    while (n--) *p++ = *q++;
    return d;
}

// The compiler may emit calls to these for struct copies and zeroing.
void *memset(void *d, int c, u64 n) { return tv_memset(d, c, n); }
void *memcpy(void *d, const void *s, u64 n) { return tv_memcpy(d, s, n); }

u64 tv_strlen(const char *s) {
    u64 n = 0;
    while (s[n]) n++;
    return n;
}

int tv_strcmp(const char *a, const char *b) {
    while (*a && *a == *b) a++, b++;
    return (u8)*a - (u8)*b;
}

int tv_strncmp(const char *a, const char *b, u64 n) {
    for (; n; n--, a++, b++) {
        if (*a != *b) return (u8)*a - (u8)*b;
        if (!*a) return 0;
    }
    return 0;
}

// Takes decimal or 0x hex after an optional minus, so -0x10 gives -16. Parsing stops at the first
// other character, and no digits give 0.
i64 tv_atol(const char *s) {
    int neg = 0;
    if (*s == '-') neg = 1, s++;
    u64 v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2;; s++) {
            char c = *s;
            if (c >= '0' && c <= '9') v = v * 16 + (u64)(c - '0');
            else if (c >= 'a' && c <= 'f') v = v * 16 + (u64)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v = v * 16 + (u64)(c - 'A' + 10);
            else break;
        }
    } else {
        for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (u64)(*s - '0');
    }
    return neg ? -(i64)v : (i64)v;
}

void tv_write(int fd, const char *s, u64 n) {
    while (n) {
        // A short write moves on by the bytes taken; an error or zero drops the rest silently.
        i64 r = tv_sys3(64, fd, (i64)s, (i64)n);
        if (r <= 0) return;
        s += r, n -= (u64)r;
    }
}

void tv_puts(const char *s) { tv_write(1, s, tv_strlen(s)); }

void tv_exit(int code) {
    for (;;) tv_sys1(94, code);
}

static char *put_num(char *p, u64 v, int base, int neg, int prefix) {
    char tmp[24];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse. The do-while makes 0 print one
    // digit.
    do {
        int d = (int)(v % (u64)base);
        tmp[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v /= (u64)base;
    } while (v);
    if (neg) *p++ = '-';
    if (prefix) *p++ = '0', *p++ = 'x';
    while (n) *p++ = tmp[--n];
    return p;
}

void tv_printf(const char *fmt, ...) {
    char buf[1024];
    // The 64 bytes kept back hold the longest number begun just before end, 20 digits or a sign
    // and 19; longer messages are cut.
    char *p = buf, *end = buf + sizeof buf - 64;
    va_list ap;
    va_start(ap, fmt);
    for (; *fmt && p < end; fmt++) {
        if (*fmt != '%') {
            *p++ = *fmt;
            continue;
        }
        fmt++;
        int alt = 0, lng = 0;
        if (*fmt == '#') alt = 1, fmt++;
        if (*fmt == 'l') lng = 1, fmt++;
        switch (*fmt) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s) s = "(null)";
            while (*s && p < end) *p++ = *s++;
            break;
        }
        case 'c':
            *p++ = (char)va_arg(ap, int);
            break;
        case 'd': {
            i64 v = lng ? va_arg(ap, i64) : va_arg(ap, int);
            p = put_num(p, v < 0 ? (u64)-v : (u64)v, 10, v < 0, 0);
            break;
        }
        case 'u':
            p = put_num(p, lng ? va_arg(ap, u64) : va_arg(ap, unsigned), 10, 0, 0);
            break;
        case 'x':
            p = put_num(p, lng ? va_arg(ap, u64) : va_arg(ap, unsigned), 16, 0, alt);
            break;
        case 'p':
            p = put_num(p, (u64)va_arg(ap, void *), 16, 0, 1);
            break;
        default:
            *p++ = *fmt;
            break;
        }
    }
    va_end(ap);
    tv_write(1, buf, (u64)(p - buf));
}
