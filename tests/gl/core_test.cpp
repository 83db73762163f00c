// The driver's plain computation: the Mac hold wait on an injected clock,
// pixel conversions and copies, the texture-image hash.
#include "gl/egl_angle/mac_wait.h"
#include "gl/gl_bridge/iotex.h"
#include "gl/gl_bridge/pixels.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// A clock that moves only when the wait naps; a nap can also change the deadline.
uint64_t g_now, g_naps, g_longest;
uint8_t g_trailer[32];
int g_release_after = -1;  // naps after which the display lets go (deadline 0)

void set_deadline(uint64_t d) { memcpy(g_trailer + 24, &d, 8); }

const tarvel_wait_clock g_fake = {
    [] { return g_now; },
    [](uint64_t ns) {
        g_now += ns;
        g_naps++;
        g_longest = ns > g_longest ? ns : g_longest;
        if (--g_release_after == 0) set_deadline(0);
    },
};

tarvel_wait_stats wait_with(uint64_t now, uint64_t deadline, int release_after = -1) {
    g_now = now;
    g_naps = g_longest = 0;
    g_release_after = release_after;
    set_deadline(deadline);
    tarvel_wait_stats st{};
    tarvel_wait_mac(g_trailer, g_fake, st);
    return st;
}

TEST(MacWait, WaitsForTheDeadlineFiftyMillisecondsAtMost) {
    const uint64_t t = 1'000'000'000;
    struct {
        uint64_t now, deadline;
        int release_after;
        uint64_t waited_ns;
        int64_t waits, give_ups;
    } cases[] = {
        {t, 0, -1, 0, 0, 0},                        // never held
        {t, t - 1, -1, 0, 0, 0},                    // already over
        {t, t, -1, 0, 0, 0},                        // over now
        {t, t + 7'000'000, -1, 7'000'000, 1, 0},    // in 7 ms
        {t, t + 5'500'000, -1, 5'500'000, 1, 0},    // the last nap is shorter
        {t, ~0ull, -1, 50'000'000, 1, 1},           // shown now, no end known
        {t, t + 80'000'000, -1, 50'000'000, 1, 1},  // beyond the limit
        {t, ~0ull, 3, 6'000'000, 1, 0},             // let go while waiting
        {~0ull - 10, ~0ull, -1, 0, 0, 1},           // no room for the limit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.deadline - c.now);
        auto st = wait_with(c.now, c.deadline, c.release_after);
        EXPECT_EQ(g_now - c.now, c.waited_ns);
        EXPECT_LE(g_longest, 2'000'000u);
        EXPECT_EQ(st.waits, c.waits);
        EXPECT_EQ(st.give_ups, c.give_ups);
        EXPECT_EQ(st.us_waited, static_cast<int64_t>(c.waited_ns / 1000));
    }
}

TEST(Pixels, YuvToRgba) {
    // 4 x 2 pixels of stride 16: Y everywhere, chroma per 2 x 2 block.
    struct {
        int y, cb, cr;
        uint8_t r, g, b;
    } cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {81, 90, 240, 255, 0, 0}};
    for (int format : {TARVEL_FMT_YV12, TARVEL_FMT_YCBCR_420_888}) {
        for (const auto &c : cases) {
            const int w = 4, h = 2, s = 16;
            std::vector<uint8_t> src(s * h * 2, 0);
            memset(src.data(), c.y, s * h);
            if (format == TARVEL_FMT_YV12) {
                memset(src.data() + s * h, c.cr, 16);
                memset(src.data() + s * h + 16, c.cb, 16);
            } else {
                for (int i = 0; i < s; i += 2) src[s * h + i] = c.cr, src[s * h + i + 1] = c.cb;
            }
            std::vector<uint8_t> out(w * h * 4);
            tarvel_yuv_to_rgba(src.data(), format, w, h, s, out.data());
            for (int p = 0; p < w * h; p++) {
                SCOPED_TRACE(testing::Message() << format << " " << c.y << " pixel " << p);
                EXPECT_EQ(out[p * 4 + 0], c.r);
                EXPECT_EQ(out[p * 4 + 1], c.g);
                EXPECT_EQ(out[p * 4 + 2], c.b);
                EXPECT_EQ(out[p * 4 + 3], 255);
            }
        }
    }
}

TEST(Pixels, SwapAndFrameCopy) {
    const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xee, 0xee, 0xee, 0xee};
    uint8_t dst[8];
    tarvel_swap_rb(src, 12, 2, 1, dst);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 8), (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));

    // A 100 x 50 frame into a 128 x 64 buffer of stride 128: rows 0..49 and
    // columns 0..99, flipped so that row 0 is the top of the picture.
    const int fw = 100, fh = 50, bw = 128, bh = 64;
    std::vector<uint8_t> frame(fw * fh * 4);
    for (int y = 0; y < fh; y++)
        for (int x = 0; x < fw; x++) {
            uint8_t *p = &frame[(y * fw + x) * 4];
            p[0] = y, p[1] = x, p[2] = 7, p[3] = 9;
        }
    for (bool opaque : {false, true}) {
        std::vector<uint8_t> buf(bw * bh * 4, 0xAA);
        EXPECT_EQ(tarvel_copy_frame(frame.data(), fw, fh, buf.data(), bw, bh, bw, buf.size(), opaque), fh);
        for (int y = 0; y < bh; y++)
            for (int x = 0; x < bw; x++) {
                const uint8_t *p = &buf[(y * bw + x) * 4];
                bool inside = y < fh && x < fw;
                ASSERT_EQ(p[0], inside ? fh - 1 - y : 0xAA) << x << "," << y;
                ASSERT_EQ(p[1], inside ? x : 0xAA);
                ASSERT_EQ(p[3], inside ? (opaque ? 255 : 9) : 0xAA);
            }
    }
    // A handle whose stride and height claim more than the buffer holds: only
    // the rows that fit are written.
    std::vector<uint8_t> small(bw * 4 * 10 + 64, 0xAA);
    EXPECT_EQ(tarvel_copy_frame(frame.data(), fw, fh, small.data(), bw, bh, bw, bw * 4 * 10 + 64, false), 10);
    EXPECT_EQ(tarvel_copy_frame(frame.data(), fw, fh, small.data(), bw, bh, bw, 10, false), 0);
    EXPECT_EQ(small[bw * 4 * 10], 0xAA);
}

TEST(TextureImageHash, FullAtItsLimitAndFindableAfterRemovals) {
    int a, b[4];
    // Names that share a home slot form one run; removing from its middle
    // keeps the rest findable.
    for (uint32_t n = 1; n <= 3; n++) EXPECT_TRUE(tarvel_iotex_add(&a, n * TARVEL_IOTEX_SLOTS, &b[n]));
    EXPECT_EQ(tarvel_iotex_take(&a, 2 * TARVEL_IOTEX_SLOTS), &b[2]);
    EXPECT_TRUE(tarvel_iotex_has(&a, 1 * TARVEL_IOTEX_SLOTS));
    EXPECT_EQ(tarvel_iotex_take(&a, 3 * TARVEL_IOTEX_SLOTS), &b[3]);
    EXPECT_EQ(tarvel_iotex_take(&a, 3 * TARVEL_IOTEX_SLOTS), nullptr);
    EXPECT_EQ(tarvel_iotex_take(&a, 1 * TARVEL_IOTEX_SLOTS), &b[1]);
    EXPECT_EQ(tarvel_iotex_count(), 0);

    for (uint32_t n = 1; n <= TARVEL_IOTEX_MAX; n++) ASSERT_TRUE(tarvel_iotex_add(&a, n, b)) << n;
    EXPECT_FALSE(tarvel_iotex_add(&a, TARVEL_IOTEX_MAX + 1, b));
    EXPECT_FALSE(tarvel_iotex_has(&a, TARVEL_IOTEX_MAX + 1));
    for (uint32_t n = 1; n <= TARVEL_IOTEX_MAX; n += 2) ASSERT_EQ(tarvel_iotex_take(&a, n), b);
    for (uint32_t n = 2; n <= TARVEL_IOTEX_MAX; n += 2) ASSERT_TRUE(tarvel_iotex_has(&a, n)) << n;
    for (uint32_t n = 2; n <= TARVEL_IOTEX_MAX; n += 2) ASSERT_EQ(tarvel_iotex_take(&a, n), b);
    EXPECT_EQ(tarvel_iotex_count(), 0);
}

}  // namespace
