/*
 * Each question to the X server goes out and waits for its reply before the next, so a listing
 * costs several round trips per window. Replies belong to the caller and are released with free,
 * which accepts the null of a failed request. A window may vanish between two requests, and its
 * entry then keeps the defaults for what could not be read. Without a connection the listing is
 * empty and the stacking function gives its input back in the order it came.
 */
#include "display/bridges/XWindowList.h"

#include "display/app/x11.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Empty when the property is missing, has another type or cannot be read. The length limit counts
// 4-byte units, so 1 << 16 allows 256 KiB.
QByteArray property(xcb_connection_t *c, uint32_t w, xcb_atom_t prop, xcb_atom_t type) {
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1 << 16), nullptr);
    QByteArray b;
    if (r && r->type != XCB_NONE)
        b = QByteArray((const char *)xcb_get_property_value(r),
                       xcb_get_property_value_length(r) * (r->format / 8));
    free(r);
    return b;
}

} // namespace

QString x_window_name(const XWindowEntry &e) {
    return e.title.isEmpty() ? e.klass : e.title;
}

QList<XWindowEntry> x_client_windows() {
    QList<XWindowEntry> out;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c) return out;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_atom_t list = x11_atom(c, "_NET_CLIENT_LIST"), utf8 = x11_atom(c, "UTF8_STRING"),
               name = x11_atom(c, "_NET_WM_NAME"), pid = x11_atom(c, "_NET_WM_PID");
    QByteArray ids = property(c, root, list, XCB_ATOM_WINDOW);
    for (int i = 0; i + 4 <= ids.size(); i += 4) {
        XWindowEntry e;
        memcpy(&e.id, ids.constData() + i, 4);
        QByteArray t = property(c, e.id, name, utf8);
        // The older WM_NAME is asked for as STRING, which is Latin-1; a window that stores it in
        // another encoding ends up with an empty title.
        e.title = t.isEmpty() ? QString::fromLatin1(property(c, e.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))
                              : QString::fromUtf8(t);
        QByteArray p = property(c, e.id, pid, XCB_ATOM_CARDINAL);
        if (p.size() >= 4) memcpy(&e.pid, p.constData(), 4);
        // "instance\0class\0"
        QList<QByteArray> cls = property(c, e.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).split('\0');
        // "term\0Term\0" splits into "term", "Term" and an empty part. value() gives an empty
        // array past the end, so a short or missing property needs no check of its length.
        e.klass = QString::fromLatin1(cls.value(1));
        if (e.klass.isEmpty()) e.klass = QString::fromLatin1(cls.value(0));
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, e.id), nullptr);
        e.viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, e.id), nullptr);
        xcb_translate_coordinates_reply_t *tr =
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, e.id, root, 0, 0), nullptr);
        // The geometry's own x and y count from the parent, which may be the window manager's
        // frame, so the corner comes from translating the window's 0,0 to the root.
        if (g && tr) e.frame = QRect(tr->dst_x, tr->dst_y, g->width, g->height);
        free(g);
        free(tr);
        out << e;
    }
    return out;
}

QList<uint32_t> x_front_to_back(const QList<uint32_t> &windows) {
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c) return windows;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The root's children come bottom to top.
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    QList<uint32_t> stack;
    if (t) {
        xcb_window_t *kids = xcb_query_tree_children(t);
        stack = QList<uint32_t>(kids, kids + xcb_query_tree_children_length(t));
    }
    free(t);
    QList<QPair<qsizetype, uint32_t>> placed;
    for (uint32_t w : windows) {
        // The window's ancestor among the root's children (-1: none, last).
        uint32_t top = w;
        // Climbs parent by parent until a child of the root is met. The root's parent is 0, and so
        // is the result for a window that is gone; 0 is not in the stack, so indexOf gives -1. The
        // limit of 64 bounds the round trips.
        for (int depth = 0; depth < 64 && top && !stack.contains(top); depth++) {
            xcb_query_tree_reply_t *up = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
            top = up ? up->parent : 0;
            free(up);
        }
        placed.append({stack.indexOf(top), w});
    }
    // A higher index is nearer the front: indexes 0, 2, -1 come out as 2, 0, -1. Windows under the
    // same top-level window keep the order they were given in.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    QList<uint32_t> out;
    for (const auto &p : placed) out << p.second;
    return out;
}
