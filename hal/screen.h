// The frame buffer file and the software compositor: nearest-sample scaling,
// flips, YUV to RGB and blending of layers into RGBA pictures.
#pragma once
#include <cstdint>

// One layer to draw.
struct screen_layer {
    const uint8_t *pixels; // the buffer's first pixel; null for a colour layer
    int32_t width, height;
    int32_t stride;    // pixels a row
    int32_t format;    // 5: BGRA byte order; 2: alpha byte ignored; 35 and YV12: YUV
    float crop[4];     // left, top, right, bottom in buffer pixels
    int32_t frame[4];  // left, top, right, bottom in destination pixels
    int32_t blend;     // 1 none, 2 premultiplied, 3 coverage
    float alpha;       // plane alpha
    float color[4];    // colour layers
    int32_t transform; // bit 0 flip horizontally, bit 1 vertically
    int32_t reserved;
};

// Makes the frame buffer file of width x height at path; 0, or -1 (with the
// error on standard error) and no frame buffer.
int screen_open(const char *path, int32_t width, int32_t height);
// One frame of these layers, lowest first; nothing without a frame buffer.
void screen_compose(const screen_layer *layers, int count);
// Draws one layer into an RGBA destination of w x h pixels, rows of row pixels.
void draw(const screen_layer &layer, uint8_t *dst, int32_t w, int32_t h, int32_t row);
// The layer's whole buffer one to one as opaque RGBA into dst (rows of row pixels).
void screen_convert(const screen_layer &layer, uint8_t *dst, int32_t row);
// Whether the compositor has a frame buffer.
bool screen_ready();
