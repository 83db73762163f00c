// gl_bridge_test: checks from inside a guest process that the road from
// guest GL code to the host GL works: host symbols by private call, the host
// EGL's start, forwarders of every kind and the runner's adapters, shaders,
// drawing into a texture, upload and read-back. It is built from the GL half
// of libGLES_trmetal and calls the host's EGL directly; the four hooks the GL
// half asks of the EGL half get fixed answers here.
#include "gl/gl_bridge/bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void *tarvel_gl_group() { return reinterpret_cast<void *>(1); }
tarvel_context *tarvel_gl_context() { return reinterpret_cast<tarvel_context *>(1); }
void *tarvel_teximage_target(GLenum, void *image) { return image; }
void tarvel_iotex_pbuffer_gone(void *) {}

namespace {

[[noreturn]] void say_and_exit(const char *line, int status) {
    printf("gl bridge: %s\n", line);
    exit(status);
}

template <typename F> F host_egl(const char *name) { return reinterpret_cast<F>(tarvel_host_sym(name)); }

uint32_t pixel(GLint x, GLint y) {
    uint32_t v = 0;
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &v);
    return v;
}

GLint compiled(GLuint shader, const char *src) {
    glShaderSource(shader, 1, &src, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    return ok;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!tarvel_gl_available()) say_and_exit("the runner has no ANGLE (TARVEL_ANGLE)", 2);

    auto get_display = host_egl<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
    auto initialize = host_egl<PFNEGLINITIALIZEPROC>("eglInitialize");
    auto choose = host_egl<PFNEGLCHOOSECONFIGPROC>("eglChooseConfig");
    auto create = host_egl<PFNEGLCREATECONTEXTPROC>("eglCreateContext");
    auto make_current = host_egl<PFNEGLMAKECURRENTPROC>("eglMakeCurrent");

    const EGLint platform[] = {0x3203 /* EGL_PLATFORM_ANGLE_TYPE_ANGLE */, 0x3489 /* ..._METAL_ANGLE */, EGL_NONE};
    EGLDisplay display = get_display ? get_display(0x3202 /* EGL_PLATFORM_ANGLE_ANGLE */, nullptr, platform) : nullptr;
    EGLint major = 0, minor = 0;
    if (!display || !initialize || !initialize(display, &major, &minor)) say_and_exit("eglInitialize failed", 1);

    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_RED_SIZE, 8,
                           EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!choose || !choose(display, want, &config, 1, &count) || count < 1) say_and_exit("no config", 1);

    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext context = create ? create(display, config, EGL_NO_CONTEXT, version) : EGL_NO_CONTEXT;
    if (!context || !make_current || !make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context))
        say_and_exit("no context", 1);
    printf("gl bridge: EGL %d.%d, %s\n", major, minor, reinterpret_cast<const char *>(glGetString(GL_VERSION)));

    // A 64 x 64 texture as the render target: its definition goes through the runner's adapter.
    GLuint fb = 0, tex = 0;
    glGenFramebuffers(1, &fb);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);

    glViewport(0, 0, 64, 64);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    GLuint vs = glCreateShader(GL_VERTEX_SHADER), fs = glCreateShader(GL_FRAGMENT_SHADER), prog = glCreateProgram();
    GLint vs_ok = compiled(vs, "#version 300 es\nin vec2 p; void main(){ gl_Position = vec4(p, 0.0, 1.0); }");
    GLint fs_ok = compiled(fs, "#version 300 es\nprecision mediump float; uniform vec4 u; out vec4 c; void main(){ c = u; }");
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    GLint linked = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    glUseProgram(prog);

    static const float tri[] = {-1, -1, 1, -1, 0, 1};
    glUniform4f(glGetUniformLocation(prog, "u"), 1.0f, 0.5f, 0.0f, 1.0f);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, tri);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glFinish();
    uint32_t triangle = pixel(32, 20), clear = pixel(1, 62);

    // A 2 x 2 picture up and back: the second adapter call.
    static const uint8_t four[16] = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255};
    GLuint tex2 = 0, fb2 = 0;
    glGenTextures(1, &tex2);
    glBindTexture(GL_TEXTURE_2D, tex2);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, four);
    glGenFramebuffers(1, &fb2);
    glBindFramebuffer(GL_FRAMEBUFFER, fb2);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex2, 0);
    uint8_t back[16] = {};
    glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, back);
    bool upload = memcmp(back, four, sizeof four) == 0;

    GLenum error = glGetError();
    printf("gl bridge: framebuffer %#x, shaders %d/%d/%d, triangle pixel %08x, clear pixel %08x, upload %s, error %#x\n",
           status, vs_ok, fs_ok, linked, triangle, clear, upload ? "ok" : "WRONG", error);
    bool pass = status == GL_FRAMEBUFFER_COMPLETE && triangle == 0xFF0080FF && clear == 0xFFFF0000 && upload;
    printf("gl bridge: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
