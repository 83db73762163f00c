// Android's native window and native window buffer, as the GL driver uses
// them: a window hands out buffers to draw into and takes them back, each
// object counts its references. Written from what the driver expects of them.
#pragma once
#include <cutils/native_handle.h>

#include <cstdint>

extern "C" {

struct android_native_base_t {
    int magic, version;
    void *reserved[4];
    void (*incRef)(android_native_base_t *base);
    void (*decRef)(android_native_base_t *base);
};

struct ANativeWindowBuffer {
    android_native_base_t common;
    int width, height, stride, format, usage_deprecated;
    uintptr_t layerCount;
    void *reserved[1];
    const native_handle_t *handle;
    uint64_t usage;
    void *reserved_proc[7];
};

struct ANativeWindow {
    android_native_base_t common;
    uint32_t flags;
    int minSwapInterval, maxSwapInterval;
    float xdpi, ydpi;
    intptr_t oem[4];
    int (*setSwapInterval)(ANativeWindow *window, int interval);
    void *dequeueBuffer_DEPRECATED, *lockBuffer_DEPRECATED, *queueBuffer_DEPRECATED;
    int (*query)(const ANativeWindow *window, int what, int *value);
    int (*perform)(ANativeWindow *window, int operation, ...);
    void *cancelBuffer_DEPRECATED;
    int (*dequeueBuffer)(ANativeWindow *window, ANativeWindowBuffer **buffer, int *fence);
    int (*queueBuffer)(ANativeWindow *window, ANativeWindowBuffer *buffer, int fence);
    int (*cancelBuffer)(ANativeWindow *window, ANativeWindowBuffer *buffer, int fence);
};

}  // extern "C"

enum {
    NATIVE_WINDOW_WIDTH = 0,
    NATIVE_WINDOW_HEIGHT = 1,
    NATIVE_WINDOW_DEFAULT_WIDTH = 6,
    NATIVE_WINDOW_DEFAULT_HEIGHT = 7,
    NATIVE_WINDOW_CONSUMER_USAGE_BITS = 10,
};
enum { NATIVE_WINDOW_SET_BUFFERS_TRANSFORM = 6 };
enum { NATIVE_WINDOW_TRANSFORM_FLIP_V = 2 };
// The consumer usage bit of a window whose buffers go to the composer.
enum : uint64_t { TARVEL_USAGE_HW_COMPOSER = 0x800 };
