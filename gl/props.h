// Guest switches of the GL libraries: Android system properties.
#pragma once
#include "common/prop_area.h"

// Reads a property into value (empty when it is unset or cannot be read).
void tarvel_prop_get(const char *name, char value[TARVEL_PROP_VALUE_MAX]);

// A switch read once per process, at its first use: off when its property is
// exactly "0", on otherwise (unset included).
struct tarvel_switch {
    const char *name;
    int state;  // -1 not read yet, 0 off, 1 on
};
bool tarvel_switch_on(tarvel_switch &s);
