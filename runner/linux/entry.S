/* Guest entry and the system-call entry.

   tarvel_svc_entry is reached by a branch-with-link from the gate page or a
   rewriter stub, on the guest's stack, below the 144-byte save area that
   holds the guest's x16 and x30. It builds the 752-byte register frame (see
   frame.h), keeps the guest's x18 in the save area's third word (host library
   code may use x18 as scratch), runs tarvel_linux_syscall on the thread's host
   stack and returns with only x0 changed. */
#include "platform/slots_asm.h"

#define FRAME 752
#define SAVE_X18 (FRAME + 16)

    .text

    .globl tarvel_svc_entry
    .type tarvel_svc_entry, %function
    .balign 16
tarvel_svc_entry:
    sub sp, sp, #FRAME
    stp x0, x1, [sp, #0]
    stp x2, x3, [sp, #16]
    stp x4, x5, [sp, #32]
    stp x6, x7, [sp, #48]
    stp x8, x9, [sp, #64]
    stp x10, x11, [sp, #80]
    stp x12, x13, [sp, #96]
    stp x14, x15, [sp, #112]
    stp x29, x30, [sp, #128]
    mrs x16, nzcv
    stp x16, x17, [sp, #144]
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
    add x16, sp, #672
    stp x19, x20, [x16, #0]
    stp x21, x22, [x16, #16]
    stp x23, x24, [x16, #32]
    stp x25, x26, [x16, #48]
    stp x27, x28, [x16, #64]
    str x18, [sp, #SAVE_X18]
    mov x19, sp
    slot_base x17
    slot_ldr x17, x17, TARVEL_SLOT_HOSTSTACK
    cbz x17, 1f
    mov sp, x17
1:  mov x0, x19
    mov x29, xzr
    bl tarvel_linux_syscall
    mov sp, x19
    str x0, [sp, #0]
    ldr x18, [sp, #SAVE_X18]
    ldp x16, x17, [sp, #144]
    msr nzcv, x16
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
    ldr x1, [sp, #8]
    ldp x2, x3, [sp, #16]
    ldp x4, x5, [sp, #32]
    ldp x6, x7, [sp, #48]
    ldp x8, x9, [sp, #64]
    ldp x10, x11, [sp, #80]
    ldp x12, x13, [sp, #96]
    ldp x14, x15, [sp, #112]
    ldp x29, x30, [sp, #128]
    ldr x19, [sp, #672]
    add sp, sp, #FRAME
    ret
    .size tarvel_svc_entry, .-tarvel_svc_entry

/* tarvel_enter(entry, sp): the first jump into guest code. */
    .globl tarvel_enter
    .type tarvel_enter, %function
    .balign 16
tarvel_enter:
    mov sp, x1
    mov x17, x0
    mov x0, xzr
    mov x1, xzr
    mov x2, xzr
    mov x3, xzr
    mov x4, xzr
    mov x5, xzr
    mov x6, xzr
    mov x7, xzr
    mov x8, xzr
    mov x9, xzr
    mov x10, xzr
    mov x11, xzr
    mov x12, xzr
    mov x13, xzr
    mov x14, xzr
    mov x15, xzr
    mov x16, xzr
    mov x19, xzr
    mov x20, xzr
    mov x21, xzr
    mov x22, xzr
    mov x23, xzr
    mov x24, xzr
    mov x25, xzr
    mov x26, xzr
    mov x27, xzr
    mov x28, xzr
    mov x29, xzr
    mov x30, xzr
    br x17
    .size tarvel_enter, .-tarvel_enter

/* tarvel_enter_translated(entry, sp): start in the translator's lookup with
   the entry in x16 and a zeroed save area below sp, as the gate leaves it;
   every other register is zero, as tarvel_enter leaves them (x0 is the exit
   function a program's start code registers when it is not zero). */
    .globl tarvel_enter_translated
    .type tarvel_enter_translated, %function
    .balign 16
tarvel_enter_translated:
    mov sp, x1
    mov x16, x0
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,17,19,20,21,22,23,24,25,26,27,28,29,30
    mov x\n, xzr
    .endr
    sub sp, sp, #144
    stp xzr, xzr, [sp]
    b dbt_indirect
    .size tarvel_enter_translated, .-tarvel_enter_translated

/* tarvel_thread_enter(frame, sp, x16, x30, target, x18): loads the frame's
   registers and branches to target with x17 holding it. x16 and the target
   go through two slots, so that no register is left holding runner values. */
    .globl tarvel_thread_enter
    .type tarvel_thread_enter, %function
    .balign 16
tarvel_thread_enter:
    slot_base x9
    slot_str x2, x9, TARVEL_SLOT_ENTER_X16
    slot_str x4, x9, TARVEL_SLOT_ENTER_PC
    mov x18, x5
    mov sp, x1
    mov x30, x3
    mov x16, x0
    ldr x17, [x16, #144]
    msr nzcv, x17
    ldp q0, q1, [x16, #160]
    ldp q2, q3, [x16, #192]
    ldp q4, q5, [x16, #224]
    ldp q6, q7, [x16, #256]
    ldp q8, q9, [x16, #288]
    ldp q10, q11, [x16, #320]
    ldp q12, q13, [x16, #352]
    ldp q14, q15, [x16, #384]
    ldp q16, q17, [x16, #416]
    ldp q18, q19, [x16, #448]
    ldp q20, q21, [x16, #480]
    ldp q22, q23, [x16, #512]
    ldp q24, q25, [x16, #544]
    ldp q26, q27, [x16, #576]
    ldp q28, q29, [x16, #608]
    ldp q30, q31, [x16, #640]
    add x17, x16, #672
    ldp x19, x20, [x17, #0]
    ldp x21, x22, [x17, #16]
    ldp x23, x24, [x17, #32]
    ldp x25, x26, [x17, #48]
    ldp x27, x28, [x17, #64]
    ldr x29, [x16, #128]
    ldp x2, x3, [x16, #16]
    ldp x4, x5, [x16, #32]
    ldp x6, x7, [x16, #48]
    ldp x8, x9, [x16, #64]
    ldp x10, x11, [x16, #80]
    ldp x12, x13, [x16, #96]
    ldp x14, x15, [x16, #112]
    ldp x0, x1, [x16, #0]
    slot_base x16
    slot_ldr x17, x16, TARVEL_SLOT_ENTER_PC
    slot_ldr x16, x16, TARVEL_SLOT_ENTER_X16
    br x17
    .size tarvel_thread_enter, .-tarvel_thread_enter

    .section .note.GNU-stack,"",%progbits
