// Picture conversions of the provider: RGBA to YUV 4:2:0 and views of a
// 4:2:0 picture as three planes.
#pragma once
#include <system/graphics.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace conv {
// RGBA pixels (bytes R, G, B, A) of an even width and height into dst:
// libyuv's BT.601 conversion when dst is planar, full-range coefficients for
// interleaved chroma.
bool rgba2yuv(int width, int height, const uint32_t *rgba, const android_ycbcr &dst);
} // namespace conv

namespace yuv {
size_t NV21size(int width, int height);
// Planar 4:2:0 in mem: Y (stride width), then Cb, then Cr (stride width / 2).
android_ycbcr NV21init(int width, int height, void *mem);
// src itself when planar, else its chroma copied into two planes in scratch.
android_ycbcr toNV21Shallow(int width, int height, const android_ycbcr &src, std::vector<uint8_t> *scratch);
} // namespace yuv
