// The application icon, drawn at any size from one 1024-point design.
#pragma once
#include <QColor>
#include <QImage>

QImage tarvel_icon_image(int pixels);

// The status item's image: a window outline with three buttons and a phone
// in front of it, 18 x 18 points drawn at pixels x pixels in colour c
// (the Mac tints it as a template image).
QImage tarvel_menubar_image(int pixels, const QColor &c);
