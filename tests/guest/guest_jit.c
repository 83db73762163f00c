/* Code the guest writes and runs: in memory mapped writable and executable,
   made executable by mprotect, stored into while it runs, and flushed with
   __builtin___clear_cache (ic ivau). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

typedef long (*fn_t)(void);

static const uint32_t RET = 0xd65f03c0;

static uint32_t mov_w0(unsigned v) { return 0x52800000 | v << 5; }

static void put(uint32_t *at, const uint32_t *w, int n) {
    memcpy(at, w, 4 * (size_t)n);
    __builtin___clear_cache((char *)at, (char *)(at + n));
}

int main(void) {
    setvbuf(stdout, 0, _IOLBF, 0); /* lines are out before a fault ends the run */
    /* Writable and executable at once, as the guest sees it. */
    uint32_t *p = mmap(0, 16384, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint32_t a[] = {mov_w0(42), RET};
    put(p, a, 2);
    printf("rwx first: %ld\n", ((fn_t)p)());
    uint32_t b[] = {mov_w0(43), RET};
    put(p, b, 2);
    printf("rwx again: %ld\n", ((fn_t)p)());

    /* Written, then made executable: its svc is the runner's.
       mov x8, #174 (getuid); svc #0; ret. */
    uint32_t *q = mmap(0, 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint32_t c[] = {0xd28015c8, 0xd4000001, RET};
    memcpy(q, c, sizeof c);
    mprotect(q, 16384, PROT_READ | PROT_EXEC);
    printf("mprotect: getuid=%ld\n", ((fn_t)q)());

    /* Stores into the page it runs from: adr x1, data; mov x2, #7;
       str x2, [x1]; ldr x0, [x1]; ret; data. */
    uint32_t d[] = {0x100000a1, 0xd28000e2, 0xf9000022, 0xf9400020, RET, 0, 0};
    put(p, d, 7);
    printf("own page: %ld\n", ((fn_t)p)());

    /* A page made writable again stays a W^X page: new code without
       another mprotect. */
    mprotect(q, 16384, PROT_READ | PROT_WRITE);
    uint32_t e[] = {mov_w0(44), RET};
    put(q, e, 2);
    printf("kept: %ld\n", ((fn_t)q)());

    /* A system call in writable and executable memory: rewritten when the
       page first runs. */
    uint32_t *r = mmap(0, 16384, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    put(r, c, 3);
    printf("rwx svc: getuid=%ld\n", ((fn_t)r)());
    return 0;
}
