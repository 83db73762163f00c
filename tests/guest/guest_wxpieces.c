/* Code and what a JIT keeps beside it on one page mapped writable and
   executable: data written next to code that keeps running, code that
   stores into code a few KiB away on the same page, and a store that
   straddles a 4 KiB boundary from code on one side of it. Prints one line
   each; the results are the same wherever the program runs. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

typedef long (*fn0)(void);
typedef long (*fn1)(void *);
typedef long (*fn3)(void *, long, long);

static const uint32_t RET = 0xd65f03c0;

static uint32_t mov_w0(unsigned v) { return 0x52800000 | v << 5; }

static void put(char *at, const uint32_t *w, int n) {
    memcpy(at, w, 4 * (size_t)n);
    __builtin___clear_cache(at, at + 4 * n);
}

static char *rwx_page(void) {
    char *p = mmap(0, 16384, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("wxpieces: mmap");
        return 0;
    }
    return p;
}

int main(void) {
    setvbuf(stdout, 0, _IOLBF, 0);
    char *a = rwx_page(), *b = rwx_page(), *c = rwx_page();
    if (!a || !b || !c) return 1;

    /* ldr w1, [x0]; add w0, w1, #1; ret, at the page's start, reading a
       word that the loop writes 8 KiB further on. */
    uint32_t inc[] = {0xb9400001, 0x11000420, RET};
    put(a, inc, 3);
    long good = 0;
    for (int i = 0; i < 200; i++) {
        *(volatile uint32_t *)(a + 8192) = (uint32_t)i;
        good += ((fn1)a)(a + 8192) == i + 1;
    }
    printf("data beside code: %ld of 200\n", good);

    /* Code 4 KiB into the page stores a new first word into the code at
       its start: str w1, [x0]; ret. */
    uint32_t one[] = {mov_w0(1), RET}, poke[] = {0xb9000001, RET};
    put(b, one, 2);
    put(b + 4096, poke, 2);
    long before = ((fn0)b)();
    ((fn3)(b + 4096))(b, (long)mov_w0(5), 0);
    __builtin___clear_cache(b, b + 8);
    printf("code stored into from 4 KiB on: %ld then %ld\n", before, ((fn0)b)());

    /* stp x1, x2, [x0]; ldr x0, [x0, #8]; ret, 32 bytes before the first
       4 KiB boundary, storing 16 bytes across it, with code running on
       both sides of it. */
    uint32_t across[] = {0xa9000801, 0xf9400400, RET}, nine[] = {mov_w0(9), RET};
    put(c + 4064, across, 3);
    put(c + 4160, nine, 2);
    long n1 = ((fn0)(c + 4160))();
    long back = ((fn3)(c + 4064))(c + 4088, 0x1111, 0x2222);
    uint64_t lo, hi;
    memcpy(&lo, c + 4088, 8);
    memcpy(&hi, c + 4096, 8);
    printf("store across 4 KiB: %#lx %#llx %#llx, code beside it %ld %ld\n", back, (unsigned long long)lo,
           (unsigned long long)hi, n1, ((fn0)(c + 4160))());
    return 0;
}
