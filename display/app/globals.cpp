#include "display/app/globals.h"

#include "display/app/log.h"

#include <unistd.h>

#include <cstdio>

namespace {

double g_started_at = 0;

} // namespace

void app_mark_started() {
    g_started_at = media_time();
}

double app_started_at() {
    return g_started_at;
}

void app_end(int status) {
    fflush(nullptr);
    _exit(status);
}
