// What the host tells about another process (the BSD process information on
// the target host; /proc here).
#pragma once
#include <cstdint>

// The process's start time in microseconds of the wall clock, or -1 when the
// host knows no such process. Good to the host's clock tick (10 ms here).
int64_t tarvel_proc_start_us(int pid);
