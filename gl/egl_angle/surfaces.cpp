// Surfaces: pbuffers, and window surfaces drawn in one of two ways. A direct
// window surface draws straight into the window's buffer through a host
// pbuffer on the buffer's surface, so a swap only marks the buffer new and
// queues it; a copy window surface draws into a pbuffer of its own and each
// swap reads the frame back and copies it, rows flipped, into a buffer.
#include "gl/egl_angle/egl.h"

#include "gl/gl_bridge/pixels.h"
#include "gl/priv.h"
#include "gl/props.h"
#include "gl/report.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Counters that tarvel_report_due takes, one for each message it limits; they are shared by the
// surfaces of the process, not kept per surface.
long g_not_composer_lines, g_no_alpha_lines, g_alpha_off_lines, g_direct_lines, g_copies_lines, g_query_lines;

int g_query_log = -1;  // TARVEL_EGL_QUERYLOG, read at first use

// The -1 marks a variable not looked up yet. Its presence alone switches the log on, so a value of
// "0" does too, and a change after the first call goes unseen.
bool query_log() {
    if (g_query_log < 0) g_query_log = getenv("TARVEL_EGL_QUERYLOG") != nullptr;
    return g_query_log == 1;
}

// Takes the default size for both sides when either is below 1: a window answering 640x0 gets its
// default width as well. The result can still be 0x0, so callers test it or clamp it.
void window_size(ANativeWindow *w, int32_t *width, int32_t *height) {
    int a = 0, b = 0;
    w->query(w, NATIVE_WINDOW_WIDTH, &a);
    w->query(w, NATIVE_WINDOW_HEIGHT, &b);
    if (a < 1 || b < 1) {
        a = b = 0;
        w->query(w, NATIVE_WINDOW_DEFAULT_WIDTH, &a);
        w->query(w, NATIVE_WINDOW_DEFAULT_HEIGHT, &b);
    }
    *width = a;
    *height = b;
}

int32_t at_least_1(int32_t v) { return v < 1 ? 1 : v; }

// Sides are raised to 1, so a window that has no size yet can still get a host surface. Callers
// must handle a null result.
EGLSurface host_pbuffer(int32_t w, int32_t h) {
    const EGLint list[] = {EGL_WIDTH, at_least_1(w), EGL_HEIGHT, at_least_1(h), EGL_NONE};
    return TARVEL_HOST(eglCreatePbufferSurface)(g_host.display, g_host.config, list);
}

void destroy_host(EGLSurface s) {
    if (s) TARVEL_HOST(eglDestroySurface)(g_host.display, s);
}

bool rgba_format(int32_t f) { return f == TARVEL_FMT_RGBA_8888 || f == TARVEL_FMT_RGBX_8888 || f == TARVEL_FMT_BGRA_8888; }

// Clearing the record is what frees the slot, since the search for a free one tests pbuffer. An
// empty slot passes through unchanged. If the pbuffer is also s->host, the caller must replace
// that pointer.
void empty_slot(direct_slot &d) {
    destroy_host(d.pbuffer);
    if (d.base) munmap(d.base, d.len);
    d = {};
}

void wait_mac(uint8_t *trailer) {
    if (egl_mac_wait_on()) tarvel_wait_mac(trailer, tarvel_wait_real_clock, g_wait_stats);
}

// Dequeues the window's next buffer and makes it the surface's host surface.
bool direct_dequeue(tarvel_surface *s) {
    // Fields of s change only once the buffer is accepted, so a failure leaves the old host
    // surface and size in place.
    ANativeWindow *w = s->window;
    ANativeWindowBuffer *buf = nullptr;
    int fence = -1;
    if (w->dequeueBuffer(w, &buf, &fence) != 0 || !buf) {
        TARVEL_ANGLE_SAY("the window gave no buffer");
        return false;
    }
    // The dequeue hands the fence over to the caller, so it has to be closed here or each frame
    // would leak a descriptor.
    if (fence >= 0) close(fence);
    const native_handle_t *h = buf->handle;
    tarvel_buffer_ints b{};
    bool ok = h && tarvel_handle_is_ours(h->numFds, h->numInts, h->data, true);
    // data[0] is the file descriptor, so the ints begin at data + 1; they are read only after the
    // handle's counts have been checked.
    if (ok) b = tarvel_buffer_from_ints(h->data + 1);
    ok = ok && rgba_format(b.format);
    direct_slot *slot = nullptr;
    // A buffer met before is found by its id and keeps its pbuffer and mapping, so the import
    // below runs only for new ones.
    for (auto &d : s->directs)
        if (ok && d.pbuffer && d.id == tarvel_buffer_id(b)) slot = &d;
    if (ok && !slot) {
        EGLSurface pb = nullptr;
        uint64_t ref = tarvel_priv_value(TARVEL_PRIV_SURFACE_REF, static_cast<uint64_t>(h->data[0]));
        // Without a surface reference pb stays null, ok turns false below, and the buffer goes
        // back to the window.
        if (ref) {
            const EGLint list[] = {EGL_WIDTH, b.width, EGL_HEIGHT, b.height, 0x345A /* IOSURFACE_PLANE */, 0,
                                   EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, 0x345D /* TEXTURE_INTERNAL_FORMAT */,
                                   GL_BGRA_EXT, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, 0x345C /* TEXTURE_TYPE */,
                                   GL_UNSIGNED_BYTE, EGL_NONE};
            pb = TARVEL_HOST(eglCreatePbufferFromClientBuffer)(g_host.display, 0x3454 /* EGL_IOSURFACE_ANGLE */,
                                                                reinterpret_cast<EGLClientBuffer>(ref),
                                                                g_host.config, list);
            // eglGetError answers for the latest EGL call on the thread, so it is read straight
            // after the failed one.
            EGLint err = pb ? EGL_SUCCESS : TARVEL_HOST(eglGetError)();
            // The reference is given back whether or not a pbuffer came of it.
            tarvel_priv(TARVEL_PRIV_SURFACE_UNREF, ref);
            if (!pb)
                TARVEL_ANGLE_SAY("ANGLE made no pbuffer from IOSurface %ld (%dx%d): %#x", static_cast<long>(ref),
                                 b.width, b.height, err);
        }
        uint8_t *base = nullptr;
        // The mapping is needed for the trailer, which holds the deadline and the generation, so a
        // pbuffer without one is of no use and goes again.
        if (pb && !tarvel_buffer_map(h, &b, &base)) {
            destroy_host(pb);
            pb = nullptr;
        }
        ok = pb != nullptr;
        if (ok) {
            tarvel_trailer_set_bgra(tarvel_trailer(base, tarvel_buffer_data_size(b)), 1);
            // Buffers of another size go, except the one drawn into now; when
            // every slot is taken, all but that one go.
            for (auto &d : s->directs)
                if (d.pbuffer && d.pbuffer != s->host && (d.width != b.width || d.height != b.height)) empty_slot(d);
            for (auto &d : s->directs)
                if (!slot && !d.pbuffer) slot = &d;
            if (!slot) {
                // s->host is spared because callers run egl_remake_current only after this
                // function returns; until then the host may still have that pbuffer current.
                for (auto &d : s->directs)
                    if (d.pbuffer != s->host) empty_slot(d);
                for (auto &d : s->directs)
                    if (!slot && !d.pbuffer) slot = &d;
            }
            *slot = {tarvel_buffer_id(b), pb, base, tarvel_buffer_data_size(b) + TARVEL_TRAILER_SIZE, b.width,
                     b.height};
        }
    }
    // The one way out for a refused buffer: it is cancelled, not queued, so the window gets it
    // back without a frame to show.
    if (!ok) {
        w->cancelBuffer(w, buf, -1);
        return false;
    }
    // The trailer is the tail of the mapping, as len is the data size plus TARVEL_TRAILER_SIZE.
    // The wait comes before the pbuffer becomes s->host, hence before the app can draw into the
    // buffer.
    wait_mac(slot->base + (slot->len - TARVEL_TRAILER_SIZE));
    s->dequeues++;
    if (s->dequeues <= 3 || slot->width != s->width || slot->height != s->height)
        TARVEL_ANGLE_SAY("direct surface %p: buffer %dx%d (surface was %dx%d), dequeue %ld", static_cast<void *>(s),
                         slot->width, slot->height, s->width, s->height, static_cast<long>(s->dequeues));
    // From here the surface owns the buffer, until it is queued by a swap or cancelled by a resize
    // or destroy.
    s->held = buf;
    s->host = slot->pbuffer;
    s->width = slot->width;
    s->height = slot->height;
    // Remembers what the window reported at this dequeue, which may differ from the buffer's size;
    // eglQuerySurface compares against it before it swaps buffers for a resize.
    s->window_width = s->window_height = 0;
    window_size(w, &s->window_width, &s->window_height);
    return true;
}

// For a surface with a host pbuffer this destroys it too, so the caller must set s->host anew, as
// both callers do.
void drop_directs(tarvel_surface *s) {
    for (auto &d : s->directs) empty_slot(d);
}

void unmap_copies(tarvel_surface *s) {
    for (auto &c : s->copies) {
        if (c.base) munmap(c.base, c.len);
        c = {};
    }
}

// The copy path's mapping of a window buffer, kept by buffer id. The id
// comes from the peer that hands out the buffers: a slot is used again only
// for the same ints and the same file, since the copy goes by the ints.
uint8_t *copy_mapping(tarvel_surface *s, const native_handle_t *h, const tarvel_buffer_ints &b) {
    uint64_t id = tarvel_buffer_id(b);
    struct stat st;
    // Device and inode tell which file is behind the descriptor; descriptor numbers cannot,
    // because they are reused after a close.
    if (fstat(h->data[0], &st) != 0) return nullptr;
    copy_slot *slot = nullptr;
    for (auto &c : s->copies) {
        if (!c.base || c.id != id) continue;
        if (memcmp(&c.ints, &b, sizeof b) == 0 && c.dev == st.st_dev && c.ino == st.st_ino) return c.base;
        // Same id but other ints or another file: the old mapping is stale, so it is dropped and
        // its slot taken for the new one.
        munmap(c.base, c.len);
        c = {};
        slot = &c;
    }
    for (auto &c : s->copies)
        if (!slot && !c.base) slot = &c;
    // With every slot in use and none matching, all mappings go and filling starts again at slot
    // 0. Buffers still in rotation are simply mapped anew when they next come round.
    if (!slot) {
        unmap_copies(s);
        slot = &s->copies[0];
    }
    tarvel_buffer_ints mapped;
    uint8_t *base = nullptr;
    // A failure here leaves the chosen slot empty, because it was cleared or free before and is
    // written only below.
    if (!tarvel_buffer_map(h, &mapped, &base)) return nullptr;
    *slot = {id, base, tarvel_buffer_data_size(mapped) + TARVEL_TRAILER_SIZE, mapped, st.st_dev, st.st_ino};
    return base;
}

// The preset 0 is what comes back when the host writes no answer.
GLint host_int(GLenum e) {
    GLint v = 0;
    TARVEL_HOST(glGetIntegerv)(e, &v);
    return v;
}

// Reads the frame of a copy window surface into its readback buffer.
bool read_frame(tarvel_surface *s, bool *alpha_off) {
    // Allocated at the first swap and kept while the size stays the same; swap_copy frees it on a
    // resize. The cast makes the product 64-bit: 1920x1080 needs 8294400 bytes.
    if (!s->readback) s->readback = static_cast<uint8_t *>(malloc(static_cast<uint64_t>(s->width) * s->height * 4));
    if (!s->readback) return false;
    // Preset to writable, so that alpha counts as off only if the host says so.
    GLboolean mask[4] = {1, 1, 1, 1};
    TARVEL_HOST(glGetBooleanv)(GL_COLOR_WRITEMASK, mask);
    *alpha_off = !mask[3];
    if (*alpha_off && tarvel_report_due(g_alpha_off_lines, 1))
        TARVEL_ANGLE_SAY("a window frame shown with alpha writes off: made opaque");
    // The read runs in the app's own context, so each piece of state changed below is saved first
    // and put back afterwards.
    GLint read = host_int(GL_READ_FRAMEBUFFER_BINDING), pack = host_int(GL_PIXEL_PACK_BUFFER_BINDING);
    GLint align = host_int(GL_PACK_ALIGNMENT), row = host_int(GL_PACK_ROW_LENGTH);
    GLint skip_rows = host_int(GL_PACK_SKIP_ROWS), skip_pixels = host_int(GL_PACK_SKIP_PIXELS);
    auto store = TARVEL_HOST(glPixelStorei);
    TARVEL_HOST(glBindFramebuffer)(GL_READ_FRAMEBUFFER, 0);
    // With a pack buffer bound, glReadPixels would take the readback pointer as an offset into
    // that buffer.
    if (pack) TARVEL_HOST(glBindBuffer)(GL_PIXEL_PACK_BUFFER, 0);
    // These settings pack rows tightly at width * 4 bytes, which is what the readback allocation
    // allows for; a row length or skip left by the app could push the write past its end.
    store(GL_PACK_ALIGNMENT, 4);
    store(GL_PACK_ROW_LENGTH, 0);
    store(GL_PACK_SKIP_ROWS, 0);
    store(GL_PACK_SKIP_PIXELS, 0);
    TARVEL_HOST(glReadPixels)(0, 0, s->width, s->height, GL_RGBA, GL_UNSIGNED_BYTE, s->readback);
    store(GL_PACK_ALIGNMENT, align);
    store(GL_PACK_ROW_LENGTH, row);
    store(GL_PACK_SKIP_ROWS, skip_rows);
    store(GL_PACK_SKIP_PIXELS, skip_pixels);
    if (pack) TARVEL_HOST(glBindBuffer)(GL_PIXEL_PACK_BUFFER, pack);
    TARVEL_HOST(glBindFramebuffer)(GL_READ_FRAMEBUFFER, read);
    return true;
}

// Reads the frame first, then dequeues, fills and queues a buffer, and follows a resize last. A
// failed read does not stop the swap: the buffer is still dequeued and queued, only without a
// copy.
EGLBoolean swap_copy(tarvel_surface *s) {
    bool alpha_off = false;
    bool have_frame = read_frame(s, &alpha_off);
    ANativeWindow *w = s->window;
    ANativeWindowBuffer *buf = nullptr;
    int fence = -1;
    if (w->dequeueBuffer(w, &buf, &fence) != 0 || !buf) {
        TARVEL_ANGLE_SAY("the window gave no buffer");
        egl_set_error(EGL_BAD_NATIVE_WINDOW);
        return EGL_FALSE;
    }
    if (fence >= 0) close(fence);
    const native_handle_t *h = buf->handle;
    // Stays -1 in the message below unless a buffer was mapped whose pixels are not 4 bytes, which
    // then shows its own format.
    int32_t format = -1;
    uint8_t *base = nullptr;
    tarvel_buffer_ints b{};
    // The counts are compared before any int is read, so a shorter handle is not read past its
    // end.
    if (h && h->numFds == 1 && h->numInts == TARVEL_BUFFER_NUM_INTS) {
        b = tarvel_buffer_from_ints(h->data + 1);
        base = copy_mapping(s, h, b);
    }
    if (base && b.bytes_per_pixel != 4) format = b.format;
    if (base && b.bytes_per_pixel == 4 && have_frame) {
        uint8_t *tr = tarvel_trailer(base, tarvel_buffer_data_size(b));
        // The wait must come before the first byte is written, as the display may still be showing
        // this buffer.
        wait_mac(tr);
        // Frame and buffer sizes are passed separately because they can differ, for instance in
        // the first swap after a window resize. The last argument asks for opaque pixels.
        tarvel_copy_frame(s->readback, s->width, s->height, base, b.width, b.height, b.stride,
                          tarvel_buffer_data_size(b), s->opaque || alpha_off);
        // Bumped after the copy, so the new generation is not announced ahead of its pixels.
        tarvel_trailer_bump_generation(tr);
    } else {
        TARVEL_ANGLE_SAY("a window buffer the driver cannot fill (format %#x)", format);
    }
    w->queueBuffer(w, buf, -1);
    // The window's size is followed after each copy.
    int32_t ww, wh;
    window_size(w, &ww, &wh);
    if (ww >= 1 && wh >= 1 && (ww != s->width || wh != s->height)) {
        // The new pbuffer is made before the old one is given up; if the host refuses, the surface
        // carries on at its old size and the next swap tries again.
        if (EGLSurface pb = host_pbuffer(ww, wh)) {
            EGLSurface old = s->host;
            s->host = pb;
            s->width = ww, s->height = wh;
            // The readback was sized for the old frame; null makes read_frame allocate one that
            // fits.
            free(s->readback);
            s->readback = nullptr;
            // The context moves to the new pbuffer before the old one is destroyed, so the old one
            // is no longer current by then.
            egl_remake_current();
            destroy_host(old);
        }
    }
    return EGL_TRUE;
}

// Zeroed memory is a valid start: slots empty, no window, not direct, not destroyed. Records are
// released with free, so the type must not come to need a constructor or destructor.
tarvel_surface *new_surface() { return static_cast<tarvel_surface *>(calloc(1, sizeof(tarvel_surface))); }

}  // namespace

// Writes *ints and *base only on success. The caller then owns the mapping and must unmap it with
// the same length, the data size plus TARVEL_TRAILER_SIZE.
bool tarvel_buffer_map(const native_handle_t *h, tarvel_buffer_ints *ints, uint8_t **base) {
    if (!h || !tarvel_handle_is_ours(h->numFds, h->numInts, h->data, true)) return false;
    tarvel_buffer_ints b = tarvel_buffer_from_ints(h->data + 1);
    // The handle comes from another process: its sizes must lie inside its
    // memory before anything is mapped or written through them.
    struct stat st;
    if (fstat(h->data[0], &st) != 0 || st.st_size < 0 ||
        tarvel_buffer_check(b, static_cast<uint64_t>(st.st_size)) != TARVEL_BUFFER_OK)
        return false;
    // MAP_SHARED lets writes to pixels and trailer reach the other holders of the buffer; a
    // private mapping would keep them in this process.
    void *m = mmap(nullptr, tarvel_buffer_data_size(b) + TARVEL_TRAILER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED,
                   h->data[0], 0);
    if (m == MAP_FAILED) return false;
    *ints = b;
    *base = static_cast<uint8_t *>(m);
    return true;
}

// Gives a direct surface its buffer if it holds none, and does nothing for other surfaces. It
// changes s->host without making it current, so a caller whose surface is current must follow with
// egl_remake_current.
void direct_ready(tarvel_surface *s) {
    if (!s || !s->direct || s->held) return;
    if (direct_dequeue(s)) {
        if (tarvel_report_due(g_direct_lines, 1))
            TARVEL_ANGLE_SAY("window surfaces are drawn straight into their IOSurface buffers (%dx%d)", s->width,
                             s->height);
        return;
    }
    // A window whose buffers cannot be drawn into directly is copied into for good.
    s->direct = 0;
    // Takes back the flip set at creation: the copy path flips the rows itself, and a second flip
    // by the composer would turn the picture upside down.
    s->window->perform(s->window, NATIVE_WINDOW_SET_BUFFERS_TRANSFORM, 0);
    drop_directs(s);  // the host surface of a direct surface is always one of its slots'
    s->host = host_pbuffer(s->width, s->height);
    if (tarvel_report_due(g_copies_lines, 1))
        TARVEL_ANGLE_SAY("a window surface copies each frame (its buffers are no IOSurfaces)");
}

// Only width and height are taken from the list, each 1 if absent. The record gets no window,
// which is how eglSwapBuffers knows there is nothing to show.
EGLSurface eglCreatePbufferSurface(EGLDisplay, EGLConfig, const EGLint *attrs) {
    if (!egl_ready()) {
        egl_set_error(EGL_NOT_INITIALIZED);
        return EGL_NO_SURFACE;
    }
    EGLint w = 1, h = 1;
    for (const EGLint *p = tarvel_gp(attrs); p && p[0] != EGL_NONE; p += 2) {
        if (p[0] == EGL_WIDTH) w = p[1];
        if (p[0] == EGL_HEIGHT) h = p[1];
    }
    EGLSurface pb = host_pbuffer(w, h);
    tarvel_surface *s = pb ? new_surface() : nullptr;
    if (!s) {
        TARVEL_ANGLE_SAY("ANGLE refused a %dx%d pbuffer: %#x", w, h, TARVEL_HOST(eglGetError)());
        // Reached with a live pbuffer when only the record could not be allocated; destroy_host
        // ignores a null one.
        destroy_host(pb);
        egl_set_error(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    s->host = pb;
    s->width = at_least_1(w), s->height = at_least_1(h);
    return s;
}

// A copy surface gets its host pbuffer at once. A direct one starts with neither host surface nor
// buffer; direct_ready supplies them later and may still turn it into a copy surface.
EGLSurface eglCreateWindowSurface(EGLDisplay, EGLConfig config, EGLNativeWindowType native, const EGLint *) {
    if (!egl_ready()) {
        egl_set_error(EGL_NOT_INITIALIZED);
        return EGL_NO_SURFACE;
    }
    auto *w = reinterpret_cast<ANativeWindow *>(native);
    if (!w) {
        egl_set_error(EGL_BAD_NATIVE_WINDOW);
        return EGL_NO_SURFACE;
    }
    int32_t ww, wh;
    window_size(w, &ww, &wh);
    char mode[TARVEL_PROP_VALUE_MAX];
    tarvel_prop_get("debug.tarvel.gl_direct", mode);
    bool direct;
    // "0" forces copying and "all" forces direct drawing; any other value leaves the choice to the
    // window's consumer.
    if (strcmp(mode, "0") == 0) {
        direct = false;
    } else if (strcmp(mode, "all") == 0) {
        direct = true;
    } else {
        int usage = 0;
        // A window that fails the usage query counts as direct. One that answers must have the
        // composer bit set.
        direct = w->query(w, NATIVE_WINDOW_CONSUMER_USAGE_BITS, &usage) != 0 || (usage & TARVEL_USAGE_HW_COMPOSER);
        if (!direct && tarvel_report_due(g_not_composer_lines, 3))
            TARVEL_ANGLE_SAY("a window surface whose consumer is not the composer (usage %#x): copied, not drawn "
                             "directly",
                             usage);
    }
    tarvel_surface *s = new_surface();
    if (!s) {
        egl_set_error(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    if (direct) {
        if (query_log()) {
            int dw = 0, dh = 0;
            w->query(w, NATIVE_WINDOW_DEFAULT_WIDTH, &dw);
            w->query(w, NATIVE_WINDOW_DEFAULT_HEIGHT, &dh);
            TARVEL_ANGLE_SAY("window surface created: window %dx%d, default %dx%d", ww, wh, dw, dh);
        }
        // Rows are drawn bottom first into the buffer: the composer flips them.
        w->perform(w, NATIVE_WINDOW_SET_BUFFERS_TRANSFORM, NATIVE_WINDOW_TRANSFORM_FLIP_V);
        s->direct = 1;
    } else {
        s->host = host_pbuffer(ww, wh);
        if (!s->host) {
            TARVEL_ANGLE_SAY("ANGLE refused a %dx%d pbuffer: %#x", ww, wh, TARVEL_HOST(eglGetError)());
            free(s);
            egl_set_error(EGL_BAD_ALLOC);
            return EGL_NO_SURFACE;
        }
        // The preset 8 means a query that writes nothing leaves the surface with its alpha.
        EGLint alpha = 8;
        eglGetConfigAttrib(nullptr, config, EGL_ALPHA_SIZE, &alpha);
        if (!alpha) {
            s->opaque = 1;
            if (tarvel_report_due(g_no_alpha_lines, 1))
                TARVEL_ANGLE_SAY("a window surface with the config without alpha: its frames are made opaque");
        }
    }
    s->window = w;
    s->width = at_least_1(ww), s->height = at_least_1(wh);
    // Holds the window until eglDestroySurface. It comes after the last failure exit, so none of
    // those has a reference to drop.
    w->common.incRef(&w->common);
    return s;
}

EGLBoolean eglDestroySurface(EGLDisplay, EGLSurface surface) {
    auto *s = static_cast<tarvel_surface *>(surface);
    // The destroyed test catches a second destroy of a record that was kept because it was
    // current.
    if (!s || s->destroyed) {
        egl_set_error(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    if (s->direct) {
        // Cancelled rather than queued, so a half-drawn frame is not shown. It must happen before
        // the window reference is dropped.
        if (s->held) s->window->cancelBuffer(s->window, s->held, -1);
        s->held = nullptr;
        drop_directs(s);
    } else {
        destroy_host(s->host);
    }
    s->host = nullptr;
    unmap_copies(s);
    if (s->window) s->window->common.decRef(&s->window->common);
    s->window = nullptr;
    free(s->readback);
    s->readback = nullptr;
    // A surface current on some thread stays, destroyed, for good.
    s->destroyed = true;
    // A current surface is still pointed to, so its record stays readable; with window now null, a
    // swap on it returns at once.
    if (!s->current) free(s);
    return EGL_TRUE;
}

EGLBoolean eglSurfaceAttrib(EGLDisplay, EGLSurface surface, EGLint attribute, EGLint value) {
    auto *s = static_cast<tarvel_surface *>(surface);
    // A direct surface moves to another buffer at each swap, so it cannot promise that the old
    // contents are still there.
    if (s && s->direct && attribute == EGL_SWAP_BEHAVIOR && value == EGL_BUFFER_PRESERVED) {
        egl_set_error(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    return EGL_TRUE;
}

// Asking a direct surface for its size can dequeue a buffer, since the answer must be the size of
// the buffer the app will draw into.
EGLBoolean eglQuerySurface(EGLDisplay, EGLSurface surface, EGLint attribute, EGLint *value) {
    auto *s = static_cast<tarvel_surface *>(surface);
    value = tarvel_gp(value);
    if (!s) {
        egl_set_error(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    if (!value) {
        egl_set_error(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    bool size = attribute == EGL_WIDTH || attribute == EGL_HEIGHT;
    if (size && s->direct && s->window) {
        if (!s->held) direct_ready(s);
        // Tested again because direct_ready may just have turned the surface into a copy surface.
        if (s->direct && s->held) {
            // The window was resized: take a buffer of its new size.
            int32_t ww, wh;
            window_size(s->window, &ww, &wh);
            // The second test stops needless exchanges. If the window says 100x100 but hands out
            // 90x90 buffers, the sizes differ at every query; as 100x100 was recorded at the
            // dequeue, the held buffer stays.
            if (ww >= 1 && wh >= 1 && (ww != s->width || wh != s->height) &&
                (ww != s->window_width || wh != s->window_height)) {
                s->window->cancelBuffer(s->window, s->held, -1);
                // Cleared before the dequeue, so that on failure the surface holds nothing and a
                // later size query or swap tries again through direct_ready.
                s->held = nullptr;
                if (direct_dequeue(s)) {
                    // The dequeue replaced s->host, so a context bound to this surface must be
                    // moved to the new pbuffer.
                    if (s == egl_current_draw() || s == egl_current_read()) egl_remake_current();
                } else {
                    TARVEL_ANGLE_SAY("no buffer of the new size %dx%d for a direct window surface", ww, wh);
                }
            }
        }
    }
    EGLint v = 0;
    switch (attribute) {
    case EGL_WIDTH: v = s->width; break;
    case EGL_HEIGHT: v = s->height; break;
    case EGL_CONFIG_ID: v = 1; break;
    case EGL_RENDER_BUFFER: v = EGL_BACK_BUFFER; break;
    case EGL_SWAP_BEHAVIOR: v = EGL_BUFFER_DESTROYED; break;
    }
    if (size && query_log() && tarvel_report_due(g_query_lines, 20))
        TARVEL_ANGLE_SAY("eglQuerySurface %p %s = %d (direct %d, buffer %s)", static_cast<void *>(s),
                         attribute == EGL_WIDTH ? "width" : "height", v, s->direct, s->held ? "taken" : "not yet");
    *value = v;
    return EGL_TRUE;
}

EGLBoolean eglSwapBuffers(EGLDisplay, EGLSurface surface) {
    auto *s = static_cast<tarvel_surface *>(surface);
    if (!s) {
        egl_set_error(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    // Covers pbuffers and destroyed surfaces, which have no window to show a frame in.
    if (!s->window) return EGL_TRUE;
    if (s != egl_current_draw()) {
        TARVEL_ANGLE_SAY("eglSwapBuffers on a surface that is not current: nothing shown");
        return EGL_TRUE;
    }
    if (s->direct && !s->held) {
        // A dequeue failed after the last swap: this frame went into no buffer.
        direct_ready(s);
        if (s->direct && !s->held) {
            egl_set_error(EGL_BAD_NATIVE_WINDOW);
            return EGL_FALSE;
        }
        // Needed on both outcomes, as s->host is now either a buffer's pbuffer or the copy path's
        // own.
        egl_remake_current();
        return EGL_TRUE;
    }
    if (!s->direct) return swap_copy(s);
    // The buffer is queued with fence -1, which tells the consumer there is nothing to wait for,
    // so the drawing must be complete by then.
    TARVEL_HOST(glFinish)();
    // Finds the slot of the frame just drawn through s->host, so it must run before direct_dequeue
    // changes that pointer.
    for (auto &d : s->directs)
        if (d.pbuffer == s->host && d.base) tarvel_trailer_bump_generation(d.base + (d.len - TARVEL_TRAILER_SIZE));
    s->window->queueBuffer(s->window, s->held, -1);
    s->held = nullptr;
    // The next buffer is taken at once so the app's next draw has a target. On failure held stays
    // null, and the next swap goes through the retry above.
    if (!direct_dequeue(s)) {
        TARVEL_ANGLE_SAY("no next buffer for a direct window surface");
        egl_set_error(EGL_BAD_NATIVE_WINDOW);
        return EGL_FALSE;
    }
    egl_remake_current();
    return EGL_TRUE;
}
