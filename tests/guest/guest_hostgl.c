/* Host symbols from the runner's private call 0xfff1, one role per run:
     syms NAME...        each name's answer: "NAME=0", "NAME=host" (an address
                         above the window) or, for tarvel_win_base, "window ok"
                         when guest window memory shows at that base
     fake                calls into the fake host GL: where glGetString and
                         eglGetProcAddress were found, and the adapters'
                         argument blocks as the fake receives them
     fork-load           a fork while another thread loads the host GL: the
                         child finds it loaded whole
     gl DIR              the real host GL: its version through glGetString,
                         x18 kept across a call, an upload through the
                         glTexImage2D adapter read back, and a pbuffer on a
                         surface cleared to a colour that the test then reads
                         by the surface id written to DIR/id */
#define _GNU_SOURCE
#define EGL_EGLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long priv(long nr, long a) {
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
    return x0;
}

static void *sym(const char *name) {
    return (void *)priv(0xfff1, (long)name);
}

static int syms(int n, char **names) {
    for (int i = 0; i < n; i++) {
        long v = (long)sym(names[i]);
        if (!strcmp(names[i], "tarvel_win_base") && v) {
            // A window page the guest maps at a low address lies at base + that address.
            volatile uint32_t *low = mmap((void *)0x20000000, 16384, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (low == MAP_FAILED) return 1;
            low[3] = 0x600d;
            printf("%s: window %s\n", names[i], ((uint32_t *)(v + 0x20000000))[3] == 0x600d ? "ok" : "wrong");
            continue;
        }
        printf("%s=%s\n", names[i], v == 0 ? "0" : v > 0xffffffffl ? "host" : "low");
    }
    return 0;
}

static int fake(void) {
    const char *(*gs)(unsigned) = sym("glGetString");
    long (*gpa)(const char *) = sym("eglGetProcAddress");
    const char *(*only)(void) = sym("glOnlyInEglTARVEL");
    printf("glGetString: %s, eglGetProcAddress: %ld, %s\n", gs ? gs(GL_VERSION) : "none", gpa ? gpa("x") : -1,
           only ? only() : "not found");
    uint64_t (*blit)(const uint64_t *) = sym("tarvel_adapt_glBlitFramebuffer");
    uint64_t b1[10] = {0, 1, 2, 3, 4, 5, 6, 7, GL_COLOR_BUFFER_BIT, GL_NEAREST};
    blit(b1);
    uint64_t (*copy)(const uint64_t *) = sym("tarvel_adapt_glCopyImageSubData");
    uint64_t b2[15] = {
        1, GL_TEXTURE_2D, 2, (uint64_t)(int64_t)-3, 4, 5, 6, GL_TEXTURE_3D, 7, 8, 9, 10, 11, 12, 13};
    copy(b2);
    uint64_t (*mem)(const uint64_t *) = sym("tarvel_adapt_glTexStorageMem3DMultisampleEXT");
    uint64_t b3[9] = {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 4, GL_RGBA8, 16, 8, 2, 1, 9, 0x100000010ull};
    mem(b3);
    uint64_t (*sub)(const uint64_t *) = sym("tarvel_adapt_glTexSubImage3D");
    uint64_t b4[11] = {GL_TEXTURE_3D, 0, 1, 2, 3, 4, 5, 6, GL_RGBA, GL_UNSIGNED_BYTE, 0};
    sub(b4);
    // The fake has no glTexImage3D: its adapter does nothing, twice.
    uint64_t (*none)(const uint64_t *) = sym("tarvel_adapt_glTexImage3D");
    uint64_t b5[10] = {0};
    printf("no function: %lu %lu\n", none(b5), none(b5));
    return 0;
}

static void *load(void *arg) {
    *(void **)arg = sym("glGetString");
    return NULL;
}

static int fork_load(void) {
    void *first = NULL;
    pthread_t t;
    pthread_create(&t, NULL, load, &first);
    struct timespec nap = {0, 100000000};
    nanosleep(&nap, NULL); // the other thread is inside the load now
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        const char *(*gs)(unsigned) = sym("glGetString");
        _exit(!gs ? 3 : strcmp(gs(GL_VERSION), "fake gles") ? 4 : 0);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    pthread_join(t, NULL);
    printf("thread: %s, child: %s\n", first ? "found" : "none",
           !WIFEXITED(st)         ? "stuck"
           : WEXITSTATUS(st) == 4 ? "half loaded"
           : WEXITSTATUS(st)      ? "none"
                                  : "loaded");
    return 0;
}

// glGetString called with x18 set to a mark; the mark after the call.
static uint64_t x18_across(const GLubyte *(*fn)(GLenum), GLenum arg, const GLubyte **result) {
    register uint64_t x0 __asm__("x0") = arg;
    uint64_t mark = 0x5a5a1818a5a5, after;
    __asm__ volatile("mov x18, %[mark]\n\tblr %[fn]\n\tmov %[after], x18"
                     : "+r"(x0), [after] "=&r"(after)
                     : [mark] "r"(mark), [fn] "r"(fn)
                     : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13",
                       "x14", "x15", "x16", "x17", "x30", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7",
                       "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27",
                       "v28", "v29", "v30", "v31", "cc", "memory");
    *result = (const GLubyte *)x0;
    return after == mark;
}

struct request {
    uint32_t width, height, bpe, format;
    uint64_t alloc_size;
    int64_t bytes_per_row;
    uint32_t id, reserved;
};

#define F(name) __typeof__(&name) p_##name = sym(#name)

static int gl(const char *dir) {
    F(eglGetPlatformDisplayEXT);
    F(eglInitialize);
    F(eglChooseConfig);
    F(eglCreateContext);
    F(eglCreatePbufferFromClientBuffer);
    F(eglMakeCurrent);
    F(eglGetError);
    F(glGetString);
    F(glClearColor);
    F(glClear);
    F(glFlush);
    F(glGenTextures);
    F(glBindTexture);
    F(glGenFramebuffers);
    F(glBindFramebuffer);
    F(glFramebufferTexture2D);
    F(glReadPixels);
    uint64_t (*teximage)(const uint64_t *) = sym("tarvel_adapt_glTexImage2D");
    if (!p_eglInitialize || !p_glGetString || !teximage) return printf("no host GL\n"), 1;

    const EGLint platform[] = {0x3203, 0x3489, EGL_NONE}; // ANGLE on Metal
    EGLDisplay d = p_eglGetPlatformDisplayEXT(0x3202, EGL_DEFAULT_DISPLAY, platform);
    if (!p_eglInitialize(d, NULL, NULL)) return printf("no display: %#x\n", p_eglGetError()), 1;
    const EGLint want[] = {EGL_SURFACE_TYPE,
                           EGL_PBUFFER_BIT,
                           EGL_RENDERABLE_TYPE,
                           EGL_OPENGL_ES3_BIT,
                           EGL_RED_SIZE,
                           8,
                           EGL_GREEN_SIZE,
                           8,
                           EGL_BLUE_SIZE,
                           8,
                           EGL_ALPHA_SIZE,
                           8,
                           EGL_BIND_TO_TEXTURE_RGBA,
                           EGL_TRUE,
                           EGL_NONE};
    EGLConfig cfg;
    EGLint n = 0;
    const EGLint es3[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext ctx = p_eglChooseConfig(d, want, &cfg, 1, &n) && n
                         ? p_eglCreateContext(d, cfg, EGL_NO_CONTEXT, es3)
                         : EGL_NO_CONTEXT;
    if (!ctx) return printf("no context: %#x\n", p_eglGetError()), 1;

    struct request r = {64, 32, 4, 0x42475241, 0, 0, 0, 0};
    long fd = priv(0xfff2, (long)&r);
    long ref = priv(0xfff3, fd);
    const EGLint io[] = {EGL_WIDTH,
                         64,
                         EGL_HEIGHT,
                         32,
                         0x345A,
                         0,
                         EGL_TEXTURE_TARGET,
                         EGL_TEXTURE_2D,
                         0x345D,
                         GL_BGRA_EXT,
                         EGL_TEXTURE_FORMAT,
                         EGL_TEXTURE_RGBA,
                         0x345C,
                         GL_UNSIGNED_BYTE,
                         EGL_NONE};
    EGLSurface pb = p_eglCreatePbufferFromClientBuffer(d, 0x3454, (EGLClientBuffer)ref, cfg, io);
    priv(0xfff5, ref);
    if (!pb || !p_eglMakeCurrent(d, pb, pb, ctx)) return printf("no pbuffer: %#x\n", p_eglGetError()), 1;

    const GLubyte *version;
    int kept = x18_across(p_glGetString, GL_VERSION, &version);
    printf("%s, x18 %s\n", version, kept ? "kept" : "lost");

    // Nine arguments through the adapter, the pixels among them.
    const uint8_t up[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t back[16] = {0};
    GLuint tex, fb;
    p_glGenTextures(1, &tex);
    p_glBindTexture(GL_TEXTURE_2D, tex);
    uint64_t block[9] = {GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, (uint64_t)up};
    teximage(block);
    p_glGenFramebuffers(1, &fb);
    p_glBindFramebuffer(GL_FRAMEBUFFER, fb);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    p_glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, back);
    printf("upload through the adapter: %s\n", memcmp(up, back, 16) ? "changed" : "whole");
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);

    p_glClearColor(32 / 255.0f, 64 / 255.0f, 128 / 255.0f, 1.0f);
    p_glClear(GL_COLOR_BUFFER_BIT);
    p_glFlush();
    char path[256], tmp[264];
    snprintf(path, sizeof path, "%s/id", dir);
    snprintf(tmp, sizeof tmp, "%s.new", path);
    FILE *f = fopen(tmp, "w");
    if (!f) return 1;
    fprintf(f, "%u\n", r.id);
    fclose(f);
    rename(tmp, path);
    char end[256];
    snprintf(end, sizeof end, "%s/end", dir);
    for (int i = 0; i < 6000 && access(end, F_OK) != 0; i++) usleep(10000);
    return 0;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc > 1 && !strcmp(argv[1], "syms")) return syms(argc - 2, argv + 2);
    if (argc > 1 && !strcmp(argv[1], "fake")) return fake();
    if (argc > 1 && !strcmp(argv[1], "fork-load")) return fork_load();
    if (argc > 2 && !strcmp(argv[1], "gl")) return gl(argv[2]);
    fprintf(stderr, "usage: %s syms NAME... | fake | fork-load | gl DIR\n", argv[0]);
    return 2;
}
