// Where the Mac's coordinates meet X11's. The window code keeps every
// rectangle as the Mac does (points, y growing upward from the bottom left of
// the main screen, the display laid over that screen) and converts here, and
// only here, when it talks to Qt. Without a screen both frames are
// (0, 0, 1440, 900).
#pragma once
#include <QRect>
#include <QRectF>

namespace MacScreen {
// The main screen's frame and visible frame, in Mac coordinates.
QRectF frame();
QRectF visible();
bool present();
// A Mac rectangle as a Qt global rectangle (rounded to whole pixels), and back.
QRect to_qt(const QRectF &mac);
QRectF from_qt(const QRect &qt);
} // namespace MacScreen
