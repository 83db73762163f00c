// A count of the changes that can make a directory path name another
// directory (renames, removals of directories), shared by this user's
// tarvel programs through one small file in /dev/shm. A program that keeps
// directories by their paths reads it, without a system call, to know that
// nothing was renamed or removed since it last made sure of a path.
// Changes made by other programs are not counted.
#pragma once
#include <cstdint>

// Maps the count (once; a failure leaves it missing). Without it every
// generation is 0.
void tarvel_dirgen_open();
// The generation now: the same nonzero value as long as no counted change
// began, 0 while one is under way or when the count is missing.
uint64_t tarvel_dirgen_now();
// Bracket a change: the generation is 0 from the first until the second.
void tarvel_dirgen_begin();
void tarvel_dirgen_end();
