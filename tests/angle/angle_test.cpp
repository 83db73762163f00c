// The host GL layer over Mesa: which names it answers (only what Mesa really
// has, ANGLE's own names for core functions included), the extensions it
// chose them by, and pbuffers on surfaces: their pixels reach the surface as
// BGRA without a row flip at glFlush, glFinish, eglSwapBuffers and when
// another surface is made current, and a pbuffer bound to a texture shows the
// surface's pixels and gives the texture's back. One display for every test:
// Mesa comes up slowly under the emulator.
#include "platform/surface.h"

// Has to come before eglext.h, which otherwise leaves out the prototypes of extension functions
// such as eglGetPlatformDisplayEXT. G takes only the type of those declarations, so nothing here
// links against them.
#define EGL_EGLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <set>
#include <string>

namespace {

constexpr EGLenum EGL_IOSURFACE = 0x3454;
constexpr EGLint PLANE = 0x345A, TYPE = 0x345C, INTERNAL_FORMAT = 0x345D;
constexpr uint32_t BGRA = 0x42475241;

// Shared by all tests and never torn down; the libraries, display and context last until the
// process ends.
struct layer {
    void *gles, *egl;
    EGLDisplay d;
    EGLConfig cfg;
    EGLContext ctx;
    EGLSurface plain; // an ordinary pbuffer to make current instead
};

// Looks up GL names as well as EGL ones through the libEGL handle, so both must be reachable from
// it. The static is separate for each F, but opening the same library again only adds a reference.
// A missing symbol comes back as null, and calling it crashes.
template <typename F> F get(const char *name) {
    static void *egl = dlopen(TARVEL_ANGLE_DIR "/libEGL.dylib", RTLD_NOW | RTLD_GLOBAL);
    return (F)dlsym(egl, name);
}
// The name is both the string to look up and the source of the pointer type, so a misspelt
// function fails to compile.
#define G(name) get<decltype(&name)>(#name)

// Sets everything up on the first call, whichever test makes it. No step is checked here: a
// failure shows up only in the tests' own assertions or calls.
const layer &the() {
    static layer l = [] {
        layer x = {};
        x.gles = dlopen(TARVEL_ANGLE_DIR "/libGLESv2.dylib", RTLD_NOW | RTLD_GLOBAL);
        x.egl = dlopen(TARVEL_ANGLE_DIR "/libEGL.dylib", RTLD_NOW | RTLD_GLOBAL);
        const EGLint platform[] = {0x3203, 0x3489, EGL_NONE};
        x.d = G(eglGetPlatformDisplayEXT)(0x3202, EGL_DEFAULT_DISPLAY, platform);
        G(eglInitialize)(x.d, nullptr, nullptr);
        const EGLint want[] = {EGL_SURFACE_TYPE,
                               EGL_PBUFFER_BIT,
                               EGL_RENDERABLE_TYPE,
                               EGL_OPENGL_ES3_BIT,
                               EGL_RED_SIZE,
                               8,
                               EGL_ALPHA_SIZE,
                               8,
                               EGL_DEPTH_SIZE,
                               24,
                               EGL_STENCIL_SIZE,
                               8,
                               EGL_BIND_TO_TEXTURE_RGBA,
                               EGL_TRUE,
                               EGL_NONE};
        // At most one config is asked for. If none matches, cfg keeps the zero it got from the
        // empty initializer.
        EGLint n = 0;
        G(eglChooseConfig)(x.d, want, &x.cfg, 1, &n);
        const EGLint es3[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
        x.ctx = G(eglCreateContext)(x.d, x.cfg, EGL_NO_CONTEXT, es3);
        const EGLint size[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
        x.plain = G(eglCreatePbufferSurface)(x.d, x.cfg, size);
        return x;
    }();
    return l;
}

// Has no destructor: each test destroys pb first and then releases the surface under it.
struct surface_pbuffer {
    tarvel_surface *s;
    EGLSurface pb;
};

// Wraps a new surface of w by h pixels, 4 bytes each, in a pbuffer of the same size. If the layer
// refuses, pb is EGL_NO_SURFACE while s is still the caller's to release.
surface_pbuffer make(int w, int h, GLenum format = GL_BGRA_EXT) {
    tarvel_surface *s = tarvel_surface_create({(uint32_t)w, (uint32_t)h, 4, BGRA, 0, 0});
    const EGLint io[] = {EGL_WIDTH,
                         w,
                         EGL_HEIGHT,
                         h,
                         PLANE,
                         0,
                         EGL_TEXTURE_TARGET,
                         EGL_TEXTURE_2D,
                         INTERNAL_FORMAT,
                         (EGLint)format,
                         EGL_TEXTURE_FORMAT,
                         EGL_TEXTURE_RGBA,
                         TYPE,
                         GL_UNSIGNED_BYTE,
                         EGL_NONE};
    EGLSurface pb = G(eglCreatePbufferFromClientBuffer)(the().d, EGL_IOSURFACE, s, the().cfg, io);
    return {s, pb};
}

// The surface's pixel at (x, y) as 0xB0G0R0A0 bytes in memory order.
uint32_t px(tarvel_surface *s, int x, int y) {
    // The row length comes from the surface, since rows may be longer than width * 4 bytes.
    auto *p = (const uint8_t *)tarvel_surface_base(s) + y * tarvel_surface_bytes_per_row(s) + x * 4;
    // The first byte in memory becomes the top one on any host. Opaque red stored as BGRA is 00 00
    // ff ff and reads as 0x0000ffff.
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Alpha is fixed at 1, so a cleared pixel ends in ff. The scissor applies when it is enabled.
void clear(float r, float g, float b) {
    G(glClearColor)(r, g, b, 1);
    G(glClear)(GL_COLOR_BUFFER_BIT);
}

TEST(Angle, AnswersOnlyNamesMesaHas) {
    ASSERT_NE(the().gles, nullptr) << dlerror();
    auto proc = G(eglGetProcAddress);
    for (const char *name :
         {"glClear", "glGetTexLevelParameterivANGLE", "glBlitFramebufferANGLE", "glDrawTexsOES",
          "glCopyImageSubDataEXT", "eglMakeCurrent", "eglGetPlatformDisplayEXT"})
        EXPECT_NE((void *)proc(name), nullptr) << name;
    // Mesa's own eglGetProcAddress has a stub for each of these.
    for (const char *name : {"glGetTranslatedShaderSourceANGLE", "glTexStorage2DEXT", "glGenFencesNV",
                             "glNotAFunction", "eglNotAFunction", ""})
        EXPECT_EQ((void *)proc(name), nullptr) << name;
    EXPECT_EQ(dlsym(the().gles, "glGetTranslatedShaderSourceANGLE"), nullptr);
    // Both ways of looking up a name must lead to the same function.
    EXPECT_EQ(dlsym(the().gles, "glClear"), (void *)proc("glClear"));
}

// Gathers the names from an ES 3 and an ES 1 context into one set, because an extension may be
// offered in only one of them.
TEST(Angle, TheExtensionsItChoseByAreMesas) {
    std::set<std::string> mesa;
    ASSERT_TRUE(G(eglMakeCurrent)(the().d, the().plain, the().plain, the().ctx));
    GLint n = 0;
    G(glGetIntegerv)(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; i++) mesa.insert((const char *)G(glGetStringi)(GL_EXTENSIONS, i));
    const EGLint es1[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    EGLContext c1 = G(eglCreateContext)(the().d, the().cfg, EGL_NO_CONTEXT, es1);
    ASSERT_TRUE(G(eglMakeCurrent)(the().d, the().plain, the().plain, c1));
    std::string list = (const char *)G(glGetString)(GL_EXTENSIONS);
    // Splits the list at spaces: "a b" gives "a" with sp = 1, then "b" with sp set to the size, 3.
    // Without that replacement, npos + 1 would wrap to 0 and the loop would start over. Empty
    // pieces are skipped.
    for (size_t at = 0, sp; at < list.size(); at = sp + 1) {
        sp = list.find(' ', at);
        if (sp == std::string::npos) sp = list.size();
        if (sp > at) mesa.insert(list.substr(at, sp - at));
    }
    // A context that is still current is only marked for deletion, so it is let go first.
    G(eglMakeCurrent)(the().d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    G(eglDestroyContext)(the().d, c1);
    // The symbol is the array itself, not a pointer to it, and a null entry ends it.
    auto chosen = (const char *const *)dlsym(the().gles, "tarvel_angle_mesa_extensions");
    ASSERT_NE(chosen, nullptr);
    for (; *chosen; chosen++) EXPECT_TRUE(mesa.count(*chosen)) << *chosen;
}

TEST(Angle, PixelsReachTheSurfaceAtEachPoint) {
    surface_pbuffer a = make(64, 32);
    ASSERT_NE(a.pb, EGL_NO_SURFACE);
    ASSERT_TRUE(G(eglMakeCurrent)(the().d, a.pb, a.pb, the().ctx));
    clear(1, 0, 0);
    EXPECT_EQ(px(a.s, 5, 5), 0u); // not yet
    G(glFlush)();
    EXPECT_EQ(px(a.s, 5, 5), 0x0000ffffu);
    clear(0, 1, 0);
    G(glFinish)();
    EXPECT_EQ(px(a.s, 63, 31), 0x00ff00ffu);
    clear(0, 0, 1);
    G(eglSwapBuffers)(the().d, a.pb);
    EXPECT_EQ(px(a.s, 0, 0), 0xff0000ffu);
    // GL's row 0 is the surface's first row.
    clear(32 / 255.0f, 64 / 255.0f, 128 / 255.0f);
    G(glEnable)(GL_SCISSOR_TEST);
    // Paints rows 0 to 7 white over the colour 32, 64, 128, which reads as 0x804020ff in BGRA.
    // With a row flip the white would land in rows 24 to 31.
    G(glScissor)(0, 0, 64, 8);
    clear(1, 1, 1);
    G(glDisable)(GL_SCISSOR_TEST);
    // No flush comes before this, so the switch to another surface alone has to deliver the
    // pixels.
    G(eglMakeCurrent)(the().d, the().plain, the().plain, the().ctx);
    EXPECT_EQ(px(a.s, 10, 0), 0xffffffffu);
    EXPECT_EQ(px(a.s, 10, 7), 0xffffffffu);
    EXPECT_EQ(px(a.s, 10, 8), 0x804020ffu);
    EXPECT_EQ(px(a.s, 10, 31), 0x804020ffu);
    // Nothing drawn since the last copy: the surface keeps what others put there.
    memset(tarvel_surface_base(a.s), 0x11, 64);
    // Passes two copy points, glFinish and the switch away, without drawing. A copy at either
    // would overwrite the 0x11 bytes.
    G(eglMakeCurrent)(the().d, a.pb, a.pb, the().ctx);
    G(glFinish)();
    G(eglMakeCurrent)(the().d, the().plain, the().plain, the().ctx);
    EXPECT_EQ(px(a.s, 0, 0), 0x11111111u);

    // With GL_RGBA red is stored first, so the same red clear reads 0xff0000ff here and not
    // 0x0000ffff.
    surface_pbuffer rgba = make(16, 16, GL_RGBA);
    G(eglMakeCurrent)(the().d, rgba.pb, rgba.pb, the().ctx);
    clear(1, 0, 0);
    G(glFlush)();
    EXPECT_EQ(px(rgba.s, 3, 3), 0xff0000ffu);
    // A surface that is still current would outlive eglDestroySurface, so the plain one takes its
    // place before the cleanup.
    G(eglMakeCurrent)(the().d, the().plain, the().plain, the().ctx);
    for (auto *p : {&a, &rgba}) {
        G(eglDestroySurface)(the().d, p->pb);
        tarvel_surface_release(p->s);
    }
}

TEST(Angle, ATextureOnASurfacePbufferSharesItsPixels) {
    surface_pbuffer a = make(16, 16);
    ASSERT_NE(a.pb, EGL_NO_SURFACE);
    // Every byte is the same, so the value read back does not depend on channel order.
    memset(tarvel_surface_base(a.s), 0x7f, tarvel_surface_alloc_size(a.s));
    // The surface's pbuffer is never current in this test; its pixels are reached only through the
    // texture.
    ASSERT_TRUE(G(eglMakeCurrent)(the().d, the().plain, the().plain, the().ctx));
    GLuint tex, fb;
    G(glGenTextures)(1, &tex);
    G(glBindTexture)(GL_TEXTURE_2D, tex);
    ASSERT_TRUE(G(eglBindTexImage)(the().d, a.pb, EGL_BACK_BUFFER));
    G(glGenFramebuffers)(1, &fb);
    G(glBindFramebuffer)(GL_FRAMEBUFFER, fb);
    G(glFramebufferTexture2D)(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    uint8_t back[4] = {};
    G(glReadPixels)(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, back);
    EXPECT_EQ(back[0], 0x7f);
    clear(0, 1, 0);
    G(glFlush)();
    EXPECT_EQ(px(a.s, 2, 2), 0x00ff00ffu);
    clear(1, 0, 0);
    G(glBindFramebuffer)(GL_FRAMEBUFFER, 0);
    // The red clear was not flushed, so the release itself must bring it to the surface.
    G(eglReleaseTexImage)(the().d, a.pb, EGL_BACK_BUFFER);
    EXPECT_EQ(px(a.s, 2, 2), 0x0000ffffu);
    G(glDeleteFramebuffers)(1, &fb);
    G(glDeleteTextures)(1, &tex);
    G(eglDestroySurface)(the().d, a.pb);
    tarvel_surface_release(a.s);
}

TEST(Angle, SurfacePbuffersItRefuses) {
    tarvel_surface *s = tarvel_surface_create({16, 16, 4, BGRA, 0, 0});
    tarvel_surface *narrow = tarvel_surface_create({16, 16, 2, BGRA, 0, 0});
    // Each list carries one value that does not fit the 16 by 16 surface of 4-byte pixels, such as
    // a width of 17.
    const EGLint plane1[] = {PLANE, 1, EGL_NONE}, wide[] = {EGL_WIDTH, 17, EGL_NONE},
                 half_float[] = {TYPE, GL_HALF_FLOAT, EGL_NONE};
    int dummy;
    const struct {
        void *buffer;
        const EGLint *attribs;
        EGLint error;
    } cases[] = {
        {&dummy, nullptr, EGL_BAD_PARAMETER}, // no surface of this process
        {nullptr, nullptr, EGL_BAD_PARAMETER}, {s, plane1, EGL_BAD_ATTRIBUTE},
        {s, wide, EGL_BAD_ATTRIBUTE},          {s, half_float, EGL_BAD_ATTRIBUTE},
        {narrow, nullptr, EGL_BAD_ATTRIBUTE},
    };
    for (auto &c : cases) {
        EXPECT_EQ(G(eglCreatePbufferFromClientBuffer)(the().d, EGL_IOSURFACE, c.buffer, the().cfg, c.attribs),
                  EGL_NO_SURFACE);
        // eglGetError reports on the latest EGL call and resets the error, so no other EGL call
        // may come between the two.
        EXPECT_EQ(G(eglGetError)(), c.error);
    }
    tarvel_surface_release(s);
    tarvel_surface_release(narrow);
}

} // namespace
