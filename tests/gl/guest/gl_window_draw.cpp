// Draws a known picture into a window surface of libGLES_trmetal and checks
// the buffers the window's consumer gets, pixel by pixel: a clear, and a quad
// textured from an EGL image of a graphics buffer sampled as an external
// texture (GLSL ES 1.00 with OpenGL ES 2, GLSL ES 3.00 with OpenGL ES 3, both
// rewritten by the driver). A buffer drawn straight into holds the picture
// bottom row first in BGRA order with the BGRA flag set and the window's
// transform flipping it; a buffer copied into holds it top row first in RGBA,
// made opaque for the config without alpha.
// With "present" the last frame's buffer then goes to the HAL service's
// composer, as the surface flinger would hand it on; with "held" the Mac
// shows every window buffer from the start, with no end known.
// Usage: gl_window_draw <es2|es3> <rgba|rgb> <frames> [present] [held];
// prints one line per frame and PASS or FAIL.
#include "common/gfx_buffer.h"
#include "tests/gl/fixtures/buffer_queue.h"

#define EGL_EGLEXT_PROTOTYPES 1
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int W = 64, H = 32;
// The texture: 2 x 2 pixels, first row first; one of them half transparent.
const uint8_t k_tex[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 128};
// Clear colours per frame, exact in 8 bits.
const float k_clear[2][4] = {{0, 51 / 255.0f, 1, 1}, {1, 102 / 255.0f, 0, 1}};

const char *const k_vs2 = "attribute vec2 p; attribute vec2 t; varying vec2 v;\n"
                          "void main() { v = t; gl_Position = vec4(p, 0.0, 1.0); }\n";
const char *const k_fs2 = "#extension GL_OES_EGL_image_external : require\n"
                          "precision mediump float;\n"
                          "uniform samplerExternalOES tex;\n"
                          "varying vec2 v;\n"
                          "void main() { gl_FragColor = texture2D(tex, v); }\n";
const char *const k_vs3 = "#version 300 es\nin vec2 p; in vec2 t; out vec2 v;\n"
                          "void main() { v = t; gl_Position = vec4(p, 0.0, 1.0); }\n";
const char *const k_fs3 = "#version 300 es\n#extension GL_OES_EGL_image_external_essl3 : require\n"
                          "precision mediump float;\nuniform samplerExternalOES tex;\nin vec2 v;\nout vec4 c;\n"
                          "void main() { c = texture(tex, v); }\n";

GLuint shader(GLenum type, const char *src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        printf("shader did not compile: %s\n", log);
    }
    return s;
}

// The colour of GL pixel (x, y), y counted from the bottom.
void expected(int frame, int x, int y, bool opaque, uint8_t out[4]) {
    if (x >= W / 4 && x < 3 * W / 4 && y >= H / 4 && y < 3 * H / 4) {
        int tx = x >= W / 2, ty = y >= H / 2;
        memcpy(out, k_tex + (ty * 2 + tx) * 4, 4);
    } else {
        for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(k_clear[frame % 2][i] * 255 + 0.5f);
    }
    if (opaque) out[3] = 255;
}

// Checks one queued buffer; returns the number of wrong pixels.
int check(const bq_queued &q, int frame, bool direct, bool opaque, uint32_t *generation) {
    uint8_t *m = bq_map(q.buffer);
    if (!m) return W * H;
    tarvel_buffer_ints b = tarvel_buffer_from_ints(q.buffer->handle->data + 1);
    uint8_t *tr = tarvel_trailer(m, tarvel_buffer_data_size(b));
    *generation = tarvel_trailer_generation(tr);
    int wrong = 0;
    for (int y = 0; y < H; y++) {
        int row = direct ? y : H - 1 - y;
        for (int x = 0; x < W; x++) {
            uint8_t want[4], *p = m + (static_cast<uint64_t>(row) * b.stride + x) * 4;
            expected(frame, x, y, opaque, want);
            uint8_t got[4] = {p[0], p[1], p[2], p[3]};
            if (direct) got[0] = p[2], got[2] = p[0];
            if (memcmp(got, want, 4) != 0 && wrong++ < 4)
                printf("frame %d pixel %d,%d: %02x%02x%02x%02x, not %02x%02x%02x%02x\n", frame, x, y, got[0], got[1],
                       got[2], got[3], want[0], want[1], want[2], want[3]);
        }
    }
    printf("frame %d: buffer %ux%u stride %d, transform %d, bgra %u, generation %u, %d pixels wrong\n", frame, b.width,
           b.height, b.stride, q.transform, tarvel_trailer_bgra(tr), *generation, wrong);
    bool order_ok = direct ? q.transform == 2 && tarvel_trailer_bgra(tr) == 1 : q.transform == 0 && tarvel_trailer_bgra(tr) == 0;
    return wrong + !order_ok;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool present = false, held = false;
    for (int i = 4; i < argc; i++) {
        present |= strcmp(argv[i], "present") == 0;
        held |= strcmp(argv[i], "held") == 0;
    }
    if (argc < 4 || argc - 4 != present + held) {
        fprintf(stderr, "usage: %s <es2|es3> <rgba|rgb> <frames> [present] [held]\n", argv[0]);
        return 2;
    }
    bool es3 = strcmp(argv[1], "es3") == 0, opaque = strcmp(argv[2], "rgb") == 0;
    int frames = atoi(argv[3]);

    bq_options wo;
    wo.width = W, wo.height = H;
    wo.held = held;
    buffer_queue *window = bq_create(wo);
    bq_options to;
    to.width = to.height = 2, to.usage = 0x133, to.buffers = 1;  // CPU-written, sampled
    buffer_queue *texq = bq_create(to);
    if (!window || !texq) {
        printf("no allocator\nFAIL\n");
        return 1;
    }

    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint n = 0;
    EGLConfig cfg[2];
    eglInitialize(d, nullptr, nullptr);
    eglChooseConfig(d, nullptr, cfg, 2, &n);
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, es3 ? 3 : 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(d, cfg[0], EGL_NO_CONTEXT, version);
    EGLSurface s = eglCreateWindowSurface(d, cfg[opaque ? 1 : 0], reinterpret_cast<EGLNativeWindowType>(&window->window),
                                          nullptr);
    if (!ctx || !s || !eglMakeCurrent(d, s, s, ctx)) {
        printf("no context or surface: %#x\nFAIL\n", eglGetError());
        return 1;
    }
    EGLint sw = 0, sh = 0;
    eglQuerySurface(d, s, EGL_WIDTH, &sw);
    eglQuerySurface(d, s, EGL_HEIGHT, &sh);
    bool direct = window->transform == 2;
    printf("surface %dx%d, %s\n", sw, sh, direct ? "drawn directly" : "copied");

    // The texture's buffer, written by the CPU as a camera or decoder would.
    ANativeWindowBuffer *tb = nullptr;
    int fence;
    texq->window.dequeueBuffer(&texq->window, &tb, &fence);
    bq_buffer *tbuf = reinterpret_cast<bq_buffer *>(tb);
    uint8_t *tm = bq_map(tbuf);
    tarvel_buffer_ints ti = tarvel_buffer_from_ints(tbuf->handle->data + 1);
    for (int row = 0; row < 2; row++) memcpy(tm + row * ti.stride * 4, k_tex + row * 8, 8);
    tarvel_trailer_bump_generation(tarvel_trailer(tm, tarvel_buffer_data_size(ti)));
    EGLImageKHR img = eglCreateImageKHR(d, EGL_NO_CONTEXT, EGL_NATIVE_BUFFER_ANDROID, tb, nullptr);

    GLuint prog = glCreateProgram();
    glAttachShader(prog, shader(GL_VERTEX_SHADER, es3 ? k_vs3 : k_vs2));
    glAttachShader(prog, shader(GL_FRAGMENT_SHADER, es3 ? k_fs3 : k_fs2));
    glBindAttribLocation(prog, 0, "p");
    glBindAttribLocation(prog, 1, "t");
    glLinkProgram(prog);
    GLint linked = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    GLuint tex;
    glGenTextures(1, &tex);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, tex);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEGLImageTargetTexture2DOES(GL_TEXTURE_EXTERNAL_OES, img);
    GLint utype = 0, usize = 0;
    char uname[16] = {};
    glGetActiveUniform(prog, 0, sizeof uname, nullptr, &usize, reinterpret_cast<GLenum *>(&utype), uname);
    printf("program: linked %d, uniform %s of type %#x, image %s\n", linked, uname, utype, img ? "made" : "none");

    static const float quad[] = {-0.5f, -0.5f, 0, 0, 0.5f, -0.5f, 1, 0, -0.5f, 0.5f, 0, 1, 0.5f, 0.5f, 1, 1};
    int bad = !linked || utype != GL_SAMPLER_EXTERNAL_OES || !img || sw != W || sh != H;
    for (int f = 0; f < frames; f++) {
        glViewport(0, 0, W, H);
        glClearColor(k_clear[f % 2][0], k_clear[f % 2][1], k_clear[f % 2][2], k_clear[f % 2][3]);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(prog);
        glUniform1i(glGetUniformLocation(prog, "tex"), 0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, quad);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, quad + 2);
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        if (!eglSwapBuffers(d, s)) {
            printf("swap failed: %#x\n", eglGetError());
            bad++;
            break;
        }
        if (window->queued.size() != static_cast<size_t>(f + 1)) {
            printf("frame %d: %zu buffers queued\n", f, window->queued.size());
            bad++;
            continue;
        }
        uint32_t gen = 0;
        bad += check(window->queued[f], f, direct, opaque && !direct, &gen);
        // Every buffer is new content exactly once per frame it shows.
        int shown = 0;
        for (int g = 0; g <= f; g++) shown += window->queued[g].buffer == window->queued[f].buffer;
        if (gen != static_cast<uint32_t>(shown)) {
            printf("frame %d: generation %u after %d frames in the buffer\n", f, gen, shown);
            bad++;
        }
    }
    if (present && !window->queued.empty()) {
        bool presented = bq_present(window->queued.back());
        printf("frame %zu presented: %s\n", window->queued.size() - 1, presented ? "yes" : "no");
        bad += !presented;
    }
    eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(d, s);
    eglDestroyImageKHR(d, img);
    printf("window: %d dequeues, %d cancels, %d references left\n", window->dequeues, window->cancels, window->refs);
    bad += window->refs != 0;
    printf("%s\n", bad ? "FAIL" : "PASS");
    return bad ? 1 : 0;
}
