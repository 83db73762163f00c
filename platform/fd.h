// Host descriptor range for runner-private descriptors. They live at 32768 and
// above when the host's descriptor limit allows; on a host whose hard limit is
// lower, the top 4096 descriptors below the limit serve instead.
#pragma once
#include <cstdio>

constexpr int TARVEL_PRIV_FD_BASE = 32768;

// Raises the soft descriptor limit to min(hard, want). Returns the new soft limit.
long tarvel_fd_raise_limit(long want);

// The first runner-private descriptor number on this host.
int tarvel_fd_private_base();

// Says, on one line, where the private descriptors start when the limit keeps
// them below 32768; nothing otherwise. A guest's standard error is the
// guest's own, so the runner says it only when asked (TARVEL_VERBOSE); the
// init daemon says it once in its log.
void tarvel_fd_say_limit(FILE *to);

// Grows this process's descriptor table over the whole private range; a
// table never shrinks, and exec keeps it. Called in a child between fork and
// the exec of a runner: a runner under the emulator is never single-threaded,
// and growing a table that threads share waits for an RCU grace period of the
// kernel (tens of milliseconds, hundreds on a loaded machine) at every start,
// where a single-threaded child grows it at once. Async-signal-safe.
void tarvel_fd_grow_table();

// Moves fd to the private range (close-on-exec) and closes the original.
// Returns the new descriptor, or -1 (fd is then left as it was).
int tarvel_fd_to_private(int fd);
