// Freestanding aarch64 probe programs: no libc, position independent, calling
// the runner through the system-call gate page. Calls are named LX_NR_<call>,
// from the runner's own list.
#pragma once
#include "runner/linux/callnr.h"

typedef unsigned long u64;
typedef long i64;
typedef unsigned int u32;
typedef unsigned char u8;
typedef unsigned short u16;

#define TV_GATE 0x12dff0000ul

#ifdef __cplusplus
extern "C" {
#endif

// A system call through the gate (x16 carries the return address).
i64 tv_sys(i64 nr, i64 a0, i64 a1, i64 a2, i64 a3, i64 a4, i64 a5);
static inline i64 tv_sys0(i64 nr) { return tv_sys(nr, 0, 0, 0, 0, 0, 0); }
static inline i64 tv_sys1(i64 nr, i64 a) { return tv_sys(nr, a, 0, 0, 0, 0, 0); }
static inline i64 tv_sys2(i64 nr, i64 a, i64 b) { return tv_sys(nr, a, b, 0, 0, 0, 0); }
static inline i64 tv_sys3(i64 nr, i64 a, i64 b, i64 c) { return tv_sys(nr, a, b, c, 0, 0, 0); }
// clone through the gate. With a stack the child runs fn(arg) there and
// exits with its result; without one both sides return as from clone.
i64 tv_clone(u64 flags, void *stack, int *ptid, u64 tls, int *ctid, int (*fn)(void *), void *arg);
// The same call made with a plain svc #0.
i64 tv_svc(i64 nr, i64 a0, i64 a1, i64 a2, i64 a3, i64 a4, i64 a5);

// Output on descriptor 1: tv_printf knows %s %c %d %u %ld %lu %x %lx %p %%
// and an optional '#' for a 0x prefix.
void tv_write(int fd, const char *s, u64 n);
void tv_puts(const char *s);
void tv_printf(const char *fmt, ...);
__attribute__((noreturn)) void tv_exit(int code);

u64 tv_strlen(const char *s);
int tv_strcmp(const char *a, const char *b);
int tv_strncmp(const char *a, const char *b, u64 n);
i64 tv_atol(const char *s);  // decimal, or hex with 0x; an optional '-'
void *tv_memset(void *d, int c, u64 n);
void *tv_memcpy(void *d, const void *s, u64 n);

// The probe's own entry, called by the start code.
int probe_main(int argc, char **argv, char **envp, u64 *auxv);

#ifdef __cplusplus
}
#endif
