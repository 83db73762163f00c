// Stores of guest code into its own W^X page, done for it: the page cannot be
// writable while it runs, so the store is decoded from the faulting
// instruction and performed through tarvel_wx_write.
#include "runner/linux/code.h"

#include <ucontext.h>

#include <cstdio>
#include <cstring>

namespace {

// The host's record of the vector registers inside a signal context.
struct fpsimd_record {
    uint32_t magic, size;
    uint32_t fpsr, fpcr;
    __uint128_t v[32];
};
constexpr uint32_t FPSIMD_MAGIC = 0x46508001;

// Walks the records in the context's reserved area, each headed by a magic and its size in bytes.
// Null when no vector record turns up; the decoder then refuses vector stores but still handles
// the others.
const __uint128_t *vector_regs(const ucontext_t *uc) {
    const auto *p = (const unsigned char *)uc->uc_mcontext.__reserved;
    const unsigned char *end = p + sizeof uc->uc_mcontext.__reserved;
    while (p + 8 <= end) {
        uint32_t magic, size;
        memcpy(&magic, p, 4);
        memcpy(&size, p + 4, 4);
        // A size under 8 could not even cover the header, and a size of 0 would keep the loop on
        // the same record.
        if (magic == 0 || size < 8) break;
        if (magic == FPSIMD_MAGIC && size >= sizeof(fpsimd_record)) return ((const fpsimd_record *)p)->v;
        p += size;
    }
    return nullptr;
}

// The left shift drops whatever lies above the field, so callers need not mask: with 7 bits, 0x7e
// becomes -2.
int64_t sext(uint64_t v, int bits) {
    return (int64_t)(v << (64 - bits)) >> (64 - bits);
}

} // namespace

// On false, out may be partly filled and must not be used. Nothing is stored here; the bytes and
// the new base are only worked out.
bool tarvel_store_decode(uint32_t w, const uint64_t *x, uint64_t sp, const __uint128_t *v,
                         tarvel_store *out) {
    int rt = (int)(w & 31), rn = (int)(w >> 5 & 31), rt2 = (int)(w >> 10 & 31);
    bool vec = w >> 26 & 1;
    // Register 31 is sp as a base, but reads as zero as data or as an index (gpr).
    uint64_t base = rn == 31 ? sp : x[rn];
    auto gpr = [&](int r) { return r == 31 ? 0 : x[r]; };
    auto put = [&](int r, int size, unsigned at) {
        if (vec) {
            if (!v) return false;
            memcpy(out->bytes + at, &v[r], (size_t)size);
        } else {
            uint64_t val = gpr(r);
            memcpy(out->bytes + at, &val, (size_t)size);
        }
        return true;
    };
    out->writeback = false;
    out->base_reg = rn;
    int size;
    // Bit 26 is left out of the mask, so general and vector pairs both match.
    if ((w & 0x3a000000) == 0x28000000) { // pairs
        if (w >> 22 & 1) return false;    // a load
        unsigned opc = w >> 30, mode = w >> 23 & 3;
        if (vec)
            size = opc == 0 ? 4 : opc == 1 ? 8 : opc == 2 ? 16 : 0;
        else
            size = opc == 0 ? 4 : opc == 2 ? 8 : 0;
        if (!size) return false;
        // The offset counts elements: a field of 0x7e with 8-byte registers gives -2 * 8 = -16.
        int64_t imm = sext(w >> 15 & 0x7f, 7) * size;
        // Mode 1 is post-index: it stores at the old base, and the offset only goes into new_base.
        uint64_t addr = mode == 1 ? base : base + (uint64_t)imm;
        if (!put(rt, size, 0) || !put(rt2, size, (unsigned)size)) return false;
        out->addr = addr;
        out->size = 2 * (size_t)size;
        if (mode == 1 || mode == 3) {
            out->writeback = true;
            out->new_base = base + (uint64_t)imm;
        }
        return true;
    }
    unsigned sz = w >> 30, opc = w >> 22 & 3;
    if (!vec && opc != 0) return false;
    // Opc 2 with sz 0 is the 16-byte vector store; the other nonzero values are loads or no store
    // at all.
    if (vec && opc != 0 && !(opc == 2 && sz == 0)) return false;
    size = vec && opc == 2 ? 16 : 1 << sz;
    if ((w & 0x3b000000) == 0x39000000) { // unsigned offset
        out->addr = base + (uint64_t)((w >> 10 & 0xfff) * (unsigned)size);
    } else if ((w & 0x3b200000) == 0x38000000) { // unscaled, pre- or post-index
        unsigned mode = w >> 10 & 3;
        if (mode == 2) return false; // unprivileged
        int64_t imm = sext(w >> 12 & 0x1ff, 9);
        out->addr = mode == 1 ? base : base + (uint64_t)imm;
        if (mode != 0) {
            out->writeback = true;
            out->new_base = base + (uint64_t)imm;
        }
    } else if ((w & 0x3b200c00) == 0x38200800) { // register offset
        unsigned option = w >> 13 & 7;
        uint64_t m = gpr((int)(w >> 16 & 31));
        if (option == 2)
            m = (uint32_t)m;
        else if (option == 6)
            m = (uint64_t)(int64_t)(int32_t)m;
        else if (option != 3 && option != 7)
            return false;
        // The index is scaled by the access size, as a power of two. A 16-byte store has sz 0, so
        // its shift of 4 is given apart.
        int shift = w >> 12 & 1 ? (size == 16 ? 4 : (int)sz) : 0;
        out->addr = base + (m << shift);
    } else {
        return false;
    }
    if (!put(rt, size, 0)) return false;
    out->size = (size_t)size;
    return true;
}

int tarvel_wx_store(void *uctx, uint64_t fault_addr) {
    auto *uc = (ucontext_t *)uctx;
    mcontext_t &m = uc->uc_mcontext;
    uint32_t w = *(const uint32_t *)(uintptr_t)m.pc;
    tarvel_store s;
    static int said_done, said_not;
    // A store across two pages may fault past its first byte, so any address within it is
    // accepted.
    if (!tarvel_store_decode(w, (const uint64_t *)m.regs, m.sp, vector_regs(uc), &s) || fault_addr < s.addr ||
        fault_addr >= s.addr + s.size) {
        if (!said_not++)
            fprintf(stderr,
                    "tarvel: code at %#llx writes to its own writable+executable page (%#llx) with an "
                    "instruction "
                    "not emulated (%08x)\n",
                    (unsigned long long)m.pc, (unsigned long long)fault_addr, w);
        return 0;
    }
    // Registers change only after the write succeeded, so a 0 leaves the context as it was at the
    // fault.
    if (!tarvel_wx_write(s.addr, s.bytes, s.size)) return 0;
    if (s.writeback) {
        if (s.base_reg == 31)
            m.sp = s.new_base;
        else
            m.regs[s.base_reg] = s.new_base;
    }
    if (!said_done++)
        fprintf(stderr,
                "tarvel: a store into its own writable+executable page done for it (pc %#llx, %zu bytes at "
                "%#llx)\n",
                (unsigned long long)m.pc, s.size, (unsigned long long)s.addr);
    // Steps over the store, which would otherwise run again, with its base already moved if it
    // writes back.
    m.pc += 4;
    return 1;
}
