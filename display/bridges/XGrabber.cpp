/*
 * Reads the pixels of an X screen or of one window, by two routes. grabScreen and grabWindow bring
 * them into this process's memory; screenInto and windowInto have the server scale and reorder
 * them through RENDER and write them into a file given earlier to attach. The constructor asks
 * which extensions there are, and the flags and format ids it stores steer the later calls.
 * Leaving a window out of a screen grab needs keepCovered on, since what lies under it comes from
 * composite's pixmaps. Buffers are reused between calls, so a returned pointer holds its frame
 * until the next grab.
 */
#include "display/bridges/XGrabber.h"

#include <xcb/composite.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// Owns a reply, which xcb allocates with malloc and leaves to the caller to free. It is null when
// the request failed, so it must be tested before use, and it must not be copied, or both copies
// would free it.
template <class R> struct Reply {
    R *r;
    explicit Reply(R *p) : r(p) {}
    ~Reply() { free(r); }
    R *operator->() const { return r; }
    explicit operator bool() const { return r != nullptr; }
};

// Waits for the server's verdict on one request, which costs a round trip. The cookie must come
// from a _checked call; errors of other requests arrive as events instead.
bool checked(xcb_connection_t *c, xcb_void_cookie_t k) {
    xcb_generic_error_t *e = xcb_request_check(c, k);
    free(e);
    return e == nullptr;
}

// RENDER's 16.16 fixed point: 1.5 becomes 98304. What is finer than 1/65536 is cut off.
xcb_render_fixed_t fixed(double v) {
    return (xcb_render_fixed_t)(v * 65536);
}

} // namespace

XGrabber::XGrabber() {
    int screen = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screen);
    // xcb hands back a connection object even when connecting failed, and that too has to be
    // disconnected. c_ is not set then, and the calls that talk to the server test it first.
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    c_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The number xcb_connect returned counts the screens in the order of this list.
    for (int i = 0; i < screen && it.rem; i++) xcb_screen_next(&it);
    root_ = it.data->root;
    root_visual_ = it.data->root_visual;
    depth_ = it.data->root_depth;
    screen_ = QSize(it.data->width_in_pixels, it.data->height_in_pixels);
    Reply<xcb_shm_query_version_reply_t> shm(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    shm_ = (bool)shm;
    // Passing a file descriptor to the server came with version 1.2 of the extension; without it
    // attach refuses, and the calls that write into a file have no segment.
    shm_fd_ = shm && (shm->major_version > 1 || shm->minor_version >= 2);
    Reply<xcb_composite_query_version_reply_t> comp(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    // Naming a window's pixmap, on which both hiding and window grabs rest, came with version 0.2.
    composite_ = comp && (comp->major_version > 0 || comp->minor_version >= 2);
    Reply<xcb_render_query_pict_formats_reply_t> formats(
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (formats) {
        for (auto f = xcb_render_query_pict_formats_formats_iterator(formats.r); f.rem;
             xcb_render_pictforminfo_next(&f)) {
            const xcb_render_directformat_t &d = f.data->direct;
            // Keeps formats with a red channel of 8 bits and green at bit 8, where red and blue
            // sit at bits 0 and 16 in one order or the other.
            if (f.data->type != XCB_RENDER_PICT_TYPE_DIRECT || d.green_shift != 8 || d.red_mask != 0xff)
                continue;
            bool alpha = d.alpha_mask == 0xff && d.alpha_shift == 24;
            // The format of the target picture: 32 bits with alpha on top, then red, green, blue.
            if (f.data->depth == 32 && alpha && d.red_shift == 16 && d.blue_shift == 0) argb_ = f.data->id;
            // Red and blue the other way round: read through these, a
            // picture's red is the pixels' blue, which orders the channels
            // R, G, B in the frame.
            if (d.red_shift == 0 && d.blue_shift == 16 && !d.alpha_mask) {
                if (f.data->depth == 24) swapped24_ = f.data->id;
                if (f.data->depth == 32) swapped32_ = f.data->id;
            }
        }
        // Notes which picture format belongs to each visual, as a picture of a window has to be
        // made with the format of its visual.
        for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.r); s.rem;
             xcb_render_pictscreen_next(&s))
            for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d))
                for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem;
                     xcb_render_pictvisual_next(&v))
                    visual_formats_.push_back({v.data->visual, v.data->format});
    }
    // swapped32_ is not required here: without it windowInto refuses 32-bit windows in RGBA order,
    // and the rest still works.
    render_ = argb_ && swapped24_ && formatOfVisual(root_visual_);
    // XFixes answers a client that has told its version.
    Reply<xcb_xfixes_query_version_reply_t> fixes(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    xfixes_ = fixes && fixes->major_version >= 1;
    gc_ = xcb_generate_id(c);
    // Without this mode a copy from the root window would leave out the areas its child windows
    // cover, which are the very ones wanted.
    uint32_t inferiors[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    xcb_create_gc(c, gc_, root_, XCB_GC_SUBWINDOW_MODE, inferiors);
    background_gc_ = xcb_generate_id(c);
    uint32_t black[] = {it.data->black_pixel};
    xcb_create_gc(c, background_gc_, root_, XCB_GC_FOREGROUND, black);
}

XGrabber::~XGrabber() {
    if (!c_) return;
    // What this connection made or redirected goes with it.
    xcb_disconnect(c_);
    if (image_) shmdt(image_);
}

uint32_t XGrabber::formatOfVisual(uint32_t visual) const {
    for (const auto &[v, f] : visual_formats_)
        if (v == visual) return f;
    // 0 is no valid format id, so callers take it as unknown.
    return 0;
}

// Automatic redirection has the server keep each top-level window's full pixels off screen while
// it still draws them on the screen, so covered parts can be read. The repeated call is dropped
// because covered_ already tells the state. The flush is needed as no reply is awaited here that
// would send the request.
void XGrabber::keepCovered(bool on) {
    if (!c_ || !composite_ || on == covered_) return;
    covered_ = on;
    if (on)
        xcb_composite_redirect_subwindows(c_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    else
        xcb_composite_unredirect_subwindows(c_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c_);
}

// Climbs from parent to parent until the next one is the root. Under a window manager that wraps
// windows in frames, this gives the frame and not the app's own window. The root itself, a window
// that has gone and a chain of more than 64 steps all give 0.
uint32_t XGrabber::topLevelOf(uint32_t win) {
    if (!c_) return 0;
    for (int depth = 0; win && depth < 64; depth++) {
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, xcb_query_tree(c_, win), nullptr));
        if (!t) return 0;
        if (t->parent == root_) return win;
        win = t->parent;
    }
    return 0;
}

bool XGrabber::attach(int fd) {
    if (!c_ || !shm_fd_ || !render_ || fd < 0) return false;
    // The old segment is let go before the new one is tried, so after a failed attach file_seg_ is
    // 0 and the calls that write into the file refuse.
    if (file_seg_) xcb_shm_detach(c_, file_seg_);
    file_seg_ = 0;
    // The connection takes the descriptor it sends.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    uint32_t seg = xcb_generate_id(c_);
    // The last argument is the read-only flag, 0 because the server writes the frames into this
    // segment.
    if (copy < 0 || !checked(c_, xcb_shm_attach_fd_checked(c_, seg, copy, 0))) return false;
    file_seg_ = seg;
    return true;
}

// Makes room for a grab of so many bytes, growing but never shrinking. It may turn shm_ off on the
// way, so callers must look at shm_ after this call to know whether the pixels go to image_ or to
// plain_.
bool XGrabber::ensureImage(size_t bytes) {
    if (bytes <= image_bytes_) return true;
    if (!shm_) {
        plain_.resize(bytes);
        image_bytes_ = bytes;
        return true;
    }
    // Both sides let go of the old segment before a larger one is made, and the size is set to 0,
    // so a failure below leaves no pointer to memory that is gone.
    if (seg_) {
        xcb_shm_detach(c_, seg_);
        seg_ = 0;
    }
    if (image_) shmdt(image_);
    image_ = nullptr;
    image_bytes_ = 0;
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void *p = shmat(id, nullptr, 0);
    uint32_t seg = xcb_generate_id(c_);
    bool ok = p != (void *)-1 && checked(c_, xcb_shm_attach_checked(c_, seg, (uint32_t)id, 0));
    // Gone as soon as both sides let go of it.
    shmctl(id, IPC_RMID, nullptr);
    // The server can't attach the segment when, for one, it runs on another machine. Shared memory
    // is then given up for good, and the second call takes the plain branch, so this recurses once
    // at most.
    if (!ok) {
        if (p != (void *)-1) shmdt(p);
        shm_ = false;
        return ensureImage(bytes);
    }
    seg_ = seg;
    image_ = (uint8_t *)p;
    image_bytes_ = bytes;
    return true;
}

uint32_t XGrabber::ensurePixmap(QSize size) {
    if (pixmap_ && pixmap_size_.width() >= size.width() && pixmap_size_.height() >= size.height())
        return pixmap_;
    if (pixmap_) xcb_free_pixmap(c_, pixmap_);
    // Grows in each direction apart, so grabs of changing shape settle on one pixmap: holding 800
    // x 600 and asked for 600 x 900, it makes 800 x 900. Users must therefore keep to their own
    // part of it.
    pixmap_size_ = size.expandedTo(pixmap_size_);
    pixmap_ = xcb_generate_id(c_);
    // Made with the root's depth, as the server copies areas between drawables of equal depth
    // alone.
    if (!checked(c_, xcb_create_pixmap_checked(c_, depth_, pixmap_, root_, (uint16_t)pixmap_size_.width(),
                                               (uint16_t)pixmap_size_.height()))) {
        pixmap_ = 0;
        pixmap_size_ = QSize();
    }
    return pixmap_;
}

// Reads r of a drawable into the image buffer, 4 bytes a pixel with no gaps between the rows. A
// reply with fewer bytes than that counts as a failure, so callers don't read stale pixels past
// its end.
bool XGrabber::fetch(uint32_t drawable, const QRect &r) {
    size_t bytes = (size_t)r.width() * r.height() * 4;
    if (!ensureImage(bytes)) return false;
    if (shm_) {
        Reply<xcb_shm_get_image_reply_t> g(xcb_shm_get_image_reply(
            c_,
            xcb_shm_get_image(c_, drawable, (int16_t)r.x(), (int16_t)r.y(), (uint16_t)r.width(),
                              (uint16_t)r.height(), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
            nullptr));
        return g && g->size >= bytes;
    }
    Reply<xcb_get_image_reply_t> g(
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, (int16_t)r.x(),
                                          (int16_t)r.y(), (uint16_t)r.width(), (uint16_t)r.height(), ~0u),
                            nullptr));
    if (!g || (size_t)xcb_get_image_data_length(g.r) < bytes) return false;
    memcpy(plain_.data(), xcb_get_image_data(g.r), bytes);
    return true;
}

// Each named pixmap belongs to this client and holds the window's pixels on the server until it is
// freed. The hole is cleared too, which makes paintBehind refuse until the stack is read again.
void XGrabber::dropStack() {
    for (const TopLevel &t : stack_) xcb_free_pixmap(c_, t.pixmap);
    stack_.clear();
    hole_ = QRect();
}

void XGrabber::readStack(uint32_t hide) {
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The stack is kept for a tenth of a second, so a fast run of grabs doesn't query every window
    // for each frame. A change of the hidden window reads it anew at once.
    if (hide == stack_hide_ && stack_at_ >= 0 && now - stack_at_ < 0.1) return;
    dropStack();
    stack_hide_ = hide;
    stack_at_ = now;
    Reply<xcb_get_geometry_reply_t> hg(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, hide), nullptr));
    // The hidden window has gone: hole_ stays null, and paintBehind reports that it can't hide it.
    if (!hg) return;
    // X gives the outer corner but a size without the border, so the border is added on both
    // sides: 100 x 50 with a border of 2 covers 104 x 54.
    hole_ = QRect(hg->x, hg->y, hg->width + 2 * hg->border_width, hg->height + 2 * hg->border_width);
    Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    int n = t ? xcb_query_tree_children_length(t.r) : 0;
    xcb_window_t *kids = t ? xcb_query_tree_children(t.r) : nullptr;
    std::vector<xcb_get_window_attributes_cookie_t> attrs(n);
    std::vector<xcb_get_geometry_cookie_t> geos(n);
    // All requests go out before the first reply is read, so the whole list costs about one round
    // trip and not two for each window.
    for (int i = 0; i < n; i++) {
        attrs[i] = xcb_get_window_attributes(c_, kids[i]);
        geos[i] = xcb_get_geometry(c_, kids[i]);
    }
    for (int i = 0; i < n; i++) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c_, attrs[i], nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, geos[i], nullptr));
        // Left out are windows without pixels, being unmapped or input-only, and those of another
        // depth, which can't be copied into the scratch pixmap. Both replies were read before this
        // test, so none is left waiting in the connection.
        if (kids[i] == hide || !a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE ||
            a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || g->depth != depth_)
            continue;
        QRect w(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
        if (!w.intersects(hole_)) continue;
        // The window's pixels as they are now, and as it draws later: a
        // pixmap named for them follows the window until it is resized.
        uint32_t named = xcb_generate_id(c_);
        xcb_composite_name_window_pixmap(c_, kids[i], named);
        stack_.push_back({w, named});
    }
}

bool XGrabber::paintBehind(const QRect &r, uint32_t hide, uint32_t p) {
    readStack(hide);
    if (hole_.isNull()) return false;
    QRect hole = hole_ & r;
    // Put together on the server: the screen, then over the hidden window's
    // place the background and every other top-level window in stacking
    // order, each from the pixels composite keeps for it.
    xcb_copy_area(c_, root_, p, gc_, (int16_t)r.x(), (int16_t)r.y(), 0, 0, (uint16_t)r.width(),
                  (uint16_t)r.height());
    // The hidden window lies outside the rectangle, so the plain copy already lacks it.
    if (hole.isEmpty()) return true;
    QRect local = hole.translated(-r.topLeft());
    xcb_rectangle_t fill = {(int16_t)local.x(), (int16_t)local.y(), (uint16_t)local.width(),
                            (uint16_t)local.height()};
    xcb_poly_fill_rectangle(c_, p, background_gc_, 1, &fill);
    // X lists children from the bottom up and stack_ keeps that order, so upper windows paint over
    // lower ones. With a window at 100,50, the grab at 80,40 and the shared part starting at
    // 120,60, the copy reads from 20,10 of the window's pixmap and writes to 40,20.
    for (const TopLevel &t : stack_) {
        QRect part = t.frame & hole;
        if (part.isEmpty()) continue;
        xcb_copy_area(c_, t.pixmap, p, gc_, (int16_t)(part.x() - t.frame.x()),
                      (int16_t)(part.y() - t.frame.y()), (int16_t)(part.x() - r.x()),
                      (int16_t)(part.y() - r.y()), (uint16_t)part.width(), (uint16_t)part.height());
    }
    return true;
}

uint8_t *XGrabber::grabScreen(const QRect &r, uint32_t hide, bool *hidden) {
    if (hidden) *hidden = false;
    if (!c_ || r.isEmpty()) return nullptr;
    uint32_t p = hide && composite_ && covered_ ? ensurePixmap(r.size()) : 0;
    // If any step fails, the screen is read as it is with the window on it, so the caller has to
    // look at hidden and not just at the pointer.
    if (p && paintBehind(r, hide, p) && fetch(p, QRect(QPoint(0, 0), r.size()))) {
        if (hidden) *hidden = true;
        return shm_ ? image_ : plain_.data();
    }
    if (!fetch(root_, r)) return nullptr;
    return shm_ ? image_ : plain_.data();
}

uint32_t XGrabber::redirect(uint32_t win) {
    if (redirected_ != win) {
        xcb_composite_redirect_window(c_, win, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_ = win;
    }
    // Named afresh for each grab, because a resize gives the window a new pixmap while an old name
    // keeps the old one. The caller frees the name; 0 means the server refused, as it does for an
    // unmapped window.
    uint32_t named = xcb_generate_id(c_);
    if (!checked(c_, xcb_composite_name_window_pixmap_checked(c_, win, named))) return 0;
    return named;
}

uint8_t *XGrabber::grabWindow(uint32_t win, QSize *size) {
    gone_ = false;
    if (!c_) return nullptr;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, win), nullptr));
    if (!g) {
        // gone_ tells a caller that the window no longer answers, as opposed to a grab that failed
        // this time.
        gone_ = true;
        return nullptr;
    }
    *size = QSize(g->width, g->height);
    if (g->width < 1 || g->height < 1) return nullptr;
    QRect r(0, 0, g->width, g->height);
    if (composite_) {
        uint32_t named = redirect(win);
        bool ok = named && fetch(named, r);
        if (named) xcb_free_pixmap(c_, named);
        if (ok) return shm_ ? image_ : plain_.data();
    }
    // Without composite: what of the window shows on the screen.
    if (!fetch(win, r)) return nullptr;
    return shm_ ? image_ : plain_.data();
}

uint32_t XGrabber::target(QSize out) {
    // The target is kept while the frame size stays the same and made anew when it changes.
    if (target_picture_ && target_size_ == out) return target_picture_;
    if (target_picture_) xcb_render_free_picture(c_, target_picture_);
    if (target_pixmap_) xcb_free_pixmap(c_, target_pixmap_);
    target_pixmap_ = xcb_generate_id(c_);
    target_picture_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 32, target_pixmap_, root_, (uint16_t)out.width(), (uint16_t)out.height());
    // One check covers both requests: if the pixmap was not made, the picture on it fails too.
    if (!checked(c_,
                 xcb_render_create_picture_checked(c_, target_picture_, target_pixmap_, argb_, 0, nullptr))) {
        target_picture_ = target_pixmap_ = 0;
        return 0;
    }
    // A new pixmap holds anything: black until the first frame covers it.
    xcb_render_color_t black = {0, 0, 0, 0xffff};
    xcb_rectangle_t all = {0, 0, (uint16_t)out.width(), (uint16_t)out.height()};
    xcb_render_fill_rectangles(c_, XCB_RENDER_PICT_OP_SRC, target_picture_, black, 1, &all);
    target_size_ = out;
    return target_picture_;
}

bool XGrabber::renderAndFetch(uint32_t src, QPoint from, QSize part, QSize scale_from, QSize out,
                              uint32_t offset) {
    uint32_t dst = target(out);
    if (!dst) return false;
    // An invalid scale_from asks for a plain copy of part at its own size. Otherwise the transform
    // takes over: from 1920 x 1080 to 960 x 540 its factors are 2, so frame pixel 100 reads around
    // source pixel 200.
    if (scale_from.isValid() && scale_from != out) {
        // The source scaled to the frame: its transform maps frame pixels
        // to source pixels.
        xcb_render_transform_t t = {fixed((double)scale_from.width() / out.width()),
                                    0,
                                    0,
                                    0,
                                    fixed((double)scale_from.height() / out.height()),
                                    0,
                                    0,
                                    0,
                                    fixed(1)};
        xcb_render_set_picture_transform(c_, src, t);
        // The edge pixels stand in for what lies beyond: nothing transparent
        // is mixed into the frame's edges.
        uint32_t pad[] = {XCB_RENDER_REPEAT_PAD};
        xcb_render_change_picture(c_, src, XCB_RENDER_CP_REPEAT, pad);
        const char filter[] = "bilinear";
        xcb_render_set_picture_filter(c_, src, sizeof filter - 1, filter, 0, nullptr);
        // Under the transform, sizes and offsets count in frame pixels, so the whole frame is
        // composed from its corner.
        part = out;
        from = QPoint(0, 0);
    }
    // The SRC operator replaces the target's pixels, so nothing of the last frame shows through a
    // translucent source.
    xcb_render_composite(c_, XCB_RENDER_PICT_OP_SRC, src, XCB_RENDER_PICTURE_NONE, dst, (int16_t)from.x(),
                         (int16_t)from.y(), 0, 0, 0, 0, (uint16_t)part.width(), (uint16_t)part.height());
    // The server writes straight into the attached file at offset, which must leave room for width
    // x height x 4 bytes. Waiting for the reply matters: once it is here, the frame is in the
    // file.
    Reply<xcb_shm_get_image_reply_t> g(xcb_shm_get_image_reply(
        c_,
        xcb_shm_get_image(c_, target_pixmap_, 0, 0, (uint16_t)out.width(), (uint16_t)out.height(), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, file_seg_, offset),
        nullptr));
    return g && g->size >= (size_t)out.width() * out.height() * 4;
}

bool XGrabber::screenInto(const QRect &r, uint32_t hide, QSize out, Order order, uint32_t offset,
                          bool *hidden) {
    if (hidden) *hidden = false;
    if (!c_ || !file_seg_ || r.isEmpty() || out.isEmpty()) return false;
    bool behind = hide && composite_ && covered_;
    bool scaled = r.size() != out;
    uint32_t from = root_;
    QPoint at = r.topLeft();
    // With nothing to hide or scale, the root is read directly and the copy into the scratch
    // pixmap is saved.
    if (behind || scaled) {
        uint32_t p = ensurePixmap(r.size());
        if (!p) return false;
        // Without the window (gone, say), the screen as it is.
        if (behind) behind = paintBehind(r, hide, p);
        if (!behind)
            xcb_copy_area(c_, root_, p, gc_, (int16_t)r.x(), (int16_t)r.y(), 0, 0, (uint16_t)r.width(),
                          (uint16_t)r.height());
        from = p;
        at = QPoint(0, 0);
    }
    uint32_t src = xcb_generate_id(c_);
    uint32_t inferiors[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    // Swapped channels come from the format the source is read through: pixel 0x112233 is taken as
    // red 0x33 and blue 0x11 and stored as 0xFF332211, whose bytes on a little-endian machine run
    // 11 22 33 FF, which is R, G, B, A.
    xcb_render_create_picture(c_, src, from, order == Order::RGBA ? swapped24_ : formatOfVisual(root_visual_),
                              from == root_ ? XCB_RENDER_CP_SUBWINDOW_MODE : 0, inferiors);
    bool ok = renderAndFetch(src, at, r.size(), scaled ? r.size() : QSize(), out, offset);
    xcb_render_free_picture(c_, src);
    if (hidden) *hidden = ok && behind;
    return ok;
}

bool XGrabber::windowInto(uint32_t win, QSize scale_from, QSize out, Order order, uint32_t offset,
                          QSize *size) {
    gone_ = false;
    if (!c_ || !file_seg_ || out.isEmpty()) return false;
    xcb_get_window_attributes_cookie_t ac = xcb_get_window_attributes(c_, win);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, win), nullptr));
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c_, ac, nullptr));
    if (!g || !a) {
        gone_ = true;
        return false;
    }
    *size = QSize(g->width, g->height);
    uint32_t format = formatOfVisual(a->visual);
    // The format has to match the window's depth; at any depth but 24 and 32 it is 0, and the
    // window is refused below.
    if (order == Order::RGBA) format = g->depth == 24 ? swapped24_ : g->depth == 32 ? swapped32_ : 0;
    if (size->isEmpty() || !format) return false;
    // With composite, a fresh pixmap that is freed at the end; without it the window itself, whose
    // child windows then have to be included by the picture's mode.
    uint32_t drawable = composite_ ? redirect(win) : win;
    if (!drawable) return false;
    uint32_t src = xcb_generate_id(c_);
    uint32_t inferiors[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    xcb_render_create_picture(c_, src, drawable, format, drawable == win ? XCB_RENDER_CP_SUBWINDOW_MODE : 0,
                              inferiors);
    // Scaling applies while the window still has the size the caller planned for. If that was 800
    // x 600 for a frame of 400 x 300 and the window is now 1000 x 600, its top left 400 x 300 is
    // copied unscaled, and *size tells the caller the new size.
    bool scale = *size == scale_from;
    QSize part = size->boundedTo(out);
    bool ok = renderAndFetch(src, QPoint(0, 0), part, scale ? scale_from : QSize(), out, offset);
    xcb_render_free_picture(c_, src);
    if (drawable != win) xcb_free_pixmap(c_, drawable);
    return ok;
}

// Picks one source pixel for each frame pixel. stride is in bytes, while the rows of dst follow
// each other without gaps.
void XGrabber::scaleNearest(const uint8_t *src, int w, int h, int stride, uint32_t *dst, int fw, int fh) {
    std::vector<int> cols(fw);
    // Worked out once for all rows. Half a source width is added before dividing, so from 8
    // columns to 4 it picks 1, 3, 5 and 7; the last index stays below w. The products are 64-bit,
    // so large sizes don't overflow.
    for (int j = 0; j < fw; j++) cols[j] = (int)(((long long)j * w + w / 2) / fw);
    for (int i = 0; i < fh; i++) {
        const uint32_t *row = (const uint32_t *)(src + (size_t)((long long)i * h / fh) * stride);
        uint32_t *out = dst + (size_t)i * fw;
        for (int j = 0; j < fw; j++) out[j] = row[cols[j]];
    }
}

bool XGrabber::cursor(Cursor *out) {
    if (!c_ || !xfixes_) return false;
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
    // The pixel count is compared with the size before anything is copied, so the assign below
    // can't read past the reply. On failure *out is left untouched.
    if (!r || r->width == 0 || r->height == 0 ||
        xcb_xfixes_get_cursor_image_cursor_image_length(r.r) < (int)r->width * r->height)
        return false;
    // The position is that of the hot spot, so the image's corner is at minus hot: at 100,100 with
    // a hot spot of 4,4 it is drawn from 96,96.
    out->at = QPoint(r->x, r->y);
    out->hot = QPoint(r->xhot, r->yhot);
    out->size = QSize(r->width, r->height);
    const uint32_t *px = xcb_xfixes_get_cursor_image_cursor_image(r.r);
    out->argb.assign(px, px + (size_t)r->width * r->height);
    return true;
}

// The server maps the window's own 0,0 to the root, so parents in between are accounted for. A
// failure gives 0,0, the same as a window in the screen's corner.
QPoint XGrabber::originOf(uint32_t win) {
    if (!c_) return QPoint();
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, win, root_, 0, 0), nullptr));
    return t ? QPoint(t->dst_x, t->dst_y) : QPoint();
}
