// libGLES_tarvel: an EGL and OpenGL ES driver with no renderer. Every call
// succeeds, draws nothing and answers with fixed values: one RGBA8888 config
// with depth and stencil, an EGL 1.4 display, OpenGL ES 2.0 strings and a
// table of limits. It needs nothing but the C library.
#include "gl/khr.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// One dummy object of each kind: their addresses are the only handles.
uint32_t g_display, g_config, g_context, g_surface, g_image, g_sync;

// The one name counter: object names and uniform locations alike.
std::atomic<uint32_t> g_name{1};

// glGetStringi serves these one at a time, and glGetString joins the same three names in one
// string. The count is written out as 3 both in limit() and in glGetStringi, so adding or dropping
// a name means changing all four places together.
const char *const g_exts[] = {"GL_OES_EGL_image", "GL_OES_EGL_image_external", "GL_OES_rgb8_rgba8"};

// The bindings belong to the calling thread: eglMakeCurrent sets them, eglReleaseThread clears
// them and the eglGetCurrent calls read them. They start null, so a new thread has no current
// context.
thread_local EGLContext t_ctx;
thread_local EGLSurface t_draw, t_read;
// Size and block change together, in map_scratch alone. Being per thread, they need no lock.
thread_local uint64_t t_map_size;
thread_local void *t_map;

// fetch_add returns the value before the increment, so the first name is 1. Zero, which GL keeps
// for "no object" or failure, could come only after the 32-bit counter wraps. The atomic step
// keeps names distinct when several threads create objects at once.
uint32_t take_name() { return g_name.fetch_add(1, std::memory_order_acq_rel); }

// A count of zero or less writes nothing. The names are distinct but need not be consecutive, as
// another thread may draw from the counter in the middle of the loop.
void take_names(GLsizei n, GLuint *names) {
    for (GLsizei i = 0; i < n; i++) names[i] = take_name();
}

// Attributes EGL_BUFFER_SIZE (0x3020) to EGL_CONFORMANT (0x3042).
const EGLint g_config_attrs[] = {
    32, 8, 8, 8, 8, 24, 8,  // buffer, alpha, blue, green, red, depth, stencil
    EGL_NONE,               // config caveat
    1, 0,                   // config id, level
    8192, 0, 8192,          // max pbuffer height, pixels, width
    0, 1, 0,                // native renderable, visual id, visual type
    0, 0, 0,                // 0x3030, samples, sample buffers
    EGL_PBUFFER_BIT | EGL_WINDOW_BIT,
    0, 0, 0, 0,  // transparent type and values
    0,           // EGL_NONE
    0, 0,        // bind to texture rgb, rgba
    1, 1,        // min, max swap interval
    0, 0,        // luminance, alpha mask
    EGL_RGB_BUFFER,
    0x45,  // renderable type: ES, ES2, ES3
    0,     // match native pixmap
    0x45,  // conformant
};
// 0x3042 - 0x3020 + 1 is 35 entries. eglGetConfigAttrib finds a value purely by its position, so a
// missing or extra entry would shift every later answer; this stops the build instead. It can't
// notice two values that have swapped places.
static_assert(sizeof g_config_attrs / sizeof g_config_attrs[0] == EGL_CONFORMANT - EGL_BUFFER_SIZE + 1);

// The single source for glGetIntegerv, glGetInteger64v, glGetFloatv and glGetBooleanv, each of
// which converts the result to its own type. An unlisted name gives 0, which the boolean getter
// turns into GL_FALSE. Values must stay within GLint, because glGetIntegerv narrows them.
int64_t limit(GLenum e) {
    switch (e) {
    case GL_UNPACK_ALIGNMENT:
    case GL_PACK_ALIGNMENT: return 4;
    case GL_MAX_TEXTURE_SIZE:
    case GL_MAX_VIEWPORT_DIMS: return 8192;
    case GL_SUBPIXEL_BITS: return 4;
    case GL_RED_BITS:
    case GL_GREEN_BITS:
    case GL_BLUE_BITS:
    case GL_ALPHA_BITS: return 8;
    case GL_DEPTH_BITS: return 24;
    case GL_STENCIL_BITS: return 8;
    case GL_MAX_3D_TEXTURE_SIZE: return 2048;
    case GL_MAX_ELEMENTS_VERTICES:
    case GL_MAX_ELEMENTS_INDICES: return 65536;
    // The minor version is not listed and so reads 0, which together gives the 2.0 of the
    // GL_VERSION string.
    case GL_MAJOR_VERSION: return 2;
    // Must equal the number of entries in g_exts.
    case GL_NUM_EXTENSIONS: return 3;
    case GL_ALIASED_POINT_SIZE_RANGE:
    case GL_ALIASED_LINE_WIDTH_RANGE: return 1;
    case GL_MAX_RENDERBUFFER_SIZE:
    case GL_MAX_CUBE_MAP_TEXTURE_SIZE: return 8192;
    case GL_MAX_DRAW_BUFFERS: return 4;
    case GL_MAX_VERTEX_ATTRIBS:
    case GL_MAX_TEXTURE_IMAGE_UNITS: return 16;
    case GL_MAX_ARRAY_TEXTURE_LAYERS: return 2048;
    case GL_MAX_UNIFORM_BUFFER_BINDINGS: return 24;
    case GL_MAX_UNIFORM_BLOCK_SIZE: return 16384;
    // Components and vectors describe the same space, four components to a vector: 1024 here
    // matches the 256 uniform vectors below, and 60 varying components match 15 varying vectors.
    // Change them in pairs.
    case GL_MAX_FRAGMENT_UNIFORM_COMPONENTS:
    case GL_MAX_VERTEX_UNIFORM_COMPONENTS: return 1024;
    case GL_MAX_VARYING_COMPONENTS: return 60;
    case GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS: return 16;
    // The sum of the 16 vertex and 16 fragment texture units.
    case GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS: return 32;
    case GL_IMPLEMENTATION_COLOR_READ_TYPE: return GL_UNSIGNED_BYTE;
    case GL_IMPLEMENTATION_COLOR_READ_FORMAT: return GL_RGBA;
    case GL_MAX_COLOR_ATTACHMENTS:
    case GL_MAX_SAMPLES: return 4;
    case GL_MAX_ELEMENT_INDEX: return 0xFFFFFF;
    case GL_MAX_VERTEX_UNIFORM_VECTORS: return 256;
    case GL_MAX_VARYING_VECTORS: return 15;
    case GL_MAX_FRAGMENT_UNIFORM_VECTORS: return 256;
    case GL_MAX_VERTEX_OUTPUT_COMPONENTS:
    case GL_MAX_FRAGMENT_INPUT_COMPONENTS: return 64;
    default: return 0;
    }
}

// The thread's one scratch block for buffer mappings, grown to n bytes. The
// size is taken before the block is had: after a failed allocation the
// thread has no block, and every mapping up to that size answers null until
// a larger one is asked for.
void *map_scratch(uint64_t n) {
    // The block only grows: after a request for 4096 bytes, one for 100 returns the same address.
    // Mappings on one thread therefore share memory, and a pointer handed out earlier holds only
    // until a larger request.
    if (n > t_map_size) {
        // Nothing is copied to the new block, so what was written through an earlier mapping is
        // lost. On the first call the pointer is null, which free accepts.
        free(t_map);
        t_map_size = n;
        t_map = malloc(n);
    }
    return t_map;
}

}  // namespace

// EGL

EGLDisplay eglGetDisplay(EGLNativeDisplayType) { return &g_display; }
// The platform and attributes are ignored, and the handle is the one eglGetDisplay returns, so the
// two compare equal.
EGLDisplay eglGetPlatformDisplay(EGLenum, void *, const EGLAttrib *) { return &g_display; }

// Either pointer may be null. No state is set up, so repeated calls change nothing; the numbers
// must agree with the 1.4 that opens the EGL_VERSION string.
EGLBoolean eglInitialize(EGLDisplay, EGLint *major, EGLint *minor) {
    if (major) *major = 1;
    if (minor) *minor = 4;
    return EGL_TRUE;
}

// The handles are addresses of static objects, so the terminate and destroy calls have nothing to
// free. Destroying a context does not unbind it either: t_ctx keeps its value until eglMakeCurrent
// or eglReleaseThread.
EGLBoolean eglTerminate(EGLDisplay) { return EGL_TRUE; }
EGLBoolean eglDestroyContext(EGLDisplay, EGLContext) { return EGL_TRUE; }
EGLBoolean eglDestroySurface(EGLDisplay, EGLSurface) { return EGL_TRUE; }
EGLBoolean eglSurfaceAttrib(EGLDisplay, EGLSurface, EGLint, EGLint) { return EGL_TRUE; }
EGLBoolean eglSwapBuffers(EGLDisplay, EGLSurface) { return EGL_TRUE; }
EGLBoolean eglSwapInterval(EGLDisplay, EGLint) { return EGL_TRUE; }
EGLBoolean eglCopyBuffers(EGLDisplay, EGLSurface, EGLNativePixmapType) { return EGL_TRUE; }
EGLBoolean eglBindAPI(EGLenum) { return EGL_TRUE; }
EGLBoolean eglWaitClient() { return EGL_TRUE; }
EGLBoolean eglWaitGL() { return EGL_TRUE; }
EGLBoolean eglWaitNative(EGLint) { return EGL_TRUE; }
EGLBoolean eglBindTexImage(EGLDisplay, EGLSurface, EGLint) { return EGL_TRUE; }
EGLBoolean eglReleaseTexImage(EGLDisplay, EGLSurface, EGLint) { return EGL_TRUE; }
EGLBoolean eglDestroyImageKHR(EGLDisplay, EGLImageKHR) { return EGL_TRUE; }
EGLBoolean eglDestroySyncKHR(EGLDisplay, EGLSyncKHR) { return EGL_TRUE; }
EGLint eglWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint) { return EGL_TRUE; }

EGLint eglGetError() { return EGL_SUCCESS; }

const char *eglQueryString(EGLDisplay, EGLint name) {
    switch (name) {
    case EGL_VENDOR: return "Tarvel";
    case EGL_VERSION: return "1.4 Tarvel null driver";
    case EGL_EXTENSIONS:
        // The list is space-separated and built from adjacent literals, so each piece must end in
        // a space or two names would run together.
        return "EGL_KHR_image_base EGL_KHR_fence_sync EGL_KHR_surfaceless_context EGL_KHR_no_config_context "
               "EGL_KHR_create_context EGL_ANDROID_image_native_buffer EGL_ANDROID_get_native_client_buffer "
               "EGL_KHR_gl_colorspace EGL_KHR_wait_sync ";
    case EGL_CLIENT_APIS: return "OpenGL_ES";
    default: return "";
    }
}

// A null configs is the usual way to ask only for the count, which is 1.
EGLBoolean eglGetConfigs(EGLDisplay, EGLConfig *configs, EGLint size, EGLint *count) {
    if (configs && size >= 1) configs[0] = &g_config;
    if (count) *count = 1;
    return EGL_TRUE;
}

// The wanted attributes are not looked at: any request matches the one config.
EGLBoolean eglChooseConfig(EGLDisplay d, const EGLint *, EGLConfig *configs, EGLint size, EGLint *count) {
    return eglGetConfigs(d, configs, size, count);
}

EGLBoolean eglGetConfigAttrib(EGLDisplay, EGLConfig, EGLint attribute, EGLint *value) {
    // The subtraction ends up unsigned, so an attribute below 0x3020 wraps to a huge index and
    // fails the same single bounds test as one above 0x3042. EGL_DEPTH_SIZE (0x3025) gives index
    // 5, hence 24; anything outside the table reads 0, still with EGL_TRUE.
    uint32_t i = attribute - EGL_BUFFER_SIZE;
    *value = i < sizeof g_config_attrs / sizeof g_config_attrs[0] ? g_config_attrs[i] : 0;
    return EGL_TRUE;
}

// Each call returns the same address, so contexts created separately compare equal, and the share
// context and attributes have no effect. The surface calls below work the same way with g_surface.
EGLContext eglCreateContext(EGLDisplay, EGLConfig, EGLContext, const EGLint *) { return &g_context; }
EGLSurface eglCreatePbufferSurface(EGLDisplay, EGLConfig, const EGLint *) { return &g_surface; }
EGLSurface eglCreateWindowSurface(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint *) { return &g_surface; }
EGLSurface eglCreatePixmapSurface(EGLDisplay, EGLConfig, EGLNativePixmapType, const EGLint *) { return &g_surface; }
EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig, const EGLint *) {
    return &g_surface;
}

// The handles are stored unchecked, for this thread only. Unbinding needs no special case: passing
// the null "no context" and "no surface" handles clears the bindings.
EGLBoolean eglMakeCurrent(EGLDisplay, EGLSurface draw, EGLSurface read, EGLContext ctx) {
    t_draw = draw;
    t_read = read;
    t_ctx = ctx;
    return EGL_TRUE;
}

EGLContext eglGetCurrentContext() { return t_ctx; }
EGLSurface eglGetCurrentSurface(EGLint which) { return which == EGL_READ ? t_read : t_draw; }
// The display is derived from the context rather than stored, so it disappears as soon as a null
// context is bound.
EGLDisplay eglGetCurrentDisplay() { return t_ctx ? &g_display : EGL_NO_DISPLAY; }

EGLBoolean eglReleaseThread() {
    // The scratch block is left in place, so later mappings on this thread can still use it.
    t_ctx = t_draw = t_read = nullptr;
    return EGL_TRUE;
}

EGLBoolean eglQueryContext(EGLDisplay, EGLContext, EGLint attribute, EGLint *value) {
    switch (attribute) {
    // The same id that the config table holds at index 8, EGL_CONFIG_ID (0x3028).
    case EGL_CONFIG_ID: *value = 1; break;
    case EGL_CONTEXT_CLIENT_VERSION: *value = 3; break;
    case EGL_RENDER_BUFFER: *value = EGL_BACK_BUFFER; break;
    default: *value = 0;
    }
    return EGL_TRUE;
}

// Every surface is 1 by 1.
EGLBoolean eglQuerySurface(EGLDisplay, EGLSurface, EGLint attribute, EGLint *value) {
    *value = attribute == EGL_CONFIG_ID || attribute == EGL_WIDTH || attribute == EGL_HEIGHT;
    return EGL_TRUE;
}

EGLenum eglQueryAPI() { return EGL_OPENGL_ES_API; }
EGLImageKHR eglCreateImageKHR(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer, const EGLint *) { return &g_image; }
EGLSyncKHR eglCreateSyncKHR(EGLDisplay, EGLenum, const EGLint *) { return &g_sync; }
// The timeout is ignored, since a sync counts as signaled from its creation; eglGetSyncAttribKHR
// answers to match.
EGLint eglClientWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR) { return EGL_CONDITION_SATISFIED_KHR; }

EGLBoolean eglGetSyncAttribKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLint *value) {
    *value = EGL_SIGNALED_KHR;
    return EGL_TRUE;
}

EGLClientBuffer eglGetNativeClientBufferANDROID(const struct AHardwareBuffer *buffer) {
    // The client buffer is the hardware buffer's own pointer with const removed. No reference is
    // taken, and null comes back as null.
    return const_cast<AHardwareBuffer *>(buffer);
}

__eglMustCastToProperFunctionPointerType eglGetProcAddress(const char *) { return nullptr; }

// GL entry points with behaviour (the others are in gles_null_nops)

GLenum glGetError() { return GL_NO_ERROR; }

const GLubyte *glGetString(GLenum name) {
    // An unknown name gets an empty string rather than null, so the result can be read without a
    // check.
    const char *s = "";
    switch (name) {
    case GL_VENDOR: s = "Tarvel"; break;
    case GL_RENDERER: s = "Tarvel null renderer"; break;
    case GL_VERSION: s = "OpenGL ES 2.0 Tarvel"; break;
    case GL_EXTENSIONS: s = "GL_OES_EGL_image GL_OES_EGL_image_external GL_OES_rgb8_rgba8 "; break;
    case GL_SHADING_LANGUAGE_VERSION: s = "OpenGL ES GLSL ES 1.00"; break;
    }
    return reinterpret_cast<const GLubyte *>(s);
}

const GLubyte *glGetStringi(GLenum name, GLuint index) {
    const char *s = name == GL_EXTENSIONS && index < 3 ? g_exts[index] : "";
    return reinterpret_cast<const GLubyte *>(s);
}

void glGetIntegerv(GLenum e, GLint *data) {
    data[0] = static_cast<GLint>(limit(e));
    // This name has two values, width and height, so the caller needs room for two integers: both
    // become 8192.
    if (e == GL_MAX_VIEWPORT_DIMS) data[1] = data[0];
}

void glGetInteger64v(GLenum e, GLint64 *data) { *data = limit(e); }

void glGetFloatv(GLenum e, GLfloat *data) {
    data[0] = static_cast<GLfloat>(limit(e));
    // A range is a minimum and a maximum; with limit() giving 1 for the first, the only size on
    // offer is 1.
    if (e == GL_ALIASED_POINT_SIZE_RANGE || e == GL_ALIASED_LINE_WIDTH_RANGE) data[1] = 1.0f;
}

void glGetBooleanv(GLenum e, GLboolean *data) { *data = limit(e) ? GL_TRUE : GL_FALSE; }
void glGetIntegeri_v(GLenum, GLuint, GLint *data) { *data = 0; }

void glGetInternalformativ(GLenum, GLenum, GLenum pname, GLsizei count, GLint *params) {
    // Callers first ask how many sample counts there are, then for the list: one entry, 4, equal
    // to GL_MAX_SAMPLES. A count of zero writes nothing.
    if (count >= 1) *params = pname == GL_NUM_SAMPLE_COUNTS ? 1 : pname == GL_SAMPLES ? 4 : 0;
}

void glGetShaderPrecisionFormat(GLenum, GLenum type, GLint *range, GLint *precision) {
    // The ranges are base-2 logarithms. Integers are described as 32-bit two's complement (31, 30,
    // no fractional precision) and floats as IEEE single (127, 127, 23 bits), whichever of low,
    // medium or high is asked for.
    bool integer = type == GL_LOW_INT || type == GL_MEDIUM_INT || type == GL_HIGH_INT;
    range[0] = integer ? 31 : 127;
    range[1] = integer ? 30 : 127;
    *precision = integer ? 0 : 23;
}

GLuint glCreateShader(GLenum) { return take_name(); }
GLuint glCreateProgram() { return take_name(); }
void glGenTextures(GLsizei n, GLuint *names) { take_names(n, names); }
void glGenBuffers(GLsizei n, GLuint *names) { take_names(n, names); }
void glGenFramebuffers(GLsizei n, GLuint *names) { take_names(n, names); }
void glGenRenderbuffers(GLsizei n, GLuint *names) { take_names(n, names); }
void glGenVertexArrays(GLsizei n, GLuint *names) { take_names(n, names); }
void glGenVertexArraysOES(GLsizei n, GLuint *names) { take_names(n, names); }
void glGenQueries(GLsizei n, GLuint *names) { take_names(n, names); }
void glGenSamplers(GLsizei n, GLuint *names) { take_names(n, names); }
void glGenTransformFeedbacks(GLsizei n, GLuint *names) { take_names(n, names); }

// The mask keeps the location within 0 to 65535, so it is never the -1 that means "not found": a
// counter value of 0x10005 gives 5. Each call uses up a name, so asking twice for the same uniform
// gives two different locations.
GLint glGetUniformLocation(GLuint, const GLchar *) { return take_name() & 0xffff; }
GLint glGetAttribLocation(GLuint, const GLchar *) { return 0; }
GLuint glGetUniformBlockIndex(GLuint, const GLchar *) { return 0; }

// Everything but the compile status reads 0, including the log length, which fits the empty log
// below.
void glGetShaderiv(GLuint, GLenum pname, GLint *v) { *v = pname == GL_COMPILE_STATUS; }
void glGetProgramiv(GLuint, GLenum pname, GLint *v) { *v = pname == GL_LINK_STATUS || pname == GL_VALIDATE_STATUS; }

void glGetShaderInfoLog(GLuint, GLsizei size, GLsizei *length, GLchar *log) {
    // The length leaves out the terminator, so an empty log reports 0. With a size of zero, log is
    // not touched.
    if (length) *length = 0;
    if (size >= 1) log[0] = 0;
}

void glGetProgramInfoLog(GLuint p, GLsizei size, GLsizei *length, GLchar *log) { glGetShaderInfoLog(p, size, length, log); }

GLenum glCheckFramebufferStatus(GLenum) { return GL_FRAMEBUFFER_COMPLETE; }
GLboolean glIsEnabled(GLenum) { return GL_FALSE; }
// Nothing records which names were generated or deleted, so any nonzero number passes as an object
// here and in the checks below.
GLboolean glIsTexture(GLuint n) { return n != 0; }
GLboolean glIsBuffer(GLuint n) { return n != 0; }
GLboolean glIsProgram(GLuint n) { return n != 0; }
GLboolean glIsShader(GLuint n) { return n != 0; }
GLboolean glIsFramebuffer(GLuint n) { return n != 0; }
GLboolean glIsRenderbuffer(GLuint n) { return n != 0; }
GLboolean glIsVertexArray(GLuint n) { return n != 0; }
GLboolean glIsSync(GLsync s) { return s != nullptr; }
// This is the object eglCreateSyncKHR also hands out. Its address is not null, so glIsSync accepts
// it.
GLsync glFenceSync(GLenum, GLbitfield) { return reinterpret_cast<GLsync>(&g_sync); }
GLenum glClientWaitSync(GLsync, GLbitfield, GLuint64) { return GL_ALREADY_SIGNALED; }

void glGetSynciv(GLsync, GLenum, GLsizei size, GLsizei *length, GLint *values) {
    if (length) *length = 1;
    if (size >= 1) values[0] = GL_SIGNALED;
}

// Every query result reads 0, and is always available.
void glGetQueryObjectuiv(GLuint, GLenum pname, GLuint *v) { *v = pname == GL_QUERY_RESULT_AVAILABLE; }
void glGetQueryiv(GLenum, GLenum, GLint *v) { *v = 0; }
void glGetFramebufferAttachmentParameteriv(GLenum, GLenum, GLenum, GLint *v) { *v = 0; }
void glGetRenderbufferParameteriv(GLenum, GLenum, GLint *v) { *v = 0; }
void glGetTexParameteriv(GLenum, GLenum, GLint *v) { *v = 0; }
void glGetBufferParameteriv(GLenum, GLenum, GLint *v) { *v = 0; }
void glGetVertexAttribiv(GLuint, GLenum, GLint *v) { *v = 0; }

// Describes a nameless single float whatever the index. glGetProgramiv reports 0 active uniforms
// and attributes, so a loop bounded by that count doesn't get here.
void glGetActiveUniform(GLuint, GLuint, GLsizei size, GLsizei *length, GLint *count, GLenum *type, GLchar *name) {
    if (length) *length = 0;
    if (count) *count = 1;
    if (type) *type = GL_FLOAT;
    if (size >= 1) name[0] = 0;
}

void glGetActiveAttrib(GLuint p, GLuint i, GLsizei size, GLsizei *length, GLint *count, GLenum *type, GLchar *name) {
    glGetActiveUniform(p, i, size, length, count, type, name);
}

void glGetProgramBinary(GLuint, GLsizei, GLsizei *length, GLenum *format, void *) {
    // A length of 0 means there is no binary to save, so the caller's buffer is left untouched.
    if (length) *length = 0;
    if (format) *format = 0;
}

void glReadPixels(GLint, GLint, GLsizei w, GLsizei h, GLenum format, GLenum type, void *pixels) {
    // The signs are tested before the casts, because a negative size would become a huge unsigned
    // one. The product is taken in 64 bits, so large sizes don't overflow: 64 by 64 clears 16384
    // bytes. Other formats and types leave the buffer as it was.
    if (type == GL_UNSIGNED_BYTE && format == GL_RGBA && w >= 1 && h >= 1 && pixels)
        memset(pixels, 0, static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4);
}

// The target and offset are ignored: the pointer is the start of the thread's scratch block, its
// contents come from no buffer object, and writes to it reach none.
void *glMapBufferRange(GLenum, GLintptr, GLsizeiptr length, GLbitfield) {
    return map_scratch(static_cast<uint64_t>(length));
}

// This call carries no length and no buffer sizes are recorded, so it asks for a fixed 0x100000
// bytes, 1 MiB.
void *glMapBufferOES(GLenum, GLenum) { return map_scratch(0x100000); }
// Unmapping frees nothing; the block stays with the thread for its next mapping.
GLboolean glUnmapBuffer(GLenum) { return GL_TRUE; }
GLboolean glUnmapBufferOES(GLenum) { return GL_TRUE; }
