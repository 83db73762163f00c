// Picture conversions: the two RGBA to YUV paths and the 4:2:0 views.
#include "camera/core/image.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Image, RgbaToYuvOnBothPaths) {
    // A solid colour: libyuv's studio range on planar output, the full-range
    // coefficients on interleaved output.
    const int w = 4, h = 2;
    std::vector<uint32_t> rgba(w * h, 0xff0080ffu); // R 255, G 128, B 0
    std::vector<uint8_t> planar(w * h * 3 / 2);
    android_ycbcr p = yuv::NV21init(w, h, planar.data());
    ASSERT_TRUE(conv::rgba2yuv(w, h, rgba.data(), p));
    EXPECT_NEAR(planar[0], 147, 3);         // 16 + (66 R + 129 G + 25 B) / 256
    EXPECT_NEAR(planar[w * h], 54, 3);      // 128 + (-38 R - 74 G + 112 B) / 256
    EXPECT_NEAR(planar[w * h + 2], 193, 3); // 128 + (112 R - 94 G - 18 B) / 256

    std::vector<uint8_t> nv(w * h * 2, 0xee); // room past the one chroma row
    android_ycbcr i{};
    i.y = nv.data(), i.ystride = w;
    i.cr = nv.data() + w * h, i.cb = nv.data() + w * h + 1, i.cstride = w, i.chroma_step = 2;
    ASSERT_TRUE(conv::rgba2yuv(w, h, rgba.data(), i));
    EXPECT_EQ(nv[0], (255 * 19595 + 128 * 38469) >> 16);
    int64_t sr = 4 * 255, sg = 4 * 128, sb = 0;
    EXPECT_EQ(nv[w * h + 1], (32768 * sb - 21709 * sg - 11058 * sr + (128ll << 18)) >> 18);
    EXPECT_EQ(nv[w * h], (32768 * sr - 27439 * sg - 5328 * sb + (128ll << 18)) >> 18);
    // V of pure red lies above 127 x 2^18: it saturates.
    std::vector<uint32_t> red(w * h, 0xff0000ffu);
    ASSERT_TRUE(conv::rgba2yuv(w, h, red.data(), i));
    EXPECT_EQ(nv[w * h], 255);
    EXPECT_EQ(nv[w * h + 4], 0xee); // nothing is written past the chroma row
    EXPECT_FALSE(conv::rgba2yuv(3, 2, rgba.data(), p));
}

TEST(Image, Nv21Views) {
    EXPECT_EQ(yuv::NV21size(640, 480), 460800u);
    std::vector<uint8_t> mem(yuv::NV21size(4, 2));
    android_ycbcr v = yuv::NV21init(4, 2, mem.data());
    EXPECT_EQ((uint8_t *)v.cb - mem.data(), 8);
    EXPECT_EQ((uint8_t *)v.cr - mem.data(), 10);
    EXPECT_EQ(v.cstride, 2u);

    // Interleaved V, U of a 4x4 picture into two planes.
    std::vector<uint8_t> src(16 + 8);
    for (int k = 0; k < 8; k++) src[16 + k] = (uint8_t)(k & 1 ? 100 + k : 200 + k);
    android_ycbcr s{};
    s.y = src.data(), s.ystride = 4, s.cr = src.data() + 16, s.cb = src.data() + 17, s.cstride = 4, s.chroma_step = 2;
    std::vector<uint8_t> scratch;
    android_ycbcr p = yuv::toNV21Shallow(4, 4, s, &scratch);
    EXPECT_EQ(p.y, s.y);
    EXPECT_EQ(p.chroma_step, 1u);
    auto *cb = (uint8_t *)p.cb, *cr = (uint8_t *)p.cr;
    EXPECT_EQ(cb[0], 101);
    EXPECT_EQ(cb[3], 107);
    EXPECT_EQ(cr[0], 200);
    EXPECT_EQ(cr[2], 204);
    EXPECT_EQ(yuv::toNV21Shallow(4, 2, v, &scratch).cb, v.cb);
    EXPECT_DEATH(yuv::NV21size(3, 2), "\\(width & 1\\) \\|\\| \\(height & 1\\)");
}

} // namespace
