// The rewriter on real code: rewritten words run their stubs, stubs are found
// back from their addresses, arenas stay within a branch's reach, a fork
// child's stubs stay its own, and the low-window stubs rebase addresses.
#include "platform/page.h"
#include "platform/slots.h"
#include "runner/rewrite/internal.h"
#include "runner/rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t RET = 0xd65f03c0;

struct code {
    uint32_t *w = nullptr;
    size_t n = 0;
};

// words at a fresh writable page (at hint when given), not yet rewritten.
// Without a hint, pages follow one another from 16 TiB, as guest code lies
// away from the host's own memory: an address the host picks can lie beside
// the emulator's own memory, which no region query shows, so that the room
// for a stub arena the rewriter finds beside it can be taken.
code place(const std::vector<uint32_t> &words, uint64_t hint = 0) {
    static uint64_t next = 16ull << 40;
    if (!hint) {
        hint = next;
        next += TARVEL_PAGE;
    }
    void *p = mmap((void *)hint, TARVEL_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memcpy(p, words.data(), 4 * words.size());
    return {(uint32_t *)p, words.size()};
}

using fn1 = uint64_t (*)(uint64_t);

fn1 finish(const code &c) {
    mprotect(c.w, TARVEL_PAGE, PROT_READ | PROT_EXEC);
    __builtin___clear_cache((char *)c.w, (char *)(c.w + c.n));
    return (fn1)c.w;
}

fn1 rewritten(const std::vector<uint32_t> &words) {
    code c = place(words);
    tarvel_rewrite((uint64_t)c.w, 4 * c.n);
    return finish(c);
}

TEST(Rewrite, RewrittenWordsDoTheirWork) {
    uint64_t scs[4] = {}, line[16];
    tarvel_slots[TARVEL_SLOT_SCS] = (uint64_t)scs;
    void *own_tp = __builtin_thread_pointer();
    const struct {
        const char *what;
        std::vector<uint32_t> words;
        uint64_t arg, slot_tp, want;
    } cases[] = {
        {"mrs x0, tpidr_el0", {0xd53bd040, RET}, 0, 0x1234, 0x1234},
        {"msr tpidr_el0, x0; mrs x0", {0xd51bd040, 0xd2800000, 0xd53bd040, RET}, 0x5678, 0, 0x5678},
        {"msr tpidr_el0, x16 (x17 scratch)",
         {0xaa0003f0, 0xd51bd050, 0xd53bd041, 0xaa0103e0, RET},
         0x99,
         0,
         0x99},
        {"mrs x3, ctr_el0", {0xd53b0023, 0xaa0303e0, RET}, 0, 0, 0x84448004},
        // svc of a runner private call that only the runner answers with 0.
        {"svc #0 (0xfff4)", {0xd29ffe88, 0xd4000001, RET}, 5, 0, 0},
        // ic ivau keeps x0 and x8: x0 + 77.
        {"ic ivau, x0", {0xd28009a8, 0xd50b7520, 0x8b080000, RET}, (uint64_t)line, 0, (uint64_t)line + 77},
        // The shadow-stack push and pop go through the slot: x30 survives.
        {"scs push and pop", {0xf800865e, 0xf85f8e5e, 0xaa1e03e0, RET}, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        tarvel_slots[TARVEL_SLOT_TP] = c.slot_tp;
        fn1 f = rewritten(c.words);
        uint64_t got = f(c.arg);
        if (std::string(c.what) == "scs push and pop") {
            EXPECT_EQ(got, scs[0]); // x30 as the push stored it
            EXPECT_EQ(tarvel_slots[TARVEL_SLOT_SCS], (uint64_t)scs);
        } else {
            EXPECT_EQ(got, c.want);
        }
        EXPECT_EQ(__builtin_thread_pointer(), own_tp);
    }
}

TEST(Rewrite, OnlyWholeAlignedWordsInTheRangeAreLookedAt) {
    std::vector<uint32_t> words = {0xd4000001, 0xd2800000, 0xd53bd03f,
                                   0xd53bd045}; // svc, mov, mrs xzr, mrs x5
    code a = place(words);
    tarvel_rewrite((uint64_t)a.w, 16);
    EXPECT_TRUE(rw_is_b(a.w[0]));
    EXPECT_EQ(a.w[1], 0xd2800000u);
    EXPECT_EQ(a.w[2], 0xd53bd03fu); // mrs xzr stays
    EXPECT_TRUE(rw_is_b(a.w[3]));
    code b = place(words);
    tarvel_rewrite((uint64_t)b.w + 1, 14); // the first word starts before, the last sticks out
    EXPECT_EQ(memcmp(b.w, words.data(), 16), 0);
}

TEST(Rewrite, EverySiteInTheRangeIsFoundWhereverItLies) {
    // One site (mrs x0, ctr_el0) among words that no pattern has (mov x0,
    // #0), or among those too whose top byte a pattern has but which are
    // none (ldr x0, [x0, #8]!; nop); another site lies just past the range.
    const std::vector<uint32_t> fillers[] = {{0xd2800000}, {0xf8408c00, 0xd2800000, 0xd503201f}};
    const uint32_t site = 0xd53b0020;
    for (auto &filler : fillers)
        for (int skew : {0, 1})
            for (int n = 1; n <= 13; n++)
                for (int at = 0; at < n; at++) {
                    SCOPED_TRACE(testing::Message() << n << " words of " << filler.size()
                                                    << " kinds, the site at " << at << ", skew " << skew);
                    std::vector<uint32_t> words;
                    for (int i = 0; i <= n; i++)
                        words.push_back(i == at || i == n ? site : filler[(size_t)i % filler.size()]);
                    // With a skew the range starts inside the first word, which is not looked at.
                    bool inside = at >= skew;
                    code c = place(words);
                    uint64_t start = (uint64_t)c.w + (uint64_t)skew, len = 4 * (uint64_t)n - (uint64_t)skew;
                    EXPECT_EQ(tarvel_rewrite_sites(start, len), inside ? 1u : 0u);
                    tarvel_rewrite(start, len);
                    for (int i = 0; i <= n; i++) {
                        if (i == at && inside)
                            EXPECT_TRUE(rw_is_b(c.w[i])) << "word " << i;
                        else
                            EXPECT_EQ(c.w[i], words[(size_t)i]) << "word " << i;
                    }
                    munmap(c.w, TARVEL_PAGE);
                }
}

TEST(Rewrite, StubsAreFoundFromTheirAddresses) {
    code c = place({0xd4000001, 0xd50b7520, RET});
    tarvel_rewrite((uint64_t)c.w, 12);
    for (int i = 0; i < 2; i++) {
        uint64_t site = (uint64_t)(c.w + i), stub = rw_b_target(site, c.w[i]);
        SCOPED_TRACE(i);
        ASSERT_TRUE(tarvel_in_stub(stub));
        EXPECT_EQ(tarvel_stub_len(stub), i == 0 ? 7u : 11u);
        EXPECT_EQ(tarvel_stub_site(stub + 12), site);
        // Inside the call to the entry (after blr) the push of x16 and x30 is
        // 0x90 bytes above: the unwind finds it for both stubs.
        uint64_t save[18] = {0x16, 0x30};
        uint64_t regs[31] = {}, sp = (uint64_t)save;
        tarvel_stub_unwind(stub + (i == 0 ? 20 : 36), regs, &sp);
        EXPECT_EQ(regs[16], 0x16u);
        EXPECT_EQ(regs[30], 0x30u);
        EXPECT_EQ(sp, (uint64_t)save + 0x90);
    }
    EXPECT_FALSE(tarvel_in_stub((uint64_t)c.w));
}

TEST(Rewrite, AFarSiteGetsANewArenaInReach) {
    code first = place({0xd53b0020, RET});
    tarvel_rewrite((uint64_t)first.w, 8);
    int before = g_narenas.load();
    // 150 MiB or more above every arena, where none reaches.
    uint64_t top = 0;
    for (int i = 0; i < before; i++) top = std::max(top, g_arenas[i].base + 4 * g_arenas[i].cap);
    code far;
    uint64_t hint = 0;
    for (int k = 0; k < 8 && !hint; k++) {
        uint64_t at = tarvel_page_up(top + ((150ull + 64 * (uint64_t)k) << 20));
        far = place({0xd53b0020, RET}, at);
        if ((uint64_t)far.w == at)
            hint = at;
        else
            munmap(far.w, TARVEL_PAGE);
    }
    if (!hint) GTEST_SKIP() << "no free address space above the arenas";
    tarvel_rewrite((uint64_t)far.w, 8);
    EXPECT_EQ(g_narenas.load(), before + 1);
    uint64_t stub = rw_b_target((uint64_t)far.w, far.w[0]);
    uint64_t d = stub > hint ? stub - hint : hint - stub;
    EXPECT_LT(d, 112ull << 20);
    EXPECT_EQ(finish(far)(0), 0x84448004u);
}

TEST(Rewrite, AForkChildsStubsStayItsOwn) {
    fn1 parent_fn = rewritten({0xd53b0020, RET});
    const rw_arena &a = g_arenas[g_narenas.load() - 1];
    uint64_t used = a.used.load();
    pid_t pid = fork();
    if (pid == 0) {
        tarvel_rewrite_forked(getpid());
        fn1 mine = rewritten({0xd53bd040, RET});
        tarvel_slots[TARVEL_SLOT_TP] = 7;
        _exit(mine(0) == 7 && parent_fn(0) == 0x84448004 ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The child's new stub is not in the parent's arena.
    EXPECT_EQ(a.used.load(), used);
    EXPECT_EQ(((uint32_t *)a.base)[used], 0u);
    EXPECT_EQ(parent_fn(0), 0x84448004u);
}

// ---- Low-window stubs ----

struct regs3 {
    uint64_t x0, x1, x2;
};

regs3 run_stub(const uint32_t *fn, uint64_t x1, uint64_t x2) {
    register uint64_t r0 asm("x0") = 0, r1 asm("x1") = x1, r2 asm("x2") = x2;
    asm volatile("blr %3" : "+r"(r0), "+r"(r1), "+r"(r2) : "r"(fn) : "x16", "x17", "x30", "memory", "cc");
    return {r0, r1, r2};
}

TEST(LowWindow, StubsRebaseWindowAddressesOnly) {
    // A stand-in window: the 4 GiB-aligned base below a page of ours.
    auto *mem =
        (uint64_t *)mmap(nullptr, TARVEL_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint64_t host = (uint64_t)mem, win = host & ~0xffffffffull, g = host - win;
    ASSERT_GE(g, 0x10000u);
    for (int i = 0; i < 8; i++) mem[i] = 0x1000 + i;
    const struct {
        const char *what;
        uint32_t word;
        uint64_t x1, x2;
        regs3 want; // x2 of a store case: the word stored at mem[2]
    } cases[] = {
        {"ldr x0, [x1, #8]", 0xf9400420, g, 0, {0x1001, g, 0}},
        {"ldr x0, [x1, #8]! keeps a window base", 0xf8408c20, g, 0, {0x1001, g + 8, 0}},
        {"ldr x0, [x1], #8", 0xf8408420, g, 0, {0x1000, g + 8, 0}},
        {"ldr x0, [x1, x2, lsl #3]", 0xf8627820, g, 3, {0x1003, g, 3}},
        {"ldr w0, [x1, w2, uxtw #2]", 0xb8625820, g, 2, {0x1001, g, 2}},
        {"ldp x0, x2, [x1, #16]", 0xa9410820, g, 0, {0x1002, g, 0x1003}},
        {"str x2, [x1, #16]", 0xf9000822, g, 0x77, {0, g, 0x77}},
        {"ldr x0, [x1, #8] at a host address", 0xf9400420, host, 0, {0x1001, host, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t st[20];
        int b1, b2;
        bool excl;
        int n = rw_lowmem_stub(c.word, win, st, &b1, &b2, &excl);
        ASSERT_GT(n, 0);
        st[b1] = st[b2] = RET;
        code cc = place(std::vector<uint32_t>(st, st + n));
        regs3 r = run_stub((const uint32_t *)finish(cc), c.x1, c.x2);
        EXPECT_EQ(r.x1, c.want.x1);
        if (c.word == 0xf9000822) {
            EXPECT_EQ(mem[2], 0x77u);
            mem[2] = 0x1002;
        } else {
            EXPECT_EQ(r.x0, c.want.x0);
            EXPECT_EQ(r.x2, c.want.x2);
        }
    }
    uint32_t st[20];
    int b1, b2;
    bool excl;
    EXPECT_EQ(rw_lowmem_stub(0xf94003e0, win, st, &b1, &b2, &excl), 0); // ldr x0, [sp]
    EXPECT_EQ(rw_lowmem_stub(0x58000040, win, st, &b1, &b2, &excl), 0); // ldr x0, literal
    EXPECT_GT(rw_lowmem_stub(0xc87f0420, win, st, &b1, &b2, &excl), 0); // ldxp x0, x1, [x1]
    EXPECT_TRUE(excl);
}

} // namespace
