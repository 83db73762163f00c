// Buffer-backed textures: a texture that shows a graphics buffer (through an
// EGL image) is an ordinary host texture uploaded from the buffer's memory,
// again whenever the buffer's content generation moves, and read back into
// the buffer at the next flush once the app may have drawn into it. External
// textures are one-layer 2D arrays on the host, with a per-context table of
// what each texture unit has bound.
#include "gl/gl_bridge/bridge.h"
#include "gl/gl_bridge/iotex.h"
#include "gl/gl_bridge/pixels.h"
#include "gl/image.h"
#include "gl/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Guards the tables of this file and the building of the extension list. It is not recursive:
// helpers that run under it must not lock it again or call an entry point that does.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Ties a texture, named within its share group, to the image whose buffer it shows. The image
// pointer is borrowed, so entries must be cleared when the image is destroyed.
struct tex_entry {
    void *group;  // null: free
    uint32_t name, zero;
    tarvel_image *image;
    int32_t external;  // a one-layer 2D array on the host
    int32_t rendered;  // the app may have changed it since the last read-back
    uint32_t uploaded;  // the buffer's generation when the two last agreed
};

// Remembers which buffer-backed texture is color attachment 0 of a framebuffer, so that binding
// the framebuffer later can mark the texture as drawn into.
struct fbo_entry {
    void *group;  // null: free
    uint32_t fbo, tex;
};

struct unit_entry {
    tarvel_context *ctx;  // null: free
    // What the app has bound per unit as external and as array texture. The host has one binding
    // for both, so these are the only record of the one it does not hold.
    uint32_t ext[32], arr[32];
};

tex_entry g_tex[512];
fbo_entry g_fbo[256];
unit_entry g_units[64];
// The entry this thread used last. It may since have been cleared or given to another context, so
// its ctx is compared before use.
thread_local unit_entry *t_unit;

// Scratch of the conversions, grown as frames need.
struct scratch {
    uint8_t *p;
    uint64_t cap;
};
thread_local scratch t_yuv, t_swz;

uint8_t *grow(scratch &s, uint64_t n) {
    if (n > s.cap) {
        // The old contents are not kept, so the block is freed first rather than copied. After a
        // failure the capacity is 0 and the next call tries again.
        free(s.p);
        s.p = static_cast<uint8_t *>(malloc(n));
        s.cap = s.p ? n : 0;
    }
    return s.p;
}

long g_image_lines, g_upload_lines, g_rgbx_lines;

// Sums over the current reporting window, changed in upload() under g_lock and cleared after each
// report.
struct {
    long frames;
    double convert_ms, upload_ms, window_start;
} g_yuv;

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

GLint host_int(GLenum e) {
    // Stays 0 when the host does not answer the query.
    GLint v = 0;
    TARVEL_HOST(glGetIntegerv)(e, &v);
    return v;
}

// The host has no external textures, so parameter calls for them go to the array target that holds
// them.
GLenum host_target(GLenum target) { return target == GL_TEXTURE_EXTERNAL_OES ? GL_TEXTURE_2D_ARRAY : target; }

uint8_t *trailer_of(const tarvel_image *im) {
    return tarvel_trailer(im->mapping, tarvel_buffer_data_size(im->ints));
}

bool rgba_like(const tarvel_buffer_ints &b) {
    return b.bytes_per_pixel == 4 && (b.format == TARVEL_FMT_RGBA_8888 || b.format == TARVEL_FMT_RGBX_8888);
}

// Under g_lock.
tex_entry *find_tex(void *group, uint32_t name) {
    // The group must not be null: a free entry has a null group and name 0 and would match as if
    // it were in use.
    for (auto &e : g_tex)
        if (e.group == group && e.name == name) return &e;
    return nullptr;
}

// Runs under g_lock. Without it, a new texture that reuses the name would inherit the old
// attachments.
void drop_attachments(void *group, uint32_t tex) {
    for (auto &f : g_fbo)
        if (f.group == group && f.tex == tex) f = {};
}

// The unit entry of the thread's current context (under g_lock), null when
// there is no context or the table is full.
unit_entry *units() {
    tarvel_context *ctx = tarvel_gl_context();
    if (!ctx) return nullptr;
    if (t_unit && t_unit->ctx == ctx) return t_unit;
    unit_entry *free_one = nullptr;
    // The whole table is searched before a free entry is taken, since the context's own entry may
    // lie behind one that was freed.
    for (auto &u : g_units) {
        if (u.ctx == ctx) return t_unit = &u;
        if (!u.ctx && !free_one) free_one = &u;
    }
    if (free_one) {
        *free_one = {};
        free_one->ctx = ctx;
    }
    return t_unit = free_one;
}

// The active texture unit, -1 beyond the 32 that are tracked.
int active_unit() {
    // The host answers with an enum: GL_TEXTURE0 + 3 becomes unit 3.
    GLint u = host_int(GL_ACTIVE_TEXTURE) - GL_TEXTURE0;
    return u >= 0 && u < 32 ? u : -1;
}

struct unpack_state {
    GLint buffer, align, row, skip_rows, skip_pixels, image_height, skip_images;
};

// Saves the app's unpack state and sets one that fits plain client memory. unpack_end() must
// follow with the saved values, or the app's next upload would read its pixels wrongly. The row
// length is in pixels, not bytes.
unpack_state unpack_begin(GLint row_length) {
    unpack_state s{host_int(GL_PIXEL_UNPACK_BUFFER_BINDING), host_int(GL_UNPACK_ALIGNMENT),
                   host_int(GL_UNPACK_ROW_LENGTH),           host_int(GL_UNPACK_SKIP_ROWS),
                   host_int(GL_UNPACK_SKIP_PIXELS),          host_int(GL_UNPACK_IMAGE_HEIGHT),
                   host_int(GL_UNPACK_SKIP_IMAGES)};
    // With an unpack buffer bound, the host would take the pixel pointer for an offset into that
    // buffer.
    if (s.buffer) TARVEL_HOST(glBindBuffer)(GL_PIXEL_UNPACK_BUFFER, 0);
    auto store = TARVEL_HOST(glPixelStorei);
    store(GL_UNPACK_ALIGNMENT, 4);
    store(GL_UNPACK_ROW_LENGTH, row_length);
    store(GL_UNPACK_SKIP_ROWS, 0);
    store(GL_UNPACK_SKIP_PIXELS, 0);
    store(GL_UNPACK_IMAGE_HEIGHT, 0);
    store(GL_UNPACK_SKIP_IMAGES, 0);
    return s;
}

void unpack_end(const unpack_state &s) {
    auto store = TARVEL_HOST(glPixelStorei);
    store(GL_UNPACK_ALIGNMENT, s.align);
    store(GL_UNPACK_ROW_LENGTH, s.row);
    store(GL_UNPACK_SKIP_ROWS, s.skip_rows);
    store(GL_UNPACK_SKIP_PIXELS, s.skip_pixels);
    store(GL_UNPACK_IMAGE_HEIGHT, s.image_height);
    store(GL_UNPACK_SKIP_IMAGES, s.skip_images);
    if (s.buffer) TARVEL_HOST(glBindBuffer)(GL_PIXEL_UNPACK_BUFFER, s.buffer);
}

// Gives level 0 of the bound texture new storage and contents. The external form has a depth of 1.
void tex_image(bool external, GLsizei w, GLsizei h, GLint row_length, const void *pixels) {
    unpack_state s = unpack_begin(row_length);
    if (external)
        tarvel_host_block(h_glTexImage3D, GLuint(GL_TEXTURE_2D_ARRAY), 0, GLint(GL_RGBA8), w, h, 1, 0,
                          GLuint(GL_RGBA), GLuint(GL_UNSIGNED_BYTE), pixels);
    else
        tarvel_host_block(h_glTexImage2D, GLuint(GL_TEXTURE_2D), 0, GLint(GL_RGBA8), w, h, 0, GLuint(GL_RGBA),
                          GLuint(GL_UNSIGNED_BYTE), pixels);
    unpack_end(s);
}

// Means of the first three bytes and of the fourth over a 4-byte image's middle row.
void middle_row(const uint8_t *p, uint64_t row_bytes, int w, int h, int *rgb, long *alpha) {
    // A sample for the trace: an empty or all-black image shows up as a mean of 0 without reading
    // the whole buffer.
    const uint8_t *row = p + static_cast<uint64_t>(h / 2) * row_bytes;
    long sum = 0, a = 0;
    for (int x = 0; x < w; x++) sum += row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2], a += row[x * 4 + 3];
    *rgb = w > 0 ? static_cast<int>(sum / (3L * w)) : -1;
    *alpha = w > 0 ? a / w : -1;
}

// Uploads a texture entry from its buffer (under g_lock); the texture is bound.
void upload(tex_entry &e) {
    tarvel_image *im = e.image;
    const tarvel_buffer_ints &b = im->ints;
    uint8_t *tr = trailer_of(im);
    // Read before the pixels: if the generation moves during the copy, the older number is stored
    // and the next bind uploads again.
    uint32_t gen = tarvel_trailer_generation(tr);
    int w = b.width, h = b.height;
    if (tarvel_format_is_yuv(b.format)) {
        double t0 = now_ms();
        uint8_t *rgba = grow(t_yuv, static_cast<uint64_t>(w) * h * 4);
        // Leaves the recorded generation alone, as the texture has not been brought up to date.
        if (!rgba) return;
        tarvel_yuv_to_rgba(im->mapping, b.format, w, h, b.stride, rgba);
        double t1 = now_ms();
        // The converted rows are packed, so their length is the width and not the buffer's stride.
        tex_image(e.external, w, h, w, rgba);
        double t2 = now_ms();
        if (!g_yuv.frames) g_yuv.window_start = t0;
        g_yuv.frames++;
        g_yuv.convert_ms += t1 - t0;
        g_yuv.upload_ms += t2 - t1;
        double span = t2 - g_yuv.window_start;
        // After five seconds or more the averages are traced. 150 frames with 300 ms of conversion
        // and 150 ms of upload in 5000 ms read as 2.00 ms, 1.00 ms and 9.0% of a core.
        if (span >= 5000) {
            tarvel_gl_trace("yv12: %ld frames of %dx%d in %.1f s; convert %.2f ms, to GL %.2f ms a frame; %.1f%% of "
                            "one core",
                            g_yuv.frames, w, h, span / 1000, g_yuv.convert_ms / g_yuv.frames,
                            g_yuv.upload_ms / g_yuv.frames, (g_yuv.convert_ms + g_yuv.upload_ms) * 100 / span);
            g_yuv = {};
        }
    } else if (rgba_like(b)) {
        uint64_t row = static_cast<uint64_t>(b.stride) * 4;
        // The trailer says whether the pixels lie in BGRA order. Those are swapped into packed
        // scratch rows; RGBA goes up straight from the mapping, with the stride as row length to
        // step over the padding.
        bool bgra = tarvel_trailer_bgra(tr) == 1;
        if (bgra) {
            uint8_t *swz = grow(t_swz, static_cast<uint64_t>(w) * h * 4);
            if (!swz) return;
            tarvel_swap_rb(im->mapping, row, w, h, swz);
            tex_image(e.external, w, h, w, swz);
        } else {
            tex_image(e.external, w, h, b.stride, im->mapping);
        }
        if (tarvel_gl_trace_on() && tarvel_report_due(g_upload_lines, 60)) {
            int rgb;
            long alpha;
            middle_row(im->mapping, row, w, h, &rgb, &alpha);
            tarvel_gl_trace("upload %dx%d format %#x bgra %d: middle row mean %d, alpha mean %ld", w, h, b.format,
                            bgra, rgb, alpha);
        }
        if (b.format == TARVEL_FMT_RGBX_8888) {
            // The fourth byte of RGBX carries no alpha, so sampling is made to return 1 for it.
            // The setting belongs to the texture bound at this point.
            TARVEL_HOST(glTexParameteri)(e.external ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_ONE);
            if (tarvel_report_due(g_rgbx_lines, 1)) tarvel_gl_trace("an RGBX buffer as a texture: alpha read as 1");
        }
    } else {
        return;
    }
    e.uploaded = gen;
}

void image_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void image_trace(const char *fmt, ...) {
    // The trace switch is tested first, so calls made while tracing is off do not reach the line
    // counter.
    if (!tarvel_gl_trace_on() || !tarvel_report_due(g_image_lines, 40)) return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    tarvel_gl_trace("%s", line);
}

// Reads every rendered buffer-backed texture of the thread's share group
// back into its buffer.
void copy_back_all() {
    void *group = tarvel_gl_group();
    if (!group) return;
    // Read once before the loop: it decides at the end of each round whether the texture is still
    // being drawn into.
    GLint draw = host_int(GL_DRAW_FRAMEBUFFER_BINDING);
    pthread_mutex_lock(&g_lock);
    for (auto &e : g_tex) {
        if (e.group != group || !e.rendered) continue;
        const tarvel_buffer_ints &b = e.image->ints;
        if (rgba_like(b)) {
            // The app's read framebuffer and pack state are saved here and put back after the
            // read, since flushing must not change them.
            GLint read = host_int(GL_READ_FRAMEBUFFER_BINDING), pack = host_int(GL_PIXEL_PACK_BUFFER_BINDING);
            GLint align = host_int(GL_PACK_ALIGNMENT), row = host_int(GL_PACK_ROW_LENGTH);
            GLint skip_rows = host_int(GL_PACK_SKIP_ROWS), skip_pixels = host_int(GL_PACK_SKIP_PIXELS);
            // Pixels are read through a framebuffer, so a temporary one gets the texture attached;
            // an external texture goes in as layer 0 of its array.
            GLuint fb = 0;
            TARVEL_HOST(glGenFramebuffers)(1, &fb);
            TARVEL_HOST(glBindFramebuffer)(GL_READ_FRAMEBUFFER, fb);
            if (e.external)
                TARVEL_HOST(glFramebufferTextureLayer)(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, e.name, 0, 0);
            else
                TARVEL_HOST(glFramebufferTexture2D)(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, e.name, 0);
            // As with uploads, a bound pack buffer would turn the destination pointer into an
            // offset.
            if (pack) TARVEL_HOST(glBindBuffer)(GL_PIXEL_PACK_BUFFER, 0);
            auto store = TARVEL_HOST(glPixelStorei);
            store(GL_PACK_ALIGNMENT, 4);
            // Rows land a stride apart, as the buffer lays them out.
            store(GL_PACK_ROW_LENGTH, b.stride);
            store(GL_PACK_SKIP_ROWS, 0);
            store(GL_PACK_SKIP_PIXELS, 0);
            TARVEL_HOST(glReadPixels)(0, 0, b.width, b.height, GL_RGBA, GL_UNSIGNED_BYTE, e.image->mapping);
            store(GL_PACK_ALIGNMENT, align);
            store(GL_PACK_ROW_LENGTH, row);
            store(GL_PACK_SKIP_ROWS, skip_rows);
            store(GL_PACK_SKIP_PIXELS, skip_pixels);
            if (pack) TARVEL_HOST(glBindBuffer)(GL_PIXEL_PACK_BUFFER, pack);
            // Before the delete, because deleting a bound framebuffer would set the binding to 0.
            TARVEL_HOST(glBindFramebuffer)(GL_READ_FRAMEBUFFER, read);
            TARVEL_HOST(glDeleteFramebuffers)(1, &fb);
            uint8_t *tr = trailer_of(e.image);
            // The pixels just written are RGBA. With the flag left set, the next upload would swap
            // red and blue.
            tarvel_trailer_set_bgra(tr, 0);
            // The new generation tells other textures on this buffer to upload again. Recording it
            // here keeps this texture from uploading its own pixels.
            e.uploaded = tarvel_trailer_bump_generation(tr);
        }
        bool attached = false;
        for (auto &f : g_fbo) attached |= f.group == group && f.fbo == static_cast<GLuint>(draw) && f.tex == e.name;
        // The app can draw again after a flush without another bind, so the mark stays while the
        // texture is attached to the current draw framebuffer. Otherwise it is cleared, and the
        // next bind of its framebuffer sets it again.
        e.rendered = draw != 0 && attached;
    }
    pthread_mutex_unlock(&g_lock);
}

}  // namespace

// Clears the entries of the image in all share groups, so no bind or flush reaches its mapping
// afterwards. The host textures stay and keep their last contents.
void tarvel_image_destroyed(tarvel_image *image) {
    pthread_mutex_lock(&g_lock);
    for (auto &e : g_tex) {
        if (!e.group || e.image != image) continue;
        drop_attachments(e.group, e.name);
        e = {};
    }
    pthread_mutex_unlock(&g_lock);
}

void tarvel_context_destroyed(tarvel_context *ctx) {
    pthread_mutex_lock(&g_lock);
    for (auto &u : g_units)
        if (u.ctx == ctx) u = {};
    // Drops this thread's cached entry if it has just been cleared. Other threads notice by the
    // ctx comparison in units().
    if (t_unit && !t_unit->ctx) t_unit = nullptr;
    pthread_mutex_unlock(&g_lock);
}

void glEGLImageTargetTexture2DOES(GLenum target, GLeglImageOES image) {
    if (!image) {
        image_trace("image target %#x: %s", target, "no image");
        return;
    }
    image = tarvel_teximage_target(target, image);
    if (!image) return;
    tarvel_image *im = tarvel_image_of(image);
    void *group = tarvel_gl_group();
    if (!im || im->magic != TARVEL_IMAGE_BUFFER || !group) {
        image_trace("image target %#x: %s", target, im && im->magic == TARVEL_IMAGE_BUFFER ? "no share group" : "not ours");
        return;
    }
    bool external = target == GL_TEXTURE_EXTERNAL_OES;
    GLint array_binding = host_int(GL_TEXTURE_BINDING_2D_ARRAY);
    // The host's array binding is just the first guess for an external target; the unit table
    // below corrects it when the unit is tracked.
    GLuint name = static_cast<GLuint>(external ? array_binding : host_int(GL_TEXTURE_BINDING_2D));
    bool rebound = false;
    if (external) {
        pthread_mutex_lock(&g_lock);
        unit_entry *u = units();
        int unit = u ? active_unit() : -1;
        if (unit >= 0) name = u->ext[unit];
        pthread_mutex_unlock(&g_lock);
        // The host may have the app's array texture bound on this unit. The external one is then
        // bound for the upload and the former binding restored at the end.
        if (unit >= 0 && static_cast<GLuint>(array_binding) != name) {
            TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D_ARRAY, name);
            rebound = true;
        }
    }
    const tarvel_buffer_ints &b = im->ints;
    if (!tarvel_format_is_yuv(b.format)) {
        int rgb = -1;
        long alpha;
        if (b.bytes_per_pixel == 4) middle_row(im->mapping, static_cast<uint64_t>(b.stride) * 4, b.width, b.height, &rgb, &alpha);
        image_trace("image target %#x on texture %d: %dx%d format %#x bpp %d, middle row mean %d", target, name,
                    b.width, b.height, b.format, b.bytes_per_pixel, rgb);
    }
    // Name 0 means that no texture is bound, so there is nothing to attach the image to.
    if (name) {
        if (!rgba_like(b) && !tarvel_format_is_yuv(b.format))
            TARVEL_ANGLE_SAY("an image with pixel format %#x: its texture stays empty", b.format);
        pthread_mutex_lock(&g_lock);
        // A texture that already shows an image keeps its entry and gets the new image; otherwise
        // the first free entry is taken.
        tex_entry *e = find_tex(group, name);
        for (auto &f : g_tex)
            if (!e && !f.group) e = &f;
        if (!e) {
            TARVEL_ANGLE_SAY("too many buffer-backed textures");
        } else {
            *e = {group, name, 0, im, external, 0, 0};
            // The texture must be bound by now, as the upload goes to the current binding of its
            // target.
            upload(*e);
        }
        pthread_mutex_unlock(&g_lock);
    }
    if (rebound) TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D_ARRAY, array_binding);
}

void glEGLImageTargetRenderbufferStorageOES(GLenum, GLeglImageOES) {
    TARVEL_ANGLE_SAY("glEGLImageTargetRenderbufferStorageOES is not supported");
}

void glBindTexture(GLenum target, GLuint name) {
    bool external = target == GL_TEXTURE_EXTERNAL_OES;
    // Asked before the bind: a generated name counts as a texture only after it has first been
    // bound.
    bool fresh = external && name && !TARVEL_HOST(glIsTexture)(name);
    if (!external && target != GL_TEXTURE_2D_ARRAY) {
        TARVEL_HOST(glBindTexture)(target, name);
    } else {
        // External and array textures share the host's one 2D-array binding
        // of a unit: unbinding one kind shows what the other kind has bound.
        pthread_mutex_lock(&g_lock);
        unit_entry *u = units();
        int unit = u ? active_unit() : -1;
        // With external 7 and array 9 on a unit, binding external 0 records the 0 and binds 9 on
        // the host. On an untracked unit the name goes through as given.
        GLuint bind = name;
        if (unit >= 0) {
            (external ? u->ext : u->arr)[unit] = name;
            if (!name) bind = (external ? u->arr : u->ext)[unit];
        }
        pthread_mutex_unlock(&g_lock);
        TARVEL_HOST(glBindTexture)(GL_TEXTURE_2D_ARRAY, bind);
    }
    if (fresh) {
        // External textures start out linear and clamped to the edge, while an array texture
        // starts with a mipmapping filter and repeat. With its single level it would be incomplete
        // and sample as black.
        auto set = TARVEL_HOST(glTexParameteri);
        set(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        set(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        set(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        set(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // Entries are made for 2D and external textures, so other targets and name 0 have no buffer to
    // compare with.
    if ((target != GL_TEXTURE_2D && !external) || !name) return;
    void *group = tarvel_gl_group();
    if (!group) return;
    pthread_mutex_lock(&g_lock);
    tex_entry *e = find_tex(group, name);
    // Brings a texture up to date when its buffer has changed. One that the app may have drawn
    // into is left alone, since an upload would wipe out what has not been read back yet.
    if (e && !e->rendered && e->uploaded != tarvel_trailer_generation(trailer_of(e->image))) upload(*e);
    pthread_mutex_unlock(&g_lock);
}

void glDeleteTextures(GLsizei n, const GLuint *names) {
    names = tarvel_gp(names);
    void *group = tarvel_gl_group();
    if (n > 0 && group) {
        pthread_mutex_lock(&g_lock);
        for (GLsizei i = 0; i < n; i++) {
            // Name 0 is ignored by glDeleteTextures and has no entry.
            tex_entry *e = names[i] ? find_tex(group, names[i]) : nullptr;
            if (!e) continue;
            drop_attachments(group, names[i]);
            *e = {};
        }
        pthread_mutex_unlock(&g_lock);
    }
    // Pbuffers of textures on texture images go once the host has deleted the textures.
    void **gone = nullptr;
    GLsizei ngone = 0;
    // The count is read without the lock, so the usual delete costs no allocation and no search.
    if (n > 0 && tarvel_iotex_count() > 0) {
        gone = static_cast<void **>(malloc(sizeof(void *) * static_cast<size_t>(n)));
        // Taking the entry removes it, so a name listed twice yields its pbuffer once.
        for (GLsizei i = 0; gone && i < n; i++)
            if (void *pb = tarvel_iotex_take(group, names[i])) gone[ngone++] = pb;
    }
    TARVEL_HOST(glDeleteTextures)(n, names);
    for (GLsizei i = 0; i < ngone; i++) tarvel_iotex_pbuffer_gone(gone[i]);
    free(gone);
}

void glFramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level) {
    // The host knows the texture as an array, so its layer 0 is attached.
    if (textarget == GL_TEXTURE_EXTERNAL_OES)
        TARVEL_HOST(glFramebufferTextureLayer)(target, attachment, texture, level, 0);
    else
        TARVEL_HOST(glFramebufferTexture2D)(target, attachment, textarget, texture, level);
    void *group = tarvel_gl_group();
    if (attachment != GL_COLOR_ATTACHMENT0 || !group) return;
    // GL_FRAMEBUFFER as a target means the draw binding here, as it does in GL for attachments.
    GLuint fb = host_int(target == GL_READ_FRAMEBUFFER ? GL_READ_FRAMEBUFFER_BINDING : GL_DRAW_FRAMEBUFFER_BINDING);
    pthread_mutex_lock(&g_lock);
    fbo_entry *f = nullptr;
    for (auto &x : g_fbo)
        if (x.group == group && x.fbo == fb) f = &x;
    // Attaching texture 0, or one without a buffer, leaves this null; an older record of the
    // framebuffer is then cleared below.
    tex_entry *e = texture && fb ? find_tex(group, texture) : nullptr;
    if (e) {
        for (auto &x : g_fbo)
            if (!f && !x.group) f = &x;
        if (f) {
            *f = {group, fb, texture};
            // The app may draw straight away without binding the framebuffer again, so the mark is
            // set at once.
            e->rendered = 1;
        }
    } else if (f) {
        *f = {};
    }
    pthread_mutex_unlock(&g_lock);
}

void glBindFramebuffer(GLenum target, GLuint framebuffer) {
    TARVEL_HOST(glBindFramebuffer)(target, framebuffer);
    void *group = tarvel_gl_group();
    // Nothing is drawn through a read binding, and framebuffer 0 has no texture attached.
    if (target == GL_READ_FRAMEBUFFER || !framebuffer || !group) return;
    pthread_mutex_lock(&g_lock);
    for (auto &f : g_fbo) {
        if (f.group != group || f.fbo != framebuffer) continue;
        // Draw calls are not followed one by one: binding for drawing is taken as a change, at the
        // price of a read-back that may not have been needed.
        if (tex_entry *e = find_tex(group, f.tex)) e->rendered = 1;
    }
    pthread_mutex_unlock(&g_lock);
}

void glTexSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type,
                     const void *pixels) {
    GLenum mark = 0;  // the binding whose texture is marked rendered
    if (target == GL_TEXTURE_EXTERNAL_OES) {
        // The 2D rectangle becomes a box at layer 0 with a depth of 1.
        tarvel_host_block(h_glTexSubImage3D, GLuint(GL_TEXTURE_2D_ARRAY), level, x, y, 0, w, h, 1, format, type,
                          pixels);
        mark = GL_TEXTURE_BINDING_2D_ARRAY;
    } else {
        bool done = false;
        if (target == GL_TEXTURE_2D && w >= 1 && h >= 1 && format == GL_RGBA && type == GL_UNSIGNED_BYTE &&
            tarvel_iotex_count() > 0 && tarvel_iotex_has(tarvel_gl_group(), host_int(GL_TEXTURE_BINDING_2D))) {
            // The texture's storage is a BGRA surface: swap the app's pixels to match.
            if (host_int(GL_PIXEL_UNPACK_BUFFER_BINDING)) {
                TARVEL_ANGLE_SAY("RGBA from a pixel buffer into a texture on an EGL image: not swizzled");
            } else if (pixels) {
                GLint rl = host_int(GL_UNPACK_ROW_LENGTH), sp = host_int(GL_UNPACK_SKIP_PIXELS),
                      sr = host_int(GL_UNPACK_SKIP_ROWS);
                // A row length of 0 means rows as long as the width: 4 pixels make 16 bytes, while
                // a row length of 6 makes 24.
                uint64_t stride = static_cast<uint64_t>(rl > 0 ? rl : w) * 4;
                // If this fails, done stays false and the plain upload below runs.
                uint8_t *buf = static_cast<uint8_t *>(malloc(static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4));
                if (buf) {
                    // The skips are applied by hand because the swapped copy starts at its first
                    // pixel. With a row length of 6, 2 pixels and 1 row skipped give 8 + 24 = 32
                    // bytes.
                    const uint8_t *src = tarvel_gp(static_cast<const uint8_t *>(pixels)) +
                                         static_cast<uint64_t>(sp > 0 ? sp : 0) * 4 +
                                         static_cast<uint64_t>(sr > 0 ? sr : 0) * stride;
                    tarvel_swap_rb(src, stride, w, h, buf);
                    auto store = TARVEL_HOST(glPixelStorei);
                    // The copy is packed, so the app's layout values must be off for this upload.
                    // Those that were not 0 are put back afterwards.
                    if (rl) store(GL_UNPACK_ROW_LENGTH, 0);
                    if (sp) store(GL_UNPACK_SKIP_PIXELS, 0);
                    if (sr) store(GL_UNPACK_SKIP_ROWS, 0);
                    tarvel_host_block(h_glTexSubImage2D, GLuint(GL_TEXTURE_2D), level, x, y, w, h,
                                      GLuint(GL_BGRA_EXT), GLuint(GL_UNSIGNED_BYTE), static_cast<const void *>(buf));
                    if (rl) store(GL_UNPACK_ROW_LENGTH, rl);
                    if (sp) store(GL_UNPACK_SKIP_PIXELS, sp);
                    if (sr) store(GL_UNPACK_SKIP_ROWS, sr);
                    free(buf);
                    done = true;
                }
            }
        }
        if (!done)
            tarvel_host_block(h_glTexSubImage2D, target, level, x, y, w, h, format, type, pixels);
        if (target == GL_TEXTURE_2D) mark = GL_TEXTURE_BINDING_2D;
    }
    void *group = tarvel_gl_group();
    if (!mark || !group) return;
    GLuint name = host_int(mark);
    pthread_mutex_lock(&g_lock);
    // The texture is now newer than its buffer: the mark makes the next flush copy it back and
    // keeps a bind before that from uploading over it.
    if (tex_entry *e = find_tex(group, name)) e->rendered = 1;
    pthread_mutex_unlock(&g_lock);
}

void glFlush() {
    // Comes before the host's flush. glReadPixels into memory returns once the pixels are there,
    // so the buffer is complete when the call ends.
    copy_back_all();
    TARVEL_HOST(glFlush)();
}

void glFinish() {
    copy_back_all();
    TARVEL_HOST(glFinish)();
}

void glTexParameteri(GLenum target, GLenum pname, GLint v) { TARVEL_HOST(glTexParameteri)(host_target(target), pname, v); }
void glTexParameterf(GLenum target, GLenum pname, GLfloat v) { TARVEL_HOST(glTexParameterf)(host_target(target), pname, v); }
void glTexParameteriv(GLenum target, GLenum pname, const GLint *v) {
    TARVEL_HOST(glTexParameteriv)(host_target(target), pname, tarvel_gp(v));
}
void glTexParameterfv(GLenum target, GLenum pname, const GLfloat *v) {
    TARVEL_HOST(glTexParameterfv)(host_target(target), pname, tarvel_gp(v));
}
void glGetTexParameteriv(GLenum target, GLenum pname, GLint *v) {
    TARVEL_HOST(glGetTexParameteriv)(host_target(target), pname, tarvel_gp(v));
}
void glGetTexParameterfv(GLenum target, GLenum pname, GLfloat *v) {
    TARVEL_HOST(glGetTexParameterfv)(host_target(target), pname, tarvel_gp(v));
}
void glGenerateMipmap(GLenum target) { TARVEL_HOST(glGenerateMipmap)(host_target(target)); }

void glGetIntegerv(GLenum name, GLint *out) {
    out = tarvel_gp(out);
    // Must agree with the filtered list behind glGetStringi, not with the host's own count.
    if (name == GL_NUM_EXTENSIONS) {
        *out = tarvel_gl_exts_count();
        return;
    }
    // Answered from the unit table, since the host's single binding may belong to the other kind.
    if (name == GL_TEXTURE_BINDING_EXTERNAL_OES || name == GL_TEXTURE_BINDING_2D_ARRAY) {
        pthread_mutex_lock(&g_lock);
        unit_entry *u = units();
        int unit = u ? active_unit() : -1;
        if (unit >= 0) *out = static_cast<GLint>((name == GL_TEXTURE_BINDING_EXTERNAL_OES ? u->ext : u->arr)[unit]);
        pthread_mutex_unlock(&g_lock);
        if (unit >= 0) return;
        // Without a tracked unit the host's array binding is the nearest answer, for the external
        // query too.
        name = GL_TEXTURE_BINDING_2D_ARRAY;
    }
    TARVEL_HOST(glGetIntegerv)(name, out);
}
