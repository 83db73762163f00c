/* A library that makes its own system call: getuid through svc #0. */
#include "runner/linux/callnr.h"

int tv_value(void) {
    register long x8 __asm__("x8") = LX_NR_getuid;
    register long x0 __asm__("x0");
    __asm__ volatile("svc #0" : "=r"(x0) : "r"(x8) : "memory");
    return (int)x0;
}
