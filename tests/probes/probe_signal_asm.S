/* Helpers of probe_signal.

   u64 sig_regs_check(void): puts a pattern into x1 to x15, x18 to x30, v8 to
   v15 and NZCV, sends itself SIGUSR1 with tkill through the gate, and
   returns a bit for every register that came back changed: bit n for xn
   (x0 must be 0, x1 the signal), bit 31 for NZCV, bit 32 + k for v(8 + k).

   clobber_handler: a handler that changes every register but x30 and sp. */
    .text

.macro pat reg, n
    movz \reg, #(0x100 + \n), lsl #16
    movk \reg, #(0x200 + \n)
.endm

.macro chk reg, n
    pat x17, \n
    cmp \reg, x17
    cset x17, ne
    orr x16, x16, x17, lsl #\n
.endm

.macro vset v, n
    pat x17, \n
    mov \v\().d[0], x17
    pat x17, (\n + 40)
    mov \v\().d[1], x17
.endm

.macro vchk v, n, bit
    mov x0, \v\().d[0]
    pat x17, \n
    cmp x0, x17
    cset x1, ne
    mov x0, \v\().d[1]
    pat x17, (\n + 40)
    cmp x0, x17
    cset x17, ne
    orr x17, x17, x1
    orr x16, x16, x17, lsl #\bit
.endm

    .globl sig_regs_check
    .type sig_regs_check, %function
sig_regs_check:
    stp x29, x30, [sp, #-112]!
    stp x19, x20, [sp, #16]
    stp x21, x22, [sp, #32]
    stp x23, x24, [sp, #48]
    stp x25, x26, [sp, #64]
    stp x27, x28, [sp, #80]
    stp d8, d9, [sp, #96]
    mov x0, #178
    bl tv_sys
    mov x1, #10
    pat x2, 2
    pat x3, 3
    pat x4, 4
    pat x5, 5
    pat x6, 6
    pat x7, 7
    pat x9, 9
    pat x10, 10
    pat x11, 11
    pat x12, 12
    pat x13, 13
    pat x14, 14
    pat x15, 15
    pat x18, 18
    pat x19, 19
    pat x20, 20
    pat x21, 21
    pat x22, 22
    pat x23, 23
    pat x24, 24
    pat x25, 25
    pat x26, 26
    pat x27, 27
    pat x28, 28
    pat x29, 29
    pat x30, 30
    vset v8, 32
    vset v9, 33
    vset v10, 34
    vset v11, 35
    vset v12, 36
    vset v13, 37
    vset v14, 38
    vset v15, 39
    movz x17, #0x9000, lsl #16
    msr nzcv, x17
    mov x8, #130
    movz x17, #0x0000
    movk x17, #0x2dff, lsl #16
    movk x17, #0x1, lsl #32
    adr x16, 1f
    br x17
1:  mrs x16, nzcv
    movz x17, #0x9000, lsl #16
    cmp x16, x17
    cset x16, ne
    lsl x16, x16, #31
    cmp x0, #0
    cset x17, ne
    orr x16, x16, x17
    cmp x1, #10
    cset x17, ne
    orr x16, x16, x17, lsl #1
    chk x2, 2
    chk x3, 3
    chk x4, 4
    chk x5, 5
    chk x6, 6
    chk x7, 7
    chk x9, 9
    chk x10, 10
    chk x11, 11
    chk x12, 12
    chk x13, 13
    chk x14, 14
    chk x15, 15
    chk x18, 18
    chk x19, 19
    chk x20, 20
    chk x21, 21
    chk x22, 22
    chk x23, 23
    chk x24, 24
    chk x25, 25
    chk x26, 26
    chk x27, 27
    chk x28, 28
    chk x29, 29
    chk x30, 30
    vchk v8, 32, 32
    vchk v9, 33, 33
    vchk v10, 34, 34
    vchk v11, 35, 35
    vchk v12, 36, 36
    vchk v13, 37, 37
    vchk v14, 38, 38
    vchk v15, 39, 39
    mov x0, x16
    ldp d8, d9, [sp, #96]
    ldp x19, x20, [sp, #16]
    ldp x21, x22, [sp, #32]
    ldp x23, x24, [sp, #48]
    ldp x25, x26, [sp, #64]
    ldp x27, x28, [sp, #80]
    ldp x29, x30, [sp], #112
    ret
    .size sig_regs_check, .-sig_regs_check

.macro clob reg
    movz \reg, #0xdead
.endm

    .globl clobber_handler
    .type clobber_handler, %function
clobber_handler:
    clob x0
    clob x1
    clob x2
    clob x3
    clob x4
    clob x5
    clob x6
    clob x7
    clob x8
    clob x9
    clob x10
    clob x11
    clob x12
    clob x13
    clob x14
    clob x15
    clob x16
    clob x17
    clob x18
    clob x19
    clob x20
    clob x21
    clob x22
    clob x23
    clob x24
    clob x25
    clob x26
    clob x27
    clob x28
    clob x29
    movi v8.16b, #0xee
    movi v9.16b, #0xee
    movi v10.16b, #0xee
    movi v11.16b, #0xee
    movi v12.16b, #0xee
    movi v13.16b, #0xee
    movi v14.16b, #0xee
    movi v15.16b, #0xee
    msr nzcv, xzr
    ret
    .size clobber_handler, .-clobber_handler

/* load_at(addr): a load that the fault test's handler steps over. */
    .globl load_at
    .type load_at, %function
load_at:
    ldr x0, [x0]
    ret
    .size load_at, .-load_at

/* fault_with_sp(sp, addr): loads from addr with the stack pointer moved to sp. */
    .globl fault_with_sp
    .type fault_with_sp, %function
fault_with_sp:
    mov sp, x0
    ldr x0, [x1]
    brk #1
    .size fault_with_sp, .-fault_with_sp

/* ill_here(), trap_here(): an undefined instruction at ill_insn and a
   breakpoint at trap_insn, with a mark in x3 that the handler reads from its
   context. */
    .globl ill_here, ill_insn
    .type ill_here, %function
ill_here:
    movz x3, #0x1234
ill_insn:
    udf #0
    ret
    .size ill_here, .-ill_here

    .globl trap_here, trap_insn
    .type trap_here, %function
trap_here:
    movz x3, #0x5678
trap_insn:
    brk #0
    ret
    .size trap_here, .-trap_here

    .section .note.GNU-stack,"",%progbits
