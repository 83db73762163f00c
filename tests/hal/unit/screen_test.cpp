// The software compositor: one pixel at a time for the rules that matter
// (plane alpha, clipping, blending, byte orders, YUV, flips), and the frame
// buffer file's header and counter.
#include "common/gfx_buffer.h"
#include "common/screen_fb.h"
#include "hal/screen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using rgba = std::array<int, 4>;

// The layer points into px rather than copying it, so the vector must outlive the layer and must
// not reallocate. Crop and frame both cover the whole picture, which makes the scale 1:1 until a
// test changes one of them. Blend 1 is "none".
screen_layer buffer_layer(const std::vector<uint8_t> &px, int w, int h, int format) {
    screen_layer l{};
    l.pixels = px.data();
    // The stride equals the width, which fits the four-byte formats; the YUV tests overwrite it
    // with the byte stride of their luma rows.
    l.width = w, l.height = h, l.stride = w, l.format = format;
    l.crop[2] = (float)w, l.crop[3] = (float)h;
    l.frame[2] = w, l.frame[3] = h;
    l.blend = 1;
    l.alpha = 1.0f;
    return l;
}

// Draws one layer onto a destination of one colour; the pixel at (x, y).
rgba draw_one(const screen_layer &l, rgba under, int w = 4, int h = 4, int x = 0, int y = 0) {
    std::vector<uint8_t> dst((size_t)w * h * 4);
    // The four values of under repeat through the buffer, so a pixel the layer leaves alone reads
    // back as exactly under.
    for (size_t i = 0; i < dst.size(); i++) dst[i] = (uint8_t)under[i % 4];
    draw(l, dst.data(), w, h, w);
    const uint8_t *p = &dst[((size_t)y * w + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Each case draws onto a single pixel and compares all four channels exactly, so the rounding is
// part of what is checked. The pixel vectors stand before the table because its layers point into
// them.
TEST(Compositor, PixelRules) {
    std::vector<uint8_t> rgba_px = {0, 0, 0, 0}, red_bgra = {0, 0, 255, 255}, rgbx = {10, 20, 30, 0},
                         half = {100, 50, 0, 128}, white = {255, 255, 255, 255};
    // Without pixels the layer is filled from color. Its 4x4 frame is larger than the 1x1
    // destination of the table, so it is clipped as well.
    screen_layer colour{};
    colour.frame[2] = colour.frame[3] = 4;
    colour.blend = 1;
    colour.alpha = 1.0f;
    colour.color[0] = 1.0f, colour.color[3] = 1.0f;
    struct {
        const char *what;
        screen_layer l;
        rgba under, want;
    } cases[] = {
        {"RGBX alpha byte 0 is opaque",
         buffer_layer(rgbx, 1, 1, TARVEL_FMT_RGBX_8888),
         {1, 2, 3, 255},
         {10, 20, 30, 255}},
        {"premultiplied transparent pixel leaves the destination",
         [&] {
             auto l = buffer_layer(rgba_px, 1, 1, 1);
             l.blend = 2;
             return l;
         }(),
         {9, 8, 7, 255},
         {9, 8, 7, 255}},
        {"BGRA 0 0 255 255 is red",
         buffer_layer(red_bgra, 1, 1, TARVEL_FMT_BGRA_8888),
         {0, 0, 0, 255},
         {255, 0, 0, 255}},
        {"the same bytes as RGBA are blue",
         buffer_layer(red_bgra, 1, 1, TARVEL_FMT_RGBA_8888),
         {0, 0, 0, 255},
         {0, 0, 255, 255}},
        {"blend none ignores the alpha byte",
         buffer_layer(half, 1, 1, 1),
         {0, 0, 200, 255},
         {100, 50, 0, 255}},
        {"premultiplied over",
         [&] {
             // Half has alpha 128, which leaves 127 parts of 255 for the destination: blue is (127
             // * 200 + 127) / 255 = 100. The source is added as it stands, giving 100, 50, 100.
             auto l = buffer_layer(half, 1, 1, 1);
             l.blend = 2;
             return l;
         }(),
         {0, 0, 200, 255},
         {100 + (127 * 0 + 127) / 255, 50, 0 + (127 * 200 + 127) / 255, 255}},
        {"coverage premultiplies first",
         [&] {
             // The same pixel is first multiplied by its own alpha: red (100 * 128 + 127) / 255 =
             // 50 and green 25. The destination's share is the same as in the premultiplied case,
             // so blue is 100 again.
             auto l = buffer_layer(half, 1, 1, 1);
             l.blend = 3;
             return l;
         }(),
         {0, 0, 200, 255},
         {(100 * 128 + 127) / 255, (50 * 128 + 127) / 255, (127 * 200 + 127) / 255, 255}},
        {"plane alpha 0.5 is 128",
         [&] {
             // 0.5 * 255 is 127.5 and has to round up; cutting it off would give 127.
             auto l = buffer_layer(white, 1, 1, 1);
             l.alpha = 0.5f;
             return l;
         }(),
         {0, 0, 0, 255},
         {128, 128, 128, 255}},
        {"plane alpha 0.001 is not drawn",
         [&] {
             // 0.001 * 255 is about 0.26, which rounds to a plane alpha of 0, so the destination
             // stays.
             auto l = buffer_layer(white, 1, 1, 1);
             l.alpha = 0.001f;
             return l;
         }(),
         {5, 5, 5, 255},
         {5, 5, 5, 255}},
        {"NaN plane alpha is not drawn",
         [&] {
             // Comparisons with NaN are false, so a range check written the wrong way round would
             // let it through to an integer conversion that C++ leaves undefined.
             auto l = buffer_layer(white, 1, 1, 1);
             l.alpha = NAN;
             return l;
         }(),
         {5, 5, 5, 255},
         {5, 5, 5, 255}},
        {"plane alpha above 1 counts as 1",
         [&] {
             // 7e30 times 255 is far beyond an int, so the value has to be limited before it is
             // converted.
             auto l = buffer_layer(white, 1, 1, 1);
             l.alpha = 7e30f;
             return l;
         }(),
         {5, 5, 5, 255},
         {255, 255, 255, 255}},
        {"colour layer", colour, {0, 9, 0, 255}, {255, 0, 0, 255}},
        {"zero-width frame draws nothing",
         [&] {
             // The frame holds edges, not sizes: right equal to left is an empty frame.
             auto l = colour;
             l.frame[2] = 0;
             return l;
         }(),
         {0, 9, 0, 255},
         {0, 9, 0, 255}},
    };
    for (auto &c : cases) EXPECT_EQ(draw_one(c.l, c.under, 1, 1), c.want) << c.what;
}

// The triples are video-range BT.601: for 81, 90, 240 red comes to about 1.164 * 65 + 1.596 * 112
// = 254. The tolerance of 2 leaves room for such rounding.
TEST(Compositor, YuvToRgb) {
    struct {
        int y, u, v;
        rgba want;
    } cases[] = {{16, 128, 128, {0, 0, 0, 255}},
                 {235, 128, 128, {255, 255, 255, 255}},
                 {81, 90, 240, {255, 0, 0, 255}},
                 {145, 54, 34, {0, 255, 0, 255}}};
    for (auto &c : cases) {
        for (int32_t fmt : {TARVEL_FMT_YV12, TARVEL_FMT_YCBCR_420_888}) {
            // A 2x2 picture: stride 16 luma, then the chroma planes.
            int stride = 16;
            // The plane offsets come from the shared layout function, so the loop need not know in
            // which order a format stores U and V.
            tarvel_yuv_planes p = tarvel_yuv_layout(fmt, (uint64_t)stride, 2);
            std::vector<uint8_t> px(p.u + 64, 0);
            for (int j = 0; j < 2; j++)
                for (int i = 0; i < 2; i++) px[(size_t)j * stride + i] = (uint8_t)c.y;
            // With 4:2:0 subsampling one chroma sample serves all four pixels of a 2x2 picture.
            // Reading back pixel (1, 1) checks that it uses that sample and the second luma row.
            px[p.v] = (uint8_t)c.v;
            px[p.u] = (uint8_t)c.u;
            screen_layer l = buffer_layer(px, 2, 2, fmt);
            l.stride = stride;
            rgba got = draw_one(l, {1, 1, 1, 255}, 2, 2, 1, 1);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(got[k], c.want[k], 2) << fmt << " Y " << c.y << " channel " << k;
            EXPECT_EQ(got[3], 255);
        }
    }
    // The exact ends of the range.
    std::vector<uint8_t> px(16 * 2 + 64 * 2, 128);
    // All other bytes are 128, so chroma is neutral wherever the planes lie and luma alone
    // decides. Here the match must be exact: 16 is full black and 235 full white.
    px[0] = 16;
    screen_layer l = buffer_layer(px, 1, 1, TARVEL_FMT_YV12);
    l.stride = 16;
    EXPECT_EQ(draw_one(l, {9, 9, 9, 255}, 1, 1), (rgba{0, 0, 0, 255}));
    // The layer still points at px, so changing the byte is enough; the layer needs no rebuilding.
    px[0] = 235;
    EXPECT_EQ(draw_one(l, {9, 9, 9, 255}, 1, 1), (rgba{255, 255, 255, 255}));
}

TEST(Compositor, ScalingFlipsClippingAndCrop) {
    // 100 columns, each of its own value: a horizontally flipped layer
    // shows column 99 at destination column 0.
    std::vector<uint8_t> px(100 * 4);
    // Red carries the column number, so channel 0 of a drawn pixel tells which source column it
    // came from.
    for (int i = 0; i < 100; i++) px[(size_t)i * 4] = (uint8_t)i, px[(size_t)i * 4 + 3] = 255;
    screen_layer l = buffer_layer(px, 100, 1, 1);
    l.transform = 1;
    EXPECT_EQ(draw_one(l, {0, 0, 0, 255}, 100, 1, 0, 0)[0], 99);
    EXPECT_EQ(draw_one(l, {0, 0, 0, 255}, 100, 1, 99, 0)[0], 0);
    // Scaled by two: destination columns 0 and 1 take source column 0.
    l.transform = 0;
    // Sampling is at pixel centres: column 1 reads 1.5 * 100 / 200 = 0.75, so source column 0, and
    // column 2 reads 1.25, so source column 1.
    l.frame[2] = 200;
    EXPECT_EQ(draw_one(l, {0, 0, 0, 255}, 200, 1, 1, 0)[0], 0);
    EXPECT_EQ(draw_one(l, {0, 0, 0, 255}, 200, 1, 2, 0)[0], 1);
    EXPECT_EQ(draw_one(l, {0, 0, 0, 255}, 200, 1, 199, 0)[0], 99);
    // A frame partly left of the display is clipped at 0, the source
    // following the frame.
    l.frame[0] = -50, l.frame[2] = 50;
    // The frame is still 100 wide, from -50 to 50. Destination column 0 is its 50th column and
    // must show source column 50, not 0.
    EXPECT_EQ(draw_one(l, {0, 0, 0, 255}, 100, 1, 0, 0)[0], 50);
    // A crop beyond the buffer skips those pixels rather than clamping.
    l.frame[0] = 0, l.frame[2] = 100;
    l.crop[0] = 50, l.crop[2] = 150;
    // The crop is 100 wide and starts at 50, so column 49 reads source column 99, the last one.
    // Column 50 would read column 100, which does not exist, and keeps the 7 below it.
    EXPECT_EQ(draw_one(l, {7, 7, 7, 255}, 100, 1, 49, 0)[0], 99);
    EXPECT_EQ(draw_one(l, {7, 7, 7, 255}, 100, 1, 50, 0)[0], 7);
    // Vertical flip.
    std::vector<uint8_t> col(3 * 4);
    for (int j = 0; j < 3; j++) col[(size_t)j * 4] = (uint8_t)(10 * j), col[(size_t)j * 4 + 3] = 255;
    screen_layer v = buffer_layer(col, 1, 3, 1);
    v.transform = 2;
    EXPECT_EQ(draw_one(v, {0, 0, 0, 255}, 1, 3, 0, 0)[0], 20);
    // Crops and frames far beyond the integer range read nothing outside
    // the buffer and write nothing outside the destination.
    screen_layer wild = buffer_layer(px, 100, 1, 1);
    // The width of this crop, 6e38, overflows a float to infinity, and the frame's width of
    // 4294967295 does not fit a signed 32-bit int. Transform 3 asks for both flips at once.
    wild.crop[0] = -3e38f, wild.crop[2] = 3e38f, wild.crop[1] = NAN;
    wild.frame[0] = INT32_MIN, wild.frame[1] = INT32_MIN, wild.frame[2] = INT32_MAX,
    wild.frame[3] = INT32_MAX;
    wild.transform = 3;
    // The 64 bytes behind the 8x8 picture are a guard: they must still hold 0xee after the draw.
    std::vector<uint8_t> dst(8 * 8 * 4 + 64, 0xee);
    draw(wild, dst.data(), 8, 8, 8);
    for (size_t i = 8 * 8 * 4; i < dst.size(); i++)
        ASSERT_EQ(dst[i], 0xee) << "written beyond the destination";
}

// Scaled up four times, each destination row and column shows its own
// source pixel: RGBA and YV12 (whose pixels are converted once for the
// columns they cover); where the crop runs past the buffer, each row keeps
// what lay below it.
TEST(Compositor, ScaledUpRowsAndColumns) {
    std::vector<uint8_t> rgb(2 * 2 * 4);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            uint8_t *q = &rgb[(size_t)(y * 2 + x) * 4];
            // Red tells the column and green the row. The added 1 keeps every source pixel
            // different from the destination, whose red and green are 0.
            q[0] = (uint8_t)(10 * x + 1), q[1] = (uint8_t)(10 * y + 1), q[2] = 0, q[3] = 255;
        }
    // YV12 of 2x2 with a 16-byte stride: luma 16 (black) and 235 (white) by
    // column on row 0, white on row 1; chroma neutral.
    std::vector<uint8_t> yuv(16 * 2 + 2 * 16, 128);
    yuv[0] = 16, yuv[1] = 235, yuv[16] = 235, yuv[17] = 235;
    for (int kind = 0; kind < 2; kind++)
        for (float crop_right : {2.0f, 4.0f}) {
            screen_layer l = kind ? buffer_layer(yuv, 2, 2, TARVEL_FMT_YV12) : buffer_layer(rgb, 2, 2, 1);
            if (kind) l.stride = 16;
            l.frame[2] = l.frame[3] = 8;
            // At 4 the crop is twice as wide as the buffer, so the right half of the frame has no
            // source pixels.
            l.crop[2] = crop_right;
            std::vector<uint8_t> dst(8 * 8 * 4);
            // Blue holds the destination's own row number. If a scaled row were repeated by
            // copying the whole row above, the skipped pixels would bring the wrong number with
            // them.
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) dst[(size_t)(y * 8 + x) * 4 + 2] = (uint8_t)y;
            draw(l, dst.data(), 8, 8, 8);
            int wrong = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    // Both indices are taken at pixel centres. With crop right 2, x = 3 gives
                    // 0.875, column 0, and x = 4 gives 1.125, column 1; with 4, x = 4 gives 2.25,
                    // past the buffer. For rows, y = 3 gives 7 / 8 = 0 and y = 4 gives 9 / 8 = 1.
                    int i = (int)((x + 0.5f) * crop_right / 8), j = (y * 2 + 1) / 8;
                    rgba want = {0, 0, y, 0};
                    if (i < 2 && !kind) want = {10 * i + 1, 10 * j + 1, 0, 255};
                    if (i < 2 && kind)
                        want = i == 0 && j == 0 ? rgba{0, 0, 0, 255} : rgba{255, 255, 255, 255};
                    const uint8_t *p = &dst[(size_t)(y * 8 + x) * 4];
                    wrong += rgba{p[0], p[1], p[2], p[3]} != want;
                }
            EXPECT_EQ(wrong, 0) << (kind ? "YV12" : "RGBA") << ", crop right " << crop_right;
        }
}

TEST(Compositor, ConvertIsTheWholeBufferOpaque) {
    std::vector<uint8_t> px = {1, 2, 3, 0, 4, 5, 6, 7};
    screen_layer l = buffer_layer(px, 2, 1, TARVEL_FMT_BGRA_8888);
    // Each of these would change the result of a draw; the conversion must ignore them all. The
    // bytes 1, 2, 3, 0 become 3, 2, 1 with alpha 255, in their original place.
    l.crop[0] = 1, l.alpha = 0.1f, l.transform = 1, l.blend = 2;
    std::vector<uint8_t> dst(2 * 4, 0);
    screen_convert(l, dst.data(), 2);
    EXPECT_EQ(dst, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
}

// screen_open must come first: screen_compose takes no handle and draws into the picture opened
// last. The test watches through a read-only shared mapping of its own, which outlasts its
// descriptor.
TEST(FrameBufferFile, HeaderCounterAndPicture) {
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/hal-unit-screen.fb";
    ASSERT_EQ(screen_open(path.c_str(), 4, 2), 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto *h = (const tarvel_fb_header *)mmap(nullptr, tarvel_fb_size(4, 2), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(h, MAP_FAILED);
    EXPECT_EQ(h->magic, TARVEL_FB_MAGIC);
    EXPECT_EQ(h->width, 4u);
    EXPECT_EQ(h->height, 2u);
    EXPECT_EQ(h->counter, 0u);
    screen_layer c{};
    // Right and bottom edges are exclusive: the layer covers columns 1 and 2 of row 0.
    c.frame[0] = 1, c.frame[2] = 3, c.frame[3] = 1;
    c.blend = 1, c.alpha = 1.0f;
    c.color[1] = 1.0f, c.color[3] = 1.0f;
    screen_compose(&c, 1);
    EXPECT_EQ(h->counter, 1u);
    const uint8_t *p = tarvel_fb_pixels(h);
    std::vector<uint8_t> got(p, p + 32), want(32, 0);
    for (int i = 0; i < 8; i++) want[(size_t)i * 4 + 3] = 255;
    // Bytes 5 and 9 are the green of pixels 1 and 2; the rest stays opaque black.
    want[4 + 1] = want[8 + 1] = 255;
    EXPECT_EQ(got, want);
    screen_compose(nullptr, 0);
    EXPECT_EQ(h->counter, 2u);
    EXPECT_EQ(p[5], 0) << "each frame starts from opaque black";
    // Cut by another process: whole again at the next frame, which goes on
    // from the counter the file holds (nothing, once cut).
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    // Nothing may be read through h or p between the cut and this call, since touching a mapped
    // page beyond the end of a file raises SIGBUS.
    screen_compose(&c, 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, tarvel_fb_size(4, 2));
    // The counter stood at 2, but the cut file reads as 0, so the next frame makes it 1.
    EXPECT_EQ(h->counter, 1u);
    EXPECT_EQ(h->magic, TARVEL_FB_MAGIC);
    EXPECT_EQ(p[4 + 1], 255);
    unlink(path.c_str());
}

} // namespace
