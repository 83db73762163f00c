// Process-wide state that start-up sets and the other areas read; main
// thread only unless said otherwise.
#pragma once
#include <QString>

extern double g_zoom;
extern int g_display_w, g_display_h;
// Media time taken when the scene was set up.
extern double g_start;

// Ends the app once its run loop is over. Its threads (the X connection's
// reader, the serial queues, the sound server's loop, the search transform's
// loader) run until the process ends: running the static destructors under
// them could crash the app on its way out.
[[noreturn]] void app_end(int status);
