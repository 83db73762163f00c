/*
 * Creates the process-wide notification object on first use and keeps it.
 */
#include "common/prefs/PrefsEvents.h"

PrefsEvents *PrefsEvents::instance() {
    static PrefsEvents *events = new PrefsEvents;
    return events;
}
