#include "display/app/globals.h"

#include <unistd.h>

#include <cstdio>

DisplayOptions g_opts;
int g_commands = -1;
int g_input = -1;
QString g_tasks_path;
const GuestFiles *g_agent = nullptr;
double g_zoom = 1.0;
bool g_verbose = false;
int g_display_w = 0, g_display_h = 0;
double g_start = 0;

void app_end(int status) {
    fflush(nullptr);
    _exit(status);
}
