// EGL images: a native buffer image wraps a graphics buffer of this system
// (its memory mapped with the trailer); a texture image moves a GL texture
// onto a new surface, and every texture that takes that image is bound to a
// host pbuffer of its own on the same surface, so they share one storage.
#include "gl/egl_angle/egl.h"

#include "gl/gl_bridge/iotex.h"
#include "gl/priv.h"
#include "gl/report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The runner's surface create request (private call 0xfff2).
struct surface_request {
    uint32_t width, height, bytes_per_element, pixel_format;
    uint64_t alloc_size;
    int64_t bytes_per_row;
    uint32_t id, reserved;
};
// The request is passed by address, so its layout is part of the call: four 32-bit fields make 16
// bytes, the two 64-bit ones bring it to 32, and the last two to 40.
static_assert(sizeof(surface_request) == 40);

// Shared by the refusal and the success lines of texture_image, so both draw on one count.
long g_teximage_lines;

GLint host_int(GLenum e) {
    // GL leaves the value alone when a query fails, so the start value makes such a query read as
    // 0.
    GLint v = 0;
    TARVEL_HOST(glGetIntegerv)(e, &v);
    return v;
}

EGLSurface teximage_pbuffer(const tarvel_image *im) {
    // Turns the image's descriptor into a surface reference for the host call. Each call makes
    // another pbuffer on the same surface, since every texture on the image needs its own, and the
    // caller owns the result.
    uint64_t ref = tarvel_priv_value(TARVEL_PRIV_SURFACE_REF, static_cast<uint64_t>(im->fd));
    if (!ref) return nullptr;
    // The format pair has to agree with the surface texture_image asks for: four bytes a pixel in
    // BGRA order.
    const EGLint list[] = {EGL_WIDTH, im->width, EGL_HEIGHT, im->height, 0x345A /* IOSURFACE_PLANE */, 0,
                           EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, 0x345D /* TEXTURE_INTERNAL_FORMAT */, GL_BGRA_EXT,
                           EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, 0x345C /* TEXTURE_TYPE */, GL_UNSIGNED_BYTE,
                           EGL_NONE};
    EGLSurface pb = TARVEL_HOST(eglCreatePbufferFromClientBuffer)(g_host.display, 0x3454 /* EGL_IOSURFACE_ANGLE */,
                                                                  reinterpret_cast<EGLClientBuffer>(ref),
                                                                  g_host.config, list);
    EGLint err = pb ? EGL_SUCCESS : TARVEL_HOST(eglGetError)();
    // The reference is dropped whether or not a pbuffer came, as it was needed only for the call
    // above; the host's error has been read by then.
    tarvel_priv(TARVEL_PRIV_SURFACE_UNREF, ref);
    if (!pb)
        TARVEL_ANGLE_SAY("ANGLE made no pbuffer from a texture image's IOSurface (%dx%d): %#x", im->width, im->height,
                         err);
    return pb;
}

// Binds the texture name (on GL_TEXTURE_2D) to a pbuffer; the thread has a
// current context.
bool teximage_bind(GLuint name, EGLSurface pb) {
    void *group = tarvel_gl_group();
    // A pbuffer recorded for this name from an earlier image is taken out of the table and
    // destroyed, so the name is not entered twice.
    void *prev = tarvel_iotex_take(group, name);
    TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D, name);
    tarvel_iotex_pbuffer_gone(prev);
    auto bind = TARVEL_HOST(eglBindTexImage);
    if (!bind(g_host.display, pb, EGL_BACK_BUFFER)) {
        // A texture that already has storage of its own cannot take a
        // pbuffer's: a fresh object of the same name can.
        const GLenum params[] = {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T};
        // The parameters are read before the texture is deleted, because the new object starts
        // from GL's defaults: a GL_LINEAR minifying filter would otherwise turn into one that
        // needs mipmaps. Another parameter that has to survive must be added to params, with kept
        // and both loop bounds raised to match.
        GLint kept[4];
        for (int i = 0; i < 4; i++) TARVEL_HOST(glGetTexParameteriv)(GL_TEXTURE_2D, params[i], &kept[i]);
        TARVEL_HOST(glDeleteTextures)(1, &name);
        TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D, name);
        for (int i = 0; i < 4; i++) TARVEL_HOST(glTexParameteri)(GL_TEXTURE_2D, params[i], kept[i]);
        if (!bind(g_host.display, pb, EGL_BACK_BUFFER)) return false;
    }
    // From here the table holds the pbuffer. When false is returned above, it still belongs to the
    // caller, who must destroy it. A full table is only logged, since the texture is bound by
    // then.
    if (!tarvel_iotex_add(group, name, pb)) TARVEL_ANGLE_SAY("too many textures on EGL images");
    return true;
}

EGLImageKHR fail(EGLint e) {
    egl_set_error(e);
    return EGL_NO_IMAGE_KHR;
}

EGLImageKHR buffer_image(EGLClientBuffer buffer) {
    auto *buf = static_cast<ANativeWindowBuffer *>(buffer);
    auto *im = static_cast<tarvel_image *>(calloc(1, sizeof(tarvel_image)));
    // The record comes zeroed and the tests run in order, so the cleanup below works for each
    // failure, with free accepting a null record.
    if (!im || !buf || !tarvel_buffer_map(buf->handle, &im->ints, &im->mapping)) {
        TARVEL_ANGLE_SAY("an EGL image from a buffer that is not ours");
        free(im);
        return fail(EGL_BAD_PARAMETER);
    }
    im->magic = TARVEL_IMAGE_BUFFER;
    im->buffer = buf;
    // A buffer image owns no descriptor. It owns the mapping and one reference on the buffer, and
    // eglDestroyImageKHR gives both back.
    im->fd = -1;
    buf->common.incRef(&buf->common);
    return im;
}

EGLImageKHR texture_image(EGLContext ctx, GLuint name, const EGLint *attrs) {
    // Besides the switch and a running host, this needs ANGLE's level query, which is how the
    // texture's size and format are learned below.
    if (!egl_teximage_on() || !egl_ready() || !h_glGetTexLevelParameterivANGLE) return fail(EGL_BAD_PARAMETER);
    // The work is done with GL calls on this thread, so the texture's context has to be the one
    // current here; name 0 is no texture object.
    if (!ctx || ctx != egl_current_context() || !name) return fail(EGL_BAD_MATCH);
    bool preserve = false;
    for (const EGLint *p = tarvel_gp(attrs); p && p[0] != EGL_NONE; p += 2) {
        if (p[0] == EGL_GL_TEXTURE_LEVEL_KHR && p[1] != 0) return fail(EGL_BAD_MATCH);
        if (p[0] == EGL_IMAGE_PRESERVED_KHR) preserve = p[1] == EGL_TRUE;
    }
    // What the app has set is noted before any of it is changed. The texture binding is put back
    // at the end, the rest right after the copy.
    bool scissor = TARVEL_HOST(glIsEnabled)(GL_SCISSOR_TEST);
    GLint bound = host_int(GL_TEXTURE_BINDING_2D), read = host_int(GL_READ_FRAMEBUFFER_BINDING),
          draw = host_int(GL_DRAW_FRAMEBUFFER_BINDING);
    TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D, name);
    // A level that was never defined leaves the size at 0 and is refused below, before any surface
    // is made.
    GLint w = 0, h = 0, format = 0;
    h_glGetTexLevelParameterivANGLE(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    h_glGetTexLevelParameterivANGLE(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    h_glGetTexLevelParameterivANGLE(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    tarvel_image *im = nullptr;
    EGLint err = EGL_SUCCESS;
    bool rgba = format == GL_RGBA || format == GL_RGBA8 || format == GL_BGRA_EXT || format == GL_BGRA8_EXT;
    if (w < 1 || h < 1 || !rgba) {
        if (tarvel_report_due(g_teximage_lines, 10))
            TARVEL_ANGLE_SAY("an EGL image from texture %u: %dx%d, format %#x is not done here", name, w, h, format);
        err = EGL_BAD_PARAMETER;
    } else {
        surface_request req{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 4, 0x42475241 /* 'BGRA' */, 0, 0, 0, 0};
        int64_t fd = tarvel_priv(TARVEL_PRIV_SURFACE_NEW, reinterpret_cast<uint64_t>(&req));
        // If this allocation fails, im and pb both stay null while fd is open; the shared cleanup
        // below then closes it.
        im = fd >= 0 ? static_cast<tarvel_image *>(calloc(1, sizeof(tarvel_image))) : nullptr;
        EGLSurface pb = nullptr;
        if (fd < 0) {
            TARVEL_ANGLE_SAY("no IOSurface for an EGL image (%dx%d): %d", w, h, static_cast<int>(fd));
        } else if (im) {
            *im = {TARVEL_IMAGE_TEXTURE, nullptr, {}, nullptr, static_cast<int>(fd), w, h};
            pb = teximage_pbuffer(im);
        }
        // The copy has to come before teximage_bind, which replaces the texture's storage and with
        // it the old content. A scratch texture stands on the new surface meanwhile, as the target
        // of the blit.
        if (pb && preserve) {
            // The texture's present content moves into the surface with it.
            GLuint scratch = 0, fbs[2] = {};
            TARVEL_HOST(glGenTextures)(1, &scratch);
            TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D, scratch);
            if (TARVEL_HOST(eglBindTexImage)(g_host.display, pb, EGL_BACK_BUFFER)) {
                TARVEL_HOST(glGenFramebuffers)(2, fbs);
                TARVEL_HOST(glBindFramebuffer)(GL_READ_FRAMEBUFFER, fbs[0]);
                TARVEL_HOST(glFramebufferTexture2D)(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
                TARVEL_HOST(glBindFramebuffer)(GL_DRAW_FRAMEBUFFER, fbs[1]);
                TARVEL_HOST(glFramebufferTexture2D)(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, scratch,
                                                    0);
                // A blit is clipped by the scissor box: with a 10x10 box, only 100 pixels of a
                // 256x256 texture would be copied.
                if (scissor) TARVEL_HOST(glDisable)(GL_SCISSOR_TEST);
                tarvel_host_block(h_glBlitFramebuffer, 0, 0, w, h, 0, 0, w, h, GLuint(GL_COLOR_BUFFER_BIT),
                                  GLuint(GL_NEAREST));
                if (scissor) TARVEL_HOST(glEnable)(GL_SCISSOR_TEST);
                TARVEL_HOST(glBindFramebuffer)(GL_READ_FRAMEBUFFER, read);
                TARVEL_HOST(glBindFramebuffer)(GL_DRAW_FRAMEBUFFER, draw);
                TARVEL_HOST(glDeleteFramebuffers)(2, fbs);
                TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D, scratch);
                // A pbuffer can be bound to one texture at a time, so it must leave the scratch
                // texture before teximage_bind gives it to the app's.
                TARVEL_HOST(eglReleaseTexImage)(g_host.display, pb, EGL_BACK_BUFFER);
            }
            TARVEL_HOST(glDeleteTextures)(1, &scratch);
        }
        if (pb && teximage_bind(name, pb)) {
            if (tarvel_report_due(g_teximage_lines, 10))
                TARVEL_ANGLE_SAY("an EGL image from texture %u: %dx%d format %#x, on an IOSurface", name, w, h, format);
        } else {
            if (pb) {
                TARVEL_ANGLE_SAY("could not bind texture %u to its image's pbuffer: %#x", name,
                                 TARVEL_HOST(eglGetError)());
                TARVEL_HOST(eglDestroySurface)(g_host.display, pb);
            }
            // The one way out for every failure after the size check: no surface, no record, no
            // pbuffer or no binding. Each resource is given back only if it was obtained, and all
            // four cases report EGL_BAD_ALLOC.
            if (fd >= 0) close(static_cast<int>(fd));
            free(im);
            im = nullptr;
            err = EGL_BAD_ALLOC;
        }
    }
    // Runs for success and refusal alike, so the app finds its own texture bound again.
    TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D, bound);
    return im ? im : fail(err);
}

}  // namespace

void *tarvel_teximage_target(GLenum target, void *image) {
    tarvel_image *im = tarvel_image_of(image);
    // An image of another kind is returned unchanged, for the caller to deal with. Null means that
    // nothing is left to do, whether the texture was bound or the attempt was given up.
    if (!im || im->magic != TARVEL_IMAGE_TEXTURE) return image;
    if (target != GL_TEXTURE_2D) {
        TARVEL_ANGLE_SAY("an EGL image from a texture bound to target %#x: not done", target);
        return nullptr;
    }
    // The texture that takes the image is the one bound now. Without a current context the host is
    // not asked, and name 0 ends the call.
    GLuint name = egl_current_context() ? host_int(GL_TEXTURE_BINDING_2D) : 0;
    if (!name) return nullptr;
    if (EGLSurface pb = teximage_pbuffer(im)) {
        if (!teximage_bind(name, pb)) {
            TARVEL_ANGLE_SAY("could not bind texture %d to an EGL image's pbuffer: %#x", name,
                             TARVEL_HOST(eglGetError)());
            TARVEL_HOST(eglDestroySurface)(g_host.display, pb);
        }
    }
    return nullptr;
}

void tarvel_iotex_pbuffer_gone(void *pbuffer) {
    // Null is accepted because teximage_bind passes on whatever the table held for a name, which
    // may be nothing.
    if (pbuffer) TARVEL_HOST(eglDestroySurface)(g_host.display, pbuffer);
}

EGLImageKHR eglCreateImageKHR(EGLDisplay, EGLContext ctx, EGLenum target, EGLClientBuffer buffer,
                              const EGLint *attrs) {
    if (target == EGL_NATIVE_BUFFER_ANDROID) return buffer_image(buffer);
    // For this target the client buffer is no pointer but the texture's name in pointer form: the
    // value 7 means texture 7.
    if (target == EGL_GL_TEXTURE_2D_KHR)
        return texture_image(ctx, static_cast<GLuint>(reinterpret_cast<uintptr_t>(buffer)), attrs);
    return fail(EGL_BAD_PARAMETER);
}

EGLBoolean eglDestroyImageKHR(EGLDisplay, EGLImageKHR image) {
    tarvel_image *im = tarvel_image_of(image);
    if (!im) {
        egl_set_error(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    if (im->magic == TARVEL_IMAGE_BUFFER) {
        // The GL half is told while the mapping and the buffer reference are still there. The
        // unmapped length has to equal what was mapped, the data plus the trailer.
        tarvel_image_destroyed(im);
        munmap(im->mapping, tarvel_buffer_data_size(im->ints) + TARVEL_TRAILER_SIZE);
        im->buffer->common.decRef(&im->buffer->common);
    } else {
        // Only the image's own descriptor goes. Textures already on the surface keep their
        // pbuffers, which the table holds and not the image.
        close(im->fd);
    }
    im->magic = 0;
    free(im);
    return EGL_TRUE;
}
