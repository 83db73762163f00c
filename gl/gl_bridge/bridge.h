// The GL half of the driver, inside: the host entry slots, the window rule
// for guest pointers, the hooks it calls on the EGL half, and what its
// texture and shader code share.
#pragma once
#include "gl/khr.h"
#include "gl_bridge_gen.h"

#include <cstdint>
#include <pthread.h>

extern "C" {
// The runner's window base (0 until the table is filled) and the stub that
// stands in for an empty slot: it returns 0.
extern uint64_t tarvel_gl_win_base;
void tarvel_gl_none();
uint64_t tarvel_host_sym(const char *name);
bool tarvel_gl_available();
}

// The host function behind a slot; an empty slot does nothing and answers 0.
#define TARVEL_HOST(name) (h_##name ? h_##name : reinterpret_cast<decltype(h_##name)>(&tarvel_gl_none))

// A guest pointer as the host sees it: a value in 0x1000000..0xffffffff is an
// address in the runner's window; smaller values are offsets into bound
// buffer objects, larger ones host addresses.
inline uint64_t tarvel_gl_rebase(uint64_t v) { return v - 0x1000000 < 0xff000000ull ? v + tarvel_gl_win_base : v; }
template <typename T> T *tarvel_gp(T *p) {
    return reinterpret_cast<T *>(tarvel_gl_rebase(reinterpret_cast<uint64_t>(p)));
}

// Hooks of the EGL half (answered with fixed values by gl_bridge_test).
struct tarvel_context;
extern "C" {
// The share group and the context record current on this thread, null when none.
void *tarvel_gl_group();
tarvel_context *tarvel_gl_context();
// Binds the texture on target to a texture image when the image is one;
// returns the image when the GL half is to take it as a buffer image, null
// when it is done.
void *tarvel_teximage_target(GLenum target, void *image);
// Destroys a pbuffer that a texture was bound to.
void tarvel_iotex_pbuffer_gone(void *pbuffer);
}

// The one lock of the texture, attachment and unit tables and of the
// extension list.
extern pthread_mutex_t g_lock;

// The trace switch (debug.tarvel.gltrace): read at the first traced call.
bool tarvel_gl_trace_on();
// A trace line to the Android log, tag "tarvel-gl".
void tarvel_gl_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Parts of the texture and shader code that other parts use.
int tarvel_gl_exts_count();  // builds the extension list on first use

// A call through one of the runner's adapters: one 8-byte slot per argument,
// in order, integers extended by their signedness and pointers through the
// window rule.
inline uint64_t tarvel_block_value(GLint v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline uint64_t tarvel_block_value(GLuint v) { return v; }
inline uint64_t tarvel_block_value(const void *p) { return tarvel_gl_rebase(reinterpret_cast<uint64_t>(p)); }
template <typename... A> void tarvel_host_block(void (*slot)(const uint64_t *), A... a) {
    const uint64_t block[] = {tarvel_block_value(a)...};
    if (slot) slot(block);
}
