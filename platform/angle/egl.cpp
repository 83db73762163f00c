// The EGL functions the layer answers itself: the ANGLE platform display as
// Mesa's surfaceless one, pbuffers on IOSurfaces, and the points where their
// pixels are copied into the surface.
//
// Mesa knows no IOSurfaces. A pbuffer on one is a Mesa pbuffer of its size;
// whatever is drawn into it is copied into the surface, BGRA (or RGBA, as the
// pbuffer's internal format says) and without turning rows over (the
// surface's first row holds GL's row 0), at every point where it must be
// visible: glFlush, glFinish, eglSwapBuffers and when the thread makes
// another surface or context current, each time once something may have been
// drawn since the last copy. A pbuffer bound to a texture with
// eglBindTexImage takes the surface's pixels at the bind, and gives the
// texture's back at glFlush, glFinish and eglReleaseTexImage.
#include "platform/angle/angle.h"
#include "platform/surface.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr EGLenum EGL_PLATFORM_ANGLE = 0x3202;
constexpr EGLint EGL_IOSURFACE = 0x3454, EGL_IOSURFACE_PLANE = 0x345A, EGL_TEXTURE_TYPE = 0x345C,
                 EGL_TEXTURE_INTERNAL_FORMAT = 0x345D;

// A pbuffer on an IOSurface.
struct iopb {
    iopb *next;
    EGLSurface pb; // Mesa's pbuffer
    tarvel_surface *s;
    int width, height;
    GLenum format;      // GL_BGRA_EXT or GL_RGBA
    int current;        // threads drawing into it, under g_mu
    bool destroyed;     // by the guest; freed once no thread has it current
    EGLContext tex_ctx; // the context and texture it is bound to, or none
    GLuint tex;
};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
iopb *g_pbs;

thread_local iopb *t_draw; // this thread's draw surface when it is one of them
thread_local EGLContext t_ctx;
thread_local EGLint t_error; // an error of the layer's own, which eglGetError gives first

#define MESA(ret, name, params) ret(*m_##name) params
MESA(EGLDisplay, eglGetPlatformDisplayEXT, (EGLenum, void *, const EGLint *));
MESA(EGLDisplay, eglGetPlatformDisplay, (EGLenum, void *, const EGLAttrib *));
MESA(EGLint, eglGetError, (void));
MESA(EGLBoolean, eglInitialize, (EGLDisplay, EGLint *, EGLint *));
MESA(EGLSurface, eglCreatePbufferSurface, (EGLDisplay, EGLConfig, const EGLint *));
MESA(EGLSurface, eglCreatePbufferFromClientBuffer,
     (EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig, const EGLint *));
MESA(EGLBoolean, eglDestroySurface, (EGLDisplay, EGLSurface));
MESA(EGLBoolean, eglMakeCurrent, (EGLDisplay, EGLSurface, EGLSurface, EGLContext));
MESA(EGLBoolean, eglReleaseThread, (void));
MESA(EGLBoolean, eglSwapBuffers, (EGLDisplay, EGLSurface));
MESA(EGLBoolean, eglBindTexImage, (EGLDisplay, EGLSurface, EGLint));
MESA(EGLBoolean, eglReleaseTexImage, (EGLDisplay, EGLSurface, EGLint));
MESA(EGLBoolean, eglQueryContext, (EGLDisplay, EGLContext, EGLint, EGLint *));
MESA(EGLDisplay, eglGetCurrentDisplay, (void));
MESA(void, glGetIntegerv, (GLenum, GLint *));
MESA(void, glBindFramebuffer, (GLenum, GLuint));
MESA(void, glBindFramebufferOES, (GLenum, GLuint));
MESA(void, glBindBuffer, (GLenum, GLuint));
MESA(void, glPixelStorei, (GLenum, GLint));
MESA(void, glReadBuffer, (GLenum));
MESA(void, glReadPixels, (GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *));
MESA(void, glTexSubImage2D, (GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void *));
MESA(void, glGenFramebuffers, (GLsizei, GLuint *));
MESA(void, glDeleteFramebuffers, (GLsizei, const GLuint *));
MESA(void, glFramebufferTexture2D, (GLenum, GLenum, GLenum, GLuint, GLint));
#undef MESA

bool ready() {
    return m_eglGetError != nullptr && !tarvel_angle_lost;
}

iopb *find(EGLSurface pb) {
    for (iopb *p = g_pbs; p; p = p->next)
        if (p->pb == pb) return p;
    return nullptr;
}

// Under g_mu: a pbuffer the guest destroyed goes once nobody draws into it.
void maybe_free(iopb *p) {
    if (!p->destroyed || p->current > 0 || p->tex) return;
    for (iopb **q = &g_pbs; *q; q = &(*q)->next) {
        if (*q == p) {
            *q = p->next;
            break;
        }
    }
    tarvel_surface_release(p->s);
    free(p);
}

bool es1() {
    EGLint v = 0;
    return m_eglQueryContext(m_eglGetCurrentDisplay(), t_ctx, EGL_CONTEXT_CLIENT_VERSION, &v) && v == 1;
}

// Reads the pixels of the framebuffer bound for reading into the surface.
void read_into(iopb *p) {
    auto *base = (uint8_t *)tarvel_surface_base(p->s);
    int64_t pitch = tarvel_surface_bytes_per_row(p->s);
    GLint pbo = 0, align, row, skip_rows, skip_pixels;
    m_glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pbo);
    m_glGetIntegerv(GL_PACK_ALIGNMENT, &align);
    m_glGetIntegerv(GL_PACK_ROW_LENGTH, &row);
    m_glGetIntegerv(GL_PACK_SKIP_ROWS, &skip_rows);
    m_glGetIntegerv(GL_PACK_SKIP_PIXELS, &skip_pixels);
    if (pbo) m_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    m_glPixelStorei(GL_PACK_ALIGNMENT, 4);
    m_glPixelStorei(GL_PACK_ROW_LENGTH, (GLint)(pitch / 4));
    m_glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    m_glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    m_glReadPixels(0, 0, p->width, p->height, p->format, GL_UNSIGNED_BYTE, base);
    m_glPixelStorei(GL_PACK_ALIGNMENT, align);
    m_glPixelStorei(GL_PACK_ROW_LENGTH, row);
    m_glPixelStorei(GL_PACK_SKIP_ROWS, skip_rows);
    m_glPixelStorei(GL_PACK_SKIP_PIXELS, skip_pixels);
    if (pbo) m_glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
}

// OpenGL ES 1 has no pack row length: a tight copy, then row by row.
void read_into_es1(iopb *p) {
    auto *base = (uint8_t *)tarvel_surface_base(p->s);
    int64_t pitch = tarvel_surface_bytes_per_row(p->s), tight = (int64_t)p->width * 4;
    GLint fb = 0, align;
    m_glGetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &fb);
    m_glGetIntegerv(GL_PACK_ALIGNMENT, &align);
    if (fb) m_glBindFramebufferOES(GL_FRAMEBUFFER_OES, 0);
    m_glPixelStorei(GL_PACK_ALIGNMENT, 4);
    uint8_t *buf = pitch == tight ? base : (uint8_t *)malloc((size_t)tight * p->height);
    if (buf) m_glReadPixels(0, 0, p->width, p->height, p->format, GL_UNSIGNED_BYTE, buf);
    if (buf && buf != base) {
        for (int y = 0; y < p->height; y++) memcpy(base + y * pitch, buf + y * tight, (size_t)tight);
        free(buf);
    }
    m_glPixelStorei(GL_PACK_ALIGNMENT, align);
    if (fb) m_glBindFramebufferOES(GL_FRAMEBUFFER_OES, fb);
}

// The current draw surface p into its IOSurface, when something may have
// been drawn since the last copy.
void copy_out(iopb *p) {
    if (!tarvel_angle_drawn) return;
    tarvel_angle_drawn = false;
    if (es1()) {
        read_into_es1(p);
        return;
    }
    GLint fb = 0, rb = GL_BACK;
    m_glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &fb);
    m_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    m_glGetIntegerv(GL_READ_BUFFER, &rb);
    if (rb != GL_BACK) m_glReadBuffer(GL_BACK);
    read_into(p);
    if (rb != GL_BACK) m_glReadBuffer((GLenum)rb);
    m_glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
}

// The texture bound to p, in the current context, into p's IOSurface.
void copy_out_texture(iopb *p) {
    GLint fb = 0;
    GLuint tmp = 0;
    m_glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &fb);
    m_glGenFramebuffers(1, &tmp);
    m_glBindFramebuffer(GL_READ_FRAMEBUFFER, tmp);
    m_glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p->tex, 0);
    read_into(p);
    m_glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    m_glDeleteFramebuffers(1, &tmp);
}

// The IOSurface's pixels into the texture now bound to p.
void copy_in_texture(iopb *p) {
    GLint pbo = 0, align, row, skip_rows, skip_pixels;
    m_glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &pbo);
    m_glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
    m_glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row);
    m_glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skip_rows);
    m_glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skip_pixels);
    if (pbo) m_glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    m_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    m_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)(tarvel_surface_bytes_per_row(p->s) / 4));
    m_glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    m_glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    m_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p->width, p->height, p->format, GL_UNSIGNED_BYTE,
                      tarvel_surface_base(p->s));
    m_glPixelStorei(GL_UNPACK_ALIGNMENT, align);
    m_glPixelStorei(GL_UNPACK_ROW_LENGTH, row);
    m_glPixelStorei(GL_UNPACK_SKIP_ROWS, skip_rows);
    m_glPixelStorei(GL_UNPACK_SKIP_PIXELS, skip_pixels);
    if (pbo) m_glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
}

EGLSurface fail(EGLint error) {
    t_error = error;
    return EGL_NO_SURFACE;
}

EGLDisplay surfaceless() {
    return m_eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

} // namespace

thread_local bool tarvel_angle_drawn;

void tarvel_angle_egl_resolve() {
#define RESOLVE(name) m_##name = (decltype(m_##name))tarvel_mesa_sym(#name)
    RESOLVE(eglGetPlatformDisplayEXT);
    RESOLVE(eglGetPlatformDisplay);
    RESOLVE(eglInitialize);
    RESOLVE(eglCreatePbufferSurface);
    RESOLVE(eglCreatePbufferFromClientBuffer);
    RESOLVE(eglDestroySurface);
    RESOLVE(eglMakeCurrent);
    RESOLVE(eglReleaseThread);
    RESOLVE(eglSwapBuffers);
    RESOLVE(eglBindTexImage);
    RESOLVE(eglReleaseTexImage);
    RESOLVE(eglQueryContext);
    RESOLVE(eglGetCurrentDisplay);
    RESOLVE(glGetIntegerv);
    RESOLVE(glBindFramebuffer);
    RESOLVE(glBindFramebufferOES);
    RESOLVE(glBindBuffer);
    RESOLVE(glPixelStorei);
    RESOLVE(glReadBuffer);
    RESOLVE(glReadPixels);
    RESOLVE(glTexSubImage2D);
    RESOLVE(glGenFramebuffers);
    RESOLVE(glDeleteFramebuffers);
    RESOLVE(glFramebufferTexture2D);
    RESOLVE(eglGetError); // last: its pointer says the rest are there
#undef RESOLVE
}

void tarvel_angle_flushing() {
    if (t_draw) copy_out(t_draw);
    if (!t_ctx || !g_pbs) return;
    pthread_mutex_lock(&g_mu);
    for (iopb *p = g_pbs; p; p = p->next)
        if (p->tex && p->tex_ctx == t_ctx) copy_out_texture(p);
    pthread_mutex_unlock(&g_mu);
}

extern "C" {

TARVEL_ANGLE_EXPORT EGLDisplay tarvel_angle_eglGetDisplay(EGLNativeDisplayType) {
    tarvel_x18 keep;
    return ready() ? surfaceless() : EGL_NO_DISPLAY;
}

TARVEL_ANGLE_EXPORT EGLDisplay tarvel_angle_eglGetPlatformDisplayEXT(EGLenum platform, void *native,
                                                                     const EGLint *attribs) {
    tarvel_x18 keep;
    if (!ready()) return EGL_NO_DISPLAY;
    // ANGLE's own platform (on Metal) is Mesa's display without a window system.
    if (platform == EGL_PLATFORM_ANGLE || platform == EGL_PLATFORM_SURFACELESS_MESA) return surfaceless();
    return m_eglGetPlatformDisplayEXT(platform, native, attribs);
}

TARVEL_ANGLE_EXPORT EGLDisplay tarvel_angle_eglGetPlatformDisplay(EGLenum platform, void *native,
                                                                  const EGLAttrib *attribs) {
    tarvel_x18 keep;
    if (!ready()) return EGL_NO_DISPLAY;
    if (platform == EGL_PLATFORM_ANGLE || platform == EGL_PLATFORM_SURFACELESS_MESA) return surfaceless();
    return m_eglGetPlatformDisplay(platform, native, attribs);
}

TARVEL_ANGLE_EXPORT EGLint tarvel_angle_eglGetError() {
    tarvel_x18 keep;
    if (tarvel_angle_lost) return EGL_CONTEXT_LOST;
    if (!ready()) return EGL_NOT_INITIALIZED;
    EGLint mesa = m_eglGetError(), own = t_error;
    t_error = 0;
    return own ? own : mesa;
}

TARVEL_ANGLE_EXPORT EGLBoolean tarvel_angle_eglInitialize(EGLDisplay dpy, EGLint *major, EGLint *minor) {
    tarvel_x18 keep;
    if (!ready()) return EGL_FALSE;
    EGLBoolean ok = m_eglInitialize(dpy, major, minor);
    if (ok) tarvel_angle_mesa_started();
    return ok;
}

TARVEL_ANGLE_EXPORT __eglMustCastToProperFunctionPointerType
tarvel_angle_eglGetProcAddress(const char *name) {
    const tarvel_angle_name *table = tarvel_angle_gl_names;
    int n = tarvel_angle_gl_count;
    if (name && name[0] == 'e') table = tarvel_angle_egl_names, n = tarvel_angle_egl_count;
    for (int lo = 0, hi = n - 1; name && lo <= hi;) {
        int mid = (lo + hi) / 2, c = strcmp(name, table[mid].name);
        if (c == 0) return (__eglMustCastToProperFunctionPointerType)table[mid].fn;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

TARVEL_ANGLE_EXPORT EGLSurface tarvel_angle_eglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum type,
                                                                             EGLClientBuffer buffer,
                                                                             EGLConfig config,
                                                                             const EGLint *attribs) {
    tarvel_x18 keep;
    if (!ready()) return EGL_NO_SURFACE;
    if ((EGLint)type != EGL_IOSURFACE)
        return m_eglCreatePbufferFromClientBuffer(dpy, type, buffer, config, attribs);
    // The buffer is a surface reference of the process; anything else is refused.
    auto *s = (tarvel_surface *)buffer;
    if (!tarvel_surface_held(s)) return fail(EGL_BAD_PARAMETER);
    int width = (int)tarvel_surface_width(s), height = (int)tarvel_surface_height(s);
    EGLint plane = 0, target = EGL_NO_TEXTURE, tex_format = EGL_NO_TEXTURE, pixel_type = GL_UNSIGNED_BYTE;
    GLenum format = GL_BGRA_EXT;
    for (const EGLint *a = attribs; a && a[0] != EGL_NONE; a += 2) {
        switch (a[0]) {
        case EGL_WIDTH:
            width = a[1];
            break;
        case EGL_HEIGHT:
            height = a[1];
            break;
        case EGL_IOSURFACE_PLANE:
            plane = a[1];
            break;
        case EGL_TEXTURE_TARGET:
            target = a[1];
            break;
        case EGL_TEXTURE_FORMAT:
            tex_format = a[1];
            break;
        case EGL_TEXTURE_INTERNAL_FORMAT:
            format = (GLenum)a[1];
            break;
        case EGL_TEXTURE_TYPE:
            pixel_type = a[1];
            break;
        default:
            return fail(EGL_BAD_ATTRIBUTE);
        }
    }
    if (plane != 0 || pixel_type != GL_UNSIGNED_BYTE || (format != GL_BGRA_EXT && format != GL_RGBA) ||
        tarvel_surface_bytes_per_element(s) != 4 || width < 1 || height < 1 ||
        width > (int)tarvel_surface_width(s) || height > (int)tarvel_surface_height(s))
        return fail(EGL_BAD_ATTRIBUTE);
    const EGLint own[] = {EGL_WIDTH,          width,      EGL_HEIGHT, height, EGL_TEXTURE_TARGET, target,
                          EGL_TEXTURE_FORMAT, tex_format, EGL_NONE};
    EGLSurface pb = m_eglCreatePbufferSurface(dpy, config, own);
    if (pb == EGL_NO_SURFACE) return pb;
    auto *p = (iopb *)calloc(1, sizeof(iopb));
    if (!p) {
        m_eglDestroySurface(dpy, pb);
        return fail(EGL_BAD_ALLOC);
    }
    tarvel_surface_retain(s);
    *p = {nullptr, pb, s, width, height, format, 0, false, EGL_NO_CONTEXT, 0};
    pthread_mutex_lock(&g_mu);
    p->next = g_pbs;
    g_pbs = p;
    pthread_mutex_unlock(&g_mu);
    return pb;
}

TARVEL_ANGLE_EXPORT EGLBoolean tarvel_angle_eglDestroySurface(EGLDisplay dpy, EGLSurface surface) {
    tarvel_x18 keep;
    if (!ready()) return EGL_FALSE;
    EGLBoolean ok = m_eglDestroySurface(dpy, surface);
    if (!ok) return ok;
    pthread_mutex_lock(&g_mu);
    if (iopb *p = find(surface)) {
        p->destroyed = true;
        p->tex = 0;
        p->pb = EGL_NO_SURFACE; // Mesa may hand the handle out again
        maybe_free(p);
    }
    pthread_mutex_unlock(&g_mu);
    return ok;
}

TARVEL_ANGLE_EXPORT EGLBoolean tarvel_angle_eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read,
                                                           EGLContext ctx) {
    tarvel_x18 keep;
    if (!ready()) return EGL_FALSE;
    iopb *old = t_draw;
    // Leaving a surface pbuffer (for another surface or context): its pixels
    // go into the surface while it is still current.
    if (old && (old->pb != draw || old->pb == EGL_NO_SURFACE || ctx != t_ctx)) copy_out(old);
    EGLBoolean ok = m_eglMakeCurrent(dpy, draw, read, ctx);
    if (!ok) return ok;
    pthread_mutex_lock(&g_mu);
    iopb *now = ctx != EGL_NO_CONTEXT && draw != EGL_NO_SURFACE ? find(draw) : nullptr;
    if (now) now->current++;
    if (old) {
        old->current--;
        maybe_free(old);
    }
    pthread_mutex_unlock(&g_mu);
    t_draw = now;
    t_ctx = ctx;
    tarvel_angle_drawn = false;
    return ok;
}

TARVEL_ANGLE_EXPORT EGLBoolean tarvel_angle_eglReleaseThread() {
    tarvel_x18 keep;
    if (!ready()) return EGL_TRUE;
    if (t_draw) copy_out(t_draw);
    EGLBoolean ok = m_eglReleaseThread();
    if (t_draw) {
        pthread_mutex_lock(&g_mu);
        t_draw->current--;
        maybe_free(t_draw);
        pthread_mutex_unlock(&g_mu);
    }
    t_draw = nullptr;
    t_ctx = EGL_NO_CONTEXT;
    return ok;
}

TARVEL_ANGLE_EXPORT EGLBoolean tarvel_angle_eglSwapBuffers(EGLDisplay dpy, EGLSurface surface) {
    tarvel_x18 keep;
    if (!ready()) return EGL_FALSE;
    if (t_draw && t_draw->pb == surface) copy_out(t_draw);
    return m_eglSwapBuffers(dpy, surface);
}

TARVEL_ANGLE_EXPORT EGLBoolean tarvel_angle_eglBindTexImage(EGLDisplay dpy, EGLSurface surface,
                                                            EGLint buffer) {
    tarvel_x18 keep;
    if (!ready()) return EGL_FALSE;
    EGLBoolean ok = m_eglBindTexImage(dpy, surface, buffer);
    if (!ok || !t_ctx) return ok;
    pthread_mutex_lock(&g_mu);
    if (iopb *p = find(surface)) {
        GLint tex = 0;
        m_glGetIntegerv(GL_TEXTURE_BINDING_2D, &tex);
        p->tex = (GLuint)tex;
        p->tex_ctx = t_ctx;
        copy_in_texture(p);
    }
    pthread_mutex_unlock(&g_mu);
    return ok;
}

TARVEL_ANGLE_EXPORT EGLBoolean tarvel_angle_eglReleaseTexImage(EGLDisplay dpy, EGLSurface surface,
                                                               EGLint buffer) {
    tarvel_x18 keep;
    if (!ready()) return EGL_FALSE;
    pthread_mutex_lock(&g_mu);
    if (iopb *p = find(surface)) {
        if (p->tex && p->tex_ctx == t_ctx) copy_out_texture(p);
        p->tex = 0;
        p->tex_ctx = EGL_NO_CONTEXT;
    }
    pthread_mutex_unlock(&g_mu);
    return m_eglReleaseTexImage(dpy, surface, buffer);
}

} // extern "C"
