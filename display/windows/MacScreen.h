// Where the Mac's coordinates meet X11's. The window code keeps every
// rectangle as the Mac does (points, y growing upward from the bottom left of
// the main screen, the display laid over that screen) and converts here, and
// only here, when it talks to Qt. Without a screen both frames are
// (0, 0, 1440, 900).
#pragma once
#include <QMarginsF>
#include <QRect>
#include <QRectF>

class QWidget;

namespace MacScreen {
// The main screen's frame and visible frame, in Mac coordinates.
QRectF frame();
QRectF visible();
bool present();
// A Mac rectangle as a Qt global rectangle (rounded to whole pixels), and back.
QRect to_qt(const QRectF &mac);
QRectF from_qt(const QRect &qt);
// The frame the window manager draws around a top-level window (its
// _NET_FRAME_EXTENTS), in points, the title bar in the top margin. For a
// window it has not framed yet, the window manager is asked what it would
// draw around a new window (_NET_REQUEST_FRAME_EXTENTS, for a window of this
// helper's own that is never shown, so that the window itself is left as it
// is) and its answer waited for up to wait_ms. False when it is not known
// (no X server, a window manager that does not tell, a window not framed
// yet), *out then all zero.
bool frame_extents(QWidget *window, int wait_ms, QMarginsF *out);
} // namespace MacScreen
