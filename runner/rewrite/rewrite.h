// The code rewriter: thread slots, per-thread set-up and rewriting of guest code.
#pragma once
#include <cstdint>

extern int tarvel_tp_slot, tarvel_scs_slot, tarvel_x18_slot, tarvel_exa_slot, tarvel_exv_slot,
    tarvel_hoststack_slot;

void tarvel_rewrite_init();
void tarvel_thread_setup();
void tarvel_rewrite(uint64_t start, uint64_t len);
int tarvel_rewrite_try(uint64_t start, uint64_t len);
void tarvel_spare_add(uint64_t start, uint64_t len);
int tarvel_arena_overlap(uint64_t start, uint64_t end);
