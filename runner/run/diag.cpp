#include "runner/run/diag.h"

int g_stdio_mirror = -1;

void tarvel_stdio_mirror_set(int fd) { g_stdio_mirror = fd; }

// Nothing is posted or dumped yet; the handler keeps SIGUSR1 from ending the
// runner.
void tarvel_dump_handler(int, siginfo_t *, void *) {}
