// The block translator: guest code that must not run natively (window code,
// pristine libraries, pages whose stubs found no room, and everything with
// TARVEL_DBT_ALL) runs as translated basic blocks in a code cache. Control
// reaches them through dbt_indirect with the guest pc in x16 and the guest's
// x16 and x17 pushed in a 0x90-byte area; exits to translated pcs are chained
// into direct branches; writes to guest code drop the blocks over it.
//
// Lock order: the translator's lock comes after the W^X work mutex and
// g_book.lock and before the rewriter's; nothing here takes g_book.lock or the
// W^X mutex while holding it.
#pragma once
#include <cstdint>

// Counters of the exit statistics, in this order.
enum tarvel_dbt_counter {
    DBT_BLOCKS,       // blocks made
    DBT_INSNS,        // guest instructions translated
    DBT_WORDS,        // cache words in use
    DBT_LOCKED,       // lookups made under the lock
    DBT_STUBS,        // rewriter stubs copied into blocks
    DBT_KILLED,       // blocks invalidated
    DBT_ENTRIES,      // entries into the translator from faults
    DBT_EMPTY_FLUSH,  // invalidations that found no translated page
    DBT_NCOUNTERS
};
extern uint64_t tarvel_dbt[DBT_NCOUNTERS];
uint64_t tarvel_dbt_leaves();
uint64_t tarvel_dbt_probe_hits();

// Start-up: reads the settings. The regions are made when the first guest
// code is translated, so that a runner that never translates pays nothing.
void tarvel_dbt_init();
// Whether TARVEL_DBT_ALL is set: every guest instruction runs translated.
bool tarvel_dbt_all();

extern "C" {
// Entered by a jump with x16 = guest pc and the guest's x16 and x17 at sp and
// sp + 8 (a 0x90-byte push); never returns.
void dbt_indirect();
// The host address dbt_indirect goes to for guest pc: a block, a way out to
// native code or a registered address.
uint64_t dbt_resolve(uint64_t pc);
}

// A translated entry for native runner-made code (trampolines, the gate).
void tarvel_dbt_register(uint64_t native, uint64_t translated);
// Host code that translated guest code may call: it runs natively.
void tarvel_dbt_native(uint64_t host);
// Drops every block over guest range [addr, addr + len).
void tarvel_dbt_invalidate(uint64_t addr, uint64_t len);
// Makes a pc that leaves to native code a translated one again.
void tarvel_dbt_unleave(uint64_t pc);

// Translated code: whether host lies in the code cache; the guest pc of the
// instruction whose translation holds it (0 for none), with whether it was a
// branch to a rewriter stub copied in; and the undoing of the translation's
// pushes and scratch saves at host pc (regs x0..x30, *sp), so that a fault
// there is the guest instruction's own (0 when host_pc is in no block).
int tarvel_dbt_owns(uint64_t host);
uint64_t tarvel_dbt_guest_pc(uint64_t host, int *copied_stub);
int tarvel_dbt_unwind(uint64_t host_pc, uint64_t *regs, uint64_t *sp);
// Writes one word into the cache.
void tarvel_dbt_poke(uint64_t addr, uint32_t word);

// The lock held across a host fork (1 take, 0 release).
void tarvel_dbt_fork_lock(int take);

// The way into the translator from outside it: pushes the guest's x16 and x17
// below *sp, sets *x16 to the guest pc *pc and *pc to dbt_indirect.
void tarvel_dbt_enter(uint64_t *sp, uint64_t *x16, uint64_t x17, uint64_t *pc);

// From the fault handler, first for any memory fault: 1 when the translator
// itself faulted reading guest code (the context is moved to recover).
int tarvel_dbt_fetch_fault(void *uctx);
// Crash-report lines: what the translator was reading when addr faulted, and
// the block a translated pc lies in.
void tarvel_dbt_describe(uint64_t fault_addr);
void tarvel_dbt_describe_pc(uint64_t host_pc);
// The dump's and the mapping statistics' figures.
uint64_t tarvel_dbt_blocks();
uint64_t tarvel_dbt_code_bytes();
