/*
 * Reads Android system properties, falling back to the caller's default where the platform has
 * none.
 */
#include "camera/core/props.h"

#if __has_include(<sys/system_properties.h>)
#include <sys/system_properties.h>
#define HAVE_PROPERTIES 1
#endif

namespace provider {

std::string get_property(const char *name, const char *dflt) {
#ifdef HAVE_PROPERTIES
    char value[PROP_VALUE_MAX] = "";
    // A property set to the empty string counts as unset.
    if (__system_property_get(name, value) > 0) return value;
#else
    (void)name;
#endif
    return dflt;
}

bool get_bool_property(const char *name, bool dflt) {
    // Matching is case-sensitive: "True" yields dflt, as an unset property does.
    std::string v = get_property(name, "");
    for (const char *t : {"1", "y", "yes", "on", "true"})
        if (v == t) return true;
    for (const char *f : {"0", "n", "no", "off", "false"})
        if (v == f) return false;
    return dflt;
}

} // namespace provider
