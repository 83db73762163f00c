// The emulated devices behind marked descriptors: the evdev touch screen and
// keyboard, the ALSA card (playback, capture, control) and the Android log
// socket. Opening the device paths and marking the descriptors is the file
// view's; these are what the marked descriptors do.
#pragma once
#include <cstdint>

// The emulated display size from TARVEL_DISPLAY_SIZE ("%dx%d", both at least
// 64; else 720x1280), read once: 0 width, 1 height.
int evdev_size(int which);

// An evdev ioctl of device kind 1 (touch) or 2 (keyboard): a Linux result.
int64_t evdev_ioctl(int kind, uint32_t request, uint64_t arg);
// PCM and control-device ioctls: a Linux result.
int64_t pcm_ioctl(int fd, int kind, uint32_t request, uint64_t arg);
int64_t sndctl_ioctl(uint32_t request, uint64_t arg);

// PCM readiness for poll: 0 ready now, -1 never, else nanoseconds until it
// becomes ready. kind 1 playback, 2 capture.
int64_t pcm_ready_in(int kind);
