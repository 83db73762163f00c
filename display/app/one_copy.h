// One copy of the app per bundle, as the Mac keeps one instance of an
// application: the copy that runs holds a lock named after its bundle, and a
// second start tells it that it was opened again and ends, before it runs
// any launch script.
#pragma once
#include <sys/types.h>

// Takes the lock of the bundle this program runs from, in the user's runtime
// folder; the descriptor is the caller's to keep for the life of the process
// (close-on-exec: no launch script or child holds it). -1 when another copy
// holds the lock (*holder its pid, 0 when not known) or when no lock can be
// made (*holder 0).
int bundle_lock_take(pid_t *holder);
