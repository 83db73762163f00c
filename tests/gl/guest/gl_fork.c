// A guest that forks while it draws: it clears a pbuffer, leaves a second
// clear unflushed, forks, and both processes draw and read a pixel. Each
// prints one line: the pixel (0 when none was read), glGetError after the
// read, whether a new context could be made current and eglGetError after
// that. With "early" the fork comes before any GL call, so that each
// process brings its GL up alone. Usage: gl_fork [early].
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

struct gl {
    EGLDisplay d;
    EGLConfig cfg;
    EGLContext ctx;
    EGLSurface s;
};

static const EGLint k_es2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};

static int up(struct gl *g) {
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                           EGL_RED_SIZE,     8,               EGL_ALPHA_SIZE,      8,
                           EGL_NONE};
    const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
    EGLint n = 0;
    g->d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (!eglInitialize(g->d, NULL, NULL) || !eglChooseConfig(g->d, want, &g->cfg, 1, &n) || n != 1) return 0;
    g->ctx = eglCreateContext(g->d, g->cfg, EGL_NO_CONTEXT, k_es2);
    g->s = eglCreatePbufferSurface(g->d, g->cfg, size);
    return g->ctx && g->s && eglMakeCurrent(g->d, g->s, g->s, g->ctx);
}

static void clear(float r, float g, float b) {
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Clears to the colour, reads the middle pixel and reports.
static void draw(const char *who, struct gl *g, float r, float gr, float b) {
    clear(r, gr, b);
    unsigned char px[4] = {0, 0, 0, 0};
    glReadPixels(32, 32, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    GLenum gl_error = glGetError();
    EGLContext other = eglCreateContext(g->d, g->cfg, EGL_NO_CONTEXT, k_es2);
    int current = other && eglMakeCurrent(g->d, g->s, g->s, other);
    EGLint egl_error = eglGetError();
    if (current) eglMakeCurrent(g->d, g->s, g->s, g->ctx);
    printf("%s: pixel %02x%02x%02x%02x, GL error %#x, another context %s, EGL error %#x\n", who, px[0], px[1],
           px[2], px[3], gl_error, current ? "current" : "refused", egl_error);
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    int early = argc > 1 && strcmp(argv[1], "early") == 0;
    struct gl g;
    pid_t child = -1;
    if (early) child = fork();
    if (!up(&g)) {
        printf("%s: no GL\n", child == 0 ? "child" : "parent");
        return 1;
    }
    if (!early) {
        draw("before", &g, 1, 0, 0);
        clear(0, 1, 0); // left for the next flush, in either process
        child = fork();
    }
    if (child == 0) {
        draw("child", &g, 0, 0, 1);
        _exit(0);
    }
    int st = -1;
    waitpid(child, &st, 0);
    draw("parent", &g, 1, 1, 0);
    printf("child status %#x\n", st);
    return 0;
}
