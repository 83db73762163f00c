// One node of a layer tree: the display app's own stand-in for a Core
// Animation layer. Geometry is y-down, as on Android: a layer's bounds start
// at (0, 0), its position is where its top-left corner lies in its parent,
// and a flip mirrors it inside its own bounds. Only the compositor draws it.
#pragma once
#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <memory>
#include <vector>

class SceneSurface;

struct Layer {
    QSizeF bounds;
    QPointF position;
    double scale_x = 1, scale_y = 1; // a root's fit into its view
    double opacity = 1;
    bool opaque = false; // no blending: the contents' alpha is not used
    bool masks = false;  // clips its sublayers to its bounds
    QColor background;   // invalid: none
    std::shared_ptr<SceneSurface> contents;
    int32_t format = 0;               // the record's Android pixel format, a hint for the contents
    bool bgra = false;                // the record says the pixels are BGRA
    QRectF contents_rect{0, 0, 1, 1}; // unit rectangle of the contents shown
    bool flip_h = false, flip_v = false;
    std::vector<std::shared_ptr<Layer>> sublayers;
};
