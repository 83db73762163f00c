#include "platform/icache.h"

#if defined(__aarch64__)

#include <atomic>

namespace {

// The cache type register: line sizes, and whether the processor keeps the
// instruction side coherent by itself (IDC: no data-cache clean needed, DIC:
// no instruction-cache invalidation needed). Read once; it is never 0 (bit
// 31 is always set), and no guard is taken, as fault handlers flush too.
uint64_t cache_type() {
    static std::atomic<uint64_t> ctr{0};
    uint64_t v = ctr.load(std::memory_order_relaxed);
    if (!v) {
        asm volatile("mrs %0, ctr_el0" : "=r"(v));
        ctr.store(v, std::memory_order_relaxed);
    }
    return v;
}

// op on every line of [start, end), eight lines a pass: under the emulator
// each maintenance instruction is a call of its own, and a whole mapping of
// code is several hundred thousand lines.
template <typename Op> void each_line(uint64_t start, uint64_t end, uint64_t line, Op op) {
    uint64_t a = start & ~(line - 1), n = end > a ? (end - a + line - 1) / line : 0;
    for (; n >= 8; n -= 8, a += 8 * line) {
        op(a), op(a + line), op(a + 2 * line), op(a + 3 * line);
        op(a + 4 * line), op(a + 5 * line), op(a + 6 * line), op(a + 7 * line);
    }
    for (; n; n--, a += line) op(a);
}

} // namespace

void tarvel_icache_invalidate(uint64_t start, uint64_t len) {
    if (!len) return;
    uint64_t ctr = cache_type(), end = start + len;
    if (!(ctr >> 28 & 1))
        each_line(start, end, 4ull << (ctr >> 16 & 15), [](uint64_t a) {
            asm volatile("dc cvau, %0" : : "r"(a) : "memory");
        });
    asm volatile("dsb ish" : : : "memory");
    if (!(ctr >> 29 & 1)) {
        each_line(start, end, 4ull << (ctr & 15), [](uint64_t a) {
            asm volatile("ic ivau, %0" : : "r"(a) : "memory");
        });
        asm volatile("dsb ish" : : : "memory");
    }
    asm volatile("isb" : : : "memory");
}

#else

void tarvel_icache_invalidate(uint64_t start, uint64_t len) {
    __builtin___clear_cache((char *)(uintptr_t)start, (char *)(uintptr_t)(start + len));
}

#endif
