/* Start code of the probes: relocates the image, then calls probe_main with
   argc, argv, envp and the auxiliary vector, and exits with its result. */
    .text
    .globl _start
    .type _start, %function
_start:
    mov x29, xzr
    mov x19, sp
    adr x0, __ehdr_start
    adrp x1, _DYNAMIC
    add x1, x1, :lo12:_DYNAMIC
    bl tv_relocate
    ldr x0, [x19]
    add x1, x19, #8
    add x2, x1, x0, lsl #3
    add x2, x2, #8
    mov x3, x2
1:  ldr x4, [x3], #8
    cbnz x4, 1b
    bl probe_main
    bl tv_exit
    .size _start, .-_start

/* tv_sys(nr, a0..a5): through the gate, return address in x16. */
    .globl tv_sys
    .type tv_sys, %function
tv_sys:
    mov x8, x0
    mov x0, x1
    mov x1, x2
    mov x2, x3
    mov x3, x4
    mov x4, x5
    mov x5, x6
    movz x17, #0x0000
    movk x17, #0x2dff, lsl #16
    movk x17, #0x1, lsl #32
    adr x16, 2f
    br x17
2:  ret
    .size tv_sys, .-tv_sys

/* tv_clone(flags, stack, ptid, tls, ctid, fn, arg): clone through the gate.
   With a stack the child calls fn(arg) on it and exits with the result;
   without one it returns 0 like the parent returns the new id. */
    .globl tv_clone
    .type tv_clone, %function
tv_clone:
    cbz x1, 1f
    stp x5, x6, [x1, #-16]!
1:  mov x8, #220
    movz x17, #0x0000
    movk x17, #0x2dff, lsl #16
    movk x17, #0x1, lsl #32
    adr x16, 2f
    br x17
2:  cbnz x0, 3f
    cbz x1, 3f
    ldp x5, x0, [sp], #16
    blr x5
    mov x1, x0
    mov x0, #93
    bl tv_sys
    brk #0
3:  ret
    .size tv_clone, .-tv_clone

    .globl tv_svc
    .type tv_svc, %function
tv_svc:
    mov x8, x0
    mov x0, x1
    mov x1, x2
    mov x2, x3
    mov x3, x4
    mov x4, x5
    mov x5, x6
    svc #0
    ret
    .size tv_svc, .-tv_svc

    .section .note.GNU-stack,"",%progbits
