// The graphics formats shared by the HAL service, the GL side and the display
// app, on both architectures: the buffer handle and its layouts, the handle
// check, the trailer words, the layer list and its seqlock, the frame buffer
// counter and the vsync stamps.
#include "common/gfx_buffer.h"
#include "common/screen_fb.h"
#include "common/screen_layers.h"
#include "common/vsync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Prints bytes in memory order, so a little-endian 32-bit 1 reads "01000000". The golden strings
// below therefore fix field offsets and byte order as well as values. The buffer holds two digits
// and the terminator.
std::string hex(const void *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", ((const uint8_t *)p)[i]), s += b;
    return s;
}

TEST(BufferFormats, LayoutsAsTheAllocatorHandsThemOut) {
    for (const auto &g : tarvel_layout_goldens) {
        const tarvel_format_info *f = tarvel_format_lookup(g.format);
        ASSERT_NE(f, nullptr) << g.format;
        tarvel_buffer_layout l;
        ASSERT_TRUE(tarvel_buffer_layout_for(*f, g.width, g.height, 0, g.iosurface, &l)) << g.format;
        SCOPED_TRACE(std::to_string(g.format) + " " + std::to_string(g.width) + "x" +
                     std::to_string(g.height));
        EXPECT_EQ(l.stride, g.stride);
        EXPECT_EQ(l.pixel_bytes, g.pixel_bytes);
        EXPECT_EQ(l.data_size, g.data_size);
        EXPECT_EQ(l.total, g.total);
        // The product is widened before multiplying so that the expected value cannot overflow 32
        // bits.
        EXPECT_EQ(l.bytes_per_row, (uint64_t)g.stride * f->bytes_per_pixel);
    }
    // Reserved size adds to the total; negative counts as 0.
    tarvel_buffer_layout l;
    ASSERT_TRUE(tarvel_buffer_layout_for(*tarvel_format_lookup(1), 720, 1280, 100, true, &l));
    // 720 * 1280 * 4 is 3686400, already a multiple of 16384, and one more 16384 bytes for the
    // trailer makes 3702784. The reserved bytes are added as they are, without rounding.
    EXPECT_EQ(l.total, 3702784u + 100);
    ASSERT_TRUE(tarvel_buffer_layout_for(*tarvel_format_lookup(1), 720, 1280, -5, true, &l));
    EXPECT_EQ(l.total, 3702784u);
    // Sizes that are not positive, or whose bytes cannot be had, are refused
    // instead of wrapping.
    EXPECT_FALSE(tarvel_buffer_layout_for(*tarvel_format_lookup(1), 0, 1, 0, true, &l));
    EXPECT_FALSE(tarvel_buffer_layout_for(*tarvel_format_lookup(1), 1, -1, 0, true, &l));
    // At 8 bytes a pixel this is about 2^65 bytes, more than 64 bits can hold.
    EXPECT_FALSE(tarvel_buffer_layout_for(*tarvel_format_lookup(22), INT32_MAX, INT32_MAX, 0, false, &l));
    // The pixels alone, 6400000000 bytes, would fit in 64 bits; it is the reserved size that takes
    // the total beyond the signed range.
    EXPECT_FALSE(tarvel_buffer_layout_for(*tarvel_format_lookup(1), 40000, 40000, INT64_MAX, false, &l));
    EXPECT_FALSE(
        tarvel_buffer_layout_for(*tarvel_format_lookup(TARVEL_FMT_YV12), INT32_MAX, INT32_MAX, 0, false, &l));
}

// The byte order of a surface depends on usage as well as format: format 1 is BGRA with usage
// 0x300 but RGBA with 0x33. Formats that get no surface return 0. For the YUV formats the byte
// count per pixel is that of the luma plane, 1.
TEST(BufferFormats, FormatTableAndSurfaceByteOrder) {
    struct {
        int32_t format;
        uint64_t usage;
        int bpp;
        bool iosurface, yuv;
        uint32_t surface;
    } cases[] = {
        {1, 0x300, 4, true, false, TARVEL_SURF_BGRA},
        {1, 0x33, 4, true, false, TARVEL_SURF_RGBA},
        {2, 0x20, 4, true, false, TARVEL_SURF_RGBA},
        {5, 0x33, 4, true, false, TARVEL_SURF_BGRA},
        {43, 0x30, 4, true, false, TARVEL_SURF_RGBA},
        {3, 0, 3, false, false, 0},
        {4, 0x33, 2, true, false, TARVEL_SURF_L565},
        {22, 0, 8, true, false, TARVEL_SURF_RGHA},
        {33, 0x33, 1, true, false, TARVEL_SURF_L008},
        {56, 0, 1, true, false, TARVEL_SURF_L008},
        {35, 0, 1, false, true, 0},
        {0x32315659, 0, 1, false, true, 0},
    };
    for (const auto &c : cases) {
        const tarvel_format_info *f = tarvel_format_lookup(c.format);
        ASSERT_NE(f, nullptr) << c.format;
        EXPECT_EQ(f->bytes_per_pixel, c.bpp) << c.format;
        EXPECT_EQ(f->iosurface, c.iosurface) << c.format;
        EXPECT_EQ(f->yuv, c.yuv) << c.format;
        EXPECT_EQ(tarvel_surface_format(*f, c.usage), c.surface) << c.format << " usage " << c.usage;
    }
    // Codes next to known ones must not match. Lookup answers null for them, so a caller has to
    // test the pointer before using it.
    for (int32_t bad : {0, -1, 6, 34, 0x32315658}) EXPECT_EQ(tarvel_format_lookup(bad), nullptr) << bad;
    std::string magic;
    // The magic spells its name from the highest byte down, so on a little-endian machine the
    // bytes in memory read the other way round. The layer list and frame buffer magics below are
    // checked in memory order instead.
    for (int sh = 24; sh >= 0; sh -= 8) magic += (char)(TARVEL_BUFFER_MAGIC >> sh);
    EXPECT_EQ(magic, "TAGB");
}

TEST(BufferFormats, HandleIntsAndTheirGolden) {
    tarvel_buffer_ints b{TARVEL_BUFFER_MAGIC, 720, 1280, 720, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The 64-bit values are stored as pairs of 32-bit halves and must go through the helper,
    // because a handle carries plain ints.
    tarvel_put_u64(b.usage_lo, b.usage_hi, 0x33);
    tarvel_put_u64(b.id_lo, b.id_hi, 7);
    tarvel_put_u64(b.data_size_lo, b.data_size_hi, 3686400);
    tarvel_put_u64(b.reserved_lo, b.reserved_hi, 100);
    EXPECT_EQ(hex(&b, sizeof b), tarvel_handle_golden);
    // Element 0 takes the place of the descriptor, which is why the record is written and read
    // from ints + 1.
    int ints[1 + 16] = {5};
    tarvel_buffer_to_ints(b, ints + 1);
    tarvel_buffer_ints back = tarvel_buffer_from_ints(ints + 1);
    EXPECT_EQ(tarvel_buffer_id(back), 7u);
    EXPECT_EQ(tarvel_buffer_data_size(back), 3686400u);
    EXPECT_EQ(tarvel_buffer_reserved(back), 100u);
    EXPECT_EQ(tarvel_buffer_usage(back), 0x33u);
    // The 64-bit halves: low first.
    tarvel_put_u64(b.id_lo, b.id_hi, 0x100000002ull);
    EXPECT_EQ(b.id_lo, 2u);
    EXPECT_EQ(b.id_hi, 1u);
    // Recognition: exact for the mapper and GL, at least for the composer.
    // ints[] here is a handle's data: one descriptor, then the ints.
    EXPECT_TRUE(tarvel_handle_is_ours(1, 16, ints, true));
    // With two descriptors the record starts one int later, so the magic is looked for at ints[2].
    EXPECT_TRUE(tarvel_handle_is_ours(2, 17, ints, false) == ((uint32_t)ints[2] == TARVEL_BUFFER_MAGIC));
    // Fifteen ints cannot hold the record, so the looser "at least" mode refuses them too. A
    // handle without a descriptor is refused as well.
    EXPECT_FALSE(tarvel_handle_is_ours(1, 15, ints, false));
    EXPECT_FALSE(tarvel_handle_is_ours(1, 17, ints, true));
    EXPECT_FALSE(tarvel_handle_is_ours(0, 16, ints, false));
    // Flipping one bit of the magic is enough to make the handle foreign, though its counts are
    // still right.
    ints[1] ^= 1;
    EXPECT_FALSE(tarvel_handle_is_ours(1, 16, ints, true));
}

// A handle from another process is checked against its descriptor's real
// length before anything maps or reads it.
TEST(BufferFormats, HandleCheckBeforeMapping) {
    // Builds a record with valid magic and free choice of the rest, so a case can break one rule
    // while the others hold.
    auto make = [](int32_t fmt, int32_t w, int32_t h, int32_t stride, int32_t bpp, uint64_t data,
                   uint64_t res) {
        tarvel_buffer_ints b{TARVEL_BUFFER_MAGIC, w, h, stride, fmt, 1, bpp, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        tarvel_put_u64(b.data_size_lo, b.data_size_hi, data);
        tarvel_put_u64(b.reserved_lo, b.reserved_hi, res);
        return b;
    };
    // The file must hold the data, a 16384-byte trailer and the reserved bytes: 16384 + 16384 +
    // 100 passes at 32868 and fails one byte below. The data size must be a nonzero multiple of
    // 16384. For the odd stride, 33 * 100000 luma bytes plus 33 * 50000 chroma bytes are 4950000,
    // which is over 4915200 but within 4964352. Sums and products must not wrap, as the huge
    // reserved size and the huge dimensions would make them do.
    struct {
        const char *what;
        tarvel_buffer_ints b;
        uint64_t file;
        tarvel_buffer_fault want;
    } cases[] = {
        {"720x1280 surface", make(1, 720, 1280, 720, 4, 3686400, 0), 3702784, TARVEL_BUFFER_OK},
        {"larger file", make(1, 720, 1280, 720, 4, 3686400, 0), 4000000, TARVEL_BUFFER_OK},
        {"with reserved", make(1, 1, 1, 16, 4, 16384, 100), 32768 + 100, TARVEL_BUFFER_OK},
        {"yv12", make(TARVEL_FMT_YV12, 100, 100, 112, 1, 32768, 0), 49152, TARVEL_BUFFER_OK},
        {"ycbcr", make(TARVEL_FMT_YCBCR_420_888, 99, 99, 112, 1, 32768, 0), 49152, TARVEL_BUFFER_OK},
        // Chroma rows of an odd stride: 50,000 rows of 33 bytes, more than
        // twice the rounded half rows (16 each) would give.
        {"ycbcr, odd stride", make(TARVEL_FMT_YCBCR_420_888, 33, 100000, 33, 1, 4915200, 0), 4915200 + 16384,
         TARVEL_BUFFER_BAD_SIZE},
        {"ycbcr, odd stride fits", make(TARVEL_FMT_YCBCR_420_888, 33, 100000, 33, 1, 4964352, 0),
         4964352 + 16384, TARVEL_BUFFER_OK},
        {"reserved beyond", make(1, 1, 1, 16, 4, 16384, 100), 32768 + 99, TARVEL_BUFFER_SHORT_FILE},
        {"no trailer", make(1, 720, 1280, 720, 4, 3686400, 0), 3686400, TARVEL_BUFFER_SHORT_FILE},
        {"data beyond file", make(1, 1, 1, 16, 4, 1ull << 40, 0), 32768, TARVEL_BUFFER_SHORT_FILE},
        {"reserved wraps", make(1, 1, 1, 16, 4, 16384, ~0ull - 100), 32768, TARVEL_BUFFER_SHORT_FILE},
        {"rows beyond data", make(1, 720, 1281, 720, 4, 3686400, 0), 1 << 23, TARVEL_BUFFER_BAD_SIZE},
        {"stride below width", make(1, 720, 1280, 719, 4, 3686400, 0), 1 << 23, TARVEL_BUFFER_BAD_SIZE},
        {"huge product", make(22, INT32_MAX, INT32_MAX, INT32_MAX, 8, 16384, 0), 32768,
         TARVEL_BUFFER_BAD_SIZE},
        {"zero height", make(1, 1, 0, 16, 4, 16384, 0), 32768, TARVEL_BUFFER_BAD_SIZE},
        {"odd data size", make(1, 1, 1, 16, 4, 16000, 0), 32768, TARVEL_BUFFER_BAD_DATA},
        {"no data", make(1, 1, 1, 16, 4, 0, 0), 32768, TARVEL_BUFFER_BAD_DATA},
        {"bpp not the format's", make(1, 1, 1, 16, 1, 16384, 0), 32768, TARVEL_BUFFER_BAD_FORMAT},
        {"unknown format", make(7, 1, 1, 16, 4, 16384, 0), 32768, TARVEL_BUFFER_BAD_FORMAT},
    };
    for (const auto &c : cases) EXPECT_EQ(tarvel_buffer_check(c.b, c.file), c.want) << c.what;
    tarvel_buffer_ints bad = make(1, 1, 1, 16, 4, 16384, 0);
    // One more than the real magic, in a record that is otherwise valid, so nothing else can cause
    // the refusal.
    bad.magic = 0x54414743;
    EXPECT_EQ(tarvel_buffer_check(bad, 32768), TARVEL_BUFFER_BAD_MAGIC);
}

TEST(BufferFormats, TrailerWordsAndYuvPlanes) {
    std::vector<uint8_t> mem(16384 + 16384, 0);
    // The trailer starts directly behind the data, at the second 16384 bytes of this buffer.
    uint8_t *t = tarvel_trailer(mem.data(), 16384);
    // The call returns the new generation, not the one before it.
    EXPECT_EQ(tarvel_trailer_bump_generation(t), 1u);
    EXPECT_EQ(tarvel_trailer_bump_generation(t), 2u);
    tarvel_trailer_set_bgra(t, 1);
    tarvel_trailer_set_hold(t, TARVEL_HOLD_SHOWN_NOW);
    // The words lie at fixed offsets: generation at 8, the BGRA flag at 12 and the 64-bit hold at
    // 24. The bytes between them stay zero.
    EXPECT_EQ(hex(t, 32), "00000000"
                          "00000000"
                          "02000000"
                          "01000000"
                          "0000000000000000"
                          "ffffffffffffffff");
    EXPECT_EQ(tarvel_trailer_generation(t), 2u);
    EXPECT_EQ(tarvel_trailer_bgra(t), 1u);
    EXPECT_EQ(tarvel_trailer_hold(t), ~0ull);
    // Where the display app looks for it in a surface.
    EXPECT_EQ(tarvel_surface_trailer_offset(4, 64, 1, 32768), 16384u);
    // 2880 * 1280 is 3686400, and the trailer needs 16384 bytes behind it, so an allocation of
    // 3702784 just fits. One byte less gives 0, which means no trailer. In the first case the 64
    // data bytes round up to 16384.
    EXPECT_EQ(tarvel_surface_trailer_offset(4, 2880, 1280, 3702784), 3686400u);
    EXPECT_EQ(tarvel_surface_trailer_offset(4, 2880, 1280, 3702783), 0u);
    // The allocation would be large enough; two-byte elements are what gives 0 here.
    EXPECT_EQ(tarvel_surface_trailer_offset(2, 128, 2, 32768), 0u);
    // YV12: V then U, chroma rows rounded to 16; YCbCr 4:2:0: V U interleaved.
    tarvel_yuv_planes p = tarvel_yuv_layout(TARVEL_FMT_YV12, 112, 100);
    EXPECT_EQ(p.v, 11200u);
    // Half of the luma stride 112 is 56, rounded up to 64. The U plane follows 50 such rows of V,
    // at 11200 + 3200 = 14400.
    EXPECT_EQ(p.u, 11200u + 64 * 50);
    EXPECT_EQ(p.c_stride, 64u);
    EXPECT_EQ(p.c_step, 1u);
    p = tarvel_yuv_layout(TARVEL_FMT_YCBCR_420_888, 112, 99);
    // An odd height of 99 still places the chroma right after the luma rows, at 11088. U is the
    // byte after V, so a step of 2 moves from one sample to the next of the same kind.
    EXPECT_EQ(p.v, 112u * 99);
    EXPECT_EQ(p.u, 112u * 99 + 1);
    EXPECT_EQ(p.c_stride, 112u);
    EXPECT_EQ(p.c_step, 2u);
}

TEST(LayerList, RecordGoldenAndHeader) {
    // The record starts zeroed because the golden string covers its whole memory, including fields
    // that are not set here.
    tarvel_scene_layer r{};
    r.id = 7, r.surface = 42, r.generation = 5, r.width = 720, r.height = 1280, r.format = 1, r.transform = 1;
    r.crop[2] = 720, r.crop[3] = 1280;
    r.frame[1] = 10, r.frame[2] = 720, r.frame[3] = 1290;
    r.blend = TARVEL_BLEND_PREMULTIPLIED, r.alpha = 0.5f, r.color[3] = 1.0f;
    r.bgra = 1, r.owner_pid = 12345, r.task = 3;
    EXPECT_EQ(hex(&r, sizeof r), tarvel_scene_layer_golden);
    r = {};
    r.id = -1;
    // Eight bytes of ff show that the id is a signed 64-bit value.
    EXPECT_EQ(hex(&r, 8), "ffffffffffffffff");

    static tarvel_layer_list l;
    memset(&l, 0, sizeof l);
    tarvel_layers_init(&l, 720, 1280);
    // The last two words are the screen size, low byte first: 720 is 0x2d0 and 1280 is 0x500.
    EXPECT_EQ(hex(&l, 16), std::string("54414c53") + "03000000" + "d0020000" + "00050000");
    EXPECT_EQ(std::string((const char *)&l, 4), "TALS");
}

// A writer calls begin, fills the layers, and calls end with the value begin returned and the
// layer count. The sequence word is odd in between, and a reader refuses the list until it is even
// again.
TEST(LayerList, SeqlockAndHeartbeat) {
    static tarvel_layer_list l, copy;
    memset(&l, 0, sizeof l);
    EXPECT_FALSE(tarvel_layers_read(&l, &copy)) << "no magic yet";
    tarvel_layers_init(&l, 720, 1280);
    EXPECT_TRUE(tarvel_layers_read(&l, &copy));
    uint32_t s = tarvel_layers_begin(&l);
    EXPECT_EQ(s, 1u);
    EXPECT_FALSE(tarvel_layers_read(&l, &copy)) << "odd while writing";
    l.layers[0].id = 3;
    EXPECT_EQ(tarvel_layers_end(&l, s, 1), 2u);
    ASSERT_TRUE(tarvel_layers_read(&l, &copy));
    EXPECT_EQ(copy.count, 1u);
    EXPECT_EQ(copy.scenes, 1u);
    EXPECT_EQ(copy.layers[0].id, 3);
    // Each publication adds 2, whatever the word was.
    EXPECT_EQ(tarvel_layers_end(&l, tarvel_layers_begin(&l), 0), 4u);
    l.seq = 7; // a writer that died half-way
    // An odd 7 left behind is followed by 8, one more and not two. What matters is that the word
    // ends even, so readers can go on after a writer has died.
    EXPECT_EQ(tarvel_layers_end(&l, tarvel_layers_begin(&l), 0), 8u);
    // The sequence is even and the magic is right here, so the count is the sole reason to refuse.
    l.count = 65;
    EXPECT_FALSE(tarvel_layers_read(&l, &copy)) << "a count beyond 64 is not a scene";

    // A heartbeat is fresh when it is less than one second from now in either direction, so a
    // stamp slightly ahead is accepted. Exactly one second is already stale. Times are in
    // nanoseconds.
    const uint64_t now = 1700000000ull * 1000000000ull, s1 = 1000000000;
    struct {
        uint64_t beat;
        bool fresh;
    } beats[] = {
        {0, false},           {now, true},       {now - s1 + 1, true},      {now - s1, false},
        {now + s1 - 1, true}, {now + s1, false}, {now - 3 * s1 / 2, false}, {now + 3 * s1 / 2, false}};
    for (const auto &b : beats)
        EXPECT_EQ(tarvel_heartbeat_fresh(b.beat, now), b.fresh) << (int64_t)(b.beat - now);
    tarvel_layers_beat(&l, now);
    EXPECT_EQ(l.heartbeat, now);
}

TEST(FrameBuffer, HeaderAndCounter) {
    // Sixteen header bytes, then four bytes a pixel with no padding between rows.
    EXPECT_EQ(tarvel_fb_size(720, 1280), 16u + 720 * 1280 * 4);
    std::vector<uint8_t> file(tarvel_fb_size(2, 1));
    auto *h = (tarvel_fb_header *)file.data();
    *h = {TARVEL_FB_MAGIC, 2, 1, 0};
    EXPECT_EQ(hex(h, 16), std::string("54414642") + "02000000" + "01000000" + "00000000");
    EXPECT_EQ(std::string((const char *)h, 4), "TAFB");
    // begin returns the old counter and puts the busy mark in its place. The caller has to keep
    // the returned value and hand it to end, since the header no longer holds it.
    uint32_t c = tarvel_fb_begin(h);
    EXPECT_EQ(tarvel_fb_counter(h), TARVEL_FB_BUSY);
    EXPECT_EQ(tarvel_fb_end(h, c), 1u);
    // Counting stays within 1 to 0x7fffffff after the first frame, so it cannot run into the busy
    // mark 0xffffffff, and 0 does not come back when it wraps.
    h->counter = TARVEL_FB_COUNTER_MAX;
    c = tarvel_fb_begin(h);
    EXPECT_EQ(tarvel_fb_counter(h), 0xffffffffu);
    EXPECT_EQ(tarvel_fb_end(h, c), 1u) << "after 0x7fffffff comes 1";
    EXPECT_EQ(tarvel_fb_pixels(h), file.data() + 16);
}

TEST(Vsync, LastWholeStampOfARead) {
    uint8_t buf[128];
    // Stamp i holds the value i, so the value read back tells which stamp was chosen.
    for (uint64_t i = 0; i < 16; i++) memcpy(buf + 8 * i, &(i), 8);
    uint64_t s = 0;
    EXPECT_FALSE(tarvel_vsync_last_stamp(buf, 7, &s));
    ASSERT_TRUE(tarvel_vsync_last_stamp(buf, 8, &s));
    EXPECT_EQ(s, 0u);
    // 29 bytes hold three whole stamps and 5 bytes of a fourth, so the answer is the stamp at
    // index 2. With fewer than 8 bytes there is none, and the call returns false.
    ASSERT_TRUE(tarvel_vsync_last_stamp(buf, 8 * 3 + 5, &s));
    EXPECT_EQ(s, 2u) << "a trailing part of a stamp is lost";
    ASSERT_TRUE(tarvel_vsync_last_stamp(buf, 128, &s));
    EXPECT_EQ(s, 15u);
}

} // namespace
