// The EGL half of libGLES_trmetal: one display, two configs, contexts and
// the thread's current state, mapped onto the host's EGL in the runner.
#include "gl/egl_angle/egl.h"

#include "gl/props.h"
#include "gl/report.h"

#include <cstdlib>
#include <cstring>

// Gives the app a small, fixed EGL and passes the real work to the host's EGL. The first call that
// needs the host brings it up once through egl_ready; from then on, each context is a record
// holding a host context, and eglMakeCurrent switches the host first and then the thread's own
// idea of what is current. That thread-local state answers the current-object queries, supplies
// the share group and lets a changed surface be made current again. Configs, display and sync
// objects are addresses of statics, so they need no allocation and are never freed. App pointers
// pass through tarvel_gp before they are read or written.
egl_host g_host;
tarvel_wait_stats g_wait_stats;

namespace {

// The one display, the two configs and the one sync object: their addresses
// are the handles.
struct config {
    bool alpha;
} g_rgba{true}, g_rgb{false};
int g_display, g_sync;

pthread_once_t g_once = PTHREAD_ONCE_INIT;
tarvel_switch g_mac_wait{"debug.tarvel.mac_wait", -1}, g_teximage{"debug.tarvel.gl_teximage", -1};

// EGL keeps its error and its current objects per thread, so these need no lock. The records they
// point to are kept from being freed by the counts that set_current maintains.
thread_local EGLint t_error = EGL_SUCCESS;
thread_local tarvel_context *t_ctx;
thread_local tarvel_surface *t_draw, *t_read;

// Both app configs rest on this one host config, alpha included: the app's RGB config exists only
// in the app's view. The host surface type is a pbuffer even where the app asks for a window, and
// it must be bindable as an RGBA texture.
const EGLint k_host_config[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                                EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE,
                                EGL_NONE};

void start() {
    if (!tarvel_gl_available()) {
        TARVEL_ANGLE_SAY("the runner has no ANGLE (TARVEL_ANGLE is not set): no OpenGL ES");
        return;
    }
    tarvel_egl_resolve();
    const EGLint platform[] = {0x3203 /* EGL_PLATFORM_ANGLE_TYPE_ANGLE */,
                               0x3489 /* EGL_PLATFORM_ANGLE_TYPE_METAL_ANGLE */, EGL_NONE};
    g_host.display = TARVEL_HOST(eglGetPlatformDisplayEXT)(0x3202 /* EGL_PLATFORM_ANGLE_ANGLE */,
                                                           EGL_DEFAULT_DISPLAY, platform);
    if (!g_host.display || !TARVEL_HOST(eglInitialize)(g_host.display, nullptr, nullptr)) {
        TARVEL_ANGLE_SAY("ANGLE did not initialise: %#x", TARVEL_HOST(eglGetError)());
        return;
    }
    EGLint n = 0;
    // eglChooseConfig also succeeds when nothing matches, with a count of 0, so the count has to
    // be tested as well as the result.
    if (!TARVEL_HOST(eglChooseConfig)(g_host.display, k_host_config, &g_host.config, 1, &n) || n < 1) {
        TARVEL_ANGLE_SAY("ANGLE has no RGBA8888/D24/S8 pbuffer config");
        return;
    }
    // Stored last, with release order: a thread that reads ready as 1 with acquire order also sees
    // the display and config written above. Each early return leaves it at 0, and since start runs
    // once, the failure then holds for the life of the process.
    __atomic_store_n(&g_host.ready, 1, __ATOMIC_RELEASE);
}

// The value of the last attribute of that name in an app's list, or dflt.
EGLint attribute(const EGLint *list, EGLint name, EGLint dflt) {
    // The scan runs to EGL_NONE without stopping at a match, so later pairs win: version 2
    // followed by version 3 gives 3. A null list gives dflt.
    for (const EGLint *p = tarvel_gp(list); p && p[0] != EGL_NONE; p += 2)
        if (p[0] == name) dflt = p[1];
    return dflt;
}

// A config is known by its address alone. Any other handle, null included, is not cast to config
// by the code that asks here.
bool is_config(EGLConfig c) { return c == &g_rgba || c == &g_rgb; }

// Counts the threads that have a record current. A record destroyed while
// a thread has it current is kept for good, marked destroyed, so that its
// handle never comes to name freed memory or another record.
void hold(tarvel_context *c) {
    if (c) c->current++;
}
void hold(tarvel_surface *s) {
    if (s) s->current++;
}
void release(tarvel_context *c) {
    if (c) c->current--;
}
void release(tarvel_surface *s) {
    if (s) s->current--;
}

void set_current(tarvel_context *c, tarvel_surface *draw, tarvel_surface *read) {
    // The new records are held before the old ones are released, so a record that stays current
    // goes from 1 to 2 and back to 1 and never touches 0 in between. A surface that is both draw
    // and read counts twice and is released twice.
    hold(c), hold(draw), hold(read);
    tarvel_context *oc = t_ctx;
    tarvel_surface *od = t_draw, *orr = t_read;
    t_ctx = c, t_draw = draw, t_read = read;
    release(oc), release(od), release(orr);
}

}  // namespace

bool egl_ready() {
    // Threads that arrive during the first call wait here until start has finished, so none sees a
    // host that is half set up.
    pthread_once(&g_once, start);
    return __atomic_load_n(&g_host.ready, __ATOMIC_ACQUIRE);
}

void egl_set_error(EGLint e) { t_error = e; }
tarvel_context *egl_current_context() { return t_ctx; }
tarvel_surface *egl_current_draw() { return t_draw; }
tarvel_surface *egl_current_read() { return t_read; }

void egl_remake_current() {
    // Takes the host handles from the records afresh, which is how a surface that has changed its
    // host surface gets the new one into use. The thread's records and their counts stay as they
    // are.
    TARVEL_HOST(eglMakeCurrent)(g_host.display, t_draw ? t_draw->host : EGL_NO_SURFACE,
                                t_read ? t_read->host : EGL_NO_SURFACE, t_ctx ? t_ctx->host : EGL_NO_CONTEXT);
}

bool egl_mac_wait_on() { return tarvel_switch_on(g_mac_wait); }
bool egl_teximage_on() { return tarvel_switch_on(g_teximage); }

void *tarvel_gl_group() { return t_ctx ? t_ctx->group : nullptr; }
tarvel_context *tarvel_gl_context() { return t_ctx; }

EGLDisplay eglGetDisplay(EGLNativeDisplayType) { return &g_display; }
EGLDisplay eglGetPlatformDisplay(EGLenum, void *, const EGLAttrib *) { return &g_display; }

EGLBoolean eglInitialize(EGLDisplay, EGLint *major, EGLint *minor) {
    // eglGetDisplay hands out the display without touching the host, so a host that cannot come up
    // is first reported to the app here or by a later call that needs it.
    if (!egl_ready()) {
        egl_set_error(EGL_NOT_INITIALIZED);
        return EGL_FALSE;
    }
    if ((major = tarvel_gp(major))) *major = 1;
    if ((minor = tarvel_gp(minor))) *minor = 4;
    return EGL_TRUE;
}

// Nothing is torn down: start runs only once, so a host display ended here could not be brought up
// again by a later eglInitialize.
EGLBoolean eglTerminate(EGLDisplay) { return EGL_TRUE; }

EGLint eglGetError() {
    EGLint e = t_error;
    t_error = EGL_SUCCESS;
    return e;
}

const char *eglQueryString(EGLDisplay, EGLint name) {
    switch (name) {
    case EGL_VENDOR: return "Tarvel";
    case EGL_VERSION: return "1.4 Tarvel (ANGLE in the runner)";
    case EGL_CLIENT_APIS: return "OpenGL_ES";
    case EGL_EXTENSIONS: {
        // The two lists differ only in EGL_KHR_gl_texture_2D_image. The same switch makes
        // texture_image refuse its work, so what is advertised and what is accepted change
        // together.
        static const char k_exts[] =
            "EGL_KHR_image_base EGL_KHR_fence_sync EGL_KHR_surfaceless_context EGL_KHR_no_config_context "
            "EGL_KHR_create_context EGL_ANDROID_image_native_buffer EGL_ANDROID_get_native_client_buffer "
            "EGL_KHR_gl_colorspace EGL_KHR_wait_sync EGL_KHR_gl_texture_2D_image ";
        static const char k_exts_no_teximage[] =
            "EGL_KHR_image_base EGL_KHR_fence_sync EGL_KHR_surfaceless_context EGL_KHR_no_config_context "
            "EGL_KHR_create_context EGL_ANDROID_image_native_buffer EGL_ANDROID_get_native_client_buffer "
            "EGL_KHR_gl_colorspace EGL_KHR_wait_sync ";
        return egl_teximage_on() ? k_exts : k_exts_no_teximage;
    }
    default: return "";
    }
}

EGLBoolean eglChooseConfig(EGLDisplay, const EGLint *attrs, EGLConfig *configs, EGLint size, EGLint *count) {
    configs = tarvel_gp(configs);
    count = tarvel_gp(count);
    // A preserved swap cannot be had when frames go straight into the
    // window's buffers: asked for in any surface type of the list.
    bool preserved = false;
    for (const EGLint *p = tarvel_gp(attrs); p && p[0] != EGL_NONE; p += 2)
        if (p[0] == EGL_SURFACE_TYPE && (p[1] & EGL_SWAP_BEHAVIOR_PRESERVED_BIT)) preserved = true;
    // With debug.tarvel.gl_direct at anything but "0", such a request succeeds with no configs,
    // which is EGL's way of saying that nothing matches. No other attribute of the list is looked
    // at.
    if (preserved) {
        char v[TARVEL_PROP_VALUE_MAX];
        tarvel_prop_get("debug.tarvel.gl_direct", v);
        if (strcmp(v, "0") != 0) {
            if (count) *count = 0;
            return EGL_TRUE;
        }
    }
    if (configs && size >= 1) configs[0] = &g_rgba;
    if (configs && size >= 2) configs[1] = &g_rgb;
    // A null configs array asks for the total, 2. Otherwise the count is what was written: size 0
    // gives 0, size 1 gives 1, and size 5 gives 2.
    if (count) *count = !configs || size >= 2 ? 2 : size == 1 ? 1 : 0;
    return EGL_TRUE;
}

EGLBoolean eglGetConfigs(EGLDisplay d, EGLConfig *configs, EGLint size, EGLint *count) {
    return eglChooseConfig(d, nullptr, configs, size, count);
}

EGLBoolean eglGetConfigAttrib(EGLDisplay, EGLConfig c, EGLint attribute, EGLint *value) {
    value = tarvel_gp(value);
    if (!value) {
        egl_set_error(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    // A handle that is neither config, such as the null one of a context made without a config, is
    // answered as the config with alpha: 32 bits rather than 24.
    bool alpha = !is_config(c) || static_cast<config *>(c)->alpha;
    // Attributes without a case below read as 0, and the call still succeeds.
    EGLint v = 0;
    switch (attribute) {
    case EGL_BUFFER_SIZE: v = alpha ? 32 : 24; break;
    case EGL_ALPHA_SIZE: v = alpha ? 8 : 0; break;
    case EGL_RED_SIZE:
    case EGL_GREEN_SIZE:
    case EGL_BLUE_SIZE: v = 8; break;
    case EGL_DEPTH_SIZE: v = 24; break;
    case EGL_STENCIL_SIZE: v = 8; break;
    case EGL_CONFIG_CAVEAT:
    case EGL_TRANSPARENT_TYPE: v = EGL_NONE; break;
    case EGL_CONFIG_ID: v = alpha ? 1 : 2; break;
    case EGL_MAX_PBUFFER_WIDTH:
    case EGL_MAX_PBUFFER_HEIGHT: v = 8192; break;
    case EGL_NATIVE_VISUAL_ID: v = 1; break;  // RGBA_8888
    case EGL_SURFACE_TYPE: v = EGL_PBUFFER_BIT | EGL_WINDOW_BIT; break;
    case EGL_MIN_SWAP_INTERVAL:
    case EGL_MAX_SWAP_INTERVAL: v = 1; break;
    case EGL_COLOR_BUFFER_TYPE: v = EGL_RGB_BUFFER; break;
    case EGL_RENDERABLE_TYPE:
    case EGL_CONFORMANT: v = 0x45; break;
    case EGL_RECORDABLE_ANDROID:
    case EGL_FRAMEBUFFER_TARGET_ANDROID: v = 1; break;
    case EGL_COLOR_COMPONENT_TYPE_EXT: v = EGL_COLOR_COMPONENT_TYPE_FIXED_EXT; break;
    }
    *value = v;
    return EGL_TRUE;
}

EGLContext eglCreateContext(EGLDisplay, EGLConfig, EGLContext share, const EGLint *attrs) {
    if (!egl_ready()) {
        egl_set_error(EGL_NOT_INITIALIZED);
        return EGL_NO_CONTEXT;
    }
    // A list without a version means 1, and the result is kept within 1 to 3: 0 becomes 1 and 4
    // becomes 3. The failure line below prints the number before the upper limit is applied.
    EGLint asked = attribute(attrs, EGL_CONTEXT_CLIENT_VERSION, 1);
    if (asked < 1) asked = 1;
    EGLint version = asked > 3 ? 3 : asked;
    auto *sc = static_cast<tarvel_context *>(share);
    const EGLint list[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
    EGLContext host = TARVEL_HOST(eglCreateContext)(g_host.display, g_host.config, sc ? sc->host : EGL_NO_CONTEXT, list);
    // The record is allocated only once the host context exists, so a null c covers both failures.
    // When it was the allocation that failed, the host context is destroyed again below.
    auto *c = host ? static_cast<tarvel_context *>(calloc(1, sizeof(tarvel_context))) : nullptr;
    if (!c) {
        TARVEL_ANGLE_SAY("ANGLE refused a context (version %d): %#x", asked, TARVEL_HOST(eglGetError)());
        if (host) TARVEL_HOST(eglDestroyContext)(g_host.display, host);
        egl_set_error(EGL_BAD_ALLOC);
        return EGL_NO_CONTEXT;
    }
    c->host = host;
    // The share context's group is passed on, not the share context itself: if B shares with A and
    // C shares with B, all three have A as their group and meet in the same texture tables.
    c->group = sc ? sc->group : c;
    return c;
}

EGLBoolean eglDestroyContext(EGLDisplay, EGLContext ctx) {
    auto *c = static_cast<tarvel_context *>(ctx);
    if (!c || c->destroyed) {
        egl_set_error(EGL_BAD_CONTEXT);
        return EGL_FALSE;
    }
    TARVEL_HOST(eglDestroyContext)(g_host.display, c->host);
    // The GL half is told while the record is still whole, before it may be freed.
    tarvel_context_destroyed(c);
    // A context current on some thread stays, destroyed, for good.
    c->destroyed = true;
    if (!c->current) free(c);
    return EGL_TRUE;
}

EGLBoolean eglQueryContext(EGLDisplay, EGLContext, EGLint attribute, EGLint *value) {
    value = tarvel_gp(value);
    if (!value) {
        egl_set_error(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    *value = attribute == EGL_CONFIG_ID                ? 1
             : attribute == EGL_CONTEXT_CLIENT_VERSION ? 3
             : attribute == EGL_RENDER_BUFFER          ? EGL_BACK_BUFFER
                                                       : 0;
    return EGL_TRUE;
}

EGLBoolean eglMakeCurrent(EGLDisplay, EGLSurface draw, EGLSurface read, EGLContext ctx) {
    if (!egl_ready()) {
        egl_set_error(EGL_NOT_INITIALIZED);
        return EGL_FALSE;
    }
    auto *d = static_cast<tarvel_surface *>(draw), *r = static_cast<tarvel_surface *>(read);
    auto *c = static_cast<tarvel_context *>(ctx);
    // A direct surface has no host surface before its first dequeue, so that must happen before
    // d->host and r->host are read below. The same surface for draw and read is prepared once.
    direct_ready(d);
    if (r != d) direct_ready(r);
    if (!TARVEL_HOST(eglMakeCurrent)(g_host.display, d ? d->host : EGL_NO_SURFACE, r ? r->host : EGL_NO_SURFACE,
                                     c ? c->host : EGL_NO_CONTEXT)) {
        // Reading the host's error clears it, so it is read once and kept for both the log line
        // and the app.
        EGLint e = TARVEL_HOST(eglGetError)();
        TARVEL_ANGLE_SAY("eglMakeCurrent failed in ANGLE: %#x", e);
        egl_set_error(e);
        return EGL_FALSE;
    }
    // Reached only after the host has switched. On failure the thread's records and counts still
    // name what was current before.
    set_current(c, d, r);
    return EGL_TRUE;
}

EGLContext eglGetCurrentContext() { return t_ctx; }
EGLSurface eglGetCurrentSurface(EGLint which) { return which == EGL_READ ? t_read : t_draw; }
EGLDisplay eglGetCurrentDisplay() { return t_ctx ? &g_display : EGL_NO_DISPLAY; }

EGLBoolean eglSwapInterval(EGLDisplay, EGLint) { return EGL_TRUE; }
EGLBoolean eglWaitNative(EGLint) { return EGL_TRUE; }

EGLBoolean eglWaitClient() {
    // Without a current context there is no GL work of this thread to wait for.
    if (t_ctx) TARVEL_HOST(glFinish)();
    return EGL_TRUE;
}
EGLBoolean eglWaitGL() { return eglWaitClient(); }

// Nothing is stored: OpenGL ES is the one API accepted, and so the one eglQueryAPI names.
EGLBoolean eglBindAPI(EGLenum api) { return api == EGL_OPENGL_ES_API; }
EGLenum eglQueryAPI() { return EGL_OPENGL_ES_API; }

EGLBoolean eglReleaseThread() {
    // Reads the flag directly instead of calling egl_ready, so a thread that merely ends its EGL
    // use does not start the host. The records are let go either way.
    if (__atomic_load_n(&g_host.ready, __ATOMIC_ACQUIRE)) TARVEL_HOST(eglReleaseThread)();
    set_current(nullptr, nullptr, nullptr);
    return EGL_TRUE;
}

EGLBoolean eglCopyBuffers(EGLDisplay, EGLSurface, EGLNativePixmapType) {
    egl_set_error(EGL_BAD_MATCH);
    return EGL_FALSE;
}
// eglCopyBuffers ignores its arguments, so the call with nulls only sets EGL_BAD_MATCH and returns
// false.
EGLBoolean eglBindTexImage(EGLDisplay, EGLSurface, EGLint) { return eglCopyBuffers(nullptr, nullptr, 0); }
EGLBoolean eglReleaseTexImage(EGLDisplay, EGLSurface, EGLint) { return eglCopyBuffers(nullptr, nullptr, 0); }

EGLSurface eglCreatePixmapSurface(EGLDisplay, EGLConfig, EGLNativePixmapType, const EGLint *) {
    egl_set_error(EGL_BAD_MATCH);
    return EGL_NO_SURFACE;
}
EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig, const EGLint *) {
    egl_set_error(EGL_BAD_MATCH);
    return EGL_NO_SURFACE;
}

EGLSyncKHR eglCreateSyncKHR(EGLDisplay, EGLenum, const EGLint *) {
    // Creating a sync flushes the thread's GL and hands out the one shared object, which counts as
    // signalled from the start: the waits below return at once, and destroying it must leave it in
    // place for its other holders.
    if (t_ctx) glFlush();
    return &g_sync;
}
EGLBoolean eglDestroySyncKHR(EGLDisplay, EGLSyncKHR) { return EGL_TRUE; }
EGLint eglWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint) { return EGL_TRUE; }
EGLint eglClientWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR) { return EGL_CONDITION_SATISFIED_KHR; }

EGLBoolean eglGetSyncAttribKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLint *value) {
    if ((value = tarvel_gp(value))) *value = EGL_SIGNALED_KHR;
    return EGL_TRUE;
}

__eglMustCastToProperFunctionPointerType eglGetProcAddress(const char *) { return nullptr; }
