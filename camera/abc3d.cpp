/*
 * Loads EGL and GLES from the driver library at run time and builds a small off-screen rendering
 * layer on the table of entry points. EglContext::init must succeed first: it makes the display
 * and context and returns a holder that unbinds the context when it dies. Textures, framebuffers,
 * shaders and programs are then made and freed through the same table, without a null check, and
 * need that context current on the calling thread. The matrix functions at the end are plain
 * arithmetic and need neither driver nor context.
 */
#include "camera/abc3d.h"

#include "camera/core/log.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace abc3d {

namespace {
// Found through the program's library path, like every guest library.
constexpr char kDriver[] = "libGLES_trmetal.so";

#define ABC3D_FAIL(TEXT, V) ::provider::failure_in("abc3d", __func__, __LINE__, TEXT, V)
} // namespace

// The static's initialiser runs once, even when several threads call at the same time, so a failed
// load is not tried again. The table is all or nothing: one missing symbol gives null for good.
// The library stays open, since the pointers lead into it.
const GlCalls *gl() {
    static GlCalls calls;
    static bool loaded = [] {
        void *lib = dlopen(kDriver, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d %s: %s", "abc3d", "gl", __LINE__, kDriver,
                                  dlerror());
            return false;
        }
// Looks each function up by its own name and casts it to the type the GL headers declare. The
// return leaves the lambda, so the first missing symbol ends the load.
#define ABC3D_LOAD(f)                                                                                        \
    calls.f = reinterpret_cast<decltype(&::f)>(dlsym(lib, #f));                                              \
    if (!calls.f) return ABC3D_FAIL(#f, false);
        ABC3D_GL_CALLS(ABC3D_LOAD)
#undef ABC3D_LOAD
        return true;
    }();
    return loaded ? &calls : nullptr;
}

// The context held before is let go first; x is left empty, so that its destructor does not unbind
// what this object now holds.
EglCurrentContext &EglCurrentContext::operator=(EglCurrentContext &&x) noexcept {
    if (this != &x) {
        release();
        mEglDisplay = std::exchange(x.mEglDisplay, EGL_NO_DISPLAY);
    }
    return *this;
}

EglCurrentContext::~EglCurrentContext() {
    release();
}

// EGL keeps the current context per thread, so a holder must end on the thread that got it. It
// unbinds whatever is current there: of two holders on one thread, the first to end unbinds for
// both.
void EglCurrentContext::release() {
    if (mEglDisplay == EGL_NO_DISPLAY) return;
    FATAL_IF_TEXT(!gl()->eglMakeCurrent(mEglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT),
                  "!eglMakeCurrent(mEglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT)");
    mEglDisplay = EGL_NO_DISPLAY;
}

EglCurrentContext EglContext::init() {
    const GlCalls *g = gl();
    if (!g) return FAILURE_TEXT("EGL_NO_DISPLAY", EglCurrentContext());
    // A repeated call makes nothing new; it binds the existing context again.
    if (mEglContext != EGL_NO_CONTEXT) {
        FATAL_IF_TEXT(!g->eglMakeCurrent(mEglDisplay, mEglSurface, mEglSurface, mEglContext),
                      "!eglMakeCurrent(mEglDisplay, mEglSurface, mEglSurface, mEglContext)");
        return EglCurrentContext(mEglDisplay);
    }
    EGLDisplay display = g->eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !g->eglInitialize(display, &major, &minor))
        return FAILURE_TEXT("EGL_NO_DISPLAY", EglCurrentContext());
    ::provider::log_print(::provider::LOG_DEBUG, "%s:%d: Initialized EGL, version %d.%d", __func__, __LINE__,
                          major, minor);
    // The first EGL_NONE is the value of EGL_CONFIG_CAVEAT and asks for a config without caveats;
    // only the last one ends the list. The sizes are minimums, not exact values.
    const EGLint configAttrs[] = {EGL_RENDERABLE_TYPE,
                                  EGL_OPENGL_ES2_BIT,
                                  EGL_CONFIG_CAVEAT,
                                  EGL_NONE,
                                  EGL_RED_SIZE,
                                  8,
                                  EGL_GREEN_SIZE,
                                  8,
                                  EGL_BLUE_SIZE,
                                  8,
                                  EGL_ALPHA_SIZE,
                                  8,
                                  EGL_NONE};
    const EGLint contextAttrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLConfig config;
    EGLint n = 0;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    // eglChooseConfig also succeeds when nothing matches. Then n is 0 and config is not set, so
    // both must be tested.
    if (g->eglChooseConfig(display, configAttrs, &config, 1, &n) && n == 1)
        context = g->eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttrs);
    // Rendering goes to framebuffer objects, so no surface is tried first. A driver that refuses a
    // context without a surface gets a 1x1 pbuffer, which serves just to make the context current.
    if (context != EGL_NO_CONTEXT && !g->eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        const EGLint pbufferAttrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surface = g->eglCreatePbufferSurface(display, config, pbufferAttrs);
        if (surface == EGL_NO_SURFACE || !g->eglMakeCurrent(display, surface, surface, context)) {
            if (surface != EGL_NO_SURFACE) g->eglDestroySurface(display, surface);
            g->eglDestroyContext(display, context);
            // Sends this failure through the common exit below, which also ends the display
            // connection.
            context = EGL_NO_CONTEXT;
        }
    }
    if (context == EGL_NO_CONTEXT) {
        g->eglTerminate(display);
        return FAILURE_TEXT("EGL_NO_DISPLAY", EglCurrentContext());
    }
    // The members are set only after everything worked, so a failed init leaves the object empty
    // and can be called again.
    mEglDisplay = display, mEglContext = context, mEglSurface = surface;
    return EglCurrentContext(display);
}

// gl() needs no null test here: a context exists only if init found the driver.
EglCurrentContext EglContext::getCurrentContext() {
    if (mEglContext == EGL_NO_CONTEXT) return EglCurrentContext();
    if (!gl()->eglMakeCurrent(mEglDisplay, mEglSurface, mEglSurface, mEglContext))
        return FAILURE_TEXT("EGL_NO_DISPLAY", EglCurrentContext());
    return EglCurrentContext(mEglDisplay);
}

// May be called repeatedly; the second call finds no display and returns. Surface and context go
// before eglTerminate, while their display is still initialised. GL objects must be freed earlier,
// with the context current.
void EglContext::clear() {
    if (mEglDisplay == EGL_NO_DISPLAY) return;
    const GlCalls *g = gl();
    if (mEglSurface != EGL_NO_SURFACE) g->eglDestroySurface(mEglDisplay, mEglSurface);
    if (mEglContext != EGL_NO_CONTEXT) g->eglDestroyContext(mEglDisplay, mEglContext);
    g->eglTerminate(mEglDisplay);
    mEglDisplay = EGL_NO_DISPLAY, mEglContext = EGL_NO_CONTEXT, mEglSurface = EGL_NO_SURFACE;
}

// Android native buffers require EGL_NO_CONTEXT here. EGL_IMAGE_PRESERVED_KHR keeps the pixels
// already in the buffer, which EGL could otherwise leave undefined. Failure is only logged, so the
// caller has to test ok().
AutoImageKHR::AutoImageKHR(EGLDisplay display, EGLClientBuffer clientBuffer) : mEglDisplay(display) {
    const EGLint attrs[] = {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
    mEglImage =
        gl()->eglCreateImageKHR(display, EGL_NO_CONTEXT, EGL_NATIVE_BUFFER_ANDROID, clientBuffer, attrs);
    if (mEglImage == EGL_NO_IMAGE_KHR)
        ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d %s failed", "abc3d", "AutoImageKHR", __LINE__,
                              "eglCreateImageKHR");
}

AutoImageKHR::~AutoImageKHR() {
    if (mEglImage != EGL_NO_IMAGE_KHR) gl()->eglDestroyImageKHR(mEglDisplay, mEglImage);
}

// Like the three below, called from AutoName's reset and destructor. The name must belong to the
// context current at that moment, so the owners have to end before the context does.
void TextureTraits::free(GLuint n) {
    gl()->glDeleteTextures(1, &n);
}
void FrameBufferTraits::free(GLuint n) {
    gl()->glDeleteFramebuffers(1, &n);
}
void ShaderTraits::free(GLuint n) {
    gl()->glDeleteShader(n);
}
void ProgramTraits::free(GLuint n) {
    gl()->glDeleteProgram(n);
}

// A generated name becomes a texture of this target with its first bind. It stays bound, so
// glTexParameteri and glTexImage2D can follow at once.
AutoTexture::AutoTexture(GLenum target) {
    gl()->glGenTextures(1, &mName);
    if (!mName) {
        ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d %s failed", "abc3d", "AutoTexture", __LINE__,
                              "glGenTextures");
        return;
    }
    gl()->glBindTexture(target, mName);
}

// The new framebuffer has no attachment yet and cannot be drawn to until one is set.
AutoFrameBuffer::AutoFrameBuffer(GLenum target) {
    gl()->glGenFramebuffers(1, &mName);
    if (!mName) {
        ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d %s failed", "abc3d", "AutoFrameBuffer",
                              __LINE__, "glGenFramebuffers");
        return;
    }
    gl()->glBindFramebuffer(target, mName);
}

// The shader held before is replaced only on success; after a failure this object still owns the
// old one and 0 is returned.
GLuint AutoShader::compile(GLenum type, const char *text) {
    const GlCalls *g = gl();
    GLuint s = g->glCreateShader(type);
    if (!s) return FAILURE_TEXT("glCreateShader", 0u);
    g->glShaderSource(s, 1, &text, nullptr);
    g->glCompileShader(s);
    GLint compiled = 0;
    g->glGetShaderiv(s, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        GLint len = 0;
        g->glGetShaderiv(s, GL_INFO_LOG_LENGTH, &len);
        // The length includes the terminator, so 1 means an empty log. A log longer than the array
        // is cut and still terminated.
        if (len > 1) {
            char info[1024];
            g->glGetShaderInfoLog(s, sizeof info, nullptr, info);
            ::provider::log_print(::provider::LOG_ERROR, "%s:%d: error compiling shader '%s' (type=%d): '%s'",
                                  __func__, __LINE__, text, (int)type, info);
        }
        g->glDeleteShader(s);
        return FAILURE_TEXT("compiled", 0u);
    }
    reset(s);
    return s;
}

// Works on a local name and takes it over only when linking succeeded, so a failure leaves the
// earlier program in place. The shaders stay attached; their owners may end afterwards, as GL
// keeps an attached shader until the program goes.
bool AutoProgram::link(GLuint vertexShader, GLuint fragmentShader) {
    const GlCalls *g = gl();
    GLuint p = g->glCreateProgram();
    if (!p) return FAILURE_TEXT("glCreateProgram", false);
    g->glAttachShader(p, vertexShader);
    g->glAttachShader(p, fragmentShader);
    g->glLinkProgram(p);
    GLint linked = 0;
    g->glGetProgramiv(p, GL_LINK_STATUS, &linked);
    if (!linked) {
        // Starts empty, so that the message below is valid even if the driver writes no log.
        char info[1024] = "";
        g->glGetProgramInfoLog(p, sizeof info, nullptr, info);
        ::provider::log_print(::provider::LOG_ERROR, "%s:%d: error linking shaders: '%s'", __func__, __LINE__,
                              info);
        g->glDeleteProgram(p);
        return FAILURE_TEXT("linked", false);
    }
    reset(p);
    return true;
}

// -1 stands for no program as well as for an unknown name. A variable that the linker dropped
// because the shaders do not use it also gives -1.
GLint AutoProgram::getAttribLocation(const char *name) const {
    GLint l = mName ? gl()->glGetAttribLocation(mName, name) : -1;
    return l < 0 ? FAILURE_TEXT("-1", -1) : l;
}

GLint AutoProgram::getUniformLocation(const char *name) const {
    GLint l = mName ? gl()->glGetUniformLocation(mName, name) : -1;
    return l < 0 ? FAILURE_TEXT("-1", -1) : l;
}

// Perspective projection for column vectors, the camera looking along -z. Depth n maps to -1 and f
// to 1: with n = 1 and f = 3 the third row ends in -2, -3, so z = -1 gives -1 / 1 and z = -3 gives
// 3 / 3. l and r, b and t, n and f must differ, or a division by zero results.
void frustum(float *m, double l, double r, double b, double t, double n, double f) {
    const double v[16] = {2 * n / (r - l),
                          0,
                          (r + l) / (r - l),
                          0,
                          0,
                          2 * n / (t - b),
                          (t + b) / (t - b),
                          0,
                          0,
                          0,
                          -(f + n) / (f - n),
                          -2 * f * n / (f - n),
                          0,
                          0,
                          -1,
                          0};
    for (int i = 0; i < 16; i++) m[i] = (float)v[i];
}

// World-to-camera matrix: the inverse of the camera's rotation, then a translation that brings p
// to the origin. Angles are in radians; a point is turned about x first, then y, then z. Example:
// no rotation and p = (0, 0, 5) put -5 in m[11], so the world's origin lies 5 in front of the
// camera.
void lookAtXyzRot(float *m, const float (&p)[3], const float (&rot)[3]) {
    const double sx = std::sin(rot[0]), cx = std::cos(rot[0]), sy = std::sin(rot[1]), cy = std::cos(rot[1]),
                 sz = std::sin(rot[2]), cz = std::cos(rot[2]);
    const double r[3][3] = {{cy * cz, sx * sy * cz + cx * sz, sx * sz - cx * sy * cz},
                            {-cy * sz, cx * cz - sx * sy * sz, cx * sy * sz + sx * cz},
                            {sy, -sx * cy, cx * cy}};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) m[i * 4 + j] = (float)r[i][j];
        m[i * 4 + 3] = (float)-(r[i][0] * p[0] + r[i][1] * p[1] + r[i][2] * p[2]);
    }
    m[12] = m[13] = m[14] = 0, m[15] = 1;
}

void mulM44(float *out, const float *a, const float *b) {
    // The product is built aside, so out may be the same array as a or b.
    float t[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            float s = 0;
            for (int k = 0; k < 4; k++) s += a[i * 4 + k] * b[k * 4 + j];
            t[i * 4 + j] = s;
        }
    memcpy(out, t, sizeof t);
}

} // namespace abc3d
