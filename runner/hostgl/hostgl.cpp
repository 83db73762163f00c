/*
 * Resolves symbol names to host addresses, for guest libraries and for the GL adapters' first
 * calls. tarvel_host_sym picks the source by the name's prefix; host GL names from either side end
 * in tarvel_angle_sym, which has loaded() open both libraries before it looks at the handles.
 * Those handles are plain pointers, written under g_load_lock before g_loaded is set and only read
 * afterwards.
 */
#include "runner/hostgl/hostgl.h"

#include "runner/dbt/dbt.h"
#include "runner/hostgl/adapt.h"
#include "runner/linux/syscall.h"
#include "runner/run/settings.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The host GL is loaded once per process. A mutex and a flag instead of a
// once object: a fork waits for a load in progress (the fork handler takes
// the mutex), so a child never inherits a load that no thread finishes.
pthread_mutex_t g_load_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_loaded;
void *g_gles, *g_egl;
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
std::atomic<int> g_missing_reports;

void fork_prepare() {
    pthread_mutex_lock(&g_load_lock);
}
void fork_parent() {
    pthread_mutex_unlock(&g_load_lock);
}
void fork_child() {
    // The copied mutex is still held from fork_prepare; a fresh one lets the child's first lookup
    // take it.
    g_load_lock = PTHREAD_MUTEX_INITIALIZER;
}

void load() {
    const char *dir = g_settings.angle;
    if (!dir || !*dir) return;
    char path[1100];
    snprintf(path, sizeof path, "%s/libGLESv2.dylib", dir);
    g_gles = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    // EGL is tried only after GLES opens, so dlerror below describes the load that failed.
    if (g_gles) {
        snprintf(path, sizeof path, "%s/libEGL.dylib", dir);
        g_egl = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    }
    if (!g_gles || !g_egl) fprintf(stderr, "tarvel: cannot load ANGLE from %s: %s\n", dir, dlerror());
}

void loaded() {
    if (g_loaded.load(std::memory_order_acquire)) return;
    // Registered before the lock is taken, so a fork during the load already waits in
    // fork_prepare.
    pthread_once(&g_fork_once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
    pthread_mutex_lock(&g_load_lock);
    if (!g_loaded.load(std::memory_order_relaxed)) {
        load();
        // Set even when load() failed or had no directory: later lookups return null without
        // retrying.
        g_loaded.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_load_lock);
}

} // namespace

void *tarvel_angle_sym(const char *name) {
    loaded();
    if (!g_gles || !g_egl) return nullptr;
    // For example, eglGetDisplay tries EGL first and glClear GLES; the other library is the
    // fallback.
    void *first = name[0] == 'e' ? g_egl : g_gles, *second = first == g_egl ? g_gles : g_egl;
    void *p = dlsym(first, name);
    return p ? p : dlsym(second, name);
}

void *tarvel_gl_adapter(const char *name) {
    for (int i = 0; i < g_nadapters; i++)
        if (strcmp(g_adapters[i].name, name) == 0) return (void *)g_adapters[i].fn;
    return nullptr;
}

void *tarvel_adapter_lookup(const char *gl_name) {
    void *p = tarvel_angle_sym(gl_name);
    if (!p && g_missing_reports.fetch_add(1) < 20)
        fprintf(stderr, "tarvel: the host GL has no %s: its calls do nothing\n", gl_name);
    return p;
}

uint64_t tarvel_host_sym(const char *name) {
    if (strcmp(name, "tarvel_win_base") == 0) return tarvel_win_base;
    void *p = nullptr;
    if (strncmp(name, "tarvel_adapt_", 13) == 0)
        p = tarvel_gl_adapter(name);
    else if (strncmp(name, "gl", 2) == 0 || strncmp(name, "egl", 3) == 0)
        p = tarvel_angle_sym(name);
    if (p) tarvel_dbt_native((uint64_t)(uintptr_t)p);
    return (uint64_t)(uintptr_t)p;
}
