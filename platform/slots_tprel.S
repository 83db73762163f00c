/* The slot array's offset from the thread pointer as the assembly macros
   compute it; compared at start-up with the compiler's view. */
#include "platform/slots_asm.h"
    .text
    .globl tarvel_slots_tprel_asm
    .type tarvel_slots_tprel_asm, %function
tarvel_slots_tprel_asm:
    mov x0, xzr
    add x0, x0, #:tprel_lo12_nc:tarvel_slots
    ret
    .size tarvel_slots_tprel_asm, .-tarvel_slots_tprel_asm
    .section .note.GNU-stack,"",%progbits
