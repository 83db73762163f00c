// The GL half's road to the host GL: host symbols by private call, the one
// fill of the host entry table, the trace of three state calls and the debug
// callbacks that are never registered.
#include "gl/gl_bridge/bridge.h"

#include "gl/priv.h"
#include "gl/props.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>

extern "C" {
__attribute__((visibility("hidden"))) uint64_t tarvel_gl_win_base;
}

namespace {

uint8_t g_available;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void resolve_once() {
    // A first probe: no answer means the runner has no host GL.
    if (!tarvel_host_sym("glGetString")) return;
    tarvel_gl_win_base = tarvel_host_sym("tarvel_win_base");
    tarvel_gl_resolve();
    __atomic_store_n(&g_available, 1, __ATOMIC_RELEASE);
}

int g_trace = -1;  // -1 not read yet
int g_state_lines;

// The state calls' trace: 80 lines a process, over the three calls together.
bool state_trace_due() { return tarvel_gl_trace_on() && g_state_lines++ < 80; }

}  // namespace

uint64_t tarvel_host_sym(const char *name) {
    return tarvel_priv_value(TARVEL_PRIV_HOST_SYM, reinterpret_cast<uint64_t>(name));
}

bool tarvel_gl_available() {
    pthread_once(&g_once, resolve_once);
    return __atomic_load_n(&g_available, __ATOMIC_ACQUIRE);
}

bool tarvel_gl_trace_on() {
    if (g_trace < 0) {
        char v[TARVEL_PROP_VALUE_MAX];
        tarvel_prop_get("debug.tarvel.gltrace", v);
        g_trace = v[0] == '1';
    }
    return g_trace == 1;
}

void tarvel_gl_trace(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    __android_log_write(ANDROID_LOG_INFO, "tarvel-gl", line);
}

void glColorMask(GLboolean r, GLboolean g, GLboolean b, GLboolean a) {
    if (state_trace_due()) tarvel_gl_trace("glColorMask %d %d %d %d", r, g, b, a);
    TARVEL_HOST(glColorMask)(r, g, b, a);
}

void glClearColor(GLfloat r, GLfloat g, GLfloat b, GLfloat a) {
    if (state_trace_due()) tarvel_gl_trace("glClearColor %.2f %.2f %.2f %.2f", r, g, b, a);
    TARVEL_HOST(glClearColor)(r, g, b, a);
}

void glBlendFuncSeparate(GLenum sr, GLenum dr, GLenum sa, GLenum da) {
    if (state_trace_due()) tarvel_gl_trace("glBlendFuncSeparate %#x %#x %#x %#x", sr, dr, sa, da);
    TARVEL_HOST(glBlendFuncSeparate)(sr, dr, sa, da);
}

// The host's debug messages never reach the app: no callback is registered.
void glDebugMessageCallback(GLDEBUGPROC, const void *) {}
void glDebugMessageCallbackKHR(GLDEBUGPROCKHR, const void *) {}
