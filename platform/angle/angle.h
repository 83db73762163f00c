// The host GL layer: libGLESv2.dylib and libEGL.dylib in the directory that
// TARVEL_ANGLE names, standing in for ANGLE over Debian's arm64 Mesa
// (llvmpipe, the surfaceless platform). The runner loads them into its own
// process and guest code calls their functions directly, so every function
// gives its caller back its x18 (the guest's platform register, which Mesa,
// built for Linux, may use as scratch). The ANGLE platform display is Mesa's
// surfaceless one; a pbuffer on an IOSurface (EGL_IOSURFACE_ANGLE) is a Mesa
// pbuffer whose pixels are copied into the surface wherever they must be
// visible (egl.cpp). The surface functions come from the program that loads
// the layer (the runner exports its surface layer).
#pragma once
#include "common/gl/gl_types.h"

#include <cstdint>

#define TARVEL_ANGLE_EXPORT __attribute__((visibility("default")))

// Keeps the caller's x18 across a call into Mesa. The layer is built with
// x18 reserved, so only the Mesa calls can change it.
struct tarvel_x18 {
    uint64_t v;
    tarvel_x18() { __asm__ volatile("mov %0, x18" : "=r"(v)::"memory"); }
    ~tarvel_x18() { __asm__ volatile("mov x18, %0" ::"r"(v) : "memory"); }
};

struct tarvel_angle_name {
    const char *name;
    void *fn;
};
// The layer's own functions by name, sorted (generated): what its
// eglGetProcAddress answers.
extern const tarvel_angle_name tarvel_angle_gl_names[], tarvel_angle_egl_names[];
extern const int tarvel_angle_gl_count, tarvel_angle_egl_count;

// The extensions the exported names were chosen by (generated; the tests
// hold them against Mesa's), ending in null.
extern "C" const char *const tarvel_angle_mesa_extensions[];

// Mesa's function of that name, or null (mesa.cpp).
void *tarvel_mesa_sym(const char *name);
// Called once Mesa has a display up, and with it its rasterizer threads.
void tarvel_angle_mesa_started();
// Set in a forked child that lacks the rasterizer threads its Mesa waits
// for: every GL and EGL call then answers as on a lost context (GL_CONTEXT_LOST,
// EGL_CONTEXT_LOST) without reaching Mesa.
extern bool tarvel_angle_lost;
// Fill the pointers into Mesa (generated, and egl.cpp's own).
void tarvel_angle_resolve();
void tarvel_angle_egl_resolve();
// Before glFlush and glFinish: surface pbuffers of the current context are
// copied into their surfaces.
void tarvel_angle_flushing();
// Set by the GL calls that may draw into the current framebuffer (draws,
// clears, blits); a copy of the thread's surface pbuffer clears it, so that a
// frame is copied once however many of the copy points follow.
extern thread_local bool tarvel_angle_drawn;
