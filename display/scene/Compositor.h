// The one place that draws layer trees: window views, the frame buffer mode
// and the off-screen pictures all come through here, so they show the same
// pixels for the same scene.
#pragma once
#include "display/scene/Layer.h"

#include <QImage>

class QPainter;

// Draws a layer and its sublayers with the painter's current transform as
// the layer's parent space.
void compose(QPainter &p, const Layer &layer);
// The layer tree drawn alone into an image of its bounds (its own position
// and scale left out); a null image for bounds under 1 x 1.
QImage render_image(const Layer &layer, QImage::Format format = QImage::Format_ARGB32_Premultiplied);
