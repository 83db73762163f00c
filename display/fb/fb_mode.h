// Frame buffer mode: every new frame of the layer list composed off screen,
// exactly as the window mode composes the whole display, and written into the
// guest's frame buffer file under its frame counter. Never returns; the
// program ends --seconds after started_at (the media time start-up took once
// the scene was set up).
#pragma once
#include <QString>

class Scene;

[[noreturn]] void fb_mode(Scene &scene, const QString &path, double seconds, double started_at);
