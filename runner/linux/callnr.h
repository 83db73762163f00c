/* The numbers of the Linux system calls in calls.def, as LX_NR_<name>. Plain
   C as well as C++: the runner's sources and the guest probes use the same
   names. */
#pragma once

#ifndef LX_CALLS_DEF
#define LX_CALLS_DEF "runner/linux/calls.def"
#endif

enum lx_nr {
#define X(nr, name, cls, fn, flags, note) LX_NR_##name = nr,
#include LX_CALLS_DEF
#undef X
};
