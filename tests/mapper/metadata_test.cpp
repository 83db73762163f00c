// The mapper's standard metadata, byte for byte.
#include "mapper/metadata.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Reads back what the mapper wrote.
struct in {
    // The cursor moves on by what each read took and no read checks for the end, so a test that
    // wants the whole message accounted for compares p with the end of the buffer afterwards.
    const uint8_t *p;
    int64_t i64() {
        int64_t v;
        // Copied rather than cast, because a value may follow a string of any length and so need
        // not be aligned.
        memcpy(&v, p, 8);
        p += 8;
        return v;
    }
    int32_t i32() {
        int32_t v;
        memcpy(&v, p, 4);
        p += 4;
        return v;
    }
    std::string str() {
        int64_t n = i64();
        // A string is a 64-bit byte count and then that many bytes, with no terminator and no
        // padding behind it.
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        return s;
    }
};

std::vector<uint8_t> get(const tarvel_md_buffer &b, int64_t type) {
    // With no room the encoder only reports the size it needs; the second call fills the vector
    // and must report the same size again.
    std::vector<uint8_t> v(tarvel_md_encode(b, type, nullptr, 0));
    EXPECT_EQ(tarvel_md_encode(b, type, v.data(), v.size()), v.size());
    return v;
}

// Reads the header and says whether it names type.
bool header(in &r, int64_t type) { return r.str() == TARVEL_MD_STANDARD && r.i64() == type; }

struct plane {
    std::vector<std::pair<int64_t, int64_t>> components;  // type, bit size
    // offset, stride and total are in bytes, inc is in bits (32 for a 4-byte pixel), and sub is
    // the one subsampling factor expected in both directions.
    int64_t offset, inc, stride, w, h, total, sub;
};

std::vector<plane> planes(const tarvel_md_buffer &b) {
    auto v = get(b, TARVEL_MD_PLANE_LAYOUTS);
    in r{v.data()};
    EXPECT_TRUE(header(r, TARVEL_MD_PLANE_LAYOUTS));
    std::vector<plane> out(r.i64());
    for (auto &p : out) {
        for (int64_t n = r.i64(); n > 0; n--) {
            EXPECT_EQ(r.str(), "android.hardware.graphics.common.PlaneLayoutComponentType");
            int64_t type = r.i64();
            // The value between a component's type and its size is stepped over, so the plane
            // tests do not check it.
            r.i64();
            p.components.push_back({type, r.i64()});
        }
        // The comma operator runs these reads left to right, which keeps them in the order of the
        // encoded fields.
        p.offset = r.i64(), p.inc = r.i64(), p.stride = r.i64(), p.w = r.i64(), p.h = r.i64();
        p.total = r.i64(), p.sub = r.i64();
        EXPECT_EQ(r.i64(), p.sub);
    }
    EXPECT_EQ(r.p, v.data() + v.size());
    return out;
}

tarvel_md_buffer buffer(int w, int h, int stride, int format, int bpp) {
    // Only the geometry and format vary. The 3686400 is 720 * 1280 * 4 and stays the same for
    // smaller buffers, so the plane tests must not derive sizes from it.
    return {w, h, stride, format, 1, bpp, 0x333, 42, 3686400, 4096, 7, 2};
}

TEST(MapperMetadata, NameWritesWhatFitsAndAlwaysCountsAll) {
    auto b = buffer(1, 1, 16, 1, 4);
    uint8_t none[4] = {9, 9, 9, 9};
    size_t full = tarvel_md_encode(b, TARVEL_MD_NAME, none, 0);
    // Length of the standard's name, the name, the type, then the length and the 6 bytes of
    // "tarvel".
    EXPECT_EQ(full, 8 + strlen(TARVEL_MD_STANDARD) + 8 + 8 + 6);
    EXPECT_EQ(none[0], 9);
    auto v = get(b, TARVEL_MD_NAME);
    in r{v.data()};
    EXPECT_TRUE(header(r, TARVEL_MD_NAME));
    EXPECT_EQ(r.str(), "tarvel");
    std::vector<uint8_t> part(full, 0);
    // Room for 10 bytes takes the 8-byte length and two characters of the name; byte 10 must stay
    // as it was.
    EXPECT_EQ(tarvel_md_encode(b, TARVEL_MD_NAME, part.data(), 10), full);
    EXPECT_EQ(memcmp(part.data(), v.data(), 10), 0);
    EXPECT_EQ(part[10], 0);
}

TEST(MapperMetadata, ValuesOfTheHandle) {
    auto b = buffer(720, 1280, 720, 1, 4);
    struct {
        int64_t type;
        int64_t want;
        // Whether the value is encoded in 64 bits or in 32; a wrong choice also shows in the
        // end-of-buffer check.
        bool wide;
    } cases[] = {
        {TARVEL_MD_BUFFER_ID, 42, true},          {TARVEL_MD_WIDTH, 720, true},
        {TARVEL_MD_HEIGHT, 1280, true},           {TARVEL_MD_LAYER_COUNT, 1, true},
        {TARVEL_MD_PIXEL_FORMAT_REQUESTED, 1, false}, {TARVEL_MD_PIXEL_FORMAT_FOURCC, 0x34324241, false},
        {TARVEL_MD_PIXEL_FORMAT_MODIFIER, 0, true}, {TARVEL_MD_USAGE, 0x333, true},
        {TARVEL_MD_ALLOCATION_SIZE, 3686400 + 4096 + 16384, true}, {TARVEL_MD_PROTECTED_CONTENT, 0, true},
        {TARVEL_MD_DATASPACE, 7, false},          {TARVEL_MD_BLEND_MODE, 2, false},
        {TARVEL_MD_STRIDE, 720, false},
    };
    for (const auto &c : cases) {
        auto v = get(b, c.type);
        in r{v.data()};
        ASSERT_TRUE(header(r, c.type)) << c.type;
        EXPECT_EQ(c.wide ? r.i64() : r.i32(), c.want) << c.type;
        EXPECT_EQ(r.p, v.data() + v.size()) << c.type;
    }
    auto crop = get(b, TARVEL_MD_CROP);
    in r{crop.data()};
    ASSERT_TRUE(header(r, TARVEL_MD_CROP));
    EXPECT_EQ(r.i64(), 1);
    for (int32_t want : {0, 0, 720, 1280}) EXPECT_EQ(r.i32(), want);
    auto comp = get(b, TARVEL_MD_COMPRESSION);
    in rc{comp.data()};
    ASSERT_TRUE(header(rc, TARVEL_MD_COMPRESSION));
    EXPECT_EQ(rc.str(), "android.hardware.graphics.common.Compression");
    EXPECT_EQ(rc.i64(), 0);
    // These types encode to 0 bytes, not even a header.
    for (int64_t t = TARVEL_MD_SMPTE2086; t <= TARVEL_MD_SMPTE2094_10; t++)
        EXPECT_EQ(tarvel_md_encode(b, t, nullptr, 0), 0u) << t;
    EXPECT_EQ(tarvel_md_fourcc(0x32315659), 0x32315659u);
    EXPECT_EQ(tarvel_md_fourcc(35), 0x3132564eu);
    EXPECT_EQ(tarvel_md_fourcc(33), 0u);
}

TEST(MapperMetadata, PlaneLayouts) {
    auto yv12 = planes(buffer(100, 100, 112, 0x32315659, 1));
    ASSERT_EQ(yv12.size(), 3u);
    EXPECT_EQ(yv12[0].offset, 0);
    EXPECT_EQ(yv12[0].stride, 112);
    EXPECT_EQ(yv12[0].total, 11200);
    EXPECT_EQ(yv12[1].offset, 11200);
    // Half of 112 is 56, which is rounded up to 64; 50 chroma rows then put the third plane 3200
    // bytes after the second.
    EXPECT_EQ(yv12[1].stride, 64);
    EXPECT_EQ(yv12[1].components, (std::vector<std::pair<int64_t, int64_t>>{{4, 8}}));  // CR
    EXPECT_EQ(yv12[2].offset, 11200 + 64 * 50);
    EXPECT_EQ(yv12[2].w, 50);
    EXPECT_EQ(yv12[2].sub, 2);

    auto nv = planes(buffer(99, 99, 112, 35, 1));
    ASSERT_EQ(nv.size(), 2u);
    // Odd sizes round the chroma up: 99 luma rows come first, then 50 rows of interleaved pairs,
    // 16 bits a pair.
    EXPECT_EQ(nv[1].offset, 112 * 99);
    EXPECT_EQ(nv[1].inc, 16);
    EXPECT_EQ(nv[1].total, 112 * 50);
    EXPECT_EQ(nv[1].components, (std::vector<std::pair<int64_t, int64_t>>{{4, 8}, {2, 8}}));

    auto rgba = planes(buffer(720, 1280, 720, 1, 4));
    ASSERT_EQ(rgba.size(), 1u);
    EXPECT_EQ(rgba[0].stride, 2880);
    EXPECT_EQ(rgba[0].total, 3686400);
    EXPECT_EQ(rgba[0].inc, 32);
    EXPECT_EQ(rgba[0].components,
              (std::vector<std::pair<int64_t, int64_t>>{{1024, 8}, {2048, 8}, {4096, 8}, {0x40000000, 8}}));
    EXPECT_EQ(planes(buffer(8, 8, 32, 4, 2))[0].components,
              (std::vector<std::pair<int64_t, int64_t>>{{4096, 5}, {2048, 6}, {1024, 5}}));
    // The plane itself is still listed; only its component list is empty.
    EXPECT_TRUE(planes(buffer(8, 8, 8, 33, 1))[0].components.empty());
}

TEST(MapperMetadata, DecodingChecksHeaderTypeAndLength) {
    auto b = buffer(720, 1280, 720, 1, 4);
    int32_t out = 0;
    for (int64_t t = 1; t < TARVEL_MD_SMPTE2086; t++) {
        auto v = get(b, t);
        EXPECT_TRUE(tarvel_md_decode(t, v.data(), v.size(), &out)) << t;
        EXPECT_FALSE(tarvel_md_decode(t, v.data(), v.size() - 1, &out)) << t;
        EXPECT_FALSE(tarvel_md_decode(t == 1 ? 3 : 1, v.data(), v.size(), &out)) << t;
    }
    auto ds = get(b, TARVEL_MD_DATASPACE);
    EXPECT_TRUE(tarvel_md_decode(TARVEL_MD_DATASPACE, ds.data(), ds.size(), &out));
    EXPECT_EQ(out, 7);
    // Byte 8 is the first character of the standard's name, behind its 8-byte length, so the
    // length still matches and only the text differs.
    ds[8] ^= 1;  // another type name
    EXPECT_FALSE(tarvel_md_decode(TARVEL_MD_DATASPACE, ds.data(), ds.size(), &out));
    EXPECT_FALSE(tarvel_md_decode(TARVEL_MD_DATASPACE, nullptr, 0, &out));
}

}  // namespace
