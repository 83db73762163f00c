/* A JIT's cycle, as a Java virtual machine's code cache sees it: a large
   reservation whose pieces are committed writable and executable as code
   grows, methods written into two heaps far apart in it, each run as soon as
   it is written while the methods written before it keep running, and older
   methods patched now and then (an inline cache, say) and run again. Every
   result is checked against the same arithmetic done here.
   Usage: guest_jitcycle [methods [threads]]: with threads above 0 that many
   threads keep calling the methods written so far while the main thread
   writes more and patches others. Prints "methods=N patched=P mismatches=M sum=S"; the sum is
   that of the main thread's calls only, so that it does not depend on how
   the threads interleave. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

enum {
    RESERVE = 240 << 20,  /* the code cache's reservation */
    HEAP_A = 6 << 20,     /* offsets of its two method heaps */
    HEAP_B = 123 << 20,
    COMMIT = 1 << 20,     /* committed a piece at a time, as code grows */
    MAX_METHODS = 100000,
};

typedef uint32_t (*method_fn)(uint32_t);

struct method {
    uint32_t *code;
    uint32_t k;  /* the constant its first instruction moves into w1 */
    int body;    /* rounds of its body */
};

static struct method g_m[MAX_METHODS];
static atomic_int g_ready; /* methods that may be called */
static atomic_int g_stop;
static atomic_long g_thread_mismatches;
static char *g_base;
static uint64_t g_committed[2]; /* bytes committed in each heap */

static uint32_t movz_w1(uint32_t k) { return 0x52800001 | (k & 0xffff) << 5; }

/* What method m computes, done here. */
static uint32_t expect(const struct method *m, uint32_t x) {
    for (int i = 0; i < m->body; i++) {
        x += m->k;
        x ^= x >> 3;
    }
    return x;
}

/* Commits the heap's pieces up to end, writable and executable. */
static void commit(int heap, uint64_t end) {
    uint64_t at = heap ? HEAP_B : HEAP_A;
    while (g_committed[heap] < end) {
        void *p = mmap(g_base + at + g_committed[heap], COMMIT, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p == MAP_FAILED) {
            perror("jitcycle: commit");
            exit(1);
        }
        g_committed[heap] += COMMIT;
    }
}

/* Writes method i at *cp: movz w1, #k; body × (add w0, w0, w1;
   eor w0, w0, w0, lsr #3); ret. */
static void emit(int i, uint32_t **cp, int heap) {
    struct method *m = &g_m[i];
    m->k = (uint32_t)(i * 2654435761u >> 16) & 0xffff;
    m->body = 8 + (i * 37) % 120;
    uint32_t *p = *cp;
    uint64_t end = (uint64_t)((char *)(p + 2 + 2 * m->body) - g_base) - (heap ? HEAP_B : HEAP_A);
    commit(heap, end);
    m->code = p;
    *p++ = movz_w1(m->k);
    for (int r = 0; r < m->body; r++) {
        *p++ = 0x0b010000; /* add w0, w0, w1 */
        *p++ = 0x4a400c00; /* eor w0, w0, w0, lsr #3 */
    }
    *p++ = 0xd65f03c0; /* ret */
    __builtin___clear_cache((char *)m->code, (char *)p);
    /* Methods start on 64-byte lines, as a JIT aligns its entries. */
    *cp = (uint32_t *)(((uintptr_t)p + 63) & ~(uintptr_t)63);
}

static void *caller(void *arg) {
    uint32_t seed = (uint32_t)(uintptr_t)arg;
    while (!atomic_load(&g_stop)) {
        int n = atomic_load_explicit(&g_ready, memory_order_acquire);
        if (n == 0) continue;
        seed = seed * 1103515245 + 12345;
        int j = n - 1 - (int)(seed >> 16) % (n < 64 ? n : 64);
        if (j % 4 == 0) continue; /* patched by the main thread meanwhile */
        struct method *m = &g_m[j];
        if (((method_fn)m->code)(seed) != expect(m, seed)) atomic_fetch_add(&g_thread_mismatches, 1);
    }
    return NULL;
}

int main(int argc, char **argv) {
    int methods = argc > 1 ? atoi(argv[1]) : 3000;
    int threads = argc > 2 ? atoi(argv[2]) : 0;
    if (methods < 1 || methods > MAX_METHODS || threads < 0 || threads > 8) return 2;
    g_base = mmap(0, RESERVE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (g_base == MAP_FAILED) {
        perror("jitcycle: reserve");
        return 1;
    }
    pthread_t t[8];
    for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, caller, (void *)(uintptr_t)(i + 1));
    uint32_t *cp[2] = {(uint32_t *)(g_base + HEAP_A), (uint32_t *)(g_base + HEAP_B)};
    uint64_t sum = 0;
    long mismatches = 0, patched = 0;
    uint32_t seed = 7;
    for (int i = 0; i < methods; i++) {
        emit(i, &cp[i & 1], i & 1);
        atomic_store_explicit(&g_ready, i + 1, memory_order_release);
        /* The new method, then hot ones among the last 64 written. */
        for (int c = 0; c < 9; c++) {
            seed = seed * 1103515245 + 12345;
            int j = c == 0 ? i : i - (int)(seed >> 16) % (i < 64 ? i + 1 : 64);
            uint32_t got = ((method_fn)g_m[j].code)(seed);
            mismatches += got != expect(&g_m[j], seed);
            sum += got;
        }
        if (i % 16 == 15) {
            /* Patch an older method's constant and run it again (one whose
               index is a multiple of 4: the other threads call the rest). */
            int j = (i - 1 - (int)(seed >> 20) % (i < 200 ? i : 200)) & ~3;
            struct method *m = &g_m[j];
            m->k = (m->k + 1) & 0xffff;
            m->code[0] = movz_w1(m->k);
            __builtin___clear_cache((char *)m->code, (char *)(m->code + 1));
            uint32_t got = ((method_fn)m->code)(seed);
            mismatches += got != expect(m, seed);
            sum += got;
            patched++;
        }
    }
    atomic_store(&g_stop, 1);
    for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
    printf("methods=%d patched=%ld mismatches=%ld sum=%llu\n", methods, patched,
           mismatches + atomic_load(&g_thread_mismatches), (unsigned long long)sum);
    return mismatches != 0;
}
