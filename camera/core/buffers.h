// The graphics buffers of the provider and of its fixtures: this system's
// buffer handles (one memfd and sixteen ints), allocated in the layout the
// allocator of guest_hal_service gives its memfd buffers, checked before they
// are mapped, and locked for the CPU as the graphics mapper locks them.
#pragma once
#include <cutils/native_handle.h>
#include <system/graphics.h>

#include <cstdint>

namespace gfx {

// A new buffer (null when the size or format is refused or no memory is to
// be had); stride in pixels. Freed with freeBuffer.
native_handle_t *allocate(int width, int height, int format, uint64_t usage, uint32_t *stride = nullptr);
// An owned copy of a handle that came from elsewhere (descriptors
// duplicated), when it is a buffer of this system lying inside its memory
// (also RAW16, which only the camera service makes); else null.
native_handle_t *importBuffer(const native_handle_t *h);
void freeBuffer(native_handle_t *h);

struct info {
    int width, height, stride, format;
    uint64_t usage, data_size, id;
};
bool describe(const native_handle_t *h, info *out);

// Maps the pixels (0 on success, a negative error number otherwise); the
// rectangle must lie inside the buffer (a BLOB buffer is width bytes wide).
int lock(const native_handle_t *h, uint64_t usage, int left, int top, int width, int height, void **out);
// The planes of a YCbCr 4:2:0 buffer.
int lockYCbCr(const native_handle_t *h, uint64_t usage, int left, int top, int width, int height,
              android_ycbcr *out);
int unlock(const native_handle_t *h);

// Waits for a fence descriptor to signal: 0, or -ETIME when timeout_ms passed.
int sync_wait(int fd, int timeout_ms);

} // namespace gfx
