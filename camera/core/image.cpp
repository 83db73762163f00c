/*
 * Converts RGBA pixels to YUV 4:2:0 and presents 4:2:0 pictures as three planes. The chroma_step
 * of a picture decides the path: 1 means separate planes, which go to libyuv or pass through
 * untouched, while other steps are handled by the loops here. The returned android_ycbcr values
 * own nothing and point into the caller's memory or scratch. Odd dimensions make rgba2yuv return
 * false but stop the process in the yuv functions.
 */
#include "camera/core/image.h"

#include "camera/core/log.h"

#include <libyuv/convert.h>

namespace conv {

namespace {
// v is a sum over four pixels with 16-bit fractions, hence the shift by 18. The negative weights
// add up to 32767, so the offset of 128 keeps the sum above zero; pure blue gives 32768 * 1020 =
// 33423360, above kMax, and so 255.
uint8_t chroma(int64_t v) {
    constexpr int64_t kMax = 127ll << 18;
    return v > kMax ? 255 : (uint8_t)((v + (128ll << 18)) >> 18);
}
} // namespace

bool rgba2yuv(int width, int height, const uint32_t *rgba, const android_ycbcr &dst) {
    if ((width & 1) || (height & 1)) return FAILURE_TEXT("(width & 1) || (height & 1)", false);
    if (dst.chroma_step == 1) {
        // libyuv names formats by little-endian word, so its ABGR is R, G, B, A in memory.
        int r = libyuv::ABGRToI420((const uint8_t *)rgba, width * 4, (uint8_t *)dst.y, (int)dst.ystride,
                                   (uint8_t *)dst.cb, (int)dst.cstride, (uint8_t *)dst.cr, (int)dst.cstride, width,
                                   height);
        return r == 0 || FAILURE_TEXT("libyuv::ABGRToI420", false);
    }
    const uint8_t *src = (const uint8_t *)rgba;
    for (int row = 0; row < height; row += 2) {
        const uint8_t *s0 = src + (size_t)row * width * 4, *s1 = s0 + (size_t)width * 4;
        uint8_t *y0 = (uint8_t *)dst.y + (size_t)row * dst.ystride, *y1 = y0 + dst.ystride;
        uint8_t *cb = (uint8_t *)dst.cb + (size_t)(row / 2) * dst.cstride;
        uint8_t *cr = (uint8_t *)dst.cr + (size_t)(row / 2) * dst.cstride;
        for (int col = 0; col < width; col += 2) {
            const uint8_t *p[4] = {s0 + col * 4, s0 + col * 4 + 4, s1 + col * 4, s1 + col * 4 + 4};
            uint8_t *ys[4] = {y0 + col, y0 + col + 1, y1 + col, y1 + col + 1};
            int64_t sr = 0, sg = 0, sb = 0;
            // The luma weights sum to 65535, so the result fits a byte: white gives 254. The sums
            // feed one chroma pair per 2x2 block.
            for (int i = 0; i < 4; i++) {
                *ys[i] = (uint8_t)((p[i][0] * 19595 + p[i][1] * 38469 + p[i][2] * 7471) >> 16);
                sr += p[i][0], sg += p[i][1], sb += p[i][2];
            }
            size_t c = (size_t)(col / 2) * dst.chroma_step;
            cb[c] = chroma(32768 * sb - 21709 * sg - 11058 * sr);
            cr[c] = chroma(32768 * sr - 27439 * sg - 5328 * sb);
        }
    }
    return true;
}

} // namespace conv

namespace yuv {

namespace {
void check_even(int width, int height) { FATAL_IF((width & 1) || (height & 1)); }
} // namespace

size_t NV21size(int width, int height) {
    check_even(width, height);
    return (size_t)width * height * 3 / 2;
}

android_ycbcr NV21init(int width, int height, void *mem) {
    check_even(width, height);
    android_ycbcr r{};
    size_t luma = (size_t)width * height;
    r.y = mem;
    // For 640x480, Cb starts at byte 307200 and Cr at 384000.
    r.cb = (uint8_t *)mem + luma;
    r.cr = (uint8_t *)mem + luma + luma / 4;
    r.ystride = (size_t)width;
    r.cstride = (size_t)width / 2;
    r.chroma_step = 1;
    return r;
}

android_ycbcr toNV21Shallow(int width, int height, const android_ycbcr &src, std::vector<uint8_t> *scratch) {
    check_even(width, height);
    if (src.chroma_step == 1) return src;
    size_t luma = (size_t)width * height;
    // Room for two quarter-size planes. Resizing may move the storage, so a view made earlier from
    // the same scratch must no longer be used.
    scratch->resize(luma / 2);
    uint8_t *cb = scratch->data(), *cr = cb + luma / 4;
    for (int row = 0; row < height / 2; row++) {
        const uint8_t *scb = (const uint8_t *)src.cb + (size_t)row * src.cstride;
        const uint8_t *scr = (const uint8_t *)src.cr + (size_t)row * src.cstride;
        for (int col = 0; col < width / 2; col++) {
            cb[(size_t)row * (width / 2) + col] = scb[(size_t)col * src.chroma_step];
            cr[(size_t)row * (width / 2) + col] = scr[(size_t)col * src.chroma_step];
        }
    }
    android_ycbcr r{};
    // Luma is shared, not copied, so the result is valid only while both src's memory and scratch
    // live.
    r.y = src.y;
    r.ystride = src.ystride;
    r.cb = cb;
    r.cr = cr;
    r.cstride = (size_t)width / 2;
    r.chroma_step = 1;
    return r;
}

} // namespace yuv
