// Mesa, opened when the layer is loaded. Its names stay out of the process's
// global scope (and Mesa binds to its own first), so that nothing reaches
// Mesa except through the layer.
#include "platform/angle/angle.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void *g_mesa;
__eglMustCastToProperFunctionPointerType (*g_proc)(const char *);
int g_threads;
std::atomic<bool> g_started;

// llvmpipe's rasterizer threads beside the drawing one: TARVEL_GL_THREADS
// when it is a number from 0 to 64, else one a core (none on one core).
int threads_wanted() {
    const char *v = getenv("TARVEL_GL_THREADS");
    if (v && *v) {
        char *end;
        long n = strtol(v, &end, 10);
        if (!*end && n >= 0 && n <= 64) return (int)n;
        fprintf(stderr, "tarvel-angle: TARVEL_GL_THREADS \"%s\" is not 0 to 64: one thread a core\n", v);
    }
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 1 ? (int)(cores < 64 ? cores : 64) : 0;
}

// A fork copies only the forking thread: a child of a process whose Mesa
// has started its rasterizer threads would wait for them at its first
// flush, so there the child's GL is lost and never reaches Mesa.
void forked() {
    if (g_threads > 0 && g_started.load()) tarvel_angle_lost = true;
}

// No shader cache on disk: nothing written outside the guest's knowledge.
__attribute__((constructor)) void open_mesa() {
    g_threads = threads_wanted();
    char n[16];
    snprintf(n, sizeof n, "%d", g_threads);
    setenv("LP_NUM_THREADS", n, 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    pthread_atfork(nullptr, nullptr, forked);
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

bool tarvel_angle_lost;

void tarvel_angle_mesa_started() {
    g_started.store(true);
}

void *tarvel_mesa_sym(const char *name) {
    if (!g_mesa) return nullptr;
    void *p = dlsym(g_mesa, name);
    if (!p && g_proc) p = (void *)g_proc(name);
    return p;
}
