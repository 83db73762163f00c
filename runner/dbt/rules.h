// What each guest instruction becomes in a translated block. Most words are
// copied; pc-relative forms, branches, system calls, the thread pointer,
// CTR_EL0, x18 and the exclusives are rewritten. The rules write the words of
// one instruction and say where its exits go; the block maker places the
// exits of conditional branches and chains exits to blocks.
#pragma once
#include <cstdint>

struct dbt_ctx {
    uint64_t svc_entry; // the system-call entry
    uint64_t indirect;  // dbt_indirect
    uint64_t win_base;  // the low window's base
    bool excl_native;   // exclusives copied as they are
};

// Room for the words of any one instruction.
constexpr int DBT_INSN_MAX = 40;

struct dbt_insn {
    uint32_t w[DBT_INSN_MAX];
    int n;
    // A direct exit written at word `at` to guest pc target (chained later).
    struct exit {
        int at;
        uint64_t target;
    };
    exit exits[1];
    int nexits;
    // A conditional branch at word `at` whose offset field (bits wide) is to
    // point at an exit to target placed after the block.
    struct cond {
        int at;
        uint64_t target;
        int bits;
    };
    cond conds[1];
    int nconds;
    bool ends;        // the block ends after this instruction
    bool copied_stub; // a B to a rewriter stub whose words were copied in
};

// The exit to a known guest pc: 8 words at p, whose first word chaining
// turns into a B.
constexpr int DBT_EXIT_WORDS = 8;
void dbt_write_exit(uint32_t *p, uint64_t target, uint64_t indirect);

// Translates the word w at guest pc into out.
void dbt_translate(const dbt_ctx &c, uint32_t w, uint64_t pc, dbt_insn &out);

// Instructions handled by the x18 rule and by the exclusive rules.
extern uint64_t tarvel_dbt_x18_insns, tarvel_dbt_excl_insns;
