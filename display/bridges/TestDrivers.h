// The timed test drivers of the command line: one tap (--tap x y, after
// --tap-after seconds) and one snapshot of the first window 3 s after it
// (--snapshot), a frame recorder that composes every shown task window into
// one picture per interval (--record, headless), and the headless pictures
// of every task window, refreshed every 5 s (--headless). Main thread only.
#pragma once
#include "display/app/options.h"

#include <QSize>
#include <QString>

class Launcher;
class QImage;
class Scene;
class WindowManager;

// Schedules what the options ask for; the launcher (null when none) for
// its headless pictures.
void test_drivers_start(const DisplayOptions &opts, const Scene &scene, Launcher *launcher,
                        const WindowManager &windows);

void tap_now(const WindowManager &windows, int x, int y);
void snapshot_now(const WindowManager &windows, const QString &path);
// One recorder step; frame, the recorder's own count of the frames written,
// numbers the picture and goes on by one for it.
void record_step(const Scene &scene, const WindowManager &windows, const QString &dir, const QString &gate,
                 long &frame);
// The headless pictures and descriptions of every task window.
void headless_step(const WindowManager &windows, const QString &dir);
// The recorder's canvas size for a display of w x h pixels.
QSize record_canvas(int w, int h);
