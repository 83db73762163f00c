// The status item's image, drawn in code: a window outline with three
// buttons and a phone in front of it, black on clear, 18 x 18 points, a mask
// the desktop tints.
#pragma once
#include <QIcon>
#include <QImage>

// The image drawn at pixels x pixels.
QImage tarvel_menubar_picture(int pixels);
// The mask icon, at 1, 2 and 3 times 18 pixels.
QIcon tarvel_menubar_image();
