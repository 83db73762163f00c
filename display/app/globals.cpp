#include "display/app/globals.h"

#include <unistd.h>

#include <cstdio>

int g_commands = -1;
int g_input = -1;
double g_zoom = 1.0;
int g_display_w = 0, g_display_h = 0;
double g_start = 0;

void app_end(int status) {
    fflush(nullptr);
    _exit(status);
}
