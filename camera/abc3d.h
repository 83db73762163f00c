// The test camera's EGL and GL helpers: the GL driver loaded at first use
// (the provider needs no GL until a test camera is configured), a context
// that is current only while a holder lives, owners of GL objects and EGL
// images, and the row-major 4x4 matrices of the scene.
#pragma once
// Both must stand before the includes: they make the extension headers declare functions such as
// eglCreateImageKHR, whose types the table below takes with decltype.
#define EGL_EGLEXT_PROTOTYPES 1
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <utility>

namespace abc3d {

// The one list behind both the members of GlCalls and the symbols gl() looks up, so a new function
// is added only here. It must be declared by the included headers and exported by the driver;
// otherwise the build fails or gl() returns null.
#define ABC3D_GL_CALLS(X)                                                                                    \
    X(eglGetDisplay)                                                                                         \
    X(eglInitialize) X(eglTerminate) X(eglChooseConfig) X(eglCreateContext) X(eglDestroyContext)             \
        X(eglMakeCurrent) X(eglCreatePbufferSurface) X(eglDestroySurface) X(eglCreateImageKHR)               \
            X(eglDestroyImageKHR) X(glEGLImageTargetTexture2DOES) X(glGenTextures) X(glDeleteTextures)       \
                X(glBindTexture) X(glTexParameteri) X(glTexImage2D) X(glPixelStorei) X(glGenFramebuffers)    \
                    X(glDeleteFramebuffers) X(glBindFramebuffer) X(glFramebufferTexture2D) X(glCreateShader) \
                        X(glShaderSource) X(glCompileShader) X(glGetShaderiv) X(glGetShaderInfoLog)          \
                            X(glDeleteShader) X(glCreateProgram) X(glAttachShader) X(glLinkProgram)          \
                                X(glGetProgramiv) X(glGetProgramInfoLog) X(glDeleteProgram)                  \
                                    X(glGetAttribLocation) X(glGetUniformLocation) X(glViewport)             \
                                        X(glClearColor) X(glClear) X(glUseProgram) X(glVertexAttribPointer)  \
                                            X(glEnableVertexAttribArray) X(glUniformMatrix4fv)               \
                                                X(glActiveTexture) X(glUniform1i) X(glDrawElements)          \
                                                    X(glFinish)

// Each member has the name and pointer type of the global function. The :: in the macro is needed
// to reach that function and not the member being declared.
struct GlCalls {
#define ABC3D_SLOT(f) decltype(&::f) f;
    ABC3D_GL_CALLS(ABC3D_SLOT)
#undef ABC3D_SLOT
};

// The driver's entry points, or null when it cannot be loaded (logged once).
const GlCalls *gl();

// Can be moved but not copied, so one object is responsible for the unbinding. The display doubles
// as the mark of ownership: EGL_NO_DISPLAY means there is nothing to unbind.
class EglCurrentContext {
  public:
    EglCurrentContext() = default;
    // Binds nothing itself; the caller must already have made the context current.
    explicit EglCurrentContext(EGLDisplay d) : mEglDisplay(d) {}
    EglCurrentContext(EglCurrentContext &&x) noexcept
        : mEglDisplay(std::exchange(x.mEglDisplay, EGL_NO_DISPLAY)) {}
    EglCurrentContext &operator=(EglCurrentContext &&x) noexcept;
    ~EglCurrentContext();
    bool ok() const { return mEglDisplay != EGL_NO_DISPLAY; }

  private:
    void release();
    EGLDisplay mEglDisplay = EGL_NO_DISPLAY;
};

// Owns the display connection, the context and the optional surface. Copying is deleted because
// two owners would destroy the same objects twice.
class EglContext {
  public:
    EglContext() = default;
    EglContext(const EglContext &) = delete;
    ~EglContext() { clear(); }
    EglCurrentContext init();
    // Makes nothing: before a successful init it returns an empty holder, so the result needs an
    // ok() test.
    EglCurrentContext getCurrentContext();
    void clear();

  private:
    EGLDisplay mEglDisplay = EGL_NO_DISPLAY;
    EGLContext mEglContext = EGL_NO_CONTEXT;
    // Stays EGL_NO_SURFACE when the driver takes a context without a surface, and is passed to
    // eglMakeCurrent either way.
    EGLSurface mEglSurface = EGL_NO_SURFACE;
};

// Keeps the display only to destroy the image with it and does not own it, so the image must end
// before EglContext::clear ends the display.
class AutoImageKHR {
  public:
    AutoImageKHR(EGLDisplay display, EGLClientBuffer clientBuffer);
    AutoImageKHR(const AutoImageKHR &) = delete;
    ~AutoImageKHR();
    bool ok() const { return mEglImage != EGL_NO_IMAGE_KHR; }
    EGLImageKHR get() const { return mEglImage; }

  private:
    EGLDisplay mEglDisplay;
    EGLImageKHR mEglImage = EGL_NO_IMAGE_KHR;
};

// Owners of one GL name each; 0 is none.
template <class Traits> class AutoName {
  public:
    AutoName() = default;
    explicit AutoName(GLuint n) : mName(n) {}
    // Declaring the moves rules out copies, so a name is not deleted by two owners.
    AutoName(AutoName &&x) noexcept : mName(std::exchange(x.mName, 0)) {}
    AutoName &operator=(AutoName &&x) noexcept {
        if (this != &x) reset(std::exchange(x.mName, 0));
        return *this;
    }
    ~AutoName() { reset(0); }
    // Deletes the old name and takes over n. n must not be the name already held, which would be
    // deleted and then kept.
    void reset(GLuint n) {
        if (mName) Traits::free(mName);
        mName = n;
    }
    GLuint get() const { return mName; }
    bool ok() const { return mName != 0; }

  protected:
    // Open to derived classes, whose constructors let glGen* write straight into it.
    GLuint mName = 0;
};

// Names the delete call for one kind of object, so that AutoName can be written once although
// those calls differ in their arguments.
struct TextureTraits {
    static void free(GLuint n);
};
struct FrameBufferTraits {
    static void free(GLuint n);
};
struct ShaderTraits {
    static void free(GLuint n);
};
struct ProgramTraits {
    static void free(GLuint n);
};

class AutoTexture : public AutoName<TextureTraits> {
  public:
    AutoTexture() = default;
    // A new texture bound to target, or none (logged).
    explicit AutoTexture(GLenum target);
};

class AutoFrameBuffer : public AutoName<FrameBufferTraits> {
  public:
    AutoFrameBuffer() = default;
    // A new framebuffer bound to target, or none (logged).
    explicit AutoFrameBuffer(GLenum target);
};

class AutoShader : public AutoName<ShaderTraits> {
  public:
    // The returned name still belongs to this object; it is for passing on to AutoProgram::link,
    // not for deleting.
    GLuint compile(GLenum type, const char *text);
};

class AutoProgram : public AutoName<ProgramTraits> {
  public:
    // Takes bare names and does not take over the shaders, which stay with their AutoShader.
    bool link(GLuint vertexShader, GLuint fragmentShader);
    GLint getAttribLocation(const char *name) const;
    GLint getUniformLocation(const char *name) const;
};

// near and far are distances in front of the camera, both positive, and not z coordinates.
void frustum(float *m, double left, double right, double bottom, double top, double near, double far);
void lookAtXyzRot(float *m, const float (&pos)[3], const float (&rot)[3]);
// Computes a times b; for column vectors b acts first, so a projection goes in a and a view in b.
// glUniformMatrix4fv in ES 2 expects columns and cannot transpose, so a result must be transposed
// first or multiplied from the other side in the shader.
void mulM44(float *out, const float *a, const float *b);

} // namespace abc3d
