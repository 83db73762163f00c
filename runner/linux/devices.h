// The emulated devices behind marked descriptors: the evdev touch screen and
// keyboard, the ALSA card (playback, capture, control) and the Android log
// socket. Opening the device paths and marking the descriptors is the file
// view's; what the marked descriptors do is each kind's record of
// operations (fdtable.h), in the device's own file.
#pragma once
#include <cstdint>

// The emulated display size from TARVEL_DISPLAY_SIZE ("%dx%d", both at least
// 64; else 720x1280), read once: 0 width, 1 height.
int evdev_size(int which);
