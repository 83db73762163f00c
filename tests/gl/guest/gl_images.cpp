// EGL images of graphics buffers through libGLES_trmetal: buffers from the
// HAL service's allocator become textures (RGBA, RGBX, YUV, and BGRA as a
// window drawn directly leaves them), are uploaded again only when their
// content generation moves, are rendered into and read back by glFinish;
// external textures share the host's array binding of a unit; texture images
// share one storage. Prints each failed check and a summary line.
#include "common/gfx_buffer.h"
#include "tests/gl/fixtures/buffer_queue.h"

#define EGL_EGLEXT_PROTOTYPES 1
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstdio>
#include <cstring>

namespace {

int g_checks, g_failed;

// Evaluates cond once and the message arguments only after it failed, so an eglGetError() among
// them runs after the call under test. A failure does not return: a caller that needs the tested
// value tests it again.
#define CHECK(cond, ...)                                   \
    do {                                                   \
        g_checks++;                                        \
        if (!(cond)) {                                     \
            g_failed++;                                    \
            printf("FAIL line %d: %s: ", __LINE__, #cond); \
            printf(__VA_ARGS__);                           \
            printf("\n");                                  \
        }                                                  \
    } while (0)

EGLDisplay g_d;

// Plain pointers with no destructor: a copy names the same queue, buffer and mapping. m stays null
// when make_buffer got no buffer.
struct image_buffer {
    buffer_queue *q;
    bq_buffer *b;
    uint8_t *m;
    tarvel_buffer_ints ints;
    uint8_t *trailer() const { return tarvel_trailer(m, tarvel_buffer_data_size(ints)); }
    // The stride counts pixels, not bytes, and may exceed the width. With a stride of 16 and 4
    // bytes a pixel, px(1, 1) is (16 + 1) * 4 = 68 bytes in.
    uint8_t *px(int x, int y) const { return m + (static_cast<uint64_t>(y) * ints.stride + x) * ints.bytes_per_pixel; }
    uint32_t gen() const { return tarvel_trailer_generation(trailer()); }
};

// Dequeues the one buffer of a new queue and never queues it back, so it stays out while the test
// writes to it. A failure at either step leaves m null, which the callers test.
image_buffer make_buffer(int w, int h, int format, uint64_t usage = 0x333) {
    bq_options o;
    o.width = w, o.height = h, o.format = format, o.usage = usage, o.buffers = 1;
    image_buffer ib{bq_create(o), nullptr, nullptr, {}};
    ANativeWindowBuffer *anb = nullptr;
    int fence;
    if (ib.q && ib.q->window.dequeueBuffer(&ib.q->window, &anb, &fence) == 0) {
        // The cast holds only while anb is the first member of bq_buffer.
        ib.b = reinterpret_cast<bq_buffer *>(anb);
        ib.m = bq_map(ib.b);
        ib.ints = tarvel_buffer_from_ints(ib.b->handle->data + 1);
    }
    return ib;
}

// The vertex shader maps positions -1..1 to texture coordinates 0..1, so texture row 0 lands in
// the bottom row, the first that glReadPixels returns. Bytes read back thus come in the order of
// the buffer's own rows.
GLuint program(const char *fs) {
    const char *vs = "#version 300 es\nin vec2 p; out vec2 v;\n"
                     "void main() { v = p * 0.5 + 0.5; gl_Position = vec4(p, 0.0, 1.0); }\n";
    GLuint prog = glCreateProgram();
    for (int i = 0; i < 2; i++) {
        GLuint s = glCreateShader(i ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
        const char *src = i ? fs : vs;
        glShaderSource(s, 1, &src, nullptr);
        glCompileShader(s);
        glAttachShader(prog, s);
    }
    // Takes effect only at a link, so it comes before glLinkProgram; the quads are fed through
    // attribute 0.
    glBindAttribLocation(prog, 0, "p");
    glLinkProgram(prog);
    return prog;
}

// Samples the texture bound on unit 0 into a w x h target of its own and reads it back (rows bottom first).
void sample(GLuint prog, int w, int h, uint8_t *out) {
    GLuint fb, rt;
    GLint old_fb = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &old_fb);
    glGenFramebuffers(1, &fb);
    glGenRenderbuffers(1, &rt);
    glBindRenderbuffer(GL_RENDERBUFFER, rt);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rt);
    glViewport(0, 0, w, h);
    glUseProgram(prog);
    // Set at each call, since a program keeps its uniforms and external_bindings points the one in
    // g_ext_prog at unit 1.
    glUniform1i(glGetUniformLocation(prog, "tex"), 0);
    static const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    // With no buffer bound to GL_ARRAY_BUFFER the last argument is a client address. The strip
    // covers the whole target, so when the target is as large as the texture, each pixel centre
    // falls on a texel centre.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out);
    glBindFramebuffer(GL_FRAMEBUFFER, old_fb);
    glDeleteFramebuffers(1, &fb);
    glDeleteRenderbuffers(1, &rt);
}

GLuint g_ext_prog, g_2d_prog;

// Returns with the texture bound on unit 0, where sample reads it. The nearest filters keep texels
// unmixed; the default minifying filter of a 2D texture would want mipmaps.
GLuint texture_of(EGLImageKHR img, GLenum target) {
    GLuint t;
    glGenTextures(1, &t);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(target, t);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEGLImageTargetTexture2DOES(target, img);
    return t;
}

EGLImageKHR image_of(const image_buffer &ib) {
    return eglCreateImageKHR(g_d, EGL_NO_CONTEXT, EGL_NATIVE_BUFFER_ANDROID, &ib.b->anb, nullptr);
}

void yuv() {
    // Limited range video: Y runs from 16 for black to 235 for white with both chroma at the
    // neutral 128, and the third row is full red. Results are compared without tolerance.
    struct {
        int y, cb, cr;
        int r, g, b;
    } cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {81, 90, 240, 255, 0, 0}};
    for (int format : {TARVEL_FMT_YV12, TARVEL_FMT_YCBCR_420_888}) {
        image_buffer ib = make_buffer(4, 2, format);
        CHECK(ib.m, "no %#x buffer", format);
        if (!ib.m) continue;
        EGLImageKHR img = image_of(ib);
        GLuint t = 0;
        for (const auto &c : cases) {
            // At 4:2:0 one chroma sample serves 2 x 2 pixels, so a 4 x 2 picture has two of each
            // kind: at p.u and p.v, and c_step bytes further on.
            tarvel_yuv_planes p = tarvel_yuv_layout(format, ib.ints.stride, 2);
            memset(ib.m, c.y, ib.ints.stride * 2);
            ib.m[p.v] = static_cast<uint8_t>(c.cr), ib.m[p.u] = static_cast<uint8_t>(c.cb);
            ib.m[p.v + p.c_step] = static_cast<uint8_t>(c.cr), ib.m[p.u + p.c_step] = static_cast<uint8_t>(c.cb);
            // Must come after the writes and before the bind below, which is where a moved
            // generation leads to an upload.
            tarvel_trailer_bump_generation(ib.trailer());
            if (!t) t = texture_of(img, GL_TEXTURE_EXTERNAL_OES);
            else glBindTexture(GL_TEXTURE_EXTERNAL_OES, t);
            uint8_t out[4 * 2 * 4];
            sample(g_ext_prog, 4, 2, out);
            // out[28] is the red of the last pixel, (1 * 4 + 3) * 4 = 28, so the second chroma
            // sample is tested too.
            CHECK(out[0] == c.r && out[1] == c.g && out[2] == c.b && out[3] == 255 && out[28] == c.r,
                  "%#x Y %d Cb %d Cr %d: %d %d %d %d", format, c.y, c.cb, c.cr, out[0], out[1], out[2], out[3]);
        }
        glDeleteTextures(1, &t);
        eglDestroyImageKHR(g_d, img);
    }
}

void rgbx_and_generations() {
    image_buffer ib = make_buffer(2, 2, TARVEL_FMT_RGBX_8888);
    CHECK(ib.m, "no RGBX buffer");
    if (!ib.m) return;
    for (int i = 0; i < 4; i++) {
        // The fourth byte is 0, so a sampled alpha of 255 cannot come from the bytes. Red is 10 *
        // i: pixel 1 at out[4] reads 10, pixel 3 at out[12] reads 30.
        uint8_t px[4] = {static_cast<uint8_t>(10 * i), 20, 30, 0};
        memcpy(ib.px(i % 2, i / 2), px, 4);
    }
    tarvel_trailer_bump_generation(ib.trailer());
    EGLImageKHR img = image_of(ib);
    GLuint t = texture_of(img, GL_TEXTURE_2D);
    uint8_t out[16];
    sample(g_2d_prog, 2, 2, out);
    CHECK(out[3] == 255 && out[15] == 255 && out[4] == 10 && out[12] == 30, "RGBX alpha read as 1: %d %d %d",
          out[3], out[4], out[12]);
    // New bytes without a new generation are not uploaded; a new generation is, at the next bind.
    ib.px(0, 0)[0] = 99;
    // Pixel 0 was uploaded with red 10 * 0 = 0, so 0 means the old texels and 99 the new bytes.
    // sample binds no texture, which keeps the bind apart from the draw.
    glBindTexture(GL_TEXTURE_2D, t);
    sample(g_2d_prog, 2, 2, out);
    CHECK(out[0] == 0, "no upload while the generation stands: %d", out[0]);
    tarvel_trailer_bump_generation(ib.trailer());
    sample(g_2d_prog, 2, 2, out);
    CHECK(out[0] == 0, "nor before the next bind: %d", out[0]);
    glBindTexture(GL_TEXTURE_2D, t);
    sample(g_2d_prog, 2, 2, out);
    CHECK(out[0] == 99, "uploaded at the bind after the generation moved: %d", out[0]);
    glDeleteTextures(1, &t);
    eglDestroyImageKHR(g_d, img);
}

void rendered_and_read_back() {
    // A window buffer drawn straight into holds BGRA and says so.
    image_buffer ib = make_buffer(4, 4, TARVEL_FMT_RGBA_8888, 0xb00);
    CHECK(ib.m, "no RGBA buffer");
    if (!ib.m) return;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // Under the BGRA mark these bytes mean blue 1, green 2, red 3 and alpha 4, so the
            // sampled RGBA is 3, 2, 1, 4.
            uint8_t px[4] = {1, 2, 3, 4};
            memcpy(ib.px(x, y), px, 4);
        }
    tarvel_trailer_set_bgra(ib.trailer(), 1);
    tarvel_trailer_bump_generation(ib.trailer());
    EGLImageKHR img = image_of(ib);
    GLuint t = texture_of(img, GL_TEXTURE_2D);
    uint8_t out[64];
    sample(g_2d_prog, 4, 4, out);
    CHECK(out[0] == 3 && out[1] == 2 && out[2] == 1 && out[3] == 4, "BGRA uploaded swapped: %d %d %d %d", out[0],
          out[1], out[2], out[3]);

    // Rendered into through a framebuffer: every finish reads it back.
    GLuint fb;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t, 0);
    glViewport(0, 0, 4, 4);
    glClearColor(1, 0, 0.2f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Taken after the clear, so the counts below measure the finishes and the flush alone.
    uint32_t g0 = ib.gen();
    glFinish();
    // The read-back stores RGBA, so the BGRA mark must go with it, or the next reader would swap
    // red and blue.
    CHECK(ib.gen() == g0 + 1 && tarvel_trailer_bgra(ib.trailer()) == 0, "read back: generation %u, bgra %u", ib.gen(),
          tarvel_trailer_bgra(ib.trailer()));
    CHECK(ib.px(3, 3)[0] == 255 && ib.px(3, 3)[1] == 0 && ib.px(3, 3)[2] == 51 && ib.px(0, 0)[3] == 255,
          "the rendered pixels are in the buffer, RGBA: %d %d %d", ib.px(3, 3)[0], ib.px(3, 3)[1], ib.px(3, 3)[2]);
    // Nothing is drawn between the two finishes: the texture's being attached to the bound
    // framebuffer is enough for another read-back.
    glFinish();
    CHECK(ib.gen() == g0 + 2, "again at the next finish: %u", ib.gen());
    // Unbinding leaves one read-back due for what was rendered before; the flush does it and the
    // finish after finds none.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glFlush();
    CHECK(ib.gen() == g0 + 3, "a last time after another framebuffer is bound: %u", ib.gen());
    glFinish();
    CHECK(ib.gen() == g0 + 3, "then no more: %u", ib.gen());
    // A later upload is not swapped.
    ib.px(0, 0)[0] = 77;
    // Were the bytes still taken for BGRA, the 77 would show up in out[2] instead of out[0].
    tarvel_trailer_bump_generation(ib.trailer());
    glBindTexture(GL_TEXTURE_2D, t);
    sample(g_2d_prog, 4, 4, out);
    CHECK(out[0] == 77, "after a read-back the bytes are RGBA: %d", out[0]);
    glDeleteFramebuffers(1, &fb);
    glDeleteTextures(1, &t);
    eglDestroyImageKHR(g_d, img);
}

void external_bindings() {
    image_buffer ib = make_buffer(2, 2, TARVEL_FMT_RGBA_8888);
    CHECK(ib.m, "no buffer");
    if (!ib.m) return;
    for (int i = 0; i < 4; i++) memcpy(ib.px(i % 2, i / 2), "\x05\x06\x07\xff", 4);
    tarvel_trailer_bump_generation(ib.trailer());
    EGLImageKHR img = image_of(ib);
    glActiveTexture(GL_TEXTURE1);
    // The names 5 and 7 do not come from glGenTextures: ES creates a texture when an unused name
    // is first bound.
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, 5);
    glEGLImageTargetTexture2DOES(GL_TEXTURE_EXTERNAL_OES, img);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // Binding an array texture and then 0 on the same unit disturbs the host binding that the
    // external texture shares. The queries must still show two separate bindings, 5 and 0.
    glBindTexture(GL_TEXTURE_2D_ARRAY, 7);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    GLint ext = -1, arr = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES, &ext);
    glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &arr);
    CHECK(ext == 5 && arr == 0, "bindings on unit 1: external %d, array %d", ext, arr);
    // The host's array binding of unit 1 is the external texture again.
    glUseProgram(g_ext_prog);
    // sample would point tex at unit 0, so the draw is spelled out here for unit 1.
    glUniform1i(glGetUniformLocation(g_ext_prog, "tex"), 1);
    uint8_t out[16];
    GLuint fb, rt;
    glGenFramebuffers(1, &fb);
    glGenRenderbuffers(1, &rt);
    glBindRenderbuffer(GL_RENDERBUFFER, rt);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 2, 2);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rt);
    glViewport(0, 0, 2, 2);
    static const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, out);
    CHECK(out[0] == 5 && out[1] == 6 && out[2] == 7, "unit 1 samples texture 5: %d %d %d", out[0], out[1], out[2]);
    // texture_images binds its textures without choosing a unit and sample reads unit 0, so unit 0
    // has to be active again.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glActiveTexture(GL_TEXTURE0);
    eglDestroyImageKHR(g_d, img);
}

void texture_images() {
    EGLContext ctx = eglGetCurrentContext();
    GLuint t;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    uint8_t texels[4 * 4 * 4];
    // Red is 16 * i, from 0 to 240: different in each texel and still within a byte.
    for (int i = 0; i < 16; i++) texels[i * 4] = 16 * i, texels[i * 4 + 1] = 1, texels[i * 4 + 2] = 2, texels[i * 4 + 3] = 255;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    const EGLint level1[] = {EGL_GL_TEXTURE_LEVEL_KHR, 1, EGL_NONE};
    EGLImageKHR bad = eglCreateImageKHR(g_d, ctx, EGL_GL_TEXTURE_2D_KHR, (EGLClientBuffer)(uintptr_t)t, level1);
    CHECK(!bad && eglGetError() == EGL_BAD_MATCH, "level 1");
    bad = eglCreateImageKHR(g_d, EGL_NO_CONTEXT, EGL_GL_TEXTURE_2D_KHR, (EGLClientBuffer)(uintptr_t)t, nullptr);
    CHECK(!bad && eglGetError() == EGL_BAD_MATCH, "no context");
    // Without this attribute the texels may become undefined when the image is made, and the
    // content checks below would mean nothing.
    const EGLint keep[] = {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
    EGLImageKHR img = eglCreateImageKHR(g_d, ctx, EGL_GL_TEXTURE_2D_KHR, (EGLClientBuffer)(uintptr_t)t, keep);
    CHECK(img, "a texture image: %#x", eglGetError());
    if (!img) return;
    // A second texture on the image shares its storage and its content.
    GLuint t2;
    glGenTextures(1, &t2);
    glBindTexture(GL_TEXTURE_2D, t2);
    glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, img);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    uint8_t out[64];
    sample(g_2d_prog, 4, 4, out);
    CHECK(out[0] == 0 && out[4] == 16 && out[60] == 240 && out[1] == 1, "the preserved content: %d %d %d", out[0],
          out[4], out[60]);
    // RGBA written into the first (its storage is BGRA) is in the image's
    // storage after a flush: a texture that takes the image then shows it.
    glBindTexture(GL_TEXTURE_2D, t);
    uint8_t one[4] = {200, 100, 50, 255};
    // Writes into the storage that t shares; glTexImage2D would give t a new one and cut it off
    // from the image.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, one);
    glFlush();
    GLuint t3;
    glGenTextures(1, &t3);
    glBindTexture(GL_TEXTURE_2D, t3);
    glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, img);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    sample(g_2d_prog, 4, 4, out);
    // Three different channel values expose a swap of red and blue, and out[4] shows that the
    // neighbouring texel kept its 16.
    CHECK(out[0] == 200 && out[1] == 100 && out[2] == 50 && out[4] == 16, "one storage: %d %d %d", out[0], out[1],
          out[2]);
    GLuint all[3] = {t, t2, t3};
    glDeleteTextures(3, all);
    eglDestroyImageKHR(g_d, img);
}

void refused_buffers() {
    image_buffer ib = make_buffer(8, 8, TARVEL_FMT_RGBA_8888);
    if (!ib.m) return;
    // A handle whose sizes claim more than its memory holds is no buffer to map.
    native_handle_t *h = native_handle_clone(ib.b->handle);
    // data[0] is the descriptor, so this is the third int. 1 << 20 rows of at least 8 * 4 bytes
    // claim 32 MiB, while the memory was made for 8 rows.
    h->data[3] = 1 << 20;  // height
    ANativeWindowBuffer lie = ib.b->anb;
    lie.handle = h;
    EGLImageKHR img = eglCreateImageKHR(g_d, EGL_NO_CONTEXT, EGL_NATIVE_BUFFER_ANDROID, &lie, nullptr);
    CHECK(!img && eglGetError() == EGL_BAD_PARAMETER, "a handle that lies about its size");
    // Closing drops the descriptor that the clone duplicated and deleting frees the handle; the
    // original keeps its own.
    native_handle_close(h);
    native_handle_delete(h);
    CHECK(!eglDestroyImageKHR(g_d, EGL_NO_IMAGE_KHR) && eglGetError() == EGL_BAD_PARAMETER, "destroying no image");
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLConfig cfg;
    EGLint n;
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLContext ctx = EGL_NO_CONTEXT;
    EGLSurface s = EGL_NO_SURFACE;
    // Both are made only when EGL came up; otherwise they keep their empty values and the next
    // test ends the run.
    if (eglInitialize(g_d, nullptr, nullptr) && eglChooseConfig(g_d, nullptr, &cfg, 1, &n))
        ctx = eglCreateContext(g_d, cfg, EGL_NO_CONTEXT, version), s = eglCreatePbufferSurface(g_d, cfg, size);
    if (!ctx || !s || !eglMakeCurrent(g_d, s, s, ctx)) {
        printf("images: no context\n");
        return 1;
    }
    // Compiling needs the context made current above, and samplerExternalOES in an ES 3 shader
    // needs this extension.
    g_ext_prog = program("#version 300 es\n#extension GL_OES_EGL_image_external_essl3 : require\n"
                         "precision mediump float; uniform samplerExternalOES tex; in vec2 v; out vec4 c;\n"
                         "void main() { c = texture(tex, v); }\n");
    g_2d_prog = program("#version 300 es\nprecision mediump float; uniform sampler2D tex; in vec2 v; out vec4 c;\n"
                        "void main() { c = texture(tex, v); }\n");
    yuv();
    rgbx_and_generations();
    rendered_and_read_back();
    external_bindings();
    texture_images();
    refused_buffers();
    printf("images: %d checks, %d failed\n", g_checks, g_failed);
    return g_failed != 0;
}
