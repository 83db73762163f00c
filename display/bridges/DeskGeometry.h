// Where the desk camera looks, worked out as the Mac does it (points, y
// growing upward): the area of the screen around a window's content, grown
// to at least 16:9 and 4:3 and kept on the screen, the window's place in it,
// and the frame size in pixels (at most 2048 a side, even). Plain maths.
#pragma once
#include <QRectF>
#include <QSize>

struct DeskConfig {
    QRectF area;   // the captured area A, Mac points
    QRectF source; // A in the screen's top-left coordinates (points, y down)
    QRectF winRel; // the window in A: fractions, y from the top
    QSize frame;   // the frame's pixels
};

// screen: the screen's frame, content: the window's content rectangle (both
// Mac points); scale: pixels per point.
DeskConfig desk_config(const QRectF &screen, const QRectF &content, double scale);
// The window's rectangle in a frame of w x h pixels from winRel.
QRect desk_window_in(const QRectF &winRel, int w, int h);
