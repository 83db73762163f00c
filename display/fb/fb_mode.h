// Frame buffer mode: every new frame of the layer list composed off screen,
// exactly as the window mode composes the whole display, and written into the
// guest's frame buffer file under its frame counter. Never returns; the
// program ends after --seconds.
#pragma once
#include <QString>

class Scene;

[[noreturn]] void fb_mode(Scene &scene, const QString &path, double seconds);
