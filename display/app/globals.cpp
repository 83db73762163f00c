/*
 * Flushes stdio by hand, because _exit drops whatever is still buffered.
 */
#include "display/app/globals.h"

#include <unistd.h>

#include <cstdio>

void app_end(int status) {
    fflush(nullptr);
    _exit(status);
}
