/* tarvel_intr_syscall(nr, a0..a5, stop): the system call nr, unless *stop is
   non-zero just before it (then -EINTR). tarvel_intr_fixup treats a pc in
   [tarvel_intr_check, tarvel_intr_done) as not yet in the call. */
    .text
    .globl tarvel_intr_syscall
    .type tarvel_intr_syscall, %function
    .balign 16
tarvel_intr_syscall:
    mov x8, x0
    mov x0, x1
    mov x1, x2
    mov x2, x3
    mov x3, x4
    mov x4, x5
    mov x5, x6
    .globl tarvel_intr_check
tarvel_intr_check:
    ldr w9, [x7]
    cbnz w9, tarvel_intr_cancel
    svc #0
    .globl tarvel_intr_done
tarvel_intr_done:
    ret
    .globl tarvel_intr_cancel
tarvel_intr_cancel:
    mov x0, #-4
    ret
    .size tarvel_intr_syscall, .-tarvel_intr_syscall

    .section .note.GNU-stack,"",%progbits
