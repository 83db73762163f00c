// The code rewriter: thread slots, per-thread set-up, rewriting of guest code
// into branches to stubs, the stub arenas, and the low-window patcher.
//
// Lock order of the runner, kept everywhere: the W^X work mutex, then
// g_book.lock, then the translator's lock, then this unit's lock. Every entry
// point below takes this unit's lock itself and calls nothing that takes an
// earlier one while holding it.
#pragma once
#include <cstdint>

extern int tarvel_tp_slot, tarvel_scs_slot, tarvel_x18_slot, tarvel_exa_slot, tarvel_exv_slot,
    tarvel_hoststack_slot;

// Counters of the exit statistics, in this order.
enum tarvel_rw_counter {
    RW_SVC,
    RW_MRS_TP,
    RW_MSR_TP,
    RW_SCS_PUSH,
    RW_SCS_POP,
    RW_CTR,
    RW_IC_IVAU,
    RW_ARENAS,
    RW_ARENAS_SPARE,
    RW_RANGES,
    RW_LOW_SITES,
    RW_LOW_EXCLUSIVE,
    RW_NO_ROOM,
    RW_NCOUNTERS
};
extern uint64_t tarvel_rw[RW_NCOUNTERS];

void tarvel_rewrite_init();

// On every guest thread before guest code: its shadow call stack and the host
// stack its system calls run on. tarvel_thread_release gives the shadow call
// stack back once the guest thread has ended (its host thread still runs).
void tarvel_thread_setup();
void tarvel_thread_release();

// Rewrites [start, start + len), which the caller made writable and flushes
// afterwards. tarvel_rewrite ends the runner when a stub cannot be placed;
// tarvel_rewrite_try leaves such sites and returns 0.
void tarvel_rewrite(uint64_t start, uint64_t len);
int tarvel_rewrite_try(uint64_t start, uint64_t len);
// The number of words in [start, start + len) that a scan would rewrite.
uint64_t tarvel_rewrite_sites(uint64_t start, uint64_t len);

// Fork: the lock held across the host fork (1 take, 0 release), then in the
// child the arenas' own copies.
void tarvel_rewrite_fork_lock(int take);
void tarvel_rewrite_forked(int pid);

// Spare stub space handed over by the address-space code.
void tarvel_spare_add(uint64_t start, uint64_t len);
void tarvel_spare_forget(uint64_t start, uint64_t end);
int tarvel_arena_overlap(uint64_t start, uint64_t end);

// Stub look-ups, lock-free.
int tarvel_in_stub(uint64_t addr);
uint64_t tarvel_stub_site(uint64_t addr);
uint64_t tarvel_stub_len(uint64_t addr);
// Undoes the 0x90-byte push of the stub holding pc: regs[0..30] are x0..x30,
// *sp the stack pointer.
void tarvel_stub_unwind(uint64_t pc, uint64_t *regs, uint64_t *sp);

uint64_t tarvel_leave_stub(uint64_t target);
uint64_t tarvel_code_island(const uint32_t *words, int n);

// Low-window faults: 1 patched (retry), 2 no room (run it translated), 0 or -1
// not handled.
int tarvel_lowmem_fault(uint64_t pc);
// The pc of the instruction that faulted at addr, for a fault the host
// reports at pc with the registers x0..x30 in x and sp. The emulator reports a dc
// zva's fault at the start of the run of code it translated together, not
// at the dc zva itself: when the word at pc does not access memory near
// addr, the first dc zva after it (before any branch) whose register lies on
// addr's page is the one. Otherwise pc.
uint64_t tarvel_fault_pc(uint64_t pc, uint64_t addr, const uint64_t *x, uint64_t sp);
void tarvel_lowmem_stats(uint64_t *patched, uint64_t *batched);
