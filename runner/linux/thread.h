// Guest threads: one host thread per guest thread, and the exits.
#pragma once
#include "runner/linux/frame.h"

#include <cstddef>
#include <cstdint>

// The guest thread behind a host port (its kernel thread id): its tid, name
// and current system-call frame; false when the port is no guest thread.
bool tarvel_guest_thread(uint64_t port, int32_t *tid, const char **name, tarvel_frame **frame);

// Threads that TARVEL_CLONE_NATIVE started natively although their creator
// ran translated.
long tarvel_clone_native_count();

// Ends the process with status after the exit report.
[[noreturn]] void tarvel_exit_process(int status);

// Whether the lead thread has left with exit (93) while others run on.
bool tarvel_lead_exited();
// In a fork child: only the forking thread is left.
void tarvel_threads_forked();
// Starts a detached host thread of the runner's own with every host signal
// blocked, with a stack of stack bytes (0: the default); false when it cannot
// be started. It returns once the thread runs.
bool tarvel_start_background(void *(*fn)(void *), void *arg, size_t stack = 0);
// Held across a host fork (1 take, 0 release): the fork waits until every
// host thread the runner has started runs its own code.
void tarvel_thread_fork_lock(int take);
