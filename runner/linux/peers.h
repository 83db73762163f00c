// Entry points of other areas that threads, fork, exec and exit call.
#pragma once
#include <cstdint>

// The translator's fork lock (1 take, 0 release).
void tarvel_dbt_fork_lock(int take);
// Child resets of the Binder client and of netlink.
void tarvel_binder_forked();
void tarvel_nl_forked();
// The sound card's reset in a fork child: the parent's hardware-service
// connections stay the parent's.
void tarvel_sound_forked();
