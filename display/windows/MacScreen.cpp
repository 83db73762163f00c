/*
 * Converts rectangles between the app's y-up points and Qt's y-down global coordinates, and asks
 * the X server how thick the window manager's frame is. Both conversions use the primary screen's
 * origin and height, read afresh on each call, so they undo each other up to rounding as long as
 * the screen stays the same. The frame query goes over Qt's own xcb connection and can block its
 * caller for the wait it is given.
 */
#include "display/windows/MacScreen.h"

#include "display/app/x11.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace MacScreen {

// Null before the application object exists as well as when no screen is connected.
static QScreen *main_screen() {
    return qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
}

bool present() {
    return main_screen() != nullptr;
}

// The origin is (0, 0) wherever Qt places the primary screen; to_qt and from_qt add and take away
// that offset.
QRectF frame() {
    QScreen *s = main_screen();
    if (!s) return QRectF(0, 0, 1440, 900);
    return QRectF(0, 0, s->geometry().width(), s->geometry().height());
}

QRectF visible() {
    QScreen *s = main_screen();
    if (!s) return QRectF(0, 0, 1440, 900);
    return from_qt(s->availableGeometry());
}

// The top edge is the screen height less the rectangle's upper y: on a screen 900 high, y 100 and
// height 200 give 900 - 300 = 600. The size is rounded apart from the position, so moving a
// rectangle by a fraction never changes its width or height.
QRect to_qt(const QRectF &mac) {
    QScreen *s = main_screen();
    QPoint origin = s ? s->geometry().topLeft() : QPoint(0, 0);
    double h = frame().height();
    int x = (int)std::lround(mac.x()), w = (int)std::lround(mac.width());
    int hh = (int)std::lround(mac.height());
    int y = (int)std::lround(h - (mac.y() + mac.height()));
    return QRect(origin.x() + x, origin.y() + y, w, hh);
}

QRectF from_qt(const QRect &qt) {
    QScreen *s = main_screen();
    QPoint origin = s ? s->geometry().topLeft() : QPoint(0, 0);
    double h = frame().height();
    return QRectF(qt.x() - origin.x(), h - (qt.y() - origin.y() + qt.height()), qt.width(), qt.height());
}

namespace {

// The four CARDINALs of _NET_FRAME_EXTENTS (left, right, top, bottom).
bool read_extents(xcb_connection_t *c, xcb_window_t w, xcb_atom_t extents, uint32_t out[4]) {
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    // A missing property gives a reply of length 0, so only a full set of four 32-bit values is
    // copied and out is otherwise left alone.
    bool ok = r && r->format == 32 && xcb_get_property_value_length(r) == 16;
    if (ok) memcpy(out, xcb_get_property_value(r), 16);
    free(r);
    return ok;
}

bool wm_supports(xcb_connection_t *c, xcb_window_t root, xcb_atom_t what) {
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, x11_atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 4096), nullptr);
    bool found = false;
    if (r && r->format == 32) {
        auto *atoms = (const xcb_atom_t *)xcb_get_property_value(r);
        // The value's length is in bytes, and each atom takes four.
        for (int i = 0; i < xcb_get_property_value_length(r) / 4 && !found; i++) found = atoms[i] == what;
    }
    free(r);
    return found;
}

} // namespace

bool frame_extents(QWidget *window, int wait_ms, QMarginsF *out) {
    *out = QMarginsF();
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c || !window) return false;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_atom_t extents = x11_atom(c, "_NET_FRAME_EXTENTS");
    uint32_t e[4] = {0, 0, 0, 0};
    // A window that exists already (made native only here would change how
    // the window manager first places it).
    bool known = window->testAttribute(Qt::WA_WState_Created) && read_extents(c, (xcb_window_t)window->winId(), extents, e);
    xcb_atom_t request = x11_atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    // The probe is tried only when the window manager lists the request as supported; otherwise
    // the loop below would use up wait_ms for nothing.
    if (!known && wait_ms > 0 && wm_supports(c, root, request)) {
        xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_client_message_event_t m = {};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = probe;
        m.type = request;
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       (const char *)&m);
        xcb_flush(c);
        // Looks every 2 ms until the extents appear on the probe or the time is up; the probe is
        // destroyed either way.
        QElapsedTimer t;
        t.start();
        while (!(known = read_extents(c, probe, extents, e)) && t.elapsed() < wait_ms) usleep(2000);
        xcb_destroy_window(c, probe);
        xcb_flush(c);
    }
    if (!known) return false;
    // X11 counts device pixels and orders them left, right, top, bottom, while QMarginsF takes
    // left, top, right, bottom. Extents 2, 2, 60, 4 at a ratio of 2 become margins 1, 30, 1, 2.
    double dpr = window->devicePixelRatioF() > 0 ? window->devicePixelRatioF() : 1;
    *out = QMarginsF(e[0] / dpr, e[2] / dpr, e[1] / dpr, e[3] / dpr);
    return true;
}

} // namespace MacScreen
