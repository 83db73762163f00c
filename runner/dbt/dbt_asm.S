/* dbt_indirect: the translator's dispatcher. Entered by a jump with the guest
   pc in x16 and the guest's x16 and x17 at sp and sp + 8 (a 0x90-byte push);
   goes to the pc's host address, whose first word pops them.

   The fast path looks at the home slot only and sets no flags. Its key is
   read, then the value, then the key again, and a zero value is not taken:
   an entry deleted, moved or zeroed meanwhile sends the lookup to the slow
   path, never to a stale address or to 0. The slow path saves what the C
   code may change and calls dbt_resolve on the thread's host stack. */
#include "platform/slots_asm.h"

#define SAVE 0x2b0

    .text
    .globl dbt_indirect
    .type dbt_indirect, %function
    .balign 64
dbt_indirect:
    stp x14, x15, [sp, #-16]!
    adrp x14, dbt_tab
    add x14, x14, :lo12:dbt_tab
    ldp x14, x15, [x14]
    ldr x17, 9f
    mul x17, x16, x17
    lsr x17, x17, #32
    and x17, x17, x15
    add x14, x14, x17, lsl #4
    ldar x15, [x14]
    eor x15, x15, x16
    cbnz x15, 1f
    add x15, x14, #8
    ldar x17, [x15]
    ldr x15, [x14]
    eor x15, x15, x16
    cbnz x15, 1f
    cbz x17, 1f
    ldp x14, x15, [sp], #16
    br x17

1:  ldp x14, x15, [sp], #16
    sub sp, sp, #SAVE
    stp x0, x1, [sp, #0]
    stp x2, x3, [sp, #16]
    stp x4, x5, [sp, #32]
    stp x6, x7, [sp, #48]
    stp x8, x9, [sp, #64]
    stp x10, x11, [sp, #80]
    stp x12, x13, [sp, #96]
    stp x14, x15, [sp, #112]
    stp x29, x30, [sp, #128]
    mrs x17, nzcv
    stp x17, x19, [sp, #144]
    stp q0, q1, [sp, #160]
    stp q2, q3, [sp, #192]
    stp q4, q5, [sp, #224]
    stp q6, q7, [sp, #256]
    stp q8, q9, [sp, #288]
    stp q10, q11, [sp, #320]
    stp q12, q13, [sp, #352]
    stp q14, q15, [sp, #384]
    stp q16, q17, [sp, #416]
    stp q18, q19, [sp, #448]
    stp q20, q21, [sp, #480]
    stp q22, q23, [sp, #512]
    stp q24, q25, [sp, #544]
    stp q26, q27, [sp, #576]
    stp q28, q29, [sp, #608]
    stp q30, q31, [sp, #640]
    mov x19, sp
    /* The host stack, unless sp already lies within 512 KiB below it. */
    slot_base x17
    slot_ldr x17, x17, TARVEL_SLOT_HOSTSTACK
    cbz x17, 2f
    sub x0, x17, x19
    cmp x0, #0x80, lsl #12
    b.ls 2f
    mov sp, x17
2:  mov x0, x16
    bl dbt_resolve
    mov x17, x0
    mov sp, x19
    ldp q0, q1, [sp, #160]
    ldp q2, q3, [sp, #192]
    ldp q4, q5, [sp, #224]
    ldp q6, q7, [sp, #256]
    ldp q8, q9, [sp, #288]
    ldp q10, q11, [sp, #320]
    ldp q12, q13, [sp, #352]
    ldp q14, q15, [sp, #384]
    ldp q16, q17, [sp, #416]
    ldp q18, q19, [sp, #448]
    ldp q20, q21, [sp, #480]
    ldp q22, q23, [sp, #512]
    ldp q24, q25, [sp, #544]
    ldp q26, q27, [sp, #576]
    ldp q28, q29, [sp, #608]
    ldp q30, q31, [sp, #640]
    ldp x16, x19, [sp, #144]
    msr nzcv, x16
    ldp x0, x1, [sp, #0]
    ldp x2, x3, [sp, #16]
    ldp x4, x5, [sp, #32]
    ldp x6, x7, [sp, #48]
    ldp x8, x9, [sp, #64]
    ldp x10, x11, [sp, #80]
    ldp x12, x13, [sp, #96]
    ldp x14, x15, [sp, #112]
    ldp x29, x30, [sp, #128]
    add sp, sp, #SAVE
    br x17

    .balign 8
9:  .quad 0x9e3779b97f4a7c15
    .size dbt_indirect, .-dbt_indirect

/* dbt_fetch(addr, out): the one load of guest code, at a known address. */
    .globl dbt_fetch
    .globl dbt_fetch_load
    .globl dbt_fetch_fail
    .type dbt_fetch, %function
dbt_fetch:
dbt_fetch_load:
    ldr w2, [x0]
    str w2, [x1]
    mov w0, #1
    ret
dbt_fetch_fail:
    mov w0, #0
    ret
    .size dbt_fetch, .-dbt_fetch

    .section .note.GNU-stack,"",%progbits
