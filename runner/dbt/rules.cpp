// The instruction rules: what each guest word becomes in a block.
#include "runner/dbt/rules.h"

#include "platform/slots.h"
#include "runner/dbt/a64.h"
#include "runner/rewrite/rewrite.h"

#include <cstring>

uint64_t tarvel_dbt_x18_insns, tarvel_dbt_excl_insns;

namespace {

using namespace a64;

// Scratch registers in order of preference.
constexpr int CAND[] = {16, 17, 15, 14, 13, 12, 11, 10, 9};
// Scratch pairs are kept below sp without moving it: the x18 rule's here,
// the exclusive rules' just below.
constexpr int X18_SAVE = -0x1f0, EXCL_SAVE = -0x200;

// Field classes: which fields of a word name general registers (1: bits 0-4,
// 2: bits 5-9, 4: bits 16-20, 8: bits 10-14), for finding uses of x18.
unsigned fields(uint32_t w) {
    if ((w & 0x7c000000) == 0x34000000) return 1; // compare and branch, test and branch
    if ((w & 0xfe000000) == 0xd6000000) return 2; // branch (register)
    if ((w >> 22) == 0x354) return 1;             // system instructions and register moves
    uint32_t op0 = w >> 25 & 15;                  // bits 28-25
    if ((op0 & 0xe) == 0xa) return 0;             // other branches, exceptions, hints
    if ((op0 & 0xe) == 0x8) {                     // data processing (immediate)
        uint32_t op = w >> 23 & 7;
        if (op <= 1 || op == 5) return 1; // pc-relative addressing, move wide
        if (op == 7) return 7;            // extract
        return 3;                         // add and subtract, logical, bitfield
    }
    if ((op0 & 5) == 4) { // loads and stores
        bool vec = w >> 26 & 1;
        uint32_t kind = w >> 28 & 3;
        if (kind == 0) return vec ? 2 : 15; // exclusives / vector structures
        if (kind == 1) {
            if ((w & 0x3b000000) == 0x18000000) return vec ? 0 : 1; // literal
            return vec ? 2 : 3;
        }
        if (kind == 2) return vec ? 2 : 11; // pairs
        unsigned regoff = (w >> 21 & 1) && !(w >> 24 & 1) ? 4 : 0;
        if (vec || (w & 0xc0c00000) == 0xc0800000) return 2 | regoff; // vector, prefetch
        return 3 | regoff;
    }
    if ((op0 & 7) == 5) { // data processing (register)
        if (!(w >> 28 & 1)) return 7;
        uint32_t op2 = w >> 21 & 15;
        if (op2 & 8) return 15;                     // 3 source
        if (op2 == 2) return w >> 11 & 1 ? 2 : 6;   // conditional compare
        if (op2 == 6) return w >> 30 & 1 ? 3 : 7;   // 1 source, 2 source
        return 7;
    }
    return 0; // floating point and vector data processing
}

bool names18(uint32_t w, unsigned f) {
    return ((f & 1) && rd(w) == 18) || ((f & 2) && rn(w) == 18) || ((f & 4) && rm(w) == 18) ||
           ((f & 8) && ra(w) == 18);
}

uint32_t swap18(uint32_t w, unsigned f, int a) {
    if ((f & 1) && rd(w) == 18) w = (w & ~31u) | (uint32_t)a;
    if ((f & 2) && rn(w) == 18) w = (w & ~(31u << 5)) | (uint32_t)a << 5;
    if ((f & 4) && rm(w) == 18) w = (w & ~(31u << 16)) | (uint32_t)a << 16;
    if ((f & 8) && ra(w) == 18) w = (w & ~(31u << 10)) | (uint32_t)a << 10;
    return w;
}

// The first two candidates named by no register field of w and not in avoid.
void pick(uint32_t w, uint32_t avoid, int *a, int *b) {
    uint32_t named = avoid | 1u << rd(w) | 1u << rn(w) | 1u << ra(w) | 1u << rm(w);
    *a = *b = -1;
    for (int r : CAND) {
        if (named >> r & 1) continue;
        if (*a < 0)
            *a = r;
        else if (*b < 0)
            *b = r;
    }
}

struct emit {
    const dbt_ctx &c;
    dbt_insn &o;
    void put(uint32_t w) { o.w[o.n++] = w; }
    void put64(uint64_t v) {
        put((uint32_t)v);
        put((uint32_t)(v >> 32));
    }
    // e_mov64: movz of bits 0-15, then a movk for each higher part needed.
    void mov64(int reg, uint64_t v) {
        put(movz(reg, (uint32_t)v, 0));
        if (v >> 16 & 0xffff) put(movk(reg, (uint32_t)(v >> 16), 1));
        if (v >> 32 & 0xffff) put(movk(reg, (uint32_t)(v >> 32), 2));
        if (v >> 48) put(movk(reg, (uint32_t)(v >> 48), 3));
    }
    void slot_base(int reg) { o.n = (int)(tarvel_emit_slot_base(o.w + o.n, reg) - o.w); }
    void slot_ldr(int t, int base, int slot) { o.n = (int)(tarvel_emit_slot_ldr(o.w + o.n, t, base, slot) - o.w); }
    void slot_str(int t, int base, int slot) { o.n = (int)(tarvel_emit_slot_str(o.w + o.n, t, base, slot) - o.w); }
    // x16 := the system-call entry (always three words, as the rewriter's stub).
    void entry_x16() {
        put(movz(16, (uint32_t)c.svc_entry, 0));
        put(movk(16, (uint32_t)(c.svc_entry >> 16), 1));
        put(movk(16, (uint32_t)(c.svc_entry >> 32), 2));
    }
    void exit_to(uint64_t target) {
        o.exits[o.nexits++] = {o.n, target};
        dbt_write_exit(o.w + o.n, target, c.indirect);
        o.n += DBT_EXIT_WORDS;
        o.ends = true;
    }
    // The indirect exit: x16 := xn, for a call x30 := link, then the dispatcher.
    void indirect_exit(int n, uint64_t link) {
        put(push90(16, 17));
        put(mov(16, n));
        if (link) mov64(30, link);
        put(ldr_lit(17, 8));
        put(br(17));
        put64(c.indirect);
        o.ends = true;
    }
    void cond(uint32_t w, int bits, uint64_t target) {
        o.conds[o.nconds++] = {o.n, target, bits};
        put(bits == 26 ? 0x14000000u : cond_clear(w, bits));
    }
};

void exclusive_load_store(emit &e, uint32_t w, uint32_t avoid) {
    int g, h;
    pick(w, avoid, &g, &h);
    __atomic_fetch_add(&tarvel_dbt_excl_insns, 1, __ATOMIC_RELAXED);
    int n = (int)rn(w), t = (int)rd(w);
    e.put(stp_sp(g, h, EXCL_SAVE));
    e.slot_base(h);
    if (w >> 22 & 1) {
        // The monitor takes the address and the value a load-acquire reads.
        int dst = t == 31 ? g : t;
        e.put(mov_sp(g, n));
        e.slot_str(g, h, TARVEL_SLOT_EXA);
        e.put(((w | 1u << 23 | 1u << 15) & ~31u) | (uint32_t)dst);
        e.slot_str(dst, h, TARVEL_SLOT_EXV);
        e.put(ldp_sp(g, h, EXCL_SAVE));
        return;
    }
    // The store succeeds when its address is the monitored one and memory
    // still holds the value the load saw: one compare-and-swap.
    int s = (int)rm(w);
    e.slot_ldr(g, h, TARVEL_SLOT_EXA);
    e.slot_str(31, h, TARVEL_SLOT_EXA);
    e.put(sub_ext(g, n, g));
    int miss1 = e.o.n;
    e.put(0);
    e.slot_ldr(g, h, TARVEL_SLOT_EXV);
    e.put((w >> 30) << 30 | 0x08e0fc00u | (uint32_t)g << 16 | (uint32_t)n << 5 | (uint32_t)t); // casal
    e.slot_ldr(h, h, TARVEL_SLOT_EXV);
    e.put(eor(g, g, h));
    int miss2 = e.o.n;
    e.put(0);
    e.put(ldp_sp(g, h, EXCL_SAVE));
    e.put(movz_w(s, 0));
    e.put(b_words(3));
    int fail = e.o.n;
    e.put(ldp_sp(g, h, EXCL_SAVE));
    e.put(movz_w(s, 1));
    e.o.w[miss1] = cbnz(g, fail - miss1);
    e.o.w[miss2] = cbnz(g, fail - miss2);
}

// Rules 2 to 17 (everything but x18); avoid names registers the exclusive
// rules must not take as scratch.
void rest(emit &e, uint32_t w, uint64_t pc, uint32_t avoid) {
    const dbt_ctx &c = e.c;
    int t = (int)rd(w);
    if ((w & 0x9f000000) == 0x90000000 || (w & 0x9f000000) == 0x10000000) { // ADRP, ADR
        int64_t imm = sext((w >> 5 & 0x7ffff) << 2 | (w >> 29 & 3), 21);
        bool page = w >> 31;
        uint64_t v = page ? (pc & ~0xfffull) + (uint64_t)(imm << 12) : pc + (uint64_t)imm;
        if (t != 31) e.mov64(t, v);
        return;
    }
    if ((w & 0x3b000000) == 0x18000000) { // load literal
        uint64_t at = pc + (uint64_t)(sext(w >> 5 & 0x7ffff, 19) * 4);
        if (at - 1 < 0xffffffffull) at += c.win_base;
        uint32_t opc = w >> 30;
        if (!(w >> 26 & 1)) {
            if (t == 31 || opc == 3) {
                e.put(NOP);
                return;
            }
            e.mov64(t, at);
            e.put(LD_GENERAL[opc] | (uint32_t)t << 5 | (uint32_t)t);
        } else if (opc < 3) {
            e.put(push90_1(16));
            e.mov64(16, at);
            e.put(LD_VECTOR[opc] | 16u << 5 | (uint32_t)t);
            e.put(pop90_1(16));
        } else {
            e.put(0); // no such load: a trap
            e.o.ends = true;
        }
        return;
    }
    if ((w & 0xfc000000) == 0x94000000) { // BL
        e.mov64(30, pc + 4);
        e.exit_to(b_target(pc, w));
        return;
    }
    if ((w & 0xfc000000) == 0x14000000) { // B
        uint64_t p = b_target(pc, w);
        uint64_t n = tarvel_stub_len(p);
        if (n == 0 || n > DBT_INSN_MAX) {
            e.exit_to(p);
            return;
        }
        // The stub's words run here; its branches back go on after them.
        auto *s = (const uint32_t *)(uintptr_t)p;
        for (uint64_t i = 0; i < n; i++) {
            uint32_t x = s[i];
            if (is_b(x) && b_target(p + 4 * i, x) == pc + 4) {
                if (i + 1 == n) break;
                x = b_words((int)(n - 1 - i));
            }
            e.put(x);
        }
        e.o.copied_stub = true;
        return;
    }
    if (int bits = cond_bits(w)) { // B.cond, CBZ, CBNZ, TBZ, TBNZ
        e.cond(w, bits, pc + (uint64_t)cond_off(w, bits));
        return;
    }
    uint32_t reg = w & ~0x3e0u;
    if (reg == 0xd61f0000 || reg == 0xd65f0000) { // BR, RET
        e.indirect_exit((int)rn(w), 0);
        return;
    }
    if (reg == 0xd63f0000) { // BLR
        e.indirect_exit((int)rn(w), pc + 4);
        return;
    }
    if ((w & 0xffe0001f) == 0xd4000001) { // svc
        e.put(push90(16, 30));
        e.entry_x16();
        e.put(blr(16));
        e.put(pop90(16, 30));
        return;
    }
    uint32_t sys = w & ~31u;
    if (sys == 0xd50b7520) { // ic ivau: the private call that also drops blocks
        e.put(push90(16, 30));
        e.put(0xa90223e0); // stp x0, x8, [sp, #0x20]
        e.put(mov(0, t));
        e.put(movz(8, 0xfff0, 0));
        e.entry_x16();
        e.put(blr(16));
        e.put(0xa94223e0); // ldp x0, x8, [sp, #0x20]
        e.put(pop90(16, 30));
        return;
    }
    if (sys == 0xd51bd040) { // msr tpidr_el0, xt
        int s = t == 16 ? 17 : 16;
        e.put(push90_1(s));
        e.slot_base(s);
        e.slot_str(t, s, TARVEL_SLOT_TP);
        e.put(pop90_1(s));
        return;
    }
    if (sys == 0xd53b0020) { // mrs xt, ctr_el0
        e.put(movz(t, 0x8004, 0));
        e.put(movk(t, 0x8444, 1));
        return;
    }
    if (sys == 0xd53bd040) { // mrs xt, tpidr_el0
        if (t == 31) return;
        e.slot_base(t);
        e.slot_ldr(t, t, TARVEL_SLOT_TP);
        return;
    }
    if (w == 0xd65f0bff || w == 0xd65f0fff) { // RETAA, RETAB
        e.put(w == 0xd65f0bff ? AUTIASP : AUTIBSP);
        e.indirect_exit(30, 0);
        return;
    }
    if ((w & 0xfe000000) == 0xd6000000) { // the rest of branch (register)
        e.put(BRK_BAD);
        e.o.ends = true;
        return;
    }
    if (!c.excl_native) {
        if ((w & ~0xf00u) == 0xd503305f) { // clrex
            e.put(stp_sp(16, 17, EXCL_SAVE));
            e.slot_base(17);
            e.slot_str(31, 17, TARVEL_SLOT_EXA);
            e.put(ldp_sp(16, 17, EXCL_SAVE));
            return;
        }
        if ((w & 0x3fa00000) == 0x08000000) {
            exclusive_load_store(e, w, avoid);
            return;
        }
    }
    e.put(w);
    // Traps end the block: brk, hlt and the like, and the undefined words.
    if (((w & 0xff000000) == 0xd4000000) || (w >> 16) == 0) e.o.ends = true;
}

} // namespace

void dbt_write_exit(uint32_t *p, uint64_t target, uint64_t indirect) {
    p[0] = push90(16, 17);
    p[1] = ldr_lit(16, 12);
    p[2] = ldr_lit(17, 16);
    p[3] = br(17);
    memcpy(p + 4, &target, 8);
    memcpy(p + 6, &indirect, 8);
}

void dbt_translate(const dbt_ctx &c, uint32_t w, uint64_t pc, dbt_insn &o) {
    o.n = o.nexits = o.nconds = 0;
    o.ends = o.copied_stub = false;
    emit e{c, o};
    unsigned f = fields(w);
    if (!names18(w, f)) {
        rest(e, w, pc, 0);
        return;
    }
    // x18 lives in its slot: a scratch register stands in for it.
    __atomic_fetch_add(&tarvel_dbt_x18_insns, 1, __ATOMIC_RELAXED);
    if ((w & 0xfe000000) == 0xd6000000 && rn(w) == 18) {
        e.put(push90(16, 17));
        e.slot_base(17);
        e.slot_ldr(16, 17, TARVEL_SLOT_X18);
        if ((w & 0xd7fffc1f) == 0xd63f0000) e.mov64(30, pc + 4);
        e.put(ldr_lit(17, 8));
        e.put(br(17));
        e.put64(c.indirect);
        o.ends = true;
        return;
    }
    int a, b;
    pick(w, 0, &a, &b);
    e.put(stp_sp(a, b, X18_SAVE));
    e.slot_base(b);
    e.slot_ldr(a, b, TARVEL_SLOT_X18);
    uint32_t v = swap18(w, f, a);
    if ((w & 0x7c000000) == 0x34000000) {
        // Both paths restore the pair; the taken one goes on to an exit.
        int bits = cond_bits(v);
        e.put(cond_set(v, bits, 3));
        e.put(ldp_sp(a, b, X18_SAVE));
        e.put(b_words(3));
        e.put(ldp_sp(a, b, X18_SAVE));
        e.cond(0x14000000, 26, pc + (uint64_t)cond_off(w, bits));
        return;
    }
    rest(e, v, pc, 1u << a | 1u << b);
    e.slot_str(a, b, TARVEL_SLOT_X18);
    e.put(ldp_sp(a, b, X18_SAVE));
}
