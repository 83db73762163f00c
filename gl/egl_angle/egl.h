// The EGL half of the driver, inside: its records, the host's EGL state, and
// what its parts share.
#pragma once
#include "gl/egl_angle/mac_wait.h"
#include "gl/gl_bridge/bridge.h"
#include "gl/image.h"
#include "gl/native_window.h"

#include <cstdint>

// A context the app sees. A context made without a share context is its own
// share group, the key of the texture code's tables.
struct tarvel_context {
    EGLContext host;
    void *group;
    int current;  // threads that have it current
    bool destroyed;
};

struct copy_slot {
    uint64_t id;
    uint8_t *base;
    uint64_t len;
    // What was mapped: a handle with the same id but other ints or another
    // file behind its descriptor is mapped anew.
    tarvel_buffer_ints ints;
    uint64_t dev, ino;
};

struct direct_slot {
    uint64_t id;
    EGLSurface pbuffer;  // on the buffer's surface; null: the slot is empty
    uint8_t *base;
    uint64_t len;
    int32_t width, height;
};

struct tarvel_surface {
    EGLSurface host;  // the host surface drawn into now; none before a direct surface's first dequeue
    ANativeWindow *window;  // none for a pbuffer surface; one reference held
    int32_t width, height;
    uint8_t *readback;  // the copy path's frame, width x height x 4
    copy_slot copies[8];
    uint32_t direct;
    ANativeWindowBuffer *held;  // dequeued for a direct surface, not yet queued
    direct_slot directs[8];
    int64_t dequeues;
    int32_t window_width, window_height;  // read after the last dequeue
    int32_t opaque;  // a copy surface of the config without alpha
    int current;     // threads that have it current as draw or read surface
    bool destroyed;
};

// The host's EGL state, set up once.
struct egl_host {
    EGLDisplay display;
    EGLConfig config;
    uint8_t ready;
};
extern egl_host g_host;

// Brings the host's EGL up once; false while it is not up.
bool egl_ready();
void egl_set_error(EGLint e);

tarvel_context *egl_current_context();
tarvel_surface *egl_current_draw();
tarvel_surface *egl_current_read();
// Makes the thread's draw, read and context current again in the host (after
// a surface changed its host surface).
void egl_remake_current();

// Maps a buffer of this system: true with the ints and the memory (data size
// + trailer) when the handle is one of ours and its sizes lie inside it.
bool tarvel_buffer_map(const native_handle_t *h, tarvel_buffer_ints *ints, uint8_t **base);
// A pbuffer on the surface behind a descriptor, null when none can be made.
EGLSurface egl_surface_pbuffer(int fd, int32_t width, int32_t height, bool *no_ref);

// The first dequeue of a direct window surface (make-current and query).
void direct_ready(tarvel_surface *s);

// The property switches of the EGL half.
bool egl_mac_wait_on();
bool egl_teximage_on();

extern tarvel_wait_stats g_wait_stats;

// The GL half's hooks for the EGL half.
void tarvel_image_destroyed(tarvel_image *image);
void tarvel_context_destroyed(tarvel_context *ctx);
