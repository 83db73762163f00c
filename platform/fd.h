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

// Moves fd to the private range (close-on-exec) and closes the original.
// Returns the new descriptor, or -1 (fd is then left as it was).
int tarvel_fd_to_private(int fd);
