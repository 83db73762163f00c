// The property calls of Android's cutils.
#pragma once
#include <stdint.h>
#include <sys/system_properties.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX PROP_VALUE_MAX

// The value (or default_value when unset or empty) in value; its length.
int property_get(const char *key, char *value, const char *default_value);
// "1", "y", "yes", "on", "true" are true; "0", "n", "no", "off", "false" false.
int8_t property_get_bool(const char *key, int8_t default_value);
int32_t property_get_int32(const char *key, int32_t default_value);

#ifdef __cplusplus
}
#endif
