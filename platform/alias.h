// Memory seen at two addresses: a read-execute view where code runs and a
// read-write alias through which it is written. The target host remaps one
// region at a second address; here both are mappings of one memfd. The
// emulator notices neither a write through the alias nor a cache flush, so
// only words that never ran may be written this way (stubs are appended, never
// changed once live).
#pragma once
#include <cstdint>

// Where the view goes: anywhere, at a hint (where the host puts it when the
// hint is taken: the caller checks), or over a reservation the caller owns.
enum tarvel_alias_place { TARVEL_ALIAS_ANYWHERE, TARVEL_ALIAS_HINT, TARVEL_ALIAS_OVER_OWN };

// Makes len bytes (a 16 KiB multiple) of zeroed memory with a read-execute
// view and a read-write alias. 0 and both addresses on success, else the host
// errno (nothing stays mapped, a reservation that was to be replaced stays).
// tarvel_alias_drop unmaps both.
int tarvel_alias_make(uint64_t at, uint64_t len, tarvel_alias_place place, uint64_t *view, uint64_t *alias);
void tarvel_alias_drop(uint64_t view, uint64_t alias, uint64_t len);

// In a fork child, where the view still shares its memory with the parent:
// gives the view a private copy of its current contents at the same address
// and a new alias of that copy, dropping the old alias. Only the first used
// bytes are copied: the caller knows the rest was never written. 0 or the
// host errno; fork_step tells which step failed (0 the copy and alias, 1 the
// protection).
int tarvel_alias_forked(uint64_t view, uint64_t len, uint64_t used, uint64_t old_alias, uint64_t *alias,
                        int *fork_step);
