// JPEG compression of a YUV 4:2:0 picture with an EXIF block and an optional
// thumbnail, into a fixed buffer.
#pragma once
#include <system/camera_metadata.h>
#include <system/graphics.h>

#include <cstddef>

namespace jpeg {
// Bytes written to dst (at most capacity), 0 on failure.
size_t compressYUV(const android_ycbcr &image, unsigned width, unsigned height, const camera_metadata_t *metadata,
                   void *dst, size_t capacity);
} // namespace jpeg
