// The EGL side of libGLES_trmetal where no host GL answers (outside a
// runner, or a runner without TARVEL_ANGLE): one line per answer, for the
// test to hold against what it expects under the properties it set.
#define EGL_EGLEXT_PROTOTYPES 1
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <stdio.h>
#include <string.h>

// Names a config by comparing handles, so the output does not depend on pointer values; a handle
// that is neither of the two shows as "?".
static const char *config_name(EGLConfig c, EGLConfig rgba, EGLConfig rgb) {
    return c == rgba ? "rgba" : c == rgb ? "rgb" : c ? "?" : "none";
}

// The driver tests compare the whole output line by line and replace some expected lines by index,
// so a line added, dropped or moved here needs the same change there.
int main(void) {
    // Line buffering holds even when stdout is a pipe, so the lines before a crash still reach the
    // test.
    setvbuf(stdout, NULL, _IOLBF, 0);
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    printf("one display: %d\n", d && d == eglGetPlatformDisplay(0, NULL, NULL));
    // Start values that no real version would give: seeing 7.7 printed shows that a failed
    // eglInitialize left them alone.
    EGLint major = 7, minor = 7;
    EGLBoolean ok = eglInitialize(d, &major, &minor);
    // Read in its own statement because the order in which printf's arguments are evaluated is not
    // fixed. The second read, inside the printf, shows that reading cleared the error to 0x3000,
    // EGL_SUCCESS.
    EGLint err = eglGetError();
    printf("initialize: %d %#x, version %d.%d, then %#x\n", ok, err, major, minor, eglGetError());
    printf("vendor: %s\nversion: %s\napis: %s\n", eglQueryString(d, EGL_VENDOR), eglQueryString(d, EGL_VERSION),
           eglQueryString(d, EGL_CLIENT_APIS));
    printf("extensions: [%s]\n", eglQueryString(d, EGL_EXTENSIONS));

    // One slot more than the two configs expected, so the third prints "none" when the driver
    // leaves it untouched.
    EGLConfig all[3] = {0, 0, 0};
    EGLint n = -1;
    eglGetConfigs(d, all, 3, &n);
    // The order returned here defines the two names for the rest of the program.
    EGLConfig rgba = all[0], rgb = all[1];
    printf("configs: %d, %s %s %s\n", n, config_name(all[0], rgba, rgb), config_name(all[1], rgba, rgb),
           config_name(all[2], rgba, rgb));
    EGLConfig one = 0;
    // Reset before each query, so a count the driver did not write shows as -1 and not as the
    // previous answer.
    n = -1;
    eglChooseConfig(d, NULL, &one, 1, &n);
    printf("size 1: %d %s\n", n, config_name(one, rgba, rgb));
    n = -1;
    eglChooseConfig(d, NULL, NULL, 0, &n);
    printf("no array: %d\n", n);
    // The expected answer depends on a property: no config by default, the rgba one when
    // debug.tarvel.gl_direct is 0.
    const EGLint preserved[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT, EGL_NONE};
    n = -1;
    one = 0;
    eglChooseConfig(d, preserved, &one, 1, &n);
    printf("preserved: %d %s\n", n, config_name(one, rgba, rgb));
    // The same ask followed by a plain window type: still a preserved swap.
    const EGLint preserved_first[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT,
                                      EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_NONE};
    n = -1;
    one = 0;
    eglChooseConfig(d, preserved_first, &one, 1, &n);
    printf("preserved first: %d %s\n", n, config_name(one, rgba, rgb));
    // The order here is the order of the columns printed: the rgba line starts with 0x20, a 32-bit
    // buffer, the rgb line with 0x18, 24 bits and then no alpha.
    static const EGLint attrs[] = {EGL_BUFFER_SIZE, EGL_ALPHA_SIZE, EGL_DEPTH_SIZE, EGL_STENCIL_SIZE, EGL_CONFIG_ID,
                                   EGL_SURFACE_TYPE, EGL_RENDERABLE_TYPE, EGL_NATIVE_VISUAL_ID, EGL_RECORDABLE_ANDROID,
                                   EGL_COLOR_COMPONENT_TYPE_EXT, EGL_SAMPLES};
    for (int c = 0; c < 2; c++) {
        printf("%s:", c ? "rgb" : "rgba");
        for (size_t i = 0; i < sizeof attrs / sizeof attrs[0]; i++) {
            // An attribute the driver does not answer prints as 0xffffffff.
            EGLint v = -1;
            eglGetConfigAttrib(d, all[c], attrs[i], &v);
            printf(" %#x", v);
        }
        printf("\n");
    }

    EGLint v = -1;
    eglQueryContext(d, NULL, EGL_CONTEXT_CLIENT_VERSION, &v);
    printf("context version: %d\n", v);
    // Each call, then the error it left: a value made (1) or not (0).
#define SAY(label, expr)                                     \
    do {                                                     \
        int made_ = (expr) != 0;                             \
        EGLint e_ = eglGetError();                           \
        printf("%s: %d %#x\n", label, made_, e_);            \
    } while (0)
    // Without a host GL these fail with 0x3001, EGL_NOT_INITIALIZED, while calls on a missing
    // surface or context give the error for that object, such as 0x300d, EGL_BAD_SURFACE.
    SAY("context", eglCreateContext(d, rgba, EGL_NO_CONTEXT, NULL));
    SAY("pbuffer", eglCreatePbufferSurface(d, rgba, NULL));
    SAY("make current", eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    SAY("window of no window", eglCreateWindowSurface(d, rgba, 0, NULL));
    SAY("pixmap", eglCreatePixmapSurface(d, rgba, 0, NULL));
    SAY("copy buffers", eglCopyBuffers(d, NULL, 0));
    SAY("swap nothing", eglSwapBuffers(d, EGL_NO_SURFACE));
    SAY("destroy no surface", eglDestroySurface(d, EGL_NO_SURFACE));
    SAY("destroy no context", eglDestroyContext(d, EGL_NO_CONTEXT));
    SAY("query no surface", eglQuerySurface(d, EGL_NO_SURFACE, EGL_WIDTH, &v));
    // Real, zeroed memory, so the driver can look into the supposed buffer and turn it down by its
    // contents; the expected error is 0x300c, EGL_BAD_PARAMETER.
    int not_a_buffer[64] = {0};
    SAY("image of a foreign buffer", eglCreateImageKHR(d, NULL, EGL_NATIVE_BUFFER_ANDROID, (EGLClientBuffer)not_a_buffer, NULL));
    SAY("image of another target", eglCreateImageKHR(d, NULL, 0x1234, (EGLClientBuffer)not_a_buffer, NULL));
    SAY("destroy a foreign image", eglDestroyImageKHR(d, (EGLImageKHR)not_a_buffer));
    printf("api: %d %d %#x\n", eglBindAPI(EGL_OPENGL_ES_API), eglBindAPI(EGL_OPENGL_API), eglQueryAPI());
    // A fence can be made even without a host, and it counts as signaled at once: the wait with
    // timeout 0 is expected to return 0x30f6, condition satisfied.
    EGLSyncKHR sync = eglCreateSyncKHR(d, EGL_SYNC_FENCE_KHR, NULL);
    v = 0;
    eglGetSyncAttribKHR(d, sync, EGL_SYNC_STATUS_KHR, &v);
    printf("sync: %d %#x %#x\n", sync != NULL, eglClientWaitSyncKHR(d, sync, 0, 0), v);
    printf("proc address: %p\n", (void *)eglGetProcAddress("glDrawArrays"));
    printf("current: %p %p %p\n", (void *)eglGetCurrentContext(), (void *)eglGetCurrentSurface(EGL_DRAW),
           (void *)eglGetCurrentDisplay());

    // GL without a host: every call answers 0 and changes nothing.
    printf("gl version: %p, error %#x\n", (void *)glGetString(GL_VERSION), glGetError());
    // The test wants the missing-host notice on stderr exactly once, so a notice printed per call
    // would show up here.
    for (int i = 0; i < 100; i++) glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glColorMask(1, 0, 1, 0);
    glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glClear(GL_COLOR_BUFFER_BIT);
    GLuint tex = 5;
    glGenTextures(1, &tex);
    glDeleteTextures(1, &tex);
    glFinish();
    printf("done\n");
    return 0;
}
