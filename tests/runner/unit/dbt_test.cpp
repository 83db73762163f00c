// The translator on real code: every instruction rule against the words it
// must write, and blocks run in this process through the dispatcher:
// splitting, chaining, invalidation, lookups while the table grows, exclusives
// between threads, a torn table entry and a full cache.
#include "platform/page.h"
#include "platform/slots.h"
#include "runner/dbt/dbt.h"
#include "runner/dbt/internal.h"
#include "runner/dbt/rules.h"
#include "runner/rewrite/internal.h"
#include "runner/rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

// dbt_call(guest, x0): runs guest code translated from its first word with
// x0 as its argument; its ret comes back here through a native target.
extern "C" uint64_t dbt_call(uint64_t guest, uint64_t x0);
extern "C" void dbt_call_back();
asm(R"(
    .text
    .globl dbt_call
    .type dbt_call, %function
dbt_call:
    stp x29, x30, [sp, #-16]!
    stp x19, x20, [sp, #-16]!
    stp x21, x22, [sp, #-16]!
    mov x16, x0
    mov x0, x1
    adr x30, dbt_call_back
    stp x16, x17, [sp, #-0x90]!
    b dbt_indirect
    .globl dbt_call_back
dbt_call_back:
    ldp x21, x22, [sp], #16
    ldp x19, x20, [sp], #16
    ldp x29, x30, [sp], #16
    ret
)");

namespace {

constexpr uint32_t RET = 0xd65f03c0;

// Encodings written out here, not taken from the translator.
uint32_t movz(int d, uint32_t imm, int hw) { return 0xd2800000u | (uint32_t)hw << 21 | (imm & 0xffff) << 5 | (uint32_t)d; }
uint32_t movk(int d, uint32_t imm, int hw) { return 0xf2800000u | (uint32_t)hw << 21 | (imm & 0xffff) << 5 | (uint32_t)d; }
uint32_t tp(int n) { return 0xd53bd040u | (uint32_t)n; } // mrs xn, tpidr_el0: the base of a slot access
uint32_t slot_imm(int slot) { return (uint32_t)((tarvel_slots_tprel() + 8 * (uint64_t)slot) / 8) << 10; }
uint32_t ldr_slot(int t, int n, int slot) { return 0xf9400000u | slot_imm(slot) | (uint32_t)n << 5 | (uint32_t)t; }
uint32_t str_slot(int t, int n, int slot) { return 0xf9000000u | slot_imm(slot) | (uint32_t)n << 5 | (uint32_t)t; }
// x16, x17 push and pop; the exclusive and x18 scratch saves.
constexpr uint32_t PUSH1617 = 0xa9b747f0, PUSH1630 = 0xa9b77bf0, POP1630 = 0xa8c97bf0;
constexpr uint32_t LDR17_8 = 0x58000051, BR17 = 0xd61f0220, BLR16 = 0xd63f0200;

constexpr uint64_t ENTRY = 0x123456789abc, DISPATCH = 0xaabbccdd00, WIN = 0x1000000000;

std::vector<uint32_t> entry_x16() { return {movz(16, 0x9abc, 0), movk(16, 0x5678, 1), movk(16, 0x1234, 2)}; }
std::vector<uint32_t> quad(uint64_t v) { return {(uint32_t)v, (uint32_t)(v >> 32)}; }
std::vector<uint32_t> exit_to(uint64_t pc) {
    std::vector<uint32_t> w = {PUSH1617, 0x58000070, 0x58000091, BR17};
    for (uint32_t x : quad(pc)) w.push_back(x);
    for (uint32_t x : quad(DISPATCH)) w.push_back(x);
    return w;
}
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const int X18 = TARVEL_SLOT_X18, EXA = TARVEL_SLOT_EXA, EXV = TARVEL_SLOT_EXV, TP = TARVEL_SLOT_TP;

TEST(DbtRules, EachWordByItsRule) {
    const dbt_ctx ctx = {ENTRY, DISPATCH, WIN, false};
    const uint64_t PC = 0x5500001000;
    struct rule_case {
        const char *what;
        uint32_t word;
        uint64_t pc;
        std::vector<uint32_t> want;
        int exit_at = -1; // the word a direct exit starts at
        uint64_t exit_target = 0;
        int cond_at = -1; // a conditional branch waiting for its exit
        uint64_t cond_target = 0;
        int cond_bits = 0;
        bool ends = false;
    };
    const std::vector<rule_case> cases = {
        {"add x0, x1, #1 is copied", 0x91000420, PC, {0x91000420}},
        {"mrs x0, nzcv is copied", 0xd53b4200, PC, {0xd53b4200}},
        {"ldxp is copied (pairs never succeed)", 0xc87f0440, PC, {0xc87f0440}},
        {"adrp in window code: the guest's own view", 0x900091a0, 0x70001008,
         {movz(0, 0x5000, 0), movk(0, 0x7123, 1)}},
        {"adrp xzr writes nothing", 0x900091bf, PC, {}},
        {"adr x1, .-8", 0x10ffffc1, PC, {movz(1, 0x0ff8, 0), movk(1, 0x55, 2)}},
        {"ldr x1, literal in window code reads at the window base", 0x58000081, 0x20000,
         {movz(1, 0x0010, 0), movk(1, 0x2, 1), movk(1, 0x10, 2), 0xf9400021}},
        {"ldr w3, literal", 0x18000083, PC, {movz(3, 0x1010, 0), movk(3, 0x55, 2), 0xb9400063}},
        {"ldrsw x4, literal", 0x98000084, PC, {movz(4, 0x1010, 0), movk(4, 0x55, 2), 0xb9800084}},
        {"ldr xzr, literal is a nop", 0x5800005f, PC, {0xd503201f}},
        {"prfm, literal is a nop", 0xd8000040, PC, {0xd503201f}},
        {"ldr q0, literal goes through x16 and keeps it", 0x9c000100, PC,
         {0xf8170ff0, movz(16, 0x1020, 0), movk(16, 0x55, 2), 0x3dc00200, 0xf84907f0}},
        {"a vector literal of opc 3 traps", 0xdc000100, PC, {0}, -1, 0, -1, 0, 0, true},
        {"bl: x30 is the guest's return address", 0x94000040, PC,
         std::vector<uint32_t>{movz(30, 0x1004, 0), movk(30, 0x55, 2)} + exit_to(PC + 0x100), 2, PC + 0x100,
         -1, 0, 0, true},
        {"b", 0x17ffffc0, PC, exit_to(PC - 0x100), 0, PC - 0x100, -1, 0, 0, true},
        {"b.ne goes on in the block", 0x54000201, PC, {0x54000001}, -1, 0, 0, PC + 0x40, 19},
        {"cbz x3", 0xb4000103, PC, {0xb4000003}, -1, 0, 0, PC + 0x20, 19},
        {"tbnz w5, #3", 0x37180105, PC, {0x37180005}, -1, 0, 0, PC + 0x20, 14},
        {"br x5", 0xd61f00a0, PC, std::vector<uint32_t>{PUSH1617, 0xaa0503f0, LDR17_8, BR17} + quad(DISPATCH),
         -1, 0, -1, 0, 0, true},
        {"blr x5 sets x30 after x16", 0xd63f00a0, PC,
         std::vector<uint32_t>{PUSH1617, 0xaa0503f0, movz(30, 0x1004, 0), movk(30, 0x55, 2), LDR17_8, BR17} +
             quad(DISPATCH),
         -1, 0, -1, 0, 0, true},
        {"ret", RET, PC, std::vector<uint32_t>{PUSH1617, 0xaa1e03f0, LDR17_8, BR17} + quad(DISPATCH), -1, 0, -1, 0,
         0, true},
        {"retaa authenticates first", 0xd65f0bff, PC,
         std::vector<uint32_t>{0xd50323bf, PUSH1617, 0xaa1e03f0, LDR17_8, BR17} + quad(DISPATCH), -1, 0, -1, 0, 0,
         true},
        {"braa traps", 0xd71f0822, PC, {0xd434a3a0}, -1, 0, -1, 0, 0, true},
        {"svc #0 calls the entry as the rewriter's stub does", 0xd4000001, PC,
         std::vector<uint32_t>{PUSH1630} + entry_x16() + std::vector<uint32_t>{BLR16, POP1630}},
        {"ic ivau, x3 makes the private call 0xfff0", 0xd50b7523, PC,
         std::vector<uint32_t>{PUSH1630, 0xa90223e0, 0xaa0303e0, 0xd29ffe08} + entry_x16() +
             std::vector<uint32_t>{BLR16, 0xa94223e0, POP1630}},
        {"msr tpidr_el0, x5", 0xd51bd045, PC, {0xf8170ff0, tp(16), str_slot(5, 16, TP), 0xf84907f0}},
        {"msr tpidr_el0, x16 uses x17", 0xd51bd050, PC, {0xf8170ff1, tp(17), str_slot(16, 17, TP), 0xf84907f1}},
        {"mrs x7, tpidr_el0", 0xd53bd047, PC, {tp(7), ldr_slot(7, 7, TP)}},
        {"mrs xzr, tpidr_el0 writes nothing", 0xd53bd05f, PC, {}},
        {"mrs x0, ctr_el0", 0xd53b0020, PC, {0xd2900080, 0xf2b08880}},
        {"brk ends the block", 0xd4200020, PC, {0xd4200020}, -1, 0, -1, 0, 0, true},
        // The immediate's bits 10-14 read as x16: scratch is chosen by fields
        // whatever they hold.
        {"add x18, x18, #16 goes through the slot", 0x91004252, PC,
         {0xa9213ff1, tp(15), ldr_slot(17, 15, X18), 0x91004231, str_slot(17, 15, X18), 0xa9613ff1}},
        {"ldr x0, [x18, #8]", 0xf9400640, PC,
         {0xa92147f0, tp(17), ldr_slot(16, 17, X18), 0xf9400600, str_slot(16, 17, X18), 0xa96147f0}},
        {"ldr x0, [x1, x18]", 0xf8726820, PC,
         {0xa92147f0, tp(17), ldr_slot(16, 17, X18), 0xf8706820, str_slot(16, 17, X18), 0xa96147f0}},
        {"br x18", 0xd61f0240, PC,
         std::vector<uint32_t>{PUSH1617, tp(17), ldr_slot(16, 17, X18), LDR17_8, BR17} + quad(DISPATCH), -1, 0,
         -1, 0, 0, true},
        {"blr x18", 0xd63f0240, PC,
         std::vector<uint32_t>{PUSH1617, tp(17), ldr_slot(16, 17, X18), movz(30, 0x1004, 0), movk(30, 0x55, 2),
                               LDR17_8, BR17} +
             quad(DISPATCH),
         -1, 0, -1, 0, 0, true},
        {"cbz x18: both paths restore the pair", 0xb4000212, PC,
         {0xa9213ff1, tp(15), ldr_slot(17, 15, X18), 0xb4000071, 0xa9613ff1, 0x14000003, 0xa9613ff1, 0x14000000},
         -1, 0, 7, PC + 0x40, 26},
        {"ldxr w0, [x1]", 0x885f7c20, PC,
         {0xa92047f0, tp(17), 0x91000030, str_slot(16, 17, EXA), 0x88dffc20, str_slot(0, 17, EXV), 0xa96047f0}},
        {"ldaxr x0, [sp]", 0xc85fffe0, PC,
         {0xa92047f0, tp(17), 0x910003f0, str_slot(16, 17, EXA), 0xc8dfffe0, str_slot(0, 17, EXV), 0xa96047f0}},
        {"ldxrh w7, [x8]", 0x485f7d07, PC,
         {0xa92047f0, tp(17), 0x91000110, str_slot(16, 17, EXA), 0x48dffd07, str_slot(7, 17, EXV), 0xa96047f0}},
        {"ldxr xzr loads into the scratch", 0xc85f7c3f, PC,
         {0xa92047f0, tp(17), 0x91000030, str_slot(16, 17, EXA), 0xc8dffc30, str_slot(16, 17, EXV), 0xa96047f0}},
        {"stxr w2, w3, [x1]: one compare-and-swap", 0x88027c23, PC,
         {0xa92047f0, tp(17), ldr_slot(16, 17, EXA), str_slot(31, 17, EXA), 0xcb306030, 0xb5000130,
          ldr_slot(16, 17, EXV), 0x88f0fc23, ldr_slot(17, 17, EXV), 0xca110210, 0xb5000090, 0xa96047f0, 0x52800002,
          0x14000003, 0xa96047f0, 0x52800022}},
        // Register 31 as the base is sp in the address test, not the zero
        // register: otherwise the guest's retry loop never ends.
        {"stxr w2, x3, [sp] compares sp", 0xc8027fe3, PC,
         {0xa92047f0, tp(17), ldr_slot(16, 17, EXA), str_slot(31, 17, EXA), 0xcb3063f0, 0xb5000130,
          ldr_slot(16, 17, EXV), 0xc8f0ffe3, ldr_slot(17, 17, EXV), 0xca110210, 0xb5000090, 0xa96047f0, 0x52800002,
          0x14000003, 0xa96047f0, 0x52800022}},
        {"stlxrb w4, w5, [x6]", 0x0804fcc5, PC,
         {0xa92047f0, tp(17), ldr_slot(16, 17, EXA), str_slot(31, 17, EXA), 0xcb3060d0, 0xb5000130,
          ldr_slot(16, 17, EXV), 0x08f0fcc5, ldr_slot(17, 17, EXV), 0xca110210, 0xb5000090, 0xa96047f0, 0x52800004,
          0x14000003, 0xa96047f0, 0x52800024}},
        {"stxr w18, x0, [x1]: x18's scratch and the exclusive's differ", 0xc8127c20, PC,
         {0xa92147f0, tp(17), ldr_slot(16, 17, X18), 0xa9203bef, tp(14), ldr_slot(15, 14, EXA),
          str_slot(31, 14, EXA), 0xcb2f602f, 0xb500012f, ldr_slot(15, 14, EXV), 0xc8effc20, ldr_slot(14, 14, EXV),
          0xca0e01ef, 0xb500008f, 0xa9603bef, 0x52800010, 0x14000003, 0xa9603bef, 0x52800030,
          str_slot(16, 17, X18), 0xa96147f0}},
        {"clrex", 0xd5033f5f, PC, {0xa92047f0, tp(17), str_slot(31, 17, EXA), 0xa96047f0}},
        {"ldar is no exclusive", 0x88dffc20, PC, {0x88dffc20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dbt_insn out;
        dbt_translate(ctx, c.word, c.pc, out);
        EXPECT_EQ(std::vector<uint32_t>(out.w, out.w + out.n), c.want);
        EXPECT_EQ(out.ends, c.ends);
        ASSERT_EQ(out.nexits, c.exit_at >= 0 ? 1 : 0);
        if (out.nexits) {
            EXPECT_EQ(out.exits[0].at, c.exit_at);
            EXPECT_EQ(out.exits[0].target, c.exit_target);
        }
        ASSERT_EQ(out.nconds, c.cond_at >= 0 ? 1 : 0);
        if (out.nconds) {
            EXPECT_EQ(out.conds[0].at, c.cond_at);
            EXPECT_EQ(out.conds[0].target, c.cond_target);
            EXPECT_EQ(out.conds[0].bits, c.cond_bits);
        }
    }
    // With exclusives left native they are words like any other.
    dbt_insn out;
    dbt_translate({ENTRY, DISPATCH, WIN, true}, 0x88027c23, PC, out);
    EXPECT_EQ(std::vector<uint32_t>(out.w, out.w + out.n), std::vector<uint32_t>{0x88027c23});
}

// A page of writable memory holding words, read-only afterwards if asked.
uint32_t *place(const std::vector<uint32_t> &words, uint64_t len = TARVEL_PAGE) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memcpy(p, words.data(), 4 * words.size());
    return (uint32_t *)p;
}

// Unmapping code drops its blocks, as the runner's munmap does: the next
// mapping at the same place holds other code.
void release(void *p, uint64_t len = TARVEL_PAGE) {
    tarvel_dbt_invalidate((uint64_t)p, len);
    munmap(p, len);
}

TEST(DbtRules, BranchToAStubCopiesItsWords) {
    // svc #0 rewritten in place, then the B to its stub translated.
    uint32_t *code = place({0xd4000001, RET});
    tarvel_rewrite((uint64_t)code, 8);
    ASSERT_TRUE(rw_is_b(code[0]));
    const dbt_ctx ctx = {ENTRY, DISPATCH, WIN, false};
    dbt_insn out;
    dbt_translate(ctx, code[0], (uint64_t)code, out);
    uint64_t stub = rw_b_target((uint64_t)code, code[0]);
    // The stub's words but its last, the B back.
    std::vector<uint32_t> want((const uint32_t *)stub, (const uint32_t *)stub + 6);
    EXPECT_EQ(std::vector<uint32_t>(out.w, out.w + out.n), want);
    EXPECT_EQ(want[0], PUSH1630);
    EXPECT_TRUE(out.copied_stub);
    EXPECT_FALSE(out.ends);
    release(code, TARVEL_PAGE);
}

struct DbtRun : ::testing::Test {
    static void SetUpTestSuite() { tarvel_dbt_native((uint64_t)&dbt_call_back); }
};

// The B among a block's first words that goes to dest.
uint32_t *branch_to(uint64_t host, uint64_t dest) {
    auto *w = (uint32_t *)host;
    for (int i = 0; i < 32; i++)
        if (w[i] >> 26 == 5 && host + 4 * i + (int64_t)((int32_t)(w[i] << 6) >> 4) == dest) return w + i;
    return nullptr;
}

uint64_t add_imm(int d, int n, uint32_t imm) { return 0x91000000u | imm << 10 | (uint32_t)n << 5 | (uint32_t)d; }

TEST_F(DbtRun, LongCodeIsSplitAndChained) {
    // 70 adds, then ret: a block of 64 and one of the rest.
    std::vector<uint32_t> w(70, (uint32_t)add_imm(0, 0, 1));
    w.push_back(RET);
    uint32_t *code = place(w);
    uint64_t pc = (uint64_t)code;
    uint64_t blocks = tarvel_dbt[DBT_BLOCKS];
    EXPECT_EQ(dbt_call(pc, 5), 75u);
    EXPECT_EQ(tarvel_dbt[DBT_BLOCKS] - blocks, 2u);
    uint64_t first = dbt_resolve(pc), second = dbt_resolve(pc + 256);
    // The first block's exit (after its entry word and 64 copied adds) was
    // made before the second block existed; it is chained now.
    EXPECT_EQ(branch_to(first + 4 * 65, second + 4), (uint32_t *)(first + 4 * 65));
    EXPECT_EQ(dbt_call(pc, 1), 71u);
    EXPECT_EQ(tarvel_dbt[DBT_BLOCKS] - blocks, 2u);

    // A loop back to its block's own start is chained at once.
    uint32_t *loop = place({0xf1000400, 0x54ffffe1, RET}); // subs x0, x0, #1; b.ne loop; ret
    EXPECT_EQ(dbt_call((uint64_t)loop, 1000), 0u);
    uint64_t host = dbt_resolve((uint64_t)loop);
    // entry, subs, b.ne, ret's indirect exit; then the taken branch's exit.
    auto *taken = (uint32_t *)(host + 4 * (1 + 2 + 6));
    EXPECT_EQ(*taken, 0x14000000u | (uint32_t)(((host + 4) - (uint64_t)taken) >> 2 & 0x3ffffff));
    release(code, TARVEL_PAGE);
    release(loop, TARVEL_PAGE);
}

TEST_F(DbtRun, WrittenCodeIsTranslatedAgain) {
    // caller: bl callee; ret (with x30 kept); callee: mov x0, #42; ret
    uint32_t *code = place({0xa9bf7bfd, 0x94000004, 0xa8c17bfd, RET, RET, 0xd2800540, RET});
    uint64_t pc = (uint64_t)code, callee = pc + 20;
    EXPECT_EQ(dbt_call(pc, 0), 42u);
    uint64_t cached = dbt_resolve(callee);
    // The caller's exit to the callee is chained to it.
    uint32_t *bl_exit = branch_to(dbt_resolve(pc), cached + 4);
    ASSERT_NE(bl_exit, nullptr);
    uint64_t killed = tarvel_dbt[DBT_KILLED];
    code[5] = 0xd2800560; // mov x0, #43
    tarvel_dbt_invalidate(callee + 4, 4);
    EXPECT_EQ(tarvel_dbt[DBT_KILLED] - killed, 1u);
    EXPECT_EQ(*bl_exit, PUSH1617); // unchained
    EXPECT_EQ(dbt_call(pc, 0), 43u);
    EXPECT_NE(dbt_resolve(callee), cached);
    // A page nothing was ever translated from only costs a look at the filter.
    static uint32_t never[64];
    uint64_t empty = tarvel_dbt[DBT_EMPTY_FLUSH];
    tarvel_dbt_invalidate((uint64_t)never, sizeof never);
    EXPECT_EQ(tarvel_dbt[DBT_EMPTY_FLUSH] - empty, 1u);
    release(code, TARVEL_PAGE);
}

TEST_F(DbtRun, AZeroValueNeverSendsTheFastPathToZero) {
    uint32_t *code = place({0xd2800540, RET}); // mov x0, #42; ret
    uint64_t pc = (uint64_t)code;
    dbt_resolve((uint64_t)&dbt_call_back);
    // The home slot of pc as a torn read would see it: the key, no value yet.
    uint64_t *t = dbt_tab.tab, mask = dbt_tab.mask, i = (pc * 0x9e3779b97f4a7c15ull >> 32) & mask;
    ASSERT_LE(t[2 * i], 1u) << "the home slot is taken";
    t[2 * i + 1] = 0;
    __atomic_store_n(&t[2 * i], pc, __ATOMIC_RELEASE);
    EXPECT_EQ(dbt_call(pc, 0), 42u);
    __atomic_store_n(&t[2 * i], 1ull, __ATOMIC_RELEASE);
    release(code, TARVEL_PAGE);
}

TEST_F(DbtRun, LookupsFindEveryBlockWhileTheTableGrows) {
    // 40,000 blocks of "add x0, x0, #1; b next" in a row, then ret.
    constexpr int N = 40000;
    std::vector<uint32_t> w;
    for (int i = 0; i < N; i++) {
        w.push_back((uint32_t)add_imm(0, 0, 1));
        w.push_back(0x14000001);
    }
    w.push_back(RET);
    uint64_t len = tarvel_page_up(4 * w.size());
    uint32_t *code = place(w, len);
    uint64_t pc = (uint64_t)code, mask = dbt_tab.mask;
    // Another thread keeps looking up a block made before the growth.
    EXPECT_EQ(dbt_call(pc + 8 * (N - 1), 0), 1u);
    uint64_t known = dbt_resolve(pc + 8 * (N - 1));
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0};
    std::thread reader([&] {
        while (!stop.load())
            if (dbt_resolve(pc + 8 * (N - 1)) != known) wrong++;
    });
    EXPECT_EQ(dbt_call(pc, 0), (uint64_t)N);
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(dbt_tab.mask, mask);
    EXPECT_GE(dbt_tab.mask, 0x1ffffu);
    EXPECT_EQ(dbt_call(pc, 7), (uint64_t)N + 7);
    release(code, len);
}

// loop: ldxr x2, [x0]; add x2, x2, #1; stxr w3, x2, [x0]; cbnz w3, loop;
//       subs x1, x1, #1; b.ne loop; ret
const std::vector<uint32_t> INCREMENT = {0xc85f7c02, 0x91000442, 0xc8037c02, 0x35ffffa3,
                                         0xf1000421, 0x54ffff61, RET};

TEST_F(DbtRun, ExclusivesBetweenThreadsLoseNoIncrement) {
    static uint64_t counter;
    counter = 0;
    // dbt_call takes x0 and the count in x1: a wrapper sets x1 first.
    // mov x1, #2000; then the loop, with x0 = &counter.
    uint32_t *run = place(std::vector<uint32_t>{0xd280fa01} + INCREMENT);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) ts.emplace_back([&] { dbt_call((uint64_t)run, (uint64_t)&counter); });
    for (auto &t : ts) t.join();
    EXPECT_EQ(counter, 4u * 2000);
    EXPECT_GT(tarvel_dbt_excl_insns, 0u);
    release(run, TARVEL_PAGE);
}

TEST_F(DbtRun, StoreExclusiveOutcomes) {
    static uint64_t word;
    // ldxr x1, [x0]; [insert]; stxr w2, x3, [x0]; mov x0, x2; ret
    auto outcome = [&](uint32_t between) {
        word = 5;
        uint32_t *c = place({0xd2800123, 0xc85f7c01, between, 0xc8027c03, 0xaa0203e0, RET}); // x3 = 9
        uint64_t r = dbt_call((uint64_t)c, (uint64_t)&word);
        release(c, TARVEL_PAGE);
        return r;
    };
    EXPECT_EQ(outcome(0xd503201f), 0u); // nop: stored
    EXPECT_EQ(word, 9u);
    EXPECT_EQ(outcome(0xd5033f5f), 1u); // clrex: fails
    EXPECT_EQ(word, 5u);
    EXPECT_EQ(outcome(0xf9000001 | 0x1f), 1u); // str xzr, [x0]: another store meanwhile
    EXPECT_EQ(word, 0u);
    // On the stack: sub sp, sp, #16; str x0, [sp]; ldxr x1, [sp]; stxr w2, x1, [sp];
    // cbnz w2, back to the ldxr; add sp, sp, #16; mov x0, x2; ret
    uint32_t *s = place({0xd10043ff, 0xf90003e0, 0xc85f7fe1, 0xc8027fe1, 0x35ffffc2, 0x910043ff, 0xaa0203e0, RET});
    EXPECT_EQ(dbt_call((uint64_t)s, 3), 0u);
    release(s, TARVEL_PAGE);
}

TEST_F(DbtRun, AFullCacheEndsWithTheTranslatorsMessage) {
    uint32_t *code = place({0xd2800540, RET});
    EXPECT_DEATH(
        {
            dbt_test_cache_limit(64);
            dbt_call((uint64_t)code, 0);
        },
        "tarvel: translator: code cache full \\(0\\)");
    release(code, TARVEL_PAGE);
}

} // namespace
