// Calls every entry point of the null driver libGLES_tarvel and checks its
// fixed answers; prints each failed check and a summary line.
#define EGL_EGLEXT_PROTOTYPES 1
// Has to stand before the GL headers: gl2ext.h declares extension functions such as
// glMapBufferOES, which the checks call directly, only when this is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Plain ints without a lock, so CHECK belongs on the main thread. other_thread just stores what it
// saw, and its caller checks that after the join.
static int g_checks, g_failed;

// Evaluates cond once, so calls with side effects can stand inside it. The message arguments are
// evaluated only on failure and after cond, so a value filled in by the tested call prints as the
// call left it. A failure is counted and the test goes on; code that needs a non-null result must
// test it again itself.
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

// The exports: 43 EGL entry points, 56 GL entry points with behaviour and 138 that do nothing.
static const char *const k_egl[] = {
    "eglGetDisplay", "eglGetPlatformDisplay", "eglInitialize", "eglTerminate", "eglDestroyContext",
    "eglDestroySurface", "eglSurfaceAttrib", "eglSwapBuffers", "eglSwapInterval", "eglCopyBuffers",
    "eglBindAPI", "eglWaitClient", "eglWaitGL", "eglWaitNative", "eglBindTexImage", "eglReleaseTexImage",
    "eglDestroyImageKHR", "eglDestroySyncKHR", "eglWaitSyncKHR", "eglGetError", "eglQueryString",
    "eglGetConfigs", "eglChooseConfig", "eglGetConfigAttrib", "eglCreateContext", "eglCreatePbufferSurface",
    "eglCreateWindowSurface", "eglCreatePixmapSurface", "eglCreatePbufferFromClientBuffer", "eglMakeCurrent",
    "eglGetCurrentContext", "eglGetCurrentSurface", "eglGetCurrentDisplay", "eglReleaseThread",
    "eglQueryContext", "eglQuerySurface", "eglQueryAPI", "eglCreateImageKHR", "eglCreateSyncKHR",
    "eglClientWaitSyncKHR", "eglGetSyncAttribKHR", "eglGetNativeClientBufferANDROID", "eglGetProcAddress",
};
// These names are looked up in every_export but not called there, as their answers are checked by
// direct calls above it. The size of this table plus that of k_nops is compared with 194, so
// adding or removing a name means changing that sum too.
static const char *const k_gl[] = {
    "glGetError", "glGetString", "glGetStringi", "glGetIntegerv", "glGetInteger64v", "glGetFloatv",
    "glGetBooleanv", "glGetIntegeri_v", "glGetInternalformativ", "glGetShaderPrecisionFormat",
    "glCreateShader", "glCreateProgram", "glGenTextures", "glGenBuffers", "glGenFramebuffers",
    "glGenRenderbuffers", "glGenVertexArrays", "glGenVertexArraysOES", "glGenQueries", "glGenSamplers",
    "glGenTransformFeedbacks", "glGetUniformLocation", "glGetAttribLocation", "glGetUniformBlockIndex",
    "glGetShaderiv", "glGetProgramiv", "glGetShaderInfoLog", "glGetProgramInfoLog",
    "glCheckFramebufferStatus", "glIsEnabled", "glIsTexture", "glIsBuffer", "glIsProgram", "glIsShader",
    "glIsFramebuffer", "glIsRenderbuffer", "glIsVertexArray", "glIsSync", "glFenceSync", "glClientWaitSync",
    "glGetSynciv", "glGetQueryObjectuiv", "glGetQueryiv", "glGetFramebufferAttachmentParameteriv",
    "glGetRenderbufferParameteriv", "glGetTexParameteriv", "glGetBufferParameteriv", "glGetVertexAttribiv",
    "glGetActiveUniform", "glGetActiveAttrib", "glGetProgramBinary", "glReadPixels", "glMapBufferRange",
    "glMapBufferOES", "glUnmapBuffer", "glUnmapBufferOES",
};
// every_export calls each of these through a pointer that passes no arguments. An entry point that
// reads its parameters or writes through one must therefore go in k_gl instead.
static const char *const k_nops[] = {
    "glActiveTexture", "glAttachShader", "glBeginQuery", "glBindAttribLocation", "glBindBuffer",
    "glBindBufferBase", "glBindBufferRange", "glBindFramebuffer", "glBindRenderbuffer", "glBindSampler",
    "glBindTexture", "glBindTransformFeedback", "glBindVertexArray", "glBindVertexArrayOES", "glBlendColor",
    "glBlendEquation", "glBlendEquationSeparate", "glBlendFunc", "glBlendFuncSeparate", "glBlitFramebuffer",
    "glBufferData", "glBufferSubData", "glClear", "glClearColor", "glClearDepthf", "glClearStencil",
    "glColorMask", "glCompileShader", "glCompressedTexImage2D", "glCompressedTexSubImage2D",
    "glCopyBufferSubData", "glCopyTexImage2D", "glCopyTexSubImage2D", "glCullFace", "glDeleteBuffers",
    "glDeleteFramebuffers", "glDeleteProgram", "glDeleteQueries", "glDeleteRenderbuffers", "glDeleteSamplers",
    "glDeleteShader", "glDeleteSync", "glDeleteTextures", "glDeleteVertexArrays", "glDeleteVertexArraysOES",
    "glDepthFunc", "glDepthMask", "glDepthRangef", "glDetachShader", "glDisable",
    "glDisableVertexAttribArray", "glDiscardFramebufferEXT", "glDrawArrays", "glDrawArraysInstanced",
    "glDrawBuffers", "glDrawElements", "glDrawElementsInstanced", "glDrawRangeElements",
    "glEGLImageTargetRenderbufferStorageOES", "glEGLImageTargetTexture2DOES", "glEnable",
    "glEnableVertexAttribArray", "glEndQuery", "glFinish", "glFlush", "glFlushMappedBufferRange",
    "glFramebufferRenderbuffer", "glFramebufferTexture2D", "glFramebufferTextureLayer", "glFrontFace",
    "glGenerateMipmap", "glHint", "glInsertEventMarkerEXT", "glInvalidateFramebuffer",
    "glInvalidateSubFramebuffer", "glLineWidth", "glLinkProgram", "glPixelStorei", "glPolygonOffset",
    "glPopGroupMarkerEXT", "glProgramBinary", "glPushGroupMarkerEXT", "glReadBuffer", "glRenderbufferStorage",
    "glRenderbufferStorageMultisample", "glSampleCoverage", "glSamplerParameterf", "glSamplerParameteri",
    "glSamplerParameteriv", "glScissor", "glShaderSource", "glStencilFunc", "glStencilFuncSeparate",
    "glStencilMask", "glStencilMaskSeparate", "glStencilOp", "glStencilOpSeparate", "glTexImage2D",
    "glTexImage3D", "glTexParameterf", "glTexParameterfv", "glTexParameteri", "glTexParameteriv",
    "glTexStorage2D", "glTexStorage3D", "glTexSubImage2D", "glTexSubImage3D", "glUniform1f", "glUniform1fv",
    "glUniform1i", "glUniform1iv", "glUniform2f", "glUniform2fv", "glUniform2i", "glUniform2iv",
    "glUniform3f", "glUniform3fv", "glUniform3i", "glUniform3iv", "glUniform4f", "glUniform4fv",
    "glUniform4i", "glUniform4iv", "glUniformBlockBinding", "glUniformMatrix2fv", "glUniformMatrix3fv",
    "glUniformMatrix4fv", "glUseProgram", "glValidateProgram", "glVertexAttrib1f", "glVertexAttrib2fv",
    "glVertexAttrib3fv", "glVertexAttrib4fv", "glVertexAttribDivisor", "glVertexAttribIPointer",
    "glVertexAttribPointer", "glViewport", "glWaitSync",
};

// Works on true arrays only, as a pointer would give the wrong size. For a table of pairs such as
// attrs it counts rows, not single values.
#define COUNT(a) (sizeof(a) / sizeof(a)[0])

// Records what a fresh thread sees. arg is the caller's array of four slots and must live until
// pthread_join returns. egl() reads slots 0 to 2 and pixels_and_maps() reads slot 3, so both share
// this one function.
static void *other_thread(void *arg) {
    void **out = arg;
    out[0] = eglGetCurrentSurface(EGL_DRAW);
    out[1] = eglGetCurrentContext();
    out[2] = eglGetCurrentDisplay();
    out[3] = glMapBufferRange(GL_ARRAY_BUFFER, 0, 100, GL_MAP_WRITE_BIT);
    return NULL;
}

// Must run before anything else that takes a name, because the expected numbers count up from 1.
// An earlier glGen or glCreate call would shift every one of them.
static void names(void) {
    // A fresh process: one counter for every kind of name, uniform locations too.
    GLuint n[4] = {0, 0, 0, 77};
    // The array holds one slot more than is asked for; its 77 has to survive, which shows that
    // exactly three names are written.
    glGenTextures(3, n);
    CHECK(n[0] == 1 && n[1] == 2 && n[2] == 3 && n[3] == 77, "%u %u %u %u", n[0], n[1], n[2], n[3]);
    // Textures took 1 to 3, so the shader gets 4 and the location 5. The two calls are separate
    // statements because their order decides the numbers.
    GLuint s = glCreateShader(GL_VERTEX_SHADER);
    GLint loc = glGetUniformLocation(1, "u");
    CHECK(s == 4 && loc == 5, "%u %d", s, loc);
    GLuint b = 99;
    // Counts of 0 and -1 must neither write b nor move the counter. The last name given was 5, so
    // the program created next has to be 6.
    glGenBuffers(0, &b);
    glGenBuffers(-1, &b);
    CHECK(b == 99 && glCreateProgram() == 6, "nothing taken for n below 1");
}

// Walks through display, config, context and surface, comparing handles to show that each kind has
// a single one. It ends by releasing the thread, so the GL checks that main runs afterwards have
// no current context.
static void egl(void) {
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    CHECK(d && d == eglGetPlatformDisplay(0x31DD, NULL, NULL), "one display");
    EGLint major = 0, minor = 0;
    CHECK(eglInitialize(d, &major, &minor) && major == 1 && minor == 4, "%d.%d", major, minor);
    CHECK(eglInitialize(d, NULL, NULL), "null version pointers");
    CHECK(eglGetError() == EGL_SUCCESS, "error");
    CHECK(!strcmp(eglQueryString(d, EGL_VENDOR), "Tarvel"), "vendor");
    CHECK(!strcmp(eglQueryString(d, EGL_VERSION), "1.4 Tarvel null driver"), "version");
    CHECK(!strcmp(eglQueryString(d, EGL_CLIENT_APIS), "OpenGL_ES"), "apis");
    const char *ext = eglQueryString(d, EGL_EXTENSIONS);
    // Only the two ends of the list are compared, so the middle can change freely. 19 and 18 are
    // the lengths of the two names with their trailing space, and the length test keeps the
    // pointer for the second comparison inside the string.
    CHECK(!strncmp(ext, "EGL_KHR_image_base ", 19) && strlen(ext) > 20 &&
              !strcmp(ext + strlen(ext) - 18, "EGL_KHR_wait_sync "),
          "%s", ext);
    CHECK(!strcmp(eglQueryString(d, 0x1234), ""), "other names");

    EGLConfig cfg[2] = {0, 0};
    EGLint count = 0;
    // There is room for two configs but one exists, so the second slot must stay null and the
    // count must be 1.
    CHECK(eglGetConfigs(d, cfg, 2, &count) && cfg[0] && !cfg[1] && count == 1, "configs");
    EGLConfig c2 = 0;
    // Reset so that the 1 checked next has to come from eglChooseConfig and not from the call
    // before it. With size 0 the count is still reported but c2 stays null; with size 1 and no
    // count pointer, c2 becomes the same handle as cfg[0].
    count = 0;
    CHECK(eglChooseConfig(d, NULL, &c2, 0, &count) && !c2 && count == 1, "size 0 leaves the array");
    CHECK(eglChooseConfig(d, NULL, &c2, 1, NULL) && c2 == cfg[0], "choose");
    // Pairs of attribute and expected value, asked with a null config. The last three rows pin the
    // answer 0 for attributes without a value of their own, including the numbers just below
    // EGL_BUFFER_SIZE and just above EGL_CONFORMANT.
    static const EGLint attrs[][2] = {
        {EGL_BUFFER_SIZE, 32}, {EGL_ALPHA_SIZE, 8}, {EGL_RED_SIZE, 8}, {EGL_DEPTH_SIZE, 24},
        {EGL_STENCIL_SIZE, 8}, {EGL_CONFIG_CAVEAT, EGL_NONE}, {EGL_CONFIG_ID, 1}, {EGL_MAX_PBUFFER_WIDTH, 8192},
        {EGL_MAX_PBUFFER_HEIGHT, 8192}, {EGL_MAX_PBUFFER_PIXELS, 0}, {EGL_NATIVE_VISUAL_ID, 1},
        {EGL_SURFACE_TYPE, 5}, {EGL_NONE, 0}, {EGL_MIN_SWAP_INTERVAL, 1}, {EGL_MAX_SWAP_INTERVAL, 1},
        {EGL_COLOR_BUFFER_TYPE, EGL_RGB_BUFFER}, {EGL_RENDERABLE_TYPE, 0x45}, {EGL_CONFORMANT, 0x45},
        {EGL_BUFFER_SIZE - 1, 0}, {EGL_CONFORMANT + 1, 0}, {EGL_BIND_TO_TEXTURE_RGBA, 0}};
    for (size_t i = 0; i < COUNT(attrs); i++) {
        // Starts at -1 in each round, so that an expected 0 must really have been written.
        EGLint v = -1;
        CHECK(eglGetConfigAttrib(d, NULL, attrs[i][0], &v) && v == attrs[i][1], "attribute %#x: %d", attrs[i][0], v);
    }

    EGLContext ctx = eglCreateContext(d, cfg[0], NULL, NULL);
    CHECK(ctx && ctx == eglCreateContext(d, NULL, ctx, NULL), "one context");
    EGLSurface s = eglCreatePbufferSurface(d, cfg[0], NULL);
    // Zero native handles are accepted here, so the test needs no real window, pixmap or client
    // buffer.
    CHECK(s && s == eglCreateWindowSurface(d, cfg[0], 0, NULL) && s == eglCreatePixmapSurface(d, cfg[0], 0, NULL) &&
              s == eglCreatePbufferFromClientBuffer(d, 0, NULL, cfg[0], NULL),
          "one surface");
    // The operands run left to right: the surface is destroyed first and must still be accepted as
    // current, and as the target of the queries below.
    CHECK(eglDestroySurface(d, s) && eglMakeCurrent(d, s, s, ctx), "destroyed and current");
    CHECK(eglGetCurrentDisplay() == d, "display while current");
    EGLint v = -1;
    CHECK(eglQuerySurface(d, s, EGL_WIDTH, &v) && v == 1, "width %d", v);
    CHECK(eglQuerySurface(d, s, EGL_SWAP_BEHAVIOR, &v) && v == 0, "other %d", v);
    CHECK(eglQueryContext(d, ctx, EGL_CONTEXT_CLIENT_VERSION, &v) && v == 3, "client version %d", v);
    CHECK(eglQueryContext(d, ctx, EGL_RENDER_BUFFER, &v) && v == EGL_BACK_BUFFER, "render buffer");
    CHECK(eglQueryContext(d, ctx, EGL_WIDTH, &v) && v == 0, "other");

    // Current surfaces are the thread's own.
    int s1, s2;
    // EGLSurface is a plain pointer type, so the addresses of two locals serve as distinct handles
    // that must come back unchanged. Being different, they would reveal draw and read being
    // swapped. eglReleaseThread further down drops them before the locals go out of scope.
    CHECK(eglMakeCurrent(d, &s1, &s2, ctx), "make current");
    CHECK(eglGetCurrentSurface(EGL_DRAW) == &s1 && eglGetCurrentSurface(EGL_READ) == &s2, "draw and read");
    void *seen[4];
    pthread_t t;
    // Started while this thread has surfaces and a context current, otherwise the nulls it reports
    // would prove nothing. The join must come before seen is read.
    pthread_create(&t, NULL, other_thread, seen);
    pthread_join(t, NULL);
    CHECK(!seen[0] && !seen[1] && seen[2] == EGL_NO_DISPLAY, "another thread has nothing current");
    CHECK(eglGetCurrentContext() == ctx, "context");
    CHECK(eglReleaseThread() && !eglGetCurrentContext() && !eglGetCurrentSurface(EGL_READ) &&
              eglGetCurrentDisplay() == EGL_NO_DISPLAY,
          "released");

    CHECK(eglQueryAPI() == EGL_OPENGL_ES_API, "api");
    EGLImageKHR img = eglCreateImageKHR(d, NULL, EGL_NATIVE_BUFFER_ANDROID, NULL, NULL);
    CHECK(img && img == eglCreateImageKHR(d, ctx, 0, &v, NULL), "one image");
    EGLSyncKHR sync = eglCreateSyncKHR(d, EGL_SYNC_FENCE_KHR, NULL);
    CHECK(sync && eglClientWaitSyncKHR(d, sync, 0, EGL_FOREVER_KHR) == EGL_CONDITION_SATISFIED_KHR, "sync");
    v = 0;
    // Asks for the type but expects the signalled state, so an answer chosen by attribute would
    // fail here. The GL fence is held to the same rule in objects().
    CHECK(eglGetSyncAttribKHR(d, sync, EGL_SYNC_TYPE_KHR, &v) && v == EGL_SIGNALED_KHR, "sync attribute");
    // Null even for a function the library exports; every_export finds glDrawArrays with dlsym
    // instead.
    CHECK(eglGetProcAddress("glDrawArrays") == NULL, "proc address");
    CHECK(eglGetNativeClientBufferANDROID((const struct AHardwareBuffer *)&v) == (EGLClientBuffer)&v, "client buffer");
}

static void strings_and_limits(void) {
    CHECK(!strcmp((const char *)glGetString(GL_VERSION), "OpenGL ES 2.0 Tarvel"), "version");
    CHECK(!strcmp((const char *)glGetString(GL_RENDERER), "Tarvel null renderer"), "renderer");
    CHECK(!strcmp((const char *)glGetString(GL_SHADING_LANGUAGE_VERSION), "OpenGL ES GLSL ES 1.00"), "glsl");
    CHECK(!strcmp((const char *)glGetString(GL_EXTENSIONS),
                  "GL_OES_EGL_image GL_OES_EGL_image_external GL_OES_rgb8_rgba8 "),
          "extensions");
    // Indexed names carry no trailing space, unlike those in the full list. Index 2 is the last,
    // in step with GL_NUM_EXTENSIONS being 3 in the table below; a new extension changes the list,
    // that count and these indices together.
    CHECK(!strcmp((const char *)glGetStringi(GL_EXTENSIONS, 2), "GL_OES_rgb8_rgba8"), "third extension");
    // Index 3 is the first one past the end. (GLuint)-1 is 4294967295, which would slip past a
    // bounds check made on signed numbers.
    CHECK(!strcmp((const char *)glGetStringi(GL_EXTENSIONS, 3), "") &&
              !strcmp((const char *)glGetStringi(GL_EXTENSIONS, (GLuint)-1), "") &&
              !strcmp((const char *)glGetStringi(GL_RENDERER, 0), ""),
          "beyond the list");
    CHECK(glGetError() == GL_NO_ERROR, "error");

    // Several rows depend on each other: 256 uniform vectors are 1024 components, 15 varying
    // vectors are 60, and 16 vertex plus 16 fragment texture units make 32 combined. GL_BLEND at
    // the end pins the 0 given for an enum that is no limit.
    static const GLint limits[][2] = {
        {GL_UNPACK_ALIGNMENT, 4}, {GL_PACK_ALIGNMENT, 4}, {GL_MAX_TEXTURE_SIZE, 8192}, {GL_SUBPIXEL_BITS, 4},
        {GL_RED_BITS, 8}, {GL_ALPHA_BITS, 8}, {GL_DEPTH_BITS, 24}, {GL_STENCIL_BITS, 8},
        {GL_MAX_3D_TEXTURE_SIZE, 2048}, {GL_MAX_ELEMENTS_VERTICES, 65536}, {GL_MAX_ELEMENTS_INDICES, 65536},
        {GL_MAJOR_VERSION, 2}, {GL_MINOR_VERSION, 0}, {GL_NUM_EXTENSIONS, 3}, {GL_MAX_RENDERBUFFER_SIZE, 8192},
        {GL_MAX_CUBE_MAP_TEXTURE_SIZE, 8192}, {GL_MAX_DRAW_BUFFERS, 4}, {GL_MAX_VERTEX_ATTRIBS, 16},
        {GL_MAX_TEXTURE_IMAGE_UNITS, 16}, {GL_MAX_ARRAY_TEXTURE_LAYERS, 2048}, {GL_MAX_UNIFORM_BUFFER_BINDINGS, 24},
        {GL_MAX_UNIFORM_BLOCK_SIZE, 16384}, {GL_MAX_FRAGMENT_UNIFORM_COMPONENTS, 1024},
        {GL_MAX_VERTEX_UNIFORM_COMPONENTS, 1024}, {GL_MAX_VARYING_COMPONENTS, 60},
        {GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, 16}, {GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, 32},
        {GL_IMPLEMENTATION_COLOR_READ_TYPE, GL_UNSIGNED_BYTE}, {GL_IMPLEMENTATION_COLOR_READ_FORMAT, GL_RGBA},
        {GL_MAX_COLOR_ATTACHMENTS, 4}, {GL_MAX_SAMPLES, 4}, {GL_MAX_ELEMENT_INDEX, 0xFFFFFF},
        {GL_MAX_VERTEX_UNIFORM_VECTORS, 256}, {GL_MAX_VARYING_VECTORS, 15}, {GL_MAX_FRAGMENT_UNIFORM_VECTORS, 256},
        {GL_MAX_VERTEX_OUTPUT_COMPONENTS, 64}, {GL_MAX_FRAGMENT_INPUT_COMPONENTS, 64}, {GL_BLEND, 0}};
    for (size_t i = 0; i < COUNT(limits); i++) {
        // A single int, so an enum that writes two values must not go in the table;
        // GL_MAX_VIEWPORT_DIMS is asked separately below for that reason.
        GLint v = -1;
        glGetIntegerv(limits[i][0], &v);
        CHECK(v == limits[i][1], "limit %#x: %d", limits[i][0], v);
    }
    GLint two[2] = {-1, -1};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, two);
    CHECK(two[0] == 8192 && two[1] == 8192, "viewport %d %d", two[0], two[1]);
    // Marks the second slot again, since the viewport query filled it. The line width range writes
    // one value when asked as integers and two when asked as floats.
    two[1] = -1;
    glGetIntegerv(GL_ALIASED_LINE_WIDTH_RANGE, two);
    CHECK(two[0] == 1 && two[1] == -1, "line width range as integers: %d %d", two[0], two[1]);
    GLfloat f[2] = {0, 0};
    glGetFloatv(GL_ALIASED_LINE_WIDTH_RANGE, f);
    CHECK(f[0] == 1.0f && f[1] == 1.0f, "as floats");
    glGetFloatv(GL_MAX_TEXTURE_SIZE, f);
    CHECK(f[0] == 8192.0f, "float limit");
    GLint64 l = 0;
    glGetInteger64v(GL_MAX_ELEMENT_INDEX, &l);
    CHECK(l == 0xFFFFFF, "64-bit limit");
    // 8192 has a low byte of 0, so merely narrowing it to a GLboolean would give false; the answer
    // has to come from a test for nonzero. The second 9 shows that one value is written.
    GLboolean b[2] = {9, 9};
    glGetBooleanv(GL_MAX_TEXTURE_SIZE, b);
    CHECK(b[0] == GL_TRUE && b[1] == 9, "boolean of a limit");
    glGetBooleanv(GL_BLEND, b);
    CHECK(b[0] == GL_FALSE, "boolean of another enum");
    GLint iv = -1;
    glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 0, &iv);
    CHECK(iv == 0, "indexed");
    // One sample count is announced and the list then holds just 4, the same as GL_MAX_SAMPLES.
    // With a buffer size of 0 nothing may be written, so the -1 set below stays.
    glGetInternalformativ(GL_RENDERBUFFER, GL_RGBA8, GL_NUM_SAMPLE_COUNTS, 1, &iv);
    CHECK(iv == 1, "sample counts");
    glGetInternalformativ(GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, 1, &iv);
    CHECK(iv == 4, "samples");
    iv = -1;
    glGetInternalformativ(GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, 0, &iv);
    CHECK(iv == -1, "no room");
    GLint range[2], prec;
    // The range is given as base-2 logarithms: a 32-bit integer reaches from -2^31 to just under
    // 2^31, hence 31 and 30. The floats checked next have the exponent range and 23 fraction bits
    // of IEEE single precision.
    glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_MEDIUM_INT, range, &prec);
    CHECK(range[0] == 31 && range[1] == 30 && prec == 0, "integers");
    glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_HIGH_FLOAT, range, &prec);
    CHECK(range[0] == 127 && range[1] == 127 && prec == 23, "floats");
}

// Asks about object 1 as a shader, program, buffer and more, although names() gave 1 to a texture.
// The answers follow from the arguments alone, and for the glIs calls just from the name being
// nonzero.
static void objects(void) {
    GLint v = -1;
    glGetShaderiv(1, GL_COMPILE_STATUS, &v);
    CHECK(v == 1, "compiled");
    glGetShaderiv(1, GL_INFO_LOG_LENGTH, &v);
    CHECK(v == 0, "no log");
    glGetProgramiv(1, GL_LINK_STATUS, &v);
    CHECK(v == 1, "linked");
    glGetProgramiv(1, GL_VALIDATE_STATUS, &v);
    CHECK(v == 1, "valid");
    glGetProgramiv(1, GL_ACTIVE_UNIFORMS, &v);
    CHECK(v == 0, "other");
    // Filled beforehand so that the terminator must be written. The shader call afterwards passes
    // size 0 and no length pointer, which must be accepted.
    char log[4] = "xyz";
    GLsizei len = -1;
    glGetProgramInfoLog(1, 4, &len, log);
    CHECK(len == 0 && log[0] == 0, "empty log");
    glGetShaderInfoLog(1, 0, NULL, log);
    CHECK(glGetAttribLocation(1, "a") == 0 && glGetUniformBlockIndex(1, "b") == 0, "locations");
    CHECK(glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE, "complete");
    CHECK(!glIsEnabled(GL_BLEND), "nothing enabled");
    CHECK(glIsTexture(5) && !glIsTexture(0) && glIsBuffer(1) && glIsProgram(1) && glIsShader(1) &&
              glIsFramebuffer(1) && glIsRenderbuffer(1) && glIsVertexArray(1) && !glIsVertexArray(0),
          "names");
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    CHECK(sync && glIsSync(sync) && !glIsSync(NULL), "fence");
    CHECK(glClientWaitSync(sync, 0, 0) == GL_ALREADY_SIGNALED, "signalled");
    GLint sv[2] = {0, 0};
    len = 0;
    glGetSynciv(sync, GL_OBJECT_TYPE, 2, &len, sv);
    CHECK(len == 1 && sv[0] == GL_SIGNALED && sv[1] == 0, "sync status");
    // A caller polling for the result is told at once that it is available, and then reads 0.
    GLuint q = 7;
    glGetQueryObjectuiv(1, GL_QUERY_RESULT_AVAILABLE, &q);
    CHECK(q == 1, "available");
    glGetQueryObjectuiv(1, GL_QUERY_RESULT, &q);
    CHECK(q == 0, "result");
    // These four share one signature and so fit in an array. All get the same texture enums,
    // whatever they normally query, and must still answer 0; the attachment query takes one more
    // parameter and is called by itself.
    void (*zero[])(GLenum, GLenum, GLint *) = {glGetQueryiv, glGetRenderbufferParameteriv, glGetTexParameteriv,
                                               glGetBufferParameteriv};
    for (size_t i = 0; i < COUNT(zero); i++) {
        v = -1;
        zero[i](GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &v);
        CHECK(v == 0, "query %zu", i);
    }
    v = -1;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                          &v);
    CHECK(v == 0, "attachment");
    v = -1;
    glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &v);
    CHECK(v == 0, "attribute");
    GLint size = 0;
    GLenum type = 0;
    char name[2] = "x";
    len = 5;
    glGetActiveUniform(1, 0, 2, &len, &size, &type, name);
    CHECK(len == 0 && size == 1 && type == GL_FLOAT && name[0] == 0, "active uniform");
    // With no room for a name and every output pointer null, the call must simply return.
    glGetActiveAttrib(1, 0, 0, NULL, NULL, NULL, NULL);
    GLenum format = 9;
    // Length and format come back as 0, and the one byte offered must keep its value.
    unsigned char bin = 0xAB;
    len = 9;
    glGetProgramBinary(1, 1, &len, &format, &bin);
    CHECK(len == 0 && format == 0 && bin == 0xAB, "binary");
    CHECK(glUnmapBuffer(GL_ARRAY_BUFFER) == GL_TRUE && glUnmapBufferOES(GL_ARRAY_BUFFER) == GL_TRUE, "unmap");
}

static void pixels_and_maps(void) {
    unsigned char px[32];
    memset(px, 0xAA, sizeof px);
    // 2 x 3 pixels of 4 bytes are 24, so bytes 0 to 23 are cleared and byte 24 keeps the fill. As
    // the fill is nonzero, counting zeros counts exactly the bytes written.
    glReadPixels(0, 0, 2, 3, GL_RGBA, GL_UNSIGNED_BYTE, px);
    int zeros = 0;
    for (int i = 0; i < 32; i++) zeros += px[i] == 0;
    CHECK(zeros == 24 && px[23] == 0 && px[24] == 0xAA, "24 bytes cleared, %d", zeros);
    // Filled again, as the read above cleared the start. RGB, float and zero-width reads must all
    // leave it alone.
    memset(px, 0xAA, sizeof px);
    glReadPixels(0, 0, 2, 3, GL_RGB, GL_UNSIGNED_BYTE, px);
    glReadPixels(0, 0, 2, 3, GL_RGBA, GL_FLOAT, px);
    glReadPixels(0, 0, 0, 3, GL_RGBA, GL_UNSIGNED_BYTE, px);
    CHECK(px[0] == 0xAA, "other formats untouched");

    // The order of sizes matters from here to the end of the function: each thread keeps one
    // block, which is reused until a request exceeds it. 100 sets it, 50 fits into it and 200
    // needs another.
    void *a = glMapBufferRange(GL_ARRAY_BUFFER, 0, 100, GL_MAP_WRITE_BIT);
    void *b = glMapBufferRange(GL_ARRAY_BUFFER, 0, 50, GL_MAP_WRITE_BIT);
    CHECK(a && a == b, "one block for smaller requests");
    void *c = glMapBufferRange(GL_ARRAY_BUFFER, 0, 200, GL_MAP_WRITE_BIT);
    CHECK(c && c != a, "a new block for a larger one");
    char *m = glMapBufferOES(GL_ARRAY_BUFFER, GL_WRITE_ONLY_OES);
    CHECK(m, "a 1 MiB block");
    // Touches the last byte to show that the whole 1 MiB is writable. The test for null is needed
    // because CHECK carries on after a failure.
    if (m) m[0x100000 - 1] = 1;
    // Exactly as large as the block, which must still count as fitting.
    CHECK(glMapBufferRange(GL_ARRAY_BUFFER, 0, 0x100000, GL_MAP_WRITE_BIT) == m, "shared by both calls");
    void *seen[4];
    pthread_t t;
    // This thread now holds 1 MiB, so a block shared between threads would satisfy the other one's
    // 100 bytes and come back as m.
    pthread_create(&t, NULL, other_thread, seen);
    pthread_join(t, NULL);
    CHECK(seen[3] && seen[3] != m, "another thread's own block");
    // A request the allocator cannot meet gives null, and so does every
    // later one up to its size, until a larger one comes.
    CHECK(glMapBufferRange(GL_ARRAY_BUFFER, 0, (GLsizeiptr)1 << 60, GL_MAP_WRITE_BIT) == NULL, "no block");
    // 64 bytes and 1 MiB both lie below the 2^60 that failed, so neither is tried again. Checks
    // that need a working map on this thread must come before this point.
    CHECK(glMapBufferRange(GL_ARRAY_BUFFER, 0, 64, GL_MAP_WRITE_BIT) == NULL, "still none for 64 bytes");
    CHECK(glMapBufferOES(GL_ARRAY_BUFFER, GL_WRITE_ONLY_OES) == NULL, "nor for 1 MiB");
    // Read as an unsigned 64-bit size, -1 is 2^64 - 1 and so exceeds 2^60.
    CHECK(glMapBufferRange(GL_ARRAY_BUFFER, 0, -1, GL_MAP_WRITE_BIT) == NULL, "a larger one that fails too");
}

static void every_export(void) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the lookups
    // examine the copy this program runs against and do not load another.
    void *lib = dlopen("libGLES_tarvel.so", RTLD_NOW | RTLD_NOLOAD);
    CHECK(lib, "the driver is loaded: %s", dlerror());
    if (!lib) return;
    for (size_t i = 0; i < COUNT(k_egl); i++) CHECK(dlsym(lib, k_egl[i]), "%s", k_egl[i]);
    for (size_t i = 0; i < COUNT(k_gl); i++) CHECK(dlsym(lib, k_gl[i]), "%s", k_gl[i]);
    for (size_t i = 0; i < COUNT(k_nops); i++) {
        void (*f)(void) = (void (*)(void))dlsym(lib, k_nops[i]);
        CHECK(f, "%s", k_nops[i]);
        if (f) f();
    }
    // 194 is the 56 with behaviour plus the 138 without. This guards the tables themselves: a name
    // dropped from one would otherwise just go unchecked.
    CHECK(COUNT(k_egl) == 43 && COUNT(k_gl) + COUNT(k_nops) == 194, "counts");
}

// names() comes first for its fresh counter, and pixels_and_maps() leaves this thread without a
// usable map block, so checks that map belong before its end. The exit status is 1 if any check
// failed.
int main(void) {
    names();
    egl();
    strings_and_limits();
    objects();
    pixels_and_maps();
    every_export();
    printf("gl null: %d checks, %d failed\n", g_checks, g_failed);
    return g_failed != 0;
}
