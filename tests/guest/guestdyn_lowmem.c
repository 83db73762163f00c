/* Loads and stores through pointers below 4 GiB into a low-window mapping:
   each site is patched on its first fault. The library's two sites share a
   code page, which a profile of an earlier run patches at once. */
#include <dlfcn.h>
#include <stdio.h>
#include <sys/mman.h>

static __attribute__((noinline)) long load8(long p) {
    long v;
    __asm__ volatile("ldr %0, [%1, #8]" : "=r"(v) : "r"(p) : "memory");
    return v;
}

/* ldr x, [base, #8]! : returns the base register afterwards. */
static __attribute__((noinline)) long load8_writeback(long p) {
    long v;
    __asm__ volatile("ldr %1, [%0, #8]!" : "+r"(p), "=r"(v) : : "memory");
    return p;
}

int main(void) {
    long *w = mmap((void *)0x20000, 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    printf("mapped at %p\n", (void *)w);
    w[0] = 0x1100;
    w[1] = 0x22;
    printf("load: %#lx %#lx\n", load8((long)w), load8((long)w));
    long host[2] = {0, 0x33};
    printf("host: %#lx\n", load8((long)host));
    printf("base after write-back: %#lx\n", load8_writeback((long)w));
    void *h = dlopen("/system/lib/libtv_low.so", RTLD_NOW);
    long (*low2)(long) = h ? (long (*)(long))dlsym(h, "tv_low2") : 0;
    if (!low2) return 1;
    printf("library: %#lx\n", low2((long)w));
    return 0;
}
