/*
 * Reads system properties as text and caches switch answers in the caller's struct.
 */
#include "gl/props.h"

#include <sys/system_properties.h>

#include <cstring>

static_assert(PROP_VALUE_MAX == TARVEL_PROP_VALUE_MAX);

void tarvel_prop_get(const char *name, char value[TARVEL_PROP_VALUE_MAX]) {
    // Leaves an empty string if the read below writes nothing.
    memset(value, 0, TARVEL_PROP_VALUE_MAX);
    __system_property_get(name, value);
    value[TARVEL_PROP_VALUE_MAX - 1] = 0;
}

bool tarvel_switch_on(tarvel_switch &s) {
    if (s.state < 0) {
        char v[TARVEL_PROP_VALUE_MAX];
        tarvel_prop_get(s.name, v);
        // An unset property gives "", which differs from "0", so state becomes 1.
        s.state = strcmp(v, "0") != 0;
    }
    return s.state == 1;
}
