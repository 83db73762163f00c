// The host GL layer's figure: the copy of a 1080x1920 pbuffer on a surface
// into that surface at eglSwapBuffers (it bounds every app's frame rate),
// against a plain copy of the same bytes into the same surface in the same
// process. An aarch64 program, loading the layer the way the runner does;
// run it directly (the emulator runs it).
#include "bench.h"
#include "platform/surface.h"

#define EGL_EGLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int W = 1080, H = 1920, kFrames = 40;
constexpr uint32_t BGRA = 0x42475241;
constexpr EGLenum EGL_IOSURFACE = 0x3454;
constexpr EGLint PLANE = 0x345A, TYPE = 0x345C, INTERNAL_FORMAT = 0x345D;

void *g_egl;
template <typename F> F get(const char *name) {
    return (F)dlsym(g_egl, name);
}
#define G(name) get<decltype(&name)>(#name)

// The best and the median of the times, which the machine's load spreads.
double best(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    char dir[] = "/tmp/tarvel-swap-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("TARVEL_SURFACES", dir, 1);
    if (!dlopen(TARVEL_ANGLE_DIR "/libGLESv2.dylib", RTLD_NOW | RTLD_GLOBAL) ||
        !(g_egl = dlopen(TARVEL_ANGLE_DIR "/libEGL.dylib", RTLD_NOW | RTLD_GLOBAL))) {
        fprintf(stderr, "cannot load the host GL layer: %s\n", dlerror());
        return 1;
    }
    const EGLint platform[] = {0x3203, 0x3489, EGL_NONE};
    EGLDisplay d = G(eglGetPlatformDisplayEXT)(0x3202, EGL_DEFAULT_DISPLAY, platform);
    G(eglInitialize)(d, nullptr, nullptr);
    const EGLint want[] = {EGL_SURFACE_TYPE,
                           EGL_PBUFFER_BIT,
                           EGL_RENDERABLE_TYPE,
                           EGL_OPENGL_ES3_BIT,
                           EGL_RED_SIZE,
                           8,
                           EGL_ALPHA_SIZE,
                           8,
                           EGL_NONE};
    EGLConfig cfg;
    EGLint n = 0;
    G(eglChooseConfig)(d, want, &cfg, 1, &n);
    const EGLint es3[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext ctx = n ? G(eglCreateContext)(d, cfg, EGL_NO_CONTEXT, es3) : EGL_NO_CONTEXT;
    tarvel_surface *s = tarvel_surface_create({W, H, 4, BGRA, 0, 0});
    const EGLint io[] = {EGL_WIDTH,
                         W,
                         EGL_HEIGHT,
                         H,
                         PLANE,
                         0,
                         INTERNAL_FORMAT,
                         GL_BGRA_EXT,
                         TYPE,
                         GL_UNSIGNED_BYTE,
                         EGL_TEXTURE_FORMAT,
                         EGL_TEXTURE_RGBA,
                         EGL_TEXTURE_TARGET,
                         EGL_TEXTURE_2D,
                         EGL_NONE};
    EGLSurface pb =
        s && ctx ? G(eglCreatePbufferFromClientBuffer)(d, EGL_IOSURFACE, s, cfg, io) : EGL_NO_SURFACE;
    if (pb == EGL_NO_SURFACE || !G(eglMakeCurrent)(d, pb, pb, ctx)) {
        fprintf(stderr, "no pbuffer on a surface (EGL error 0x%x)\n", G(eglGetError)());
        return 1;
    }
    // Mesa's own glFinish renders the frame without the layer's copy, so that
    // the swap is left with the copy alone.
    void *mesa = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL | RTLD_DEEPBIND);
    auto mesa_proc = mesa ? (void *(*)(const char *))dlsym(mesa, "eglGetProcAddress") : nullptr;
    auto mesa_finish = mesa_proc ? (void (*)())mesa_proc("glFinish") : nullptr;
    if (!mesa_finish) {
        fprintf(stderr, "cannot reach Mesa's glFinish\n");
        return 1;
    }

    auto *base = (uint8_t *)tarvel_surface_base(s);
    int64_t pitch = tarvel_surface_bytes_per_row(s);
    std::vector<double> swap, plain;
    int wrong = 0;
    for (int i = 0; i < kFrames; i++) {
        uint8_t g = (uint8_t)(16 + i * 8);
        G(glClearColor)(0, g / 255.0f, 1, 1);
        G(glClear)(GL_COLOR_BUFFER_BIT);
        mesa_finish();
        double t0 = bench_now();
        G(eglSwapBuffers)(d, pb);
        swap.push_back(bench_now() - t0);
        const uint8_t *last = base + (H - 1) * pitch + (W - 1) * 4;
        wrong += !(base[0] == 0xff && base[1] == g && base[2] == 0 && last[0] == 0xff && last[1] == g);
    }
    // The same bytes, row by row into the surface's pitch, from memory that
    // is already there.
    std::vector<uint8_t> src((size_t)W * 4 * H, 0x5a);
    for (int i = 0; i < kFrames; i++) {
        src[(size_t)i * 4096] = (uint8_t)i;
        double t0 = bench_now();
        for (int y = 0; y < H; y++) memcpy(base + y * pitch, src.data() + (size_t)y * W * 4, (size_t)W * 4);
        plain.push_back(bench_now() - t0);
    }
    G(eglMakeCurrent)(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    G(eglDestroySurface)(d, pb);
    tarvel_surface_release(s);
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir);
    if (wrong) {
        fprintf(stderr, "%d frames did not reach the surface\n", wrong);
        return 1;
    }
    printf("copy of a %dx%d pbuffer into its surface at swap: best %.2f ms, median %.2f ms (%d frames); "
           "plain copy of the same bytes: best %.2f ms, median %.2f ms; ratio %.2fx best, %.2fx median "
           "(aim: at most 2x)\n",
           W, H, best(swap) * 1e3, median(swap) * 1e3, kFrames, best(plain) * 1e3, median(plain) * 1e3,
           best(swap) / best(plain), median(swap) / median(plain));
    return 0;
}
