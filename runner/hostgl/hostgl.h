// Host symbols handed to guest libraries by name (private call 0xfff1): the
// window base, the runner's GL adapters, and the functions of the host GL,
// which the runner loads from the directory TARVEL_ANGLE names.
#pragma once
#include <cstdint>

// The host address of the named symbol, or 0: "tarvel_win_base" (the window
// base itself), "tarvel_adapt_" names (the adapters), names beginning with
// "gl" or "egl" (the host GL, loaded on the first such name).
uint64_t tarvel_host_sym(const char *name);
// A host GL function for the adapters: the GLES library first unless the
// name begins with 'e'. Null without a host GL.
void *tarvel_angle_sym(const char *name);
// The adapter of that "tarvel_adapt_" name, or null.
void *tarvel_gl_adapter(const char *name);
