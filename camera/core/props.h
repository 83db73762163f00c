// Android system properties as the provider reads them.
#pragma once
#include <string>

namespace provider {
std::string get_property(const char *name, const char *dflt);
// "1", "y", "yes", "on" and "true" are true; "0", "n", "no", "off" and
// "false" false; anything else the default.
bool get_bool_property(const char *name, bool dflt);
} // namespace provider
