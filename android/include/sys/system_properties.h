// Reading Android system properties from the property area that the init
// daemon keeps ("/dev/__properties__").
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_VALUE_MAX 92

// The value's length, with the value in value (PROP_VALUE_MAX bytes); 0 and
// an empty value when the property is not set.
int __system_property_get(const char *name, char *value);

#ifdef __cplusplus
}
#endif
