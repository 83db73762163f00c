// The guest register frame that the system-call entry builds on the guest
// stack, and the 144-byte save area the gate page or a stub pushed above it.
// Signal delivery, clone and sigreturn build on the same layout.
#pragma once
#include <cstddef>
#include <cstdint>

struct tarvel_frame {
    uint64_t x[16];  // x0..x15; x8 is the number, x0 receives the result
    uint64_t x29, x30;
    uint64_t nzcv;
    uint64_t x17;
    __uint128_t q[32];
    uint64_t x19_28[10];  // x19..x28
};
static_assert(sizeof(tarvel_frame) == 752);
static_assert(offsetof(tarvel_frame, x29) == 128);
static_assert(offsetof(tarvel_frame, nzcv) == 144);
static_assert(offsetof(tarvel_frame, x17) == 152);
static_assert(offsetof(tarvel_frame, q) == 160);
static_assert(offsetof(tarvel_frame, x19_28) == 672);

// Pushed by the caller of the entry with a pre-decrement of 144. Only the first
// two words are the caller's; the entry keeps the guest's x18 in the third,
// because host library code may use x18 as a scratch register. The rewriter's
// ic ivau stub keeps the guest's x0 and x8 in the fifth and sixth.
struct tarvel_save_area {
    uint64_t x16, x30;
    uint64_t x18;
    uint64_t spare[15];
};
static_assert(sizeof(tarvel_save_area) == 144);

inline tarvel_save_area *tarvel_frame_save(tarvel_frame *f) { return (tarvel_save_area *)(f + 1); }
// The guest's stack pointer at the call: just above the save area.
inline uint64_t tarvel_frame_sp(tarvel_frame *f) { return (uint64_t)(uintptr_t)(f + 1) + 144; }
