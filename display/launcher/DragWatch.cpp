/*
 * Watches for drags over a private X connection and reports the local files they carry. The
 * constructor subscribes to owner changes of the drag selection; each new owner is asked for its
 * URI list, and the answer arrives later as a separate event that readEvents turns into fileDrag.
 * A socket notifier drives the reading from the Qt event loop.
 */
#include "display/launcher/DragWatch.h"

#include "display/app/x11.h"

#include <QSocketNotifier>
#include <QUrl>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>

DragWatch::DragWatch(QObject *parent) : QObject(parent) {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        // xcb_connect returns an object even when connecting fails, and it still has to be
        // released.
        if (c) xcb_disconnect(c);
        return;
    }
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) {
        xcb_disconnect(c);
        return;
    }
    // XFixes expects the client to state its version before other requests; the reply itself is
    // not needed.
    xcb_xfixes_query_version_reply_t *v =
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
    free(v);
    // Set only after both checks, so watching() stays false after an early return.
    conn_ = c;
    firstEvent_ = ext->first_event;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window_ = xcb_generate_id(c);
    // Never mapped: it only receives the selection events and holds the property with the answer.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    selection_ = x11_atom(c, "XdndSelection");
    uriList_ = x11_atom(c, "text/uri-list");
    property_ = x11_atom(c, "TARVEL_DRAG_FILES");
    xcb_xfixes_select_selection_input(c, window_, selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(c);
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(c), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
}

DragWatch::~DragWatch() {
    if (conn_) xcb_disconnect(conn_);
}

void DragWatch::readEvents() {
    // Drains all queued events, since one wake-up of the socket can stand for several.
    while (xcb_generic_event_t *e = xcb_poll_for_event(conn_)) {
        // Drops the top bit, which marks events sent by another client, as selection answers are.
        uint8_t type = e->response_type & 0x7f;
        if (type == firstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
            auto *n = (xcb_xfixes_selection_notify_event_t *)e;
            // A new owner: a drag has begun. Ask its source for the files.
            if (n->owner != XCB_NONE)
                xcb_convert_selection(conn_, window_, selection_, uriList_, property_,
                                      n->selection_timestamp);
            xcb_flush(conn_);
        } else if (type == XCB_SELECTION_NOTIFY) {
            auto *n = (xcb_selection_notify_event_t *)e;
            QStringList paths;
            // No property means the source refused the conversion; fileDrag then goes out with an
            // empty list.
            if (n->property != XCB_NONE) {
                // The length counts 4-byte units, so at most 256 KiB are read; the 1 deletes the
                // property once it is read whole.
                xcb_get_property_reply_t *r = xcb_get_property_reply(
                    conn_,
                    xcb_get_property(conn_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
                    nullptr);
                if (r) {
                    QByteArray text((const char *)xcb_get_property_value(r),
                                    xcb_get_property_value_length(r));
                    for (const QByteArray &line : text.split('\n')) {
                        // Trimming removes the carriage return that ends each line of a URI list.
                        QUrl u(QString::fromUtf8(line.trimmed()));
                        if (u.isLocalFile()) paths << u.toLocalFile();
                    }
                    free(r);
                }
            }
            emit fileDrag(paths);
        }
        free(e);
    }
}
