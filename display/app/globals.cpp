#include "display/app/globals.h"

#include <unistd.h>

#include <cstdio>

double g_zoom = 1.0;
int g_display_w = 0, g_display_h = 0;
double g_start = 0;

void app_end(int status) {
    fflush(nullptr);
    _exit(status);
}
