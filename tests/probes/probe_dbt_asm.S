/* Helpers of probe_dbt: instruction sequences whose results tell whether
   each was run by its rule, natively or translated alike. */
    .text

/* rules_check(u64 out[32]) */
    .globl rules_check
    .type rules_check, %function
    .balign 16
rules_check:
    stp x29, x30, [sp, #-32]!
    stp x18, x19, [sp, #16]
    mov x9, x0
    /* adrp and adr name the same page */
    adrp x0, rules_lit
    adr x1, rules_lit
    stp x0, x1, [x9, #0]
    /* literal loads; ldr xzr and prfm do nothing */
    ldr x2, rules_lit
    ldr w3, rules_lit
    ldrsw x4, rules_lit + 8
    ldr xzr, rules_lit
    prfm pldl1keep, rules_lit
    stp x2, x3, [x9, #16]
    str x4, [x9, #32]
    /* a vector literal leaves x16 as it was */
    movz x16, #0x1616
    ldr q0, rules_lit
    fmov x5, d0
    stp x5, x16, [x9, #40]
    /* b.ne taken and not, with code after it */
    mov x6, #0
    cmp x6, #1
    b.ne 1f
    add x6, x6, #100
1:  add x6, x6, #1
    cmp x6, #1
    b.ne 2f
    add x6, x6, #10
2:  str x6, [x9, #56]
    /* x18 arithmetic keeps the scratch pair; br x18 goes where it points */
    movz x16, #0x1616
    movz x17, #0x1717
    mov x18, #5
    add x18, x18, #16
    stp x18, x16, [x9, #64]
    str x17, [x9, #80]
    adr x18, 3f
    br x18
    brk #1
3:  /* the thread pointer through msr and mrs */
    mrs x7, tpidr_el0
    movz x5, #0xbeef
    msr tpidr_el0, x5
    mrs x6, tpidr_el0
    msr tpidr_el0, x7
    mrs xzr, tpidr_el0
    str x6, [x9, #88]
    mrs x0, ctr_el0
    str x0, [x9, #96]
    /* svc: getuid as the runner answers it */
    mov x8, #174
    svc #0
    str x0, [x9, #104]
    /* an exclusive pair of accesses with nothing between: stored */
    add x10, x9, #200
    mov x11, #5
    str x11, [x10]
    ldxr x12, [x10]
    add x12, x12, #1
    stxr w13, x12, [x10]
    ldr x14, [x10]
    stp x13, x14, [x9, #112]
    /* after clrex: not stored */
    ldxr x12, [x10]
    clrex
    stxr w13, x11, [x10]
    ldr x14, [x10]
    stp x13, x14, [x9, #128]
    /* on the stack: the retry loop ends */
    sub sp, sp, #16
    str x11, [sp]
4:  ldxr x12, [sp]
    add x12, x12, #2
    stxr w13, x12, [sp]
    cbnz w13, 4b
    ldr x14, [sp]
    add sp, sp, #16
    str x14, [x9, #144]
    ldp x18, x19, [sp, #16]
    ldp x29, x30, [sp], #32
    ret
    .balign 16
rules_lit:
    .quad 0x1122334455667788
    .quad 0xfffffffffffffff0
    .size rules_check, .-rules_check

/* excl_add(u64 *counter, u64 n): n increments by exclusives */
    .globl excl_add
    .type excl_add, %function
excl_add:
1:  ldaxr x2, [x0]
    add x2, x2, #1
    stlxr w3, x2, [x0]
    cbnz w3, 1b
    subs x1, x1, #1
    b.ne 1b
    ret
    .size excl_add, .-excl_add

/* blocks_run(x): 50,000 blocks, each adding 1 and branching to the next */
    .globl blocks_run
    .type blocks_run, %function
    .balign 16
blocks_run:
    .rept 50000
    add x0, x0, #1
    b 1f
1:
    .endr
    ret
    .size blocks_run, .-blocks_run

/* Code copied to 0x70001000 in the low window and run there:
   low_code(u64 out[5], u64 native_fn, u64 clock_fn). adrp at 0x70001008
   takes page 0x1234 ahead; a load from the window, a literal, a call to
   native code and one to the vDSO's clock when given. */
    .globl low_code
    .globl low_code_end
    .type low_code, %function
    .balign 16
low_code:
    mov x9, x0
    stp x29, x30, [sp, #-64]!
    .inst 0x900091a0          /* adrp x0, 0x1234 pages ahead */
    str x0, [x9]
    adr x3, 1f
    ldr x4, [x3]
    str x4, [x9, #8]
    ldr x5, 2f
    str x5, [x9, #16]
    str x9, [sp, #16]
    str x2, [sp, #24]
    cbz x1, 3f
    blr x1
    ldr x9, [sp, #16]
    str x0, [x9, #24]
3:  ldr x2, [sp, #24]
    cbz x2, 4f
    mov x0, #1
    add x1, sp, #32
    blr x2
    ldr x9, [sp, #16]
    str x0, [x9, #32]
4:  ldp x29, x30, [sp], #64
    ret
    .balign 8
1:  .quad 0x1111
2:  .quad 0x2222
low_code_end:
    .size low_code, .-low_code

/* fault_x18(u64 addr): a load through x18 that faults with x16 and x17 set;
   fault_x18_at is its address. fault_plain(u64 addr) the same through x1. */
    .globl fault_x18
    .globl fault_x18_at
    .type fault_x18, %function
fault_x18:
    stp x18, x30, [sp, #-16]!
    movz x16, #0x1616
    movz x17, #0x1717
    mov x18, x0
    mov x0, #7
fault_x18_at:
    ldr x0, [x18]
    ldp x18, x30, [sp], #16
    ret
    .size fault_x18, .-fault_x18

    .globl fault_plain
    .globl fault_plain_at
    .type fault_plain, %function
fault_plain:
    mov x1, x0
    mov x0, #9
fault_plain_at:
    ldr x0, [x1]
    ret
    .size fault_plain, .-fault_plain

/* spin(u64 *stop, u64 *ctr): until *stop, counts in x18 and through an
   exclusive pair on *ctr with x16 and x17 held; returns 0 when x18 agrees
   with *ctr and x16 and x17 were kept, else 1. */
    .globl spin
    .type spin, %function
spin:
    stp x18, x30, [sp, #-16]!
    mov x18, #0
    movz x16, #0x1616
    movz x17, #0x1717
1:  add x18, x18, #1
2:  ldxr x2, [x1]
    add x2, x2, #1
    stxr w3, x2, [x1]
    cbnz w3, 2b
    ldr x4, [x0]
    cbz x4, 1b
    ldr x2, [x1]
    mov x0, #0
    cmp x2, x18
    cset x5, ne
    orr x0, x0, x5
    movz x6, #0x1616
    cmp x16, x6
    cset x5, ne
    orr x0, x0, x5
    movz x6, #0x1717
    cmp x17, x6
    cset x5, ne
    orr x0, x0, x5
    ldp x18, x30, [sp], #16
    ret
    .size spin, .-spin

    .section .note.GNU-stack,"",%progbits
