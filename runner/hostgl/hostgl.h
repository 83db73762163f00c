// Host symbols handed to guest libraries by name (private call 0xfff1).
#pragma once
#include <cstdint>

// The host address of the named symbol, or 0.
uint64_t tarvel_host_sym(const char *name);
