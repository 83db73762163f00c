/* Lock-free loops on memory in the low 4 GiB: a page at 0x80000000 (and,
   to compare, one above 4 GiB), each load-exclusive and store-exclusive form
   in a compare-and-swap loop of at most 1000 tries, then threads adding to
   one word with exclusive pairs. Prints one line per form and address:
   "FORM ADDR: ok VALUE" when a store-exclusive succeeded and memory holds
   what it stored, "FORM ADDR: failed" when 1000 tries never did. Then the
   cache-zeroing instruction (dc zva) there, alone and in glibc's memset. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#define TRIES 1000

/* One CAS loop: load-exclusive LD, store-exclusive ST of NEW to [p];
   the status register must end 0 within TRIES tries. */
#define CAS1(name, LD, ST, R, T)                                                         \
    static int name(void *p, uint64_t nv, uint64_t *seen) {                               \
        uint64_t old;                                                                     \
        uint32_t st = 1;                                                                  \
        int n = 0;                                                                        \
        while (n < TRIES) {                                                               \
            n++;                                                                          \
            __asm__ volatile(LD " %" R "0, [%2]\n\t" ST " %w1, %" R "3, [%2]"             \
                             : "=&r"(old), "=&r"(st)                                      \
                             : "r"(p), "r"((T)nv)                                         \
                             : "memory");                                                 \
            if (st == 0) break;                                                           \
        }                                                                                 \
        *seen = old;                                                                      \
        return st == 0 ? n : -1;                                                          \
    }

CAS1(cas_w, "ldxr", "stxr", "w", uint32_t)
CAS1(cas_x, "ldxr", "stxr", "x", uint64_t)
CAS1(cas_ax, "ldaxr", "stlxr", "x", uint64_t)
CAS1(cas_b, "ldxrb", "stxrb", "w", uint32_t)
CAS1(cas_ah, "ldaxrh", "stlxrh", "w", uint32_t)

/* Pairs: both registers are loaded and stored. */
#define CASP(name, LD, ST, R, T)                                                          \
    static int name(void *p, uint64_t nv, uint64_t *seen) {                               \
        uint64_t a, b;                                                                    \
        uint32_t st = 1;                                                                  \
        int n = 0;                                                                        \
        while (n < TRIES) {                                                               \
            n++;                                                                          \
            __asm__ volatile(LD " %" R "0, %" R "1, [%3]\n\t" ST " %w2, %" R "4, %" R "4, [%3]" \
                             : "=&r"(a), "=&r"(b), "=&r"(st)                              \
                             : "r"(p), "r"((T)nv)                                         \
                             : "memory");                                                 \
            if (st == 0) break;                                                           \
        }                                                                                 \
        *seen = a;                                                                        \
        (void)b;                                                                          \
        return st == 0 ? n : -1;                                                          \
    }

CASP(casp_x, "ldxp", "stxp", "x", uint64_t)
CASP(casp_aw, "ldaxp", "stlxp", "w", uint32_t)

/* A compare-and-swap as a Java virtual machine's atomics make it: the
   store only when the old value matched, retried when the store fails. */
static int cmpxchg(void *p, uint64_t expect, uint64_t nv, uint64_t *seen) {
    uint64_t old;
    uint32_t st;
    int n = 0;
    __asm__ volatile("1: add %w2, %w2, #1\n\t"
                     "ldaxr %0, [%3]\n\t"
                     "cmp %0, %4\n\t"
                     "b.ne 2f\n\t"
                     "stlxr %w1, %5, [%3]\n\t"
                     "cmp %w2, #" "1000" "\n\t"
                     "b.ge 2f\n\t"
                     "cbnz %w1, 1b\n\t"
                     "2:"
                     : "=&r"(old), "=&r"(st), "+r"(n)
                     : "r"(p), "r"(expect), "r"(nv)
                     : "memory", "cc");
    *seen = old;
    return old == expect && st == 0 ? n : -1;
}

struct form {
    const char *name;
    int (*fn)(void *, uint64_t, uint64_t *);
    int size; /* bytes of one register */
    int pair;
};

static const struct form FORMS[] = {
    {"ldxr/stxr w", cas_w, 4, 0},  {"ldxr/stxr x", cas_x, 8, 0},     {"ldaxr/stlxr x", cas_ax, 8, 0},
    {"ldxrb/stxrb", cas_b, 1, 0},  {"ldaxrh/stlxrh", cas_ah, 2, 0},  {"ldxp/stxp x", casp_x, 8, 1},
    {"ldaxp/stlxp w", casp_aw, 4, 1},
};

static volatile uint64_t *g_counter;

static void *adder(void *arg) {
    (void)arg;
    for (int i = 0; i < 20000; i++) {
        uint64_t v;
        uint32_t st;
        do
            __asm__ volatile("ldaxr %0, [%2]\n\tadd %0, %0, #1\n\tstlxr %w1, %0, [%2]"
                             : "=&r"(v), "=&r"(st)
                             : "r"(g_counter)
                             : "memory");
        while (st);
    }
    return NULL;
}

static void run(const char *label, char *page) {
    for (unsigned i = 0; i < sizeof FORMS / sizeof FORMS[0]; i++) {
        const struct form *f = &FORMS[i];
        char *p = page + 64 * (i + 1);
        uint64_t seen, nv = 0x1122334455667788ull;
        int n = f->fn(p, nv, &seen);
        uint64_t mask = f->size == 8 ? ~0ull : (1ull << 8 * f->size) - 1;
        /* The register's bytes, twice for a pair. */
        uint64_t want = nv & mask, got = *(volatile uint64_t *)p;
        if (f->pair && f->size == 4) want |= want << 32;
        if (!f->pair) got &= mask;
        int stored = got == want && (!f->pair || f->size == 4 || *(volatile uint64_t *)(p + 8) == nv);
        if (n > 0 && stored)
            printf("%s %s: ok %#llx\n", f->name, label, (unsigned long long)(nv & mask));
        else
            printf("%s %s: failed\n", f->name, label);
    }
    uint64_t seen;
    *(volatile uint64_t *)(page + 2048) = 5;
    int n = cmpxchg(page + 2048, 5, 6, &seen);
    int m = cmpxchg(page + 2048, 5, 7, &seen); /* the old value no longer matches */
    printf("cmpxchg %s: %s, then %s (saw %llu)\n", label, n > 0 ? "swapped" : "failed",
           m > 0 ? "swapped" : "refused", (unsigned long long)seen);

    g_counter = (volatile uint64_t *)(page + 4096);
    *g_counter = 0;
    pthread_t t[4];
    for (int i = 0; i < 4; i++) pthread_create(&t[i], NULL, adder, NULL);
    for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
    printf("threads %s: %llu\n", label, (unsigned long long)*g_counter);

    /* One block zeroed by dc zva, after an instruction of its own run of
       code; then memset's zeroing of a larger piece. */
    uint64_t dczid;
    __asm__ volatile("mrs %0, dczid_el0" : "=r"(dczid));
    size_t block = (size_t)4 << (dczid & 15);
    char *z = page + 16384;
    memset(z, 0x55, 4 * block);
    __asm__ volatile("add %0, %0, %1\n\tdc zva, %0" : "+r"(z) : "r"(block) : "memory");
    int zeroed = z[0] == 0 && z[block - 1] == 0 && z[-1] == 0x55 && z[block] == 0x55;
    memset(page + 32768, 0x55, 16384);
    memset(page + 32768 + 1024, 0, 8192);
    int set = page[32768 + 1023] == 0x55 && page[32768 + 1024] == 0 && page[32768 + 9215] == 0 &&
              page[32768 + 9216] == 0x55;
    printf("dc zva %s: %s; memset 0 %s\n", label, zeroed ? "zeroed" : "wrong", set ? "zeroed" : "wrong");
}

int main(void) {
    setvbuf(stdout, 0, _IOLBF, 0);
    char *low = mmap((void *)0x80000000ul, 65536, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    char *high = mmap(0, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (low != (char *)0x80000000ul || high == MAP_FAILED) {
        printf("mmap: %p %p\n", low, high);
        return 1;
    }
    run("low", low);
    run("high", high);
    return 0;
}
