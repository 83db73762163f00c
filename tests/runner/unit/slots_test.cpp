// Slot access: the emitter's code reaches the same slot as the compiler.
#include "platform/slots.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <thread>

namespace {

using fn_t = uint64_t (*)();

// Writes a function into a fresh page: the slot base goes to x1, the slot's value to x0, where the
// caller expects a result. The page turns executable after the writing, and the cache clear keeps
// stale instructions from running.
fn_t emit_loader(int slot) {
    auto *p = (uint32_t *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint32_t *w = tarvel_emit_slot_base(p, 1);
    w = tarvel_emit_slot_ldr(w, 0, 1, slot);
    *w++ = 0xd65f03c0;  // ret
    mprotect(p, 4096, PROT_READ | PROT_EXEC);
    __builtin___clear_cache((char *)p, (char *)w);
    return (fn_t)p;
}

TEST(Slots, OffsetsAgreeAndFit) { EXPECT_TRUE(tarvel_slots_check()); }

TEST(Slots, EmittedLoadReadsThisThreadsSlot) {
    fn_t get = emit_loader(TARVEL_SLOT_TP);
    tarvel_slots[TARVEL_SLOT_TP] = 0x1234;
    EXPECT_EQ(get(), 0x1234u);
    std::thread([&] {
        // Slots are per thread and start at zero.
        EXPECT_EQ(get(), 0u);
        tarvel_slots[TARVEL_SLOT_TP] = 0x5678;
        EXPECT_EQ(get(), 0x5678u);
    }).join();
    EXPECT_EQ(get(), 0x1234u);
}

}  // namespace
