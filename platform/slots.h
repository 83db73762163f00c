// Per-thread slots that runner-made code reaches with one scaled load.
//
// The target host keeps them in its thread-specific data, found through
// tpidrro_el0. Here that register reads 0 and cannot be set, so the slots are a
// local-exec TLS array of the runner, found through tpidr_el0 (the runner's own
// thread pointer) plus a fixed offset that the linker resolves. The guest never
// owns tpidr_el0: its thread pointer lives in slot TARVEL_SLOT_TP.
//
// Every piece of code that reaches a slot comes from one of two places kept in
// step: the emitter below (stubs, translator rules, trampolines written at run
// time) and the assembly macro in slots_asm.h (the hand-written entry). Start-up
// checks that both see the same offset.
#pragma once
#include <cstdint>

constexpr int TARVEL_NSLOTS = 96;

// Fixed slot numbers; the allocated ones are handed out in this order.
constexpr int TARVEL_SLOT_X18 = 0;
constexpr int TARVEL_SLOT_EXA = 1;
constexpr int TARVEL_SLOT_EXV = 2;
constexpr int TARVEL_SLOT_SCS = 3;
constexpr int TARVEL_SLOT_HOSTSTACK = 4;
// Scratch of tarvel_thread_enter: the x16 and target it installs last.
constexpr int TARVEL_SLOT_ENTER_X16 = 5;
constexpr int TARVEL_SLOT_ENTER_PC = 6;
constexpr int TARVEL_SLOT_FIRST_FREE = 7;
constexpr int TARVEL_SLOT_TP = 85;

extern "C" {
extern __thread uint64_t tarvel_slots[TARVEL_NSLOTS] __attribute__((tls_model("local-exec")));
// Offset of tarvel_slots from tpidr_el0 as the assembly macro computes it.
uint64_t tarvel_slots_tprel_asm();
}

// Offset of tarvel_slots from the thread pointer, the same on every thread.
uint64_t tarvel_slots_tprel();

// True when the assembly's and the compiler's offsets agree and every slot is
// reachable from the thread pointer by one scaled 64-bit load.
bool tarvel_slots_check();

// Emitters. Each writes instruction words at p and returns the next free word.
// A slot is reached in two words: slot_base puts the thread pointer into a
// register, then one ldr or str with the slot's offset from it.
uint32_t *tarvel_emit_slot_base(uint32_t *p, int reg);
uint32_t *tarvel_emit_slot_ldr(uint32_t *p, int rt, int base, int slot);
uint32_t *tarvel_emit_slot_str(uint32_t *p, int rt, int base, int slot);
