// The scanner: every word of a code range that the runner must see is
// replaced by a B to a stub doing its work.
#include "platform/slots.h"
#include "runner/linux/space.h"
#include "runner/linux/syscall.h"
#include "runner/rewrite/internal.h"
#include "runner/rewrite/rewrite.h"

#include <cstring>

namespace {

constexpr uint32_t SVC0 = 0xd4000001;
constexpr uint32_t MRS_TP = 0xd53bd040, MSR_TP = 0xd51bd040, IC_IVAU = 0xd50b7520, MRS_CTR = 0xd53b0020;
constexpr uint32_t SCS_PUSH = 0xf800865e; // str x30, [x18], #8
constexpr uint32_t SCS_POP = 0xf85f8e5e;  // ldr x30, [x18, #-8]!
constexpr uint32_t CTR_VALUE = 0x84448004;

constexpr uint32_t stp_push(int a, int b) {
    return 0xa9b703e0u | (uint32_t)b << 10 | (uint32_t)a;
} // [sp, #-0x90]!
constexpr uint32_t ldp_pop(int a, int b) {
    return 0xa8c903e0u | (uint32_t)b << 10 | (uint32_t)a;
} // [sp], #0x90
constexpr uint32_t movz(int d, uint32_t imm, int hw) {
    return 0xd2800000u | (uint32_t)hw << 21 | (imm & 0xffff) << 5 | (uint32_t)d;
}
constexpr uint32_t movk(int d, uint32_t imm, int hw) {
    return 0xf2800000u | (uint32_t)hw << 21 | (imm & 0xffff) << 5 | (uint32_t)d;
}

// x16 := the system-call entry; then blr x16.
uint32_t *call_entry(uint32_t *p, uint64_t entry) {
    *p++ = movz(16, (uint32_t)entry, 0);
    *p++ = movk(16, (uint32_t)(entry >> 16), 1);
    *p++ = movk(16, (uint32_t)(entry >> 32), 2);
    *p++ = 0xd63f0200; // blr x16
    return p;
}

uint32_t *scs_stub(uint32_t *p, uint32_t access) {
    *p++ = stp_push(16, 17);
    p = tarvel_emit_slot_base(p, 16);
    p = tarvel_emit_slot_ldr(p, 17, 16, TARVEL_SLOT_SCS);
    *p++ = access;
    p = tarvel_emit_slot_str(p, 17, 16, TARVEL_SLOT_SCS);
    *p++ = ldp_pop(16, 17);
    return p;
}

} // namespace

int rw_site_stub(uint32_t w, uint64_t entry, uint32_t *out, int *kind) {
    uint32_t *p = out;
    int t = (int)(w & 31);
    if (w == SVC0) {
        *kind = RW_SVC;
        *p++ = stp_push(16, 30);
        p = call_entry(p, entry);
        *p++ = ldp_pop(16, 30);
    } else if ((w & ~31u) == MRS_TP && t != 31) {
        *kind = RW_MRS_TP;
        p = tarvel_emit_slot_base(p, t);
        p = tarvel_emit_slot_ldr(p, t, t, TARVEL_SLOT_TP);
    } else if ((w & ~31u) == MSR_TP) {
        *kind = RW_MSR_TP;
        int s = t == 16 ? 17 : 16;
        *p++ = 0xf8170fe0u | (uint32_t)s; // str xs, [sp, #-0x90]!
        p = tarvel_emit_slot_base(p, s);
        p = tarvel_emit_slot_str(p, t, s, TARVEL_SLOT_TP);
        *p++ = 0xf84907e0u | (uint32_t)s; // ldr xs, [sp], #0x90
    } else if (w == SCS_PUSH) {
        *kind = RW_SCS_PUSH;
        p = scs_stub(p, 0xf800863e); // str x30, [x17], #8
    } else if (w == SCS_POP) {
        *kind = RW_SCS_POP;
        p = scs_stub(p, 0xf85f8e3e); // ldr x30, [x17, #-8]!
    } else if ((w & ~31u) == IC_IVAU) {
        // x0 and x8 are kept inside the 0x90-byte save area (above the word
        // where the entry keeps x18), so the stub has the same shape as the
        // svc stub for the entry and for unwinding.
        *kind = RW_IC_IVAU;
        *p++ = stp_push(16, 30);
        *p++ = 0xa90223e0;                      // stp x0, x8, [sp, #0x20]
        *p++ = 0xaa0003e0u | (uint32_t)t << 16; // mov x0, xt
        *p++ = movz(8, 0xfff0, 0);
        p = call_entry(p, entry);
        *p++ = 0xa94223e0; // ldp x0, x8, [sp, #0x20]
        *p++ = ldp_pop(16, 30);
    } else if ((w & ~31u) == MRS_CTR) {
        *kind = RW_CTR;
        *p++ = movz(t, CTR_VALUE & 0xffff, 0);
        *p++ = movk(t, CTR_VALUE >> 16, 1);
    } else {
        return 0;
    }
    return (int)(p - out);
}

namespace {

int8_t g_soft;
int32_t g_missed;

// The words rw_site_stub replaces, each as (word & mask) == value; every
// mask keeps the top byte.
constexpr struct {
    uint32_t mask, value;
} k_sites[] = {{~0u, SVC0},    {~31u, MRS_TP},  {~31u, MSR_TP}, {~0u, SCS_PUSH},
               {~0u, SCS_POP}, {~31u, IC_IVAU}, {~31u, MRS_CTR}};

constexpr bool top_may_match(unsigned top) {
    for (auto &s : k_sites)
        if (s.value >> 24 == top) return true;
    return false;
}

// Whether either word of a pair may be a site, by the top bytes of the two
// words: the low word's as the low byte of the index.
struct pair_tops {
    bool may[65536];
    constexpr pair_tops() : may{} {
        for (unsigned i = 0; i < 65536; i++) may[i] = top_may_match(i & 0xff) || top_may_match(i >> 8);
    }
};
constexpr pair_tops k_pairs;

bool pair_may_match(uint64_t two) {
    return k_pairs.may[((two >> 24) & 0xff) | ((two >> 48) & 0xff00)];
}

// Whether a word is a site, tested here before rw_site_stub is called: of
// the words with a site's top byte, one in forty of code, few are sites.
bool is_site(uint32_t w) {
    if (!k_pairs.may[w >> 24]) return false;
    for (auto &s : k_sites)
        if ((w & s.mask) == s.value) return true;
    return false;
}

// Calls fn with the address of every whole aligned word of [start, start +
// len) that is a site. Four words are tested together, two by one look-up,
// with one branch: most runs of four words of code have no such word, and
// the scan is most of the cost of loading a library.
template <typename F> void each_site(uint64_t start, uint64_t len, F fn) {
    uint64_t end = start + len, a = (start + 3) & ~3ull;
    for (; a + 16 <= end && a + 16 > a; a += 16) {
        uint64_t lo, hi;
        memcpy(&lo, (const void *)(uintptr_t)a, 8);
        memcpy(&hi, (const void *)(uintptr_t)(a + 8), 8);
        if (!(pair_may_match(lo) | pair_may_match(hi))) continue;
        for (uint64_t w = a; w < a + 16; w += 4)
            if (is_site(*(const uint32_t *)(uintptr_t)w)) fn(w);
    }
    for (; a + 4 <= end && a + 4 > a; a += 4)
        if (is_site(*(const uint32_t *)(uintptr_t)a)) fn(a);
}

void scan(uint64_t start, uint64_t len) {
    uint64_t entry = (uint64_t)(uintptr_t)&tarvel_svc_entry;
    rw_room_forget();
    __atomic_fetch_add(&tarvel_rw[RW_RANGES], 1, __ATOMIC_RELAXED);
    each_site(start, len, [&](uint64_t a) {
        auto *site = (uint32_t *)(uintptr_t)a;
        uint32_t w = *site;
        uint32_t words[16];
        int kind;
        int n = rw_site_stub(w, entry, words, &kind);
        if (!n) return;
        uint32_t *dst;
        uint64_t at = rw_stub_alloc(a, n + 1, &dst, g_soft);
        if (!at) {
            g_missed++;
            __atomic_fetch_add(&tarvel_rw[RW_NO_ROOM], 1, __ATOMIC_RELAXED);
            return;
        }
        for (int i = 0; i < n; i++) dst[i] = words[i];
        dst[n] = rw_b(at + 4 * (uint64_t)n, a + 4);
        rw_stub_flush(at, dst, n + 1);
        __atomic_store_n(site, rw_b(a, at), __ATOMIC_RELEASE);
        __atomic_fetch_add(&tarvel_rw[kind], 1, __ATOMIC_RELAXED);
    });
}

} // namespace

void tarvel_rewrite(uint64_t start, uint64_t len) {
    g_lock.lock();
    // Code in the low window runs only in the translator, whose rules do a
    // site's work themselves where no stub was made: there a site with no
    // room for a stub near it stays.
    g_soft = start >= tarvel_win_base && start < tarvel_win_base + TARVEL_WINDOW;
    scan(start, len);
    g_lock.unlock();
}

int tarvel_rewrite_try(uint64_t start, uint64_t len) {
    g_lock.lock();
    g_soft = 1;
    g_missed = 0;
    scan(start, len);
    g_soft = 0;
    int ok = g_missed == 0;
    g_lock.unlock();
    return ok;
}

uint64_t tarvel_rewrite_sites(uint64_t start, uint64_t len) {
    uint64_t n = 0;
    uint32_t words[16];
    int kind;
    each_site(start, len,
              [&](uint64_t a) { n += rw_site_stub(*(const uint32_t *)(uintptr_t)a, 0, words, &kind) != 0; });
    return n;
}
