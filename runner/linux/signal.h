// Guest signals and host faults.
#pragma once
#include "runner/linux/frame.h"

#include <cstdint>

void tarvel_signal_init();
// The host handler for SIGSEGV, SIGBUS, SIGILL, SIGSYS, SIGTRAP, SIGFPE and SIGUSR2.
void tarvel_on_fatal(int sig, void *info, void *uctx);
// Delivers the signal the current thread must take at the exit of the call
// whose frame is f and whose result is r; does not return when it delivers.
void tarvel_signal_at_exit(tarvel_frame *f, int64_t r);
