// Shared by the translator's sources: the lookup table that dbt_indirect
// reads, and what the tests may change.
#pragma once
#include <cstdint>

extern "C" {
// Open addressing with {guest pc, host address} entries; key 0 is empty and
// 1 deleted. Pointer and mask are read together by the dispatcher.
struct alignas(16) dbt_table {
    uint64_t *tab;
    uint64_t mask;
};
extern dbt_table dbt_tab;

// Reads the word at addr into *out: 1, or 0 when it cannot be read. The
// fault handler moves a fault at dbt_fetch_load to dbt_fetch_fail.
int dbt_fetch(uint64_t addr, uint32_t *out);
extern char dbt_fetch_load[], dbt_fetch_fail[];
}

// Tests: the cache ends bytes_left after the next free word.
void dbt_test_cache_limit(uint64_t bytes_left);
