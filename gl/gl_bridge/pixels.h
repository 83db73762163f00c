// Pixel work of the driver on buffer memory: YUV 4:2:0 to RGBA, the red and
// blue swap, and a frame copied into a window buffer. Sizes come from buffer
// handles that other processes made: every function stays inside the bytes
// it is told the buffer has.
#pragma once
#include "common/gfx_buffer.h"

#include <cstdint>

// Converts a YV12 or YCbCr_420_888 image into w x h RGBA pixels (rows of w x 4
// bytes), BT.601 limited range. The caller has checked the buffer's sizes
// (tarvel_buffer_check).
void tarvel_yuv_to_rgba(const uint8_t *src, int format, int w, int h, int s, uint8_t *dst);
// Copies w x h 4-byte pixels with bytes 0 and 2 swapped, from rows of
// src_row bytes into rows of w x 4 bytes.
void tarvel_swap_rb(const uint8_t *src, uint64_t src_row, int w, int h, uint8_t *dst);

// A frame read back from GL (RGBA rows of fw x 4 bytes, bottom row first)
// copied into a 4-byte window buffer of bw x bh pixels with the given stride,
// top row first, within its size bytes; opaque sets every alpha byte. Returns
// the rows copied.
int tarvel_copy_frame(const uint8_t *frame, int fw, int fh, uint8_t *dst, int bw, int bh, int stride, uint64_t size,
                      bool opaque);
