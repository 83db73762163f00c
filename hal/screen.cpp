// The frame buffer file and the software compositor. Only the layer's pixels
// inside its buffer are read (a crop beyond the buffer skips them), and only
// the destination's pixels are written, whatever the frame and crop say.
#include "hal/screen.h"

#include "common/gfx_buffer.h"
#include "common/screen_fb.h"
#include "hal/shared_files.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

shared_file g_fb; // the frame buffer file
uint8_t *g_back;
int32_t g_w, g_h;

// Truncation toward zero of a coordinate, kept far from the integer limits
// (NaN counts as outside every buffer).
int64_t trunc_coord(float v) {
    if (!(v > -1e12f)) return INT64_MIN / 4;
    if (v > 1e12f) return INT64_MAX / 4;
    return (int64_t)v;
}

int clamp255(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

void yuv_to_rgb(int y8, int u8, int v8, int *c) {
    int y = 298 * y8 - 4640, v = v8 - 128, u = u8 - 128;
    c[0] = clamp255((y + 409 * v) >> 8);
    c[1] = clamp255((y - 208 * v - 100 * u) >> 8);
    c[2] = clamp255((y + 516 * u) >> 8);
    c[3] = 255;
}

enum source_kind { RGBA, BGRA, RGBX, YV12, NV21, COLOUR };

// One row of a layer of kind K over destination columns x0..x1 (cols: their
// source columns, -1 outside the buffer; j: the source row). The source
// fetch is chosen at compile time, so the pixel loop does one thing.
template <source_kind K>
void draw_row(const screen_layer &l, int64_t j, const int64_t *cols, bool unit, const int *colour, int a,
              uint8_t *out, int64_t x0, int64_t x1) {
    uint64_t s = (uint64_t)l.stride, h = (uint64_t)l.height;
    // An opaque 4-byte buffer drawn one to one: a copy of its row, which is
    // what most frames are (an app's full-screen window).
    if ((K == RGBA || K == RGBX || K == BGRA) && unit && a == 255 && l.blend == 1) {
        const uint8_t *q = l.pixels + ((uint64_t)j * s + (uint64_t)cols[0]) * 4;
        uint8_t *d = out + x0 * 4;
        size_t n = (size_t)(x1 - x0);
        if (K == BGRA) {
            for (size_t k = 0; k < n; k++)
                d[4 * k] = q[4 * k + 2], d[4 * k + 1] = q[4 * k + 1], d[4 * k + 2] = q[4 * k],
                      d[4 * k + 3] = 255;
        } else {
            memcpy(d, q, n * 4);
            for (size_t k = 0; k < n; k++) d[4 * k + 3] = 255;
        }
        return;
    }
    const uint8_t *px = l.pixels, *luma = nullptr, *vrow = nullptr, *urow = nullptr;
    if (K == YV12 || K == NV21) {
        tarvel_yuv_planes p = tarvel_yuv_layout(l.format, s, h);
        luma = px + (uint64_t)j * s;
        vrow = px + p.v + (uint64_t)(j / 2) * p.c_stride;
        urow = px + p.u + (uint64_t)(j / 2) * p.c_stride;
    }
    const uint8_t *line = K <= RGBX ? px + (uint64_t)j * s * 4 : nullptr;
    // A scaled-up YUV layer meets each source pixel several times in a row:
    // converted once.
    int64_t last = -1;
    int yuv[4] = {};
    for (int64_t x = x0; x < x1; x++) {
        int c[4];
        if (K == COLOUR) {
            memcpy(c, colour, sizeof c);
        } else {
            int64_t i = cols[x - x0];
            if (i < 0) continue;
            if (K == YV12 || K == NV21) {
                if (i != last) {
                    uint64_t at = K == YV12 ? (uint64_t)(i / 2) : (uint64_t)(i / 2) * 2;
                    yuv_to_rgb(luma[i], urow[at], vrow[at], yuv);
                    last = i;
                }
                memcpy(c, yuv, sizeof c);
            } else {
                const uint8_t *q = line + i * 4;
                c[0] = q[K == BGRA ? 2 : 0], c[1] = q[1], c[2] = q[K == BGRA ? 0 : 2];
                c[3] = K == RGBX ? 255 : q[3];
            }
        }
        if (l.blend == 3)
            for (int k = 0; k < 3; k++) c[k] = (c[k] * c[3] + 127) / 255;
        int sa = l.blend == 1 ? 255 : c[3];
        uint8_t *d = out + x * 4;
        if (a < 255) {
            for (int k = 0; k < 3; k++) c[k] = (a * c[k] + 127) / 255;
            sa = (a * sa + 127) / 255;
        } else if (sa == 255) {
            d[0] = (uint8_t)c[0], d[1] = (uint8_t)c[1], d[2] = (uint8_t)c[2], d[3] = 255;
            continue;
        }
        for (int k = 0; k < 3; k++) {
            int v = c[k] + ((255 - sa) * d[k] + 127) / 255;
            d[k] = (uint8_t)(v > 255 ? 255 : v);
        }
        d[3] = 255;
    }
}

} // namespace

void draw(const screen_layer &l, uint8_t *dst, int32_t w, int32_t h, int32_t row) {
    // Plane alpha 0..1 as 0..255; NaN and values far beyond 1 are kept away
    // from the integer conversion.
    if (!(l.alpha > 0.0f)) return;
    int a = (int)fmaf(l.alpha < 2.0f ? l.alpha : 2.0f, 255.0f, 0.5f);
    if (a < 1) return;
    if (a > 255) a = 255;
    int64_t left = l.frame[0], top = l.frame[1], right = l.frame[2], bottom = l.frame[3];
    int64_t fw = right - left, fh = bottom - top;
    if (fw <= 0 || fh <= 0) return;
    float sx = 0, sy = 0;
    if (l.pixels) {
        sx = (l.crop[2] - l.crop[0]) / (float)fw;
        sy = (l.crop[3] - l.crop[1]) / (float)fh;
    }
    bool flip_h = l.transform & 1, flip_v = l.transform & 2;
    int64_t x0 = left > 0 ? left : 0, x1 = right < w ? right : w;
    if (x1 <= x0) return;
    // The source column of every destination column, the same for each row
    // (-1: outside the buffer).
    std::vector<int64_t> cols;
    if (l.pixels) {
        cols.resize((size_t)(x1 - x0));
        for (int64_t x = x0; x < x1; x++) {
            int64_t i = trunc_coord(l.crop[0] + ((float)(x - left) + 0.5f) * sx);
            if (flip_h) i = trunc_coord(l.crop[0]) + trunc_coord(l.crop[2] - 1) - i;
            cols[(size_t)(x - x0)] = i >= 0 && i < l.width ? i : -1;
        }
    }
    bool unit = l.pixels && cols[0] >= 0, inside = true;
    for (size_t k = 1; unit && k < cols.size(); k++) unit = cols[k] == cols[0] + (int64_t)k;
    for (size_t k = 0; inside && k < cols.size(); k++) inside = cols[k] >= 0;
    // An opaque layer (blend none, full plane alpha) writes every pixel of its
    // columns whatever lies below, so a row drawn from the same source row as
    // the row above it is a copy of that row.
    bool reuse = inside && a == 255 && l.blend == 1;
    const uint8_t *above = nullptr;
    int64_t above_j = -1;
    int colour[4] = {};
    source_kind kind = COLOUR;
    if (!l.pixels)
        for (int k = 0; k < 4; k++) colour[k] = clamp255((int)(l.color[k] * 255.0f + 0.5f));
    else if (l.format == TARVEL_FMT_YV12)
        kind = YV12;
    else if (l.format == TARVEL_FMT_YCBCR_420_888)
        kind = NV21;
    else
        kind = l.format == TARVEL_FMT_BGRA_8888 ? BGRA : l.format == TARVEL_FMT_RGBX_8888 ? RGBX : RGBA;
    for (int64_t y = top > 0 ? top : 0; y < h && y < bottom; y++) {
        int64_t j = 0;
        if (l.pixels) {
            j = trunc_coord(l.crop[1] + ((float)(y - top) + 0.5f) * sy);
            if (flip_v) j = trunc_coord(l.crop[1]) + trunc_coord(l.crop[3] - 1) - j;
            if (j < 0 || j >= l.height) continue;
        }
        uint8_t *out = dst + ((uint64_t)y * (uint64_t)row) * 4;
        if (reuse && above && j == above_j) {
            memcpy(out + x0 * 4, above + x0 * 4, (size_t)(x1 - x0) * 4);
            continue;
        }
        above = out, above_j = j;
        switch (kind) {
        case RGBA:
            draw_row<RGBA>(l, j, cols.data(), unit, colour, a, out, x0, x1);
            break;
        case BGRA:
            draw_row<BGRA>(l, j, cols.data(), unit, colour, a, out, x0, x1);
            break;
        case RGBX:
            draw_row<RGBX>(l, j, cols.data(), unit, colour, a, out, x0, x1);
            break;
        case YV12:
            draw_row<YV12>(l, j, cols.data(), unit, colour, a, out, x0, x1);
            break;
        case NV21:
            draw_row<NV21>(l, j, cols.data(), unit, colour, a, out, x0, x1);
            break;
        case COLOUR:
            draw_row<COLOUR>(l, j, cols.data(), unit, colour, a, out, x0, x1);
            break;
        }
    }
}

void screen_convert(const screen_layer &l, uint8_t *dst, int32_t row) {
    screen_layer one = l;
    one.crop[0] = one.crop[1] = 0;
    one.crop[2] = (float)l.width;
    one.crop[3] = (float)l.height;
    one.frame[0] = one.frame[1] = 0;
    one.frame[2] = l.width;
    one.frame[3] = l.height;
    one.blend = 1;
    one.alpha = 1.0f;
    one.transform = 0;
    draw(one, dst, l.width, l.height, row);
}

int screen_open(const char *path, int32_t width, int32_t height) {
    shared_file f;
    if (!shared_file_open(f, path, tarvel_fb_size((uint64_t)width, (uint64_t)height))) {
        perror(path);
        return -1;
    }
    g_back = (uint8_t *)malloc((size_t)width * (size_t)height * 4);
    if (!g_back) {
        perror("malloc");
        close(f.fd);
        return -1;
    }
    g_fb = f;
    g_w = width, g_h = height;
    tarvel_fb_header h{TARVEL_FB_MAGIC, (uint32_t)width, (uint32_t)height, 0};
    shared_file_write(g_fb, 0, &h, sizeof h);
    return 0;
}

bool screen_ready() {
    return g_fb.fd >= 0;
}

void screen_compose(const screen_layer *layers, int count) {
    if (g_fb.fd < 0) return;
    size_t n = (size_t)g_w * (size_t)g_h;
    // Opaque black: the bytes 0 0 0 255 of each pixel.
    std::fill_n((uint32_t *)g_back, n, 0xff000000u);
    for (int i = 0; i < count; i++) draw(layers[i], g_back, g_w, g_h, g_w);
    // The counter goes on from the file's: the display app's frame buffer
    // mode writes frames too, while it reads the layer list.
    shared_file_whole(g_fb);
    constexpr uint64_t at = offsetof(tarvel_fb_header, counter);
    uint32_t c;
    shared_file_read(g_fb, at, &c, 4);
    c &= ~TARVEL_FB_BUSY;
    uint32_t busy = c | TARVEL_FB_BUSY;
    // The header with the busy counter: it puts back a header that was cut.
    tarvel_fb_header h{TARVEL_FB_MAGIC, (uint32_t)g_w, (uint32_t)g_h, busy};
    shared_file_write(g_fb, 0, &h, sizeof h);
    shared_file_write(g_fb, sizeof(tarvel_fb_header), g_back, n * 4);
    shared_file_settle(g_fb, at, busy, tarvel_fb_next(c), TARVEL_FB_BUSY);
}
