/*
 * Converts and copies 4-byte pixels on the CPU, row by row, with no state between calls. Offsets
 * are computed in 64 bits so that large images do not overflow an int. The frame copy also trims
 * its columns and rows to what both sides hold.
 */
#include "gl/gl_bridge/pixels.h"

#include <cstring>

namespace {

uint8_t clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v); }

}  // namespace

void tarvel_yuv_to_rgba(const uint8_t *src, int format, int w, int h, int s, uint8_t *dst) {
    tarvel_yuv_planes p = tarvel_yuv_layout(format, static_cast<uint64_t>(s), static_cast<uint64_t>(h));
    for (int y = 0; y < h; y++) {
        const uint8_t *yrow = src + p.y + static_cast<uint64_t>(y) * p.y_stride;
        const uint8_t *vrow = src + p.v + static_cast<uint64_t>(y / 2) * p.c_stride;
        const uint8_t *urow = src + p.u + static_cast<uint64_t>(y / 2) * p.c_stride;
        for (int x = 0; x < w; x++) {
            int cr = vrow[(x / 2) * p.c_step], cb = urow[(x / 2) * p.c_step];
            // 4640 is 298 * 16 - 128: black at 16 is taken off and half of 256 added for rounding.
            // Luma 16 gives 128 >> 8 = 0, and 235 gives 65390 >> 8 = 255.
            int yy = 298 * yrow[x] - 4640;
            uint8_t *o = dst + (static_cast<uint64_t>(y) * w + x) * 4;
            o[0] = clamp8((yy + 409 * (cr - 128)) >> 8);
            o[1] = clamp8((yy - 100 * (cb - 128) - 208 * (cr - 128)) >> 8);
            o[2] = clamp8((yy + 516 * (cb - 128)) >> 8);
            o[3] = 255;
        }
    }
}

void tarvel_swap_rb(const uint8_t *src, uint64_t src_row, int w, int h, uint8_t *dst) {
    for (int y = 0; y < h; y++) {
        const uint8_t *s = src + y * src_row;
        uint8_t *d = dst + static_cast<uint64_t>(y) * w * 4;
        for (int x = 0; x < w; x++, s += 4, d += 4) {
            // Source and destination must not be the same memory: byte 0 would be overwritten
            // before it is read for byte 2.
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = s[3];
        }
    }
}

int tarvel_copy_frame(const uint8_t *frame, int fw, int fh, uint8_t *dst, int bw, int bh, int stride, uint64_t size,
                      bool opaque) {
    if (fw < 1 || fh < 1 || bw < 1 || bh < 1 || stride < 1) return 0;
    int cols = fw < bw ? fw : bw, rows = fh < bh ? fh : bh;
    if (cols > stride) cols = stride;
    uint64_t row_bytes = static_cast<uint64_t>(stride) * 4;
    // A row is written only where it lies whole inside the buffer.
    uint64_t cols_bytes = static_cast<uint64_t>(cols) * 4;
    // The last row needs its pixels but not its padding. With 16 bytes of pixels, rows of 20 bytes
    // and a size of 36, (36 - 16) / 20 + 1 gives 2 rows.
    uint64_t fit = size < cols_bytes ? 0 : (size - cols_bytes) / row_bytes + 1;
    if (static_cast<uint64_t>(rows) > fit) rows = static_cast<int>(fit);
    for (int i = 0; i < rows; i++) {
        uint8_t *d = dst + i * row_bytes;
        // The source row counts down from the top of the image, so a frame taller than the buffer
        // loses its bottom rows.
        memcpy(d, frame + static_cast<uint64_t>(fh - 1 - i) * fw * 4, static_cast<uint64_t>(cols) * 4);
        if (opaque)
            for (int x = 0; x < cols; x++) d[x * 4 + 3] = 255;
    }
    return rows;
}
