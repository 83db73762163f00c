// The application icon, drawn at any size from one 1024-point design.
#pragma once
#include <QImage>

QImage tarvel_icon_image(int pixels);
