/*
 * Keeps one plain, unsynchronised process-wide flag, off until something sets it.
 */
#include "display/app/log.h"

namespace {

bool g_log_verbose = false;

} // namespace

bool log_verbose() {
    return g_log_verbose;
}

void log_set_verbose(bool on) {
    g_log_verbose = on;
}
