// Mesa, opened when the layer is loaded. Its names stay out of the process's
// global scope (and Mesa binds to its own first), so that nothing reaches
// Mesa except through the layer.
#include "platform/angle/angle.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void *g_mesa;
__eglMustCastToProperFunctionPointerType (*g_proc)(const char *);

// No rasterizer threads (a guest fork copies only the thread that forks) and
// no shader cache on disk (nothing written outside the guest's knowledge).
__attribute__((constructor)) void open_mesa() {
    setenv("LP_NUM_THREADS", "0", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    g_mesa = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!g_mesa) {
        fprintf(stderr, "tarvel-angle: cannot load Mesa's EGL: %s\n", dlerror());
        return;
    }
    g_proc = (decltype(g_proc))dlsym(g_mesa, "eglGetProcAddress");
    tarvel_angle_resolve();
    tarvel_angle_egl_resolve();
}

} // namespace

void *tarvel_mesa_sym(const char *name) {
    if (!g_mesa) return nullptr;
    void *p = dlsym(g_mesa, name);
    if (!p && g_proc) p = (void *)g_proc(name);
    return p;
}
