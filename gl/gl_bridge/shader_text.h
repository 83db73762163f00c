// Shader texts as the driver rewrites them for external textures, which it
// serves as one-layer 2D arrays: GLSL ES 1.00 shaders that sample them become
// GLSL ES 3.00, and GLSL ES 3.x shaders get a prologue of overloads. Pure text
// work, no GL: every result is a new malloc'd string (null when out of memory).
#pragma once
#include <cstddef>

// The second line of every converted shader: how a link finds them again.
#define TARVEL_ESSL_MARKER "// tarvel: from GLSL ES 1.00\n"

extern const char tarvel_essl_prologue[];
extern const size_t tarvel_essl_prologue_len;

// A GLSL ES 1.00 text made GLSL ES 3.00 (fragment or vertex shader).
char *tarvel_essl1_to_3(const char *src, bool fragment);
// The text without its EGL_image_external extension lines and with the
// prologue after its last #version or #extension line.
char *tarvel_essl_with_prologue(const char *src);
// Whether the text names a GLSL ES 3.x version (300, 310 or 320).
bool tarvel_essl_is_3(const char *src);
// Whether the text declares a samplerExternalOES named by the first len
// characters of name.
bool tarvel_essl_declares_external(const char *src, const char *name, size_t len);
// Whether an extension of the host is shown to the app.
bool tarvel_ext_shown(const char *name);
