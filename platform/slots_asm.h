/* Assembly side of the slot access in slots.h; the numbers must match. */
#ifndef TARVEL_SLOTS_ASM_H
#define TARVEL_SLOTS_ASM_H

#define TARVEL_SLOT_X18 0
#define TARVEL_SLOT_HOSTSTACK 4
#define TARVEL_SLOT_ENTER_X16 5
#define TARVEL_SLOT_ENTER_PC 6
#define TARVEL_SLOT_TP 85

/* \reg := this thread's thread pointer, the base of every slot access. */
.macro slot_base reg
    mrs \reg, tpidr_el0
.endm

/* ldr \rt, slot \k of the thread whose pointer slot_base put into \base. */
.macro slot_ldr rt, base, k
    ldr \rt, [\base, #:tprel_lo12_nc:tarvel_slots + 8 * \k]
.endm

.macro slot_str rt, base, k
    str \rt, [\base, #:tprel_lo12_nc:tarvel_slots + 8 * \k]
.endm

#endif
