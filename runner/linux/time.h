// Clocks and the vDSO.
#pragma once
#include <cstdint>

// Maps the built-in vDSO image for the guest; its address, or 0 without one.
uint64_t tarvel_vdso_map();
