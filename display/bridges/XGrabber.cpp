#include "display/bridges/XGrabber.h"

#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

template <class R> struct Reply {
    R *r;
    explicit Reply(R *p) : r(p) {}
    ~Reply() { free(r); }
    R *operator->() const { return r; }
    explicit operator bool() const { return r != nullptr; }
};

bool checked(xcb_connection_t *c, xcb_void_cookie_t k) {
    xcb_generic_error_t *e = xcb_request_check(c, k);
    free(e);
    return e == nullptr;
}

} // namespace

XGrabber::XGrabber() {
    int screen = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    c_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; i++) xcb_screen_next(&it);
    root_ = it.data->root;
    depth_ = it.data->root_depth;
    screen_ = QSize(it.data->width_in_pixels, it.data->height_in_pixels);
    Reply<xcb_shm_query_version_reply_t> shm(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    shm_ = (bool)shm;
    Reply<xcb_composite_query_version_reply_t> comp(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    composite_ = comp && (comp->major_version > 0 || comp->minor_version >= 2);
    gc_ = xcb_generate_id(c);
    uint32_t inferiors[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    xcb_create_gc(c, gc_, root_, XCB_GC_SUBWINDOW_MODE, inferiors);
    background_gc_ = xcb_generate_id(c);
    uint32_t black[] = {it.data->black_pixel};
    xcb_create_gc(c, background_gc_, root_, XCB_GC_FOREGROUND, black);
}

XGrabber::~XGrabber() {
    if (!c_) return;
    if (seg_) xcb_shm_detach(c_, seg_);
    if (pixmap_) xcb_free_pixmap(c_, pixmap_);
    xcb_flush(c_);
    // What this connection redirected goes back as the connection ends.
    xcb_disconnect(c_);
    if (image_) shmdt(image_);
}

void XGrabber::keepCovered(bool on) {
    if (!c_ || !composite_ || on == covered_) return;
    covered_ = on;
    if (on)
        xcb_composite_redirect_subwindows(c_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    else
        xcb_composite_unredirect_subwindows(c_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c_);
}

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

bool XGrabber::ensureImage(size_t bytes) {
    if (bytes <= image_bytes_) return true;
    if (!shm_) {
        plain_.resize(bytes);
        image_bytes_ = bytes;
        return true;
    }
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
    pixmap_size_ = size.expandedTo(pixmap_size_);
    pixmap_ = xcb_generate_id(c_);
    if (!checked(c_, xcb_create_pixmap_checked(c_, depth_, pixmap_, root_, (uint16_t)pixmap_size_.width(),
                                               (uint16_t)pixmap_size_.height()))) {
        pixmap_ = 0;
        pixmap_size_ = QSize();
    }
    return pixmap_;
}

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

uint8_t *XGrabber::grabScreen(const QRect &r, uint32_t hide, bool *hidden) {
    if (hidden) *hidden = false;
    if (!c_ || r.isEmpty()) return nullptr;
    uint32_t from = root_;
    QRect hole;
    if (hide && composite_ && covered_) {
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, hide), nullptr));
        if (g) hole = QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width) & r;
    }
    uint32_t p = hole.isEmpty() ? 0 : ensurePixmap(r.size());
    if (p) {
        // Put together on the server: the screen, then over the hidden
        // window's place the background and every other top-level window in
        // stacking order, each from the pixels composite keeps for it.
        xcb_copy_area(c_, root_, p, gc_, (int16_t)r.x(), (int16_t)r.y(), 0, 0, (uint16_t)r.width(),
                      (uint16_t)r.height());
        QRect local = hole.translated(-r.topLeft());
        xcb_rectangle_t fill = {(int16_t)local.x(), (int16_t)local.y(), (uint16_t)local.width(),
                                (uint16_t)local.height()};
        xcb_poly_fill_rectangle(c_, p, background_gc_, 1, &fill);
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
        int n = t ? xcb_query_tree_children_length(t.r) : 0;
        xcb_window_t *kids = t ? xcb_query_tree_children(t.r) : nullptr;
        std::vector<xcb_get_window_attributes_cookie_t> attrs(n);
        std::vector<xcb_get_geometry_cookie_t> geos(n);
        for (int i = 0; i < n; i++) {
            attrs[i] = xcb_get_window_attributes(c_, kids[i]);
            geos[i] = xcb_get_geometry(c_, kids[i]);
        }
        for (int i = 0; i < n; i++) {
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c_, attrs[i], nullptr));
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, geos[i], nullptr));
            if (kids[i] == hide || !a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE ||
                a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || g->depth != depth_)
                continue;
            QRect w(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
            QRect part = w & hole;
            if (part.isEmpty()) continue;
            uint32_t named = xcb_generate_id(c_);
            xcb_composite_name_window_pixmap(c_, kids[i], named);
            xcb_copy_area(c_, named, p, gc_, (int16_t)(part.x() - w.x()), (int16_t)(part.y() - w.y()),
                          (int16_t)(part.x() - r.x()), (int16_t)(part.y() - r.y()), (uint16_t)part.width(),
                          (uint16_t)part.height());
            xcb_free_pixmap(c_, named);
        }
        if (fetch(p, QRect(QPoint(0, 0), r.size()))) {
            if (hidden) *hidden = true;
            return shm_ ? image_ : plain_.data();
        }
    }
    if (!fetch(from, r)) return nullptr;
    return shm_ ? image_ : plain_.data();
}

uint8_t *XGrabber::grabWindow(uint32_t win, QSize *size) {
    gone_ = false;
    if (!c_) return nullptr;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, win), nullptr));
    if (!g) {
        gone_ = true;
        return nullptr;
    }
    *size = QSize(g->width, g->height);
    if (g->width < 1 || g->height < 1) return nullptr;
    QRect r(0, 0, g->width, g->height);
    if (composite_) {
        if (redirected_ != win) {
            xcb_composite_redirect_window(c_, win, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            redirected_ = win;
        }
        uint32_t named = xcb_generate_id(c_);
        bool ok = checked(c_, xcb_composite_name_window_pixmap_checked(c_, win, named));
        ok = ok && fetch(named, r);
        xcb_free_pixmap(c_, named);
        if (ok) return shm_ ? image_ : plain_.data();
    }
    // Without composite: what of the window shows on the screen.
    if (!fetch(win, r)) return nullptr;
    return shm_ ? image_ : plain_.data();
}
