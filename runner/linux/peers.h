// Entry points of other areas that threads, fork, exec and exit call. They
// are weak, so the runner links while an area is not built yet: a missing
// entry is null and its step is skipped.
#pragma once
#include <cstdint>

#define TARVEL_PEER __attribute__((weak))

// The translator's fork lock (1 take, 0 release).
TARVEL_PEER void tarvel_dbt_fork_lock(int take);
// Child resets of the Binder client and of netlink.
TARVEL_PEER void tarvel_binder_forked();
TARVEL_PEER void tarvel_nl_forked();
// The sound card's reset in a fork child: the parent's hardware-service
// connections stay the parent's.
TARVEL_PEER void tarvel_sound_forked();
