// A 720 x 1280 window full of textured quads, drawn frame after frame: the
// benchmark's app. Built twice from this source: gl_quads draws through
// libGLES_trmetal into a window of the buffer queue fixture (drawn directly
// or copied, as the driver decides), gl_quads_mesa draws the same frames
// through Mesa's EGL and GLES linked straight, into a pbuffer whose every
// frame is finished as a swap would. Usage: gl_quads <frames>; prints
// "quads: <frames> frames in <s> s, <fps> fps".
#ifndef TARVEL_QUADS_MESA
#include "tests/gl/fixtures/buffer_queue.h"
#endif

#define EGL_EGLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

const int W = 720, H = 1280, COLS = 9, ROWS = 16;  // 80 x 80 pixel quads

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

GLuint shader(GLenum type, const char *src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int frames = argc > 1 ? atoi(argv[1]) : 30;
    EGLDisplay d;
#ifdef TARVEL_QUADS_MESA
    d = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
#else
    d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
#endif
    if (!eglInitialize(d, nullptr, nullptr)) {
        printf("quads: no EGL\n");
        return 1;
    }
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8,
                           EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLConfig cfg;
    EGLint n = 0;
    eglChooseConfig(d, want, &cfg, 1, &n);
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(d, cfg, EGL_NO_CONTEXT, version);
#ifdef TARVEL_QUADS_MESA
    const EGLint size[] = {EGL_WIDTH, W, EGL_HEIGHT, H, EGL_NONE};
    EGLSurface s = eglCreatePbufferSurface(d, cfg, size);
#else
    bq_options o;
    o.width = W, o.height = H;
    buffer_queue *window = bq_create(o);
    EGLSurface s = window ? eglCreateWindowSurface(d, cfg, reinterpret_cast<EGLNativeWindowType>(&window->window),
                                                   nullptr)
                          : EGL_NO_SURFACE;
#endif
    if (!ctx || !s || !eglMakeCurrent(d, s, s, ctx)) {
        printf("quads: no context or surface: %#x\n", eglGetError());
        return 1;
    }

    GLuint prog = glCreateProgram();
    glAttachShader(prog, shader(GL_VERTEX_SHADER, "attribute vec2 p; attribute vec2 t; uniform vec2 at;\n"
                                                  "varying vec2 v; void main() { v = t; gl_Position = "
                                                  "vec4(p + at, 0.0, 1.0); }\n"));
    glAttachShader(prog, shader(GL_FRAGMENT_SHADER, "precision mediump float; uniform sampler2D tex; varying vec2 "
                                                    "v;\nvoid main() { gl_FragColor = texture2D(tex, v); }\n"));
    glBindAttribLocation(prog, 0, "p");
    glBindAttribLocation(prog, 1, "t");
    glLinkProgram(prog);
    glUseProgram(prog);
    GLint at = glGetUniformLocation(prog, "at");

    std::vector<uint8_t> texels(64 * 64 * 4);
    for (int i = 0; i < 64 * 64; i++) {
        texels[i * 4] = static_cast<uint8_t>(i), texels[i * 4 + 1] = static_cast<uint8_t>(i >> 4);
        texels[i * 4 + 2] = static_cast<uint8_t>(255 - i), texels[i * 4 + 3] = 255;
    }
    GLuint tex;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());

    // One quad at the bottom left; each draw moves it to its place.
    const float qw = 2.0f / COLS, qh = 2.0f / ROWS;
    const float quad[] = {-1, -1, 0, 0, -1 + qw, -1, 1, 0, -1, -1 + qh, 0, 1, -1 + qw, -1 + qh, 1, 1};
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, quad);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, quad + 2);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glViewport(0, 0, W, H);

    double start = 0;
    for (int f = 0; f <= frames; f++) {
        if (f == 1) start = now();  // the first frame warms up
        glClearColor(0.1f * (f % 10), 0.2f, 0.3f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        for (int r = 0; r < ROWS; r++)
            for (int c = 0; c < COLS; c++) {
                glUniform2f(at, c * qw, r * qh);
                glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            }
#ifdef TARVEL_QUADS_MESA
        glFinish();
#endif
        eglSwapBuffers(d, s);
    }
    double secs = now() - start;
    printf("quads: %d frames in %.2f s, %.2f fps\n", frames, secs, frames / secs);
    return 0;
}
