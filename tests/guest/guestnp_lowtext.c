/* A program that is not position independent, its text linked at 0x20000000
   (512 MiB: inside the low 4 GiB, and further than a branch reaches from
   any free address space), started through glibc's loader. Its own code
   holds a system call and reads of the thread pointer, which the runner must
   answer although no stub for them can be placed near it. */
#include "runner/linux/callnr.h"

#include <stdio.h>
#include <unistd.h>

static long raw_getuid(void) {
    register long x8 __asm__("x8") = LX_NR_getuid;
    register long x0 __asm__("x0");
    __asm__ volatile("svc #0" : "=r"(x0) : "r"(x8) : "memory");
    return x0;
}

int main(int argc, char **argv) {
    unsigned long tp, lib_tp;
    __asm__ volatile("mrs %0, tpidr_el0" : "=r"(tp));
    lib_tp = (unsigned long)__builtin_thread_pointer();
    printf("text at %p\n", (void *)main);
    printf("raw getuid=%ld libc getuid=%d\n", raw_getuid(), (int)getuid());
    printf("tp %s\n", tp == lib_tp && tp != 0 ? "kept" : "lost");
    for (int i = 1; i < argc; i++) printf("arg %s\n", argv[i]);
    return 0;
}
