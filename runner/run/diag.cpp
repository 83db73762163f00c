#include "runner/run/diag.h"

#include "runner/linux/signal.h"

int g_stdio_mirror = -1;

void tarvel_stdio_mirror_set(int fd) { g_stdio_mirror = fd; }

// A signal posted by another runner process comes first; dumps are not
// taken yet.
void tarvel_dump_handler(int, siginfo_t *, void *uc) { tarvel_sig_take_posted(uc); }
