// The host's memory status as the low-memory killer reads it.
#pragma once

// Free memory as a percentage of the physical memory, or -1 when unknown.
int tarvel_mem_free_percent();

// Memory pressure: 1 normal, 2 warning, 4 critical, or -1 when unknown.
int tarvel_mem_pressure_level();
