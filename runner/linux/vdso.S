/* Entry stubs of the vDSO's three functions: guest code branches here from
   the vDSO with the guest's arguments. Runner code may use x18 as scratch
   while the guest keeps its own value there, so each stub saves it. */

.macro vdso_entry name
    .globl \name
    .type \name, %function
    .balign 16
\name:
    stp x18, x30, [sp, #-16]!
    bl \name\()_c
    ldp x18, x30, [sp], #16
    ret
    .size \name, .-\name
.endm

    .text
    vdso_entry tarvel_vdso_clock_gettime
    vdso_entry tarvel_vdso_gettimeofday
    vdso_entry tarvel_vdso_clock_getres

    .section .note.GNU-stack,"",%progbits
