// A64 instruction words the translator writes and the fields it reads.
// Registers are numbers 0..31; 31 is sp or the zero register as the form says.
#pragma once
#include <cstdint>

namespace a64 {

constexpr uint32_t NOP = 0xd503201f;
constexpr uint32_t BRK_BAD = 0xd434a3a0; // brk #0xa51d: a word the translator must not run
constexpr uint32_t AUTIASP = 0xd50323bf, AUTIBSP = 0xd50323ff;

constexpr uint32_t rd(uint32_t w) { return w & 31; }
constexpr uint32_t rn(uint32_t w) { return w >> 5 & 31; }
constexpr uint32_t rm(uint32_t w) { return w >> 16 & 31; }
constexpr uint32_t ra(uint32_t w) { return w >> 10 & 31; }

// Sign-extends the low bits of v.
constexpr int64_t sext(uint64_t v, int bits) { return (int64_t)(v << (64 - bits)) >> (64 - bits); }

// ---- Moves and arithmetic ----
constexpr uint32_t movz(int d, uint32_t imm16, int hw) {
    return 0xd2800000u | (uint32_t)hw << 21 | (imm16 & 0xffff) << 5 | (uint32_t)d;
}
constexpr uint32_t movk(int d, uint32_t imm16, int hw) {
    return 0xf2800000u | (uint32_t)hw << 21 | (imm16 & 0xffff) << 5 | (uint32_t)d;
}
constexpr uint32_t movz_w(int d, uint32_t imm16) { return 0x52800000u | (imm16 & 0xffff) << 5 | (uint32_t)d; }
// mov xd, xm (orr xd, xzr, xm)
constexpr uint32_t mov(int d, int m) { return 0xaa0003e0u | (uint32_t)m << 16 | (uint32_t)d; }
// add xd, xn|sp, #0: a copy that reads sp for 31
constexpr uint32_t mov_sp(int d, int n) { return 0x91000000u | (uint32_t)n << 5 | (uint32_t)d; }
// sub xd, xn|sp, xm, uxtx: register 31 as xn is sp
constexpr uint32_t sub_ext(int d, int n, int m) {
    return 0xcb206000u | (uint32_t)m << 16 | (uint32_t)n << 5 | (uint32_t)d;
}
constexpr uint32_t eor(int d, int n, int m) { return 0xca000000u | (uint32_t)m << 16 | (uint32_t)n << 5 | (uint32_t)d; }

// ---- Loads and stores ----
// stp/ldp of a pair with pre-index -0x90 and post-index 0x90 on sp
constexpr uint32_t push90(int a, int b) { return 0xa9b703e0u | (uint32_t)b << 10 | (uint32_t)a; }
constexpr uint32_t pop90(int a, int b) { return 0xa8c903e0u | (uint32_t)b << 10 | (uint32_t)a; }
// str/ldr of one register with pre-index -0x90 and post-index 0x90 on sp
constexpr uint32_t push90_1(int t) { return 0xf8170fe0u | (uint32_t)t; }
constexpr uint32_t pop90_1(int t) { return 0xf84907e0u | (uint32_t)t; }
// stp/ldp xa, xb, [sp, #off] (signed offset, no write-back; off a multiple of 8 in -512..504)
constexpr uint32_t stp_sp(int a, int b, int off) {
    return 0xa9000000u | (uint32_t)((off / 8) & 0x7f) << 15 | (uint32_t)b << 10 | 31u << 5 | (uint32_t)a;
}
constexpr uint32_t ldp_sp(int a, int b, int off) {
    return 0xa9400000u | (uint32_t)((off / 8) & 0x7f) << 15 | (uint32_t)b << 10 | 31u << 5 | (uint32_t)a;
}
// ldr/str xt, [xn, #off] (unsigned offset, a multiple of 8)
constexpr uint32_t ldr_x(int t, int n, uint32_t off) { return 0xf9400000u | (off / 8) << 10 | (uint32_t)n << 5 | (uint32_t)t; }
constexpr uint32_t str_x(int t, int n, uint32_t off) { return 0xf9000000u | (off / 8) << 10 | (uint32_t)n << 5 | (uint32_t)t; }
// Loads through [xn] by the literal opc: ldr wt, ldr xt, ldrsw xt, and the
// vector ldr st, ldr dt, ldr qt.
constexpr uint32_t LD_GENERAL[3] = {0xb9400000, 0xf9400000, 0xb9800000};
constexpr uint32_t LD_VECTOR[3] = {0xbd400000, 0xfd400000, 0x3dc00000};
// ldr xt, #off (literal, pc-relative, off a multiple of 4)
constexpr uint32_t ldr_lit(int t, int off) { return 0x58000000u | (uint32_t)((off / 4) & 0x7ffff) << 5 | (uint32_t)t; }

// ---- Branches ----
constexpr uint32_t br(int n) { return 0xd61f0000u | (uint32_t)n << 5; }
constexpr uint32_t blr(int n) { return 0xd63f0000u | (uint32_t)n << 5; }
constexpr bool b_reaches(uint64_t from, uint64_t to) {
    int64_t d = (int64_t)(to - from);
    return d >= -(1ll << 27) && d < (1ll << 27) && (d & 3) == 0;
}
constexpr uint32_t b(uint64_t from, uint64_t to) {
    return 0x14000000u | (uint32_t)(((int64_t)(to - from) >> 2) & 0x3ffffff);
}
// A B over words words (from the B itself).
constexpr uint32_t b_words(int words) { return 0x14000000u | ((uint32_t)words & 0x3ffffff); }
constexpr bool is_b(uint32_t w) { return (w & 0xfc000000) == 0x14000000; }
constexpr uint64_t b_target(uint64_t at, uint32_t w) { return at + (uint64_t)(sext(w & 0x3ffffff, 26) * 4); }
constexpr uint32_t cbnz(int t, int words) { return 0xb5000000u | ((uint32_t)words & 0x7ffff) << 5 | (uint32_t)t; }

// Conditional branches (B.cond, CBZ/CBNZ, TBZ/TBNZ): the width of the offset
// field (19 or 14 bits at bit 5), or 0 for any other word.
constexpr int cond_bits(uint32_t w) {
    if ((w >> 24) == 0x54) return 19;
    uint32_t op = w >> 25 & 0x3f;
    if (op == 0x1a) return 19; // 011010: CBZ, CBNZ
    if (op == 0x1b) return 14; // 011011: TBZ, TBNZ
    return 0;
}
constexpr uint32_t cond_clear(uint32_t w, int bits) { return w & ~(((1u << bits) - 1) << 5); }
constexpr uint32_t cond_set(uint32_t w, int bits, int64_t words) {
    return cond_clear(w, bits) | ((uint32_t)words & ((1u << bits) - 1)) << 5;
}
constexpr int64_t cond_off(uint32_t w, int bits) { return sext(w >> 5 & ((1u << bits) - 1), bits) * 4; }

} // namespace a64
