// libGLES_trmetal's records and window buffers where the app or the peer
// does what it should not, with the host GL:
//   records  a context and a pbuffer destroyed while current stay what their
//            handles name: their memory is never handed out again, no later
//            record is made at their address, and a second destroy is
//            refused
//   peer     a copy window surface whose buffer queue, after one swap, hands
//            out a second handle with the first one's buffer id and a larger
//            stride over a larger memory, then one whose sizes lie beyond its
//            memory: the first is filled by its own sizes, the second queued
//            unchanged, and the first buffer keeps its frame
// Usage: gl_egl_records; prints one line per check and PASS or FAIL.
#include "common/gfx_buffer.h"
#include "tests/gl/fixtures/buffer_queue.h"

#define EGL_EGLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int g_bad = 0;

void check(bool ok, const char *what) {
    printf("%s: %s\n", what, ok ? "ok" : "WRONG");
    g_bad += !ok;
}

void records(EGLDisplay d, EGLConfig cfg) {
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const EGLint size[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    EGLContext ctx = eglCreateContext(d, cfg, EGL_NO_CONTEXT, version);
    EGLSurface pb = eglCreatePbufferSurface(d, cfg, size);
    check(ctx && pb && eglMakeCurrent(d, pb, pb, ctx), "records: current");
    check(eglDestroyContext(d, ctx) && eglDestroySurface(d, pb), "records: destroyed while current");
    check(eglGetCurrentContext() == ctx && eglGetCurrentSurface(EGL_DRAW) == pb, "records: still current");
    EGLContext other = eglCreateContext(d, cfg, EGL_NO_CONTEXT, version);
    EGLSurface other_pb = eglCreatePbufferSurface(d, cfg, size);
    check(eglMakeCurrent(d, other_pb, other_pb, other), "records: others made current");
    // Their memory never goes back to the allocator: no block of any size
    // up to 8 KiB had now lies at either address.
    std::vector<void *> blocks;
    bool handed_out = false;
    for (size_t n = 8; n <= 8192; n += 8) {
        blocks.push_back(malloc(n));
        handed_out |= blocks.back() == (void *)ctx || blocks.back() == (void *)pb;
    }
    for (void *b : blocks) free(b);
    check(!handed_out, "records: their memory kept");
    // Records made afterwards, of both kinds, never take the old addresses.
    bool apart = true;
    EGLContext made[8];
    EGLSurface surfaces[8];
    for (int i = 0; i < 8; i++) {
        made[i] = eglCreateContext(d, cfg, EGL_NO_CONTEXT, version);
        surfaces[i] = eglCreatePbufferSurface(d, cfg, size);
        apart &= made[i] && surfaces[i] && made[i] != ctx && surfaces[i] != pb;
    }
    check(apart, "records: later records elsewhere");
    EGLBoolean again = eglDestroyContext(d, ctx);
    EGLint e = eglGetError();
    check(!again && e == EGL_BAD_CONTEXT, "records: the destroyed context refused again");
    again = eglDestroySurface(d, pb);
    e = eglGetError();
    check(!again && e == EGL_BAD_SURFACE, "records: the destroyed surface refused again");
    for (int i = 0; i < 8; i++) eglDestroyContext(d, made[i]), eglDestroySurface(d, surfaces[i]);
    eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(d, other);
    eglDestroySurface(d, other_pb);
}

// A handle over a memfd of its own with these ints (sized to hold them when
// whole is set, else one page short of the pixels).
native_handle_t *forged(const tarvel_buffer_ints &b, bool whole) {
    uint64_t total = tarvel_buffer_data_size(b) + TARVEL_TRAILER_SIZE;
    int fd = memfd_create("gl_egl_records", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)(whole ? total : tarvel_buffer_data_size(b) - 4096)) != 0) return nullptr;
    native_handle_t *h = native_handle_create(1, TARVEL_BUFFER_NUM_INTS);
    h->data[0] = fd;
    tarvel_buffer_to_ints(b, h->data + 1);
    return h;
}

// Whether rows 0..rows-1 of a 4-byte buffer hold px in columns 0..cols-1,
// and zero from there to the end of their stride.
bool holds(const uint8_t *m, int stride, int rows, int cols, const uint8_t px[4]) {
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < stride; x++) {
            const uint8_t *p = m + ((size_t)y * stride + x) * 4;
            if (x < cols ? memcmp(p, px, 4) != 0 : (p[0] | p[1] | p[2] | p[3]) != 0) return false;
        }
    return true;
}

void clear_and_swap(EGLDisplay d, EGLSurface s, float r, float g) {
    glClearColor(r, g, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    check(eglSwapBuffers(d, s), "peer: swapped");
}

void peer(EGLDisplay d, EGLConfig cfg) {
    const int W = 64, H = 32;
    bq_options wo;
    wo.width = W, wo.height = H;
    wo.buffers = 1;
    wo.consumer_usage = 0x10000;  // a video encoder's: copied into
    buffer_queue *q = bq_create(wo);
    if (!q) {
        check(false, "peer: a window");
        return;
    }
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(d, cfg, EGL_NO_CONTEXT, version);
    EGLSurface s = eglCreateWindowSurface(d, cfg, reinterpret_cast<EGLNativeWindowType>(&q->window), nullptr);
    check(ctx && s && eglMakeCurrent(d, s, s, ctx), "peer: current");
    glViewport(0, 0, W, H);
    const uint8_t red[4] = {255, 0, 0, 255}, green[4] = {0, 255, 0, 255};
    clear_and_swap(d, s, 1, 0);
    bq_buffer *b = q->buffers[0];
    native_handle_t *first = b->handle;
    tarvel_buffer_ints ints = tarvel_buffer_from_ints(first->data + 1);
    uint8_t *m1 = bq_map(b);
    check(m1 && holds(m1, ints.stride, H, W, red), "peer: the first buffer holds the first frame");

    // The same id, rows 32 times as long, over memory that holds them.
    tarvel_buffer_ints wide = ints;
    wide.stride = ints.stride * 32;
    tarvel_put_u64(wide.data_size_lo, wide.data_size_hi,
                   tarvel_round_up((uint64_t)wide.stride * H * 4, TARVEL_BUFFER_ALIGN));
    native_handle_t *second = forged(wide, true);
    b->handle = second, b->anb.handle = second;
    clear_and_swap(d, s, 0, 1);
    uint8_t *m2 = second ? bq_map(b) : nullptr;
    check(m2 && holds(m2, wide.stride, H, W, green), "peer: the second handle filled by its own stride");
    check(holds(m1, ints.stride, H, W, red), "peer: the first buffer untouched");

    // The same id again, its data beyond its memory: queued as it is.
    native_handle_t *third = forged(wide, false);
    b->handle = third, b->anb.handle = third;
    size_t queued = q->queued.size();
    clear_and_swap(d, s, 0, 0);
    check(q->queued.size() == queued + 1, "peer: a buffer that cannot be filled is queued");
    check(holds(m1, ints.stride, H, W, red) && holds(m2, wide.stride, H, W, green),
          "peer: the other buffers untouched");
    b->handle = first, b->anb.handle = first;
    eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(d, s);
    eglDestroyContext(d, ctx);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint n = 0;
    EGLConfig cfg[2];
    if (!eglInitialize(d, nullptr, nullptr) || !eglChooseConfig(d, nullptr, cfg, 2, &n) || n < 1) {
        printf("no EGL\nFAIL\n");
        return 1;
    }
    records(d, cfg[0]);
    peer(d, cfg[0]);
    printf("%s\n", g_bad ? "FAIL" : "PASS");
    return g_bad ? 1 : 0;
}
