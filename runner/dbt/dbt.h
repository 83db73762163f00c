// The block translator's entry points used by the rest of the runner.
#pragma once
#include <cstdint>

void tarvel_dbt_init();
// Drops translated blocks over [addr, addr + len) (guest addresses).
void tarvel_dbt_invalidate(uint64_t addr, uint64_t len);
// Registers guest address guest as host code at host.
void tarvel_dbt_register(uint64_t guest, uint64_t host);
// Names host code that translated guest code may call directly.
void tarvel_dbt_native(uint64_t host);
extern "C" void dbt_indirect();
