// The host's instruction-cache call (sys_icache_invalidate on the target
// host): after code was written at [start, start + len), the processor runs
// the new words.
#pragma once
#include <cstdint>

void tarvel_icache_invalidate(uint64_t start, uint64_t len);
