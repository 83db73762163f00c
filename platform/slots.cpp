/*
 * Finds the slot array's fixed distance from the thread pointer and writes AArch64 loads and
 * stores with it, so emitted code works on whichever thread runs it.
 */
#include "platform/slots.h"

__thread uint64_t tarvel_slots[TARVEL_NSLOTS] __attribute__((tls_model("local-exec"), aligned(64)));

static_assert(TARVEL_SLOT_TP < TARVEL_NSLOTS);

uint64_t tarvel_slots_tprel() {
    return (uint64_t)(uintptr_t)&tarvel_slots[0] - (uint64_t)(uintptr_t)__builtin_thread_pointer();
}

bool tarvel_slots_check() {
    uint64_t off = tarvel_slots_tprel();
    // The assembly reaches a slot with a 12-bit offset relocation.
    return off == tarvel_slots_tprel_asm() && off % 8 == 0 && off + 8 * TARVEL_NSLOTS <= 4096;
}

uint32_t *tarvel_emit_slot_base(uint32_t *p, int reg) {
    *p++ = 0xd53bd040u | (uint32_t)reg;  // mrs xreg, tpidr_el0
    return p;
}

// The offset goes in from bit 10 in units of 8. If the array starts 64 bytes past the thread
// pointer, slot 85 is at 744 and encodes as 93.
static uint32_t slot_imm(int slot) { return (uint32_t)((tarvel_slots_tprel() + 8 * (uint64_t)slot) / 8) << 10; }

uint32_t *tarvel_emit_slot_ldr(uint32_t *p, int rt, int base, int slot) {
    *p++ = 0xf9400000u | slot_imm(slot) | (uint32_t)base << 5 | (uint32_t)rt;
    return p;
}

uint32_t *tarvel_emit_slot_str(uint32_t *p, int rt, int base, int slot) {
    *p++ = 0xf9000000u | slot_imm(slot) | (uint32_t)base << 5 | (uint32_t)rt;
    return p;
}
