/* What only the runner answers: the launch spec's uid, the runner's release, the
   fixed CTR_EL0; and glibc's own start-up: malloc, stdio, thread-local data
   and the guest's thread pointer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

static __thread long counter = 40;

int main(int argc, char **argv) {
    char *text = malloc(64);
    counter += 2;
    snprintf(text, 64, "tls=%ld", counter);
    struct utsname u;
    uname(&u);
    unsigned long ctr, tp, back;
    __asm__ volatile("mrs %0, ctr_el0" : "=r"(ctr));
    __asm__ volatile("mrs %0, tpidr_el0" : "=r"(tp));
    /* The guest's own thread pointer survives a write and a read back. */
    __asm__ volatile("msr tpidr_el0, %1\n\tmrs %0, tpidr_el0\n\tmsr tpidr_el0, %2"
                     : "=&r"(back) : "r"(0x1234ul), "r"(tp));
    printf("%s uid=%d release=%s ctr=%#lx tp=%s\n", text, (int)getuid(), u.release, ctr,
           back == 0x1234 ? "kept" : "lost");
    for (int i = 1; i < argc; i++) printf("arg %s\n", argv[i]);
    free(text);
    return 0;
}
