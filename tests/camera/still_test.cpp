// Still pictures made by the provider's JPEG path in a guest, read back on
// the host with Debian's own libjpeg and libexif: sizes, quality, EXIF tags
// and the thumbnail.
#include "camera_rig.h"
#include "jpeg_check.h"

#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <map>
#include <sstream>

#include <jpeglib.h>

namespace {

using camt::decode;
using camt::decoded;
using camt::exif;

// Runs the guest program once for the whole suite and keeps what it produced in two static maps
// keyed by picture name. The tests start nothing in the guest themselves: they look up a name,
// decode the bytes on the host and compare them with fixed values.
class Still : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Each test runs in its own process: each makes its own root.
        auto r = camt::make_root("camera-still-" + std::to_string(getpid()), {"tests/camera/camera_still"});
        // The guest gets the directory to work in as its argument, and the pictures are read back
        // from that same path through the root's host mapping, so the two paths must change
        // together.
        rig::result res = camt::run(r, "camera_still", {"/data/local/tmp"});
        ASSERT_EQ(res.status, 0) << res.err;
        std::istringstream in(res.out);
        std::string name;
        size_t n;
        // The guest's output is whitespace-separated pairs of name and byte count. The loop ends
        // at the first pair that does not parse, so any other text printed there cuts the list
        // short.
        while (in >> name >> n) {
            sizes_[name] = n;
            files_[name] = rig::read_file(r.r.host("/data/local/tmp/" + name + ".jpg"));
        }
    }
    // Lookups with operator[] give 0 here, and an empty string in files_, for a name the guest
    // never printed.
    static std::map<std::string, size_t> sizes_;
    static std::map<std::string, std::string> files_;
};
std::map<std::string, size_t> Still::sizes_;
std::map<std::string, std::string> Still::files_;

TEST_F(Still, APictureWithEveryTagAndAThumbnail) {
    ASSERT_GT(sizes_["full"], 0u);
    const std::string &f = files_["full"];
    // The size the guest reported must be the exact length of the file, with nothing missing or
    // trailing.
    ASSERT_EQ(f.size(), sizes_["full"]);
    decoded d = decode(f);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 640u);
    EXPECT_EQ(d.height, 480u);
    EXPECT_EQ(d.components, 3u);
    // At quality 85 libjpeg scales its base tables by 200 - 2 * 85 = 30 percent, so a first
    // luminance entry of 16 becomes (16 * 30 + 50) / 100 = 5.
    EXPECT_EQ(d.quant0, 5); // quality 0 asked: 85
    // The first bar is white, the last black, the lower half a grey ramp.
    const uint8_t *p = &d.rgb[(10 * 640 + 10) * 3];
    // JPEG is lossy, so colours are checked against bounds and not exact values.
    EXPECT_GT(p[0], 230);
    EXPECT_GT(p[2], 230);
    p = &d.rgb[(10 * 640 + 630) * 3];
    EXPECT_LT(p[1], 25);

    exif x(f);
    ASSERT_NE(x.ed, nullptr);
    EXPECT_EQ(exif_data_get_byte_order(x.ed), EXIF_BYTE_ORDER_INTEL);
    EXPECT_EQ(x.text(EXIF_IFD_0, EXIF_TAG_MAKE), std::string(1, '\0'));
    EXPECT_EQ(x.short_of(EXIF_IFD_0, EXIF_TAG_ORIENTATION), 6);
    std::string date = x.text(EXIF_IFD_0, EXIF_TAG_DATE_TIME);
    // The 19 characters of "YYYY:MM:DD HH:MM:SS" and the terminating NUL, which EXIF counts as
    // part of the value.
    ASSERT_EQ(date.size(), 20u);
    EXPECT_EQ(date[4], ':');
    EXPECT_EQ(date[10], ' ');
    EXPECT_EQ(x.text(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL), date);
    EXPECT_EQ(x.text(EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME), "000");
    EXPECT_EQ(x.long_of(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION), 640);
    EXPECT_EQ(x.long_of(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION), 480);
    EXPECT_EQ(x.rationals(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER), "2800/1000");
    EXPECT_EQ(x.rationals(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH), "1000/1000");
    EXPECT_EQ(x.rationals(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME), "500000000/10000000");
    EXPECT_EQ(x.short_of(EXIF_IFD_EXIF, EXIF_TAG_FLASH), 0);
    EXPECT_EQ(x.short_of(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS), 200);
    EXPECT_EQ(x.short_of(EXIF_IFD_EXIF, EXIF_TAG_WHITE_BALANCE), 0);
    EXPECT_EQ(x.rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE), "33/1 30/1 0/1000000");
    // The explicit length keeps the NUL in the expected string; without it the constructor would
    // stop before it.
    EXPECT_EQ(x.text(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF), std::string("S\0", 2));
    EXPECT_EQ(x.rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE), "151/1 15/1 0/1000000");
    EXPECT_EQ(x.text(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE_REF), std::string("E\0", 2));
    EXPECT_EQ(x.rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE), "12500/1000");
    ExifEntry *ref = x.entry(EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE_REF);
    ASSERT_NE(ref, nullptr);
    // Reference 1 means below sea level, so 12500/1000 stands for -12.5 metres.
    EXPECT_EQ(ref->data[0], 1);
    EXPECT_EQ(x.text(EXIF_IFD_GPS, EXIF_TAG_GPS_DATE_STAMP), std::string("2023:11:14\0", 11));
    // With the date stamp above, 22:13:20 UTC is Unix time 1700000000.
    EXPECT_EQ(x.rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_TIME_STAMP), "22/1 13/1 20/1");
    // This tag starts with an eight-byte character code, "ASCII" padded with three NULs; the text
    // and its own NUL bring it to 12 bytes.
    EXPECT_EQ(x.text(EXIF_IFD_GPS, EXIF_TAG_GPS_PROCESSING_METHOD), std::string("ASCII\0\0\0GPS\0", 12));

    ASSERT_GT(x.ed->size, 0u);
    // The thumbnail is a complete JPEG of its own inside the EXIF data. It holds NUL bytes, so the
    // string is built with its length.
    decoded t = decode(std::string((const char *)x.ed->data, x.ed->size));
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.width, 160u);
    EXPECT_EQ(t.height, 120u);
}

TEST_F(Still, QualityOrientationAndThumbnailChoices) {
    decoded q = decode(files_["q100"]);
    ASSERT_TRUE(q.ok);
    // At quality 100 the scale is 0 percent and libjpeg raises each entry to the minimum of 1, so
    // even the largest is 1.
    EXPECT_EQ(q.quant_max, 1); // 120 asked: 100
    exif x(files_["q100"]);
    EXPECT_EQ(x.short_of(EXIF_IFD_0, EXIF_TAG_ORIENTATION), 8);
    EXPECT_EQ(x.ed->size, 0u);
    EXPECT_EQ(x.entry(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER), nullptr); // not in the request
    EXPECT_EQ(x.entry(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE), nullptr);

    EXPECT_EQ(sizes_["odd_thumb"], 0u); // an odd thumbnail width fails the whole picture
    EXPECT_EQ(sizes_["too_small"], 0u); // a picture that does not fit

    // A width that is not a multiple of 16, and interleaved chroma.
    decoded n = decode(files_["narrow"]);
    ASSERT_TRUE(n.ok);
    // 20 is one full 16-pixel block and 4 pixels of the next; the padding of the second must not
    // show in the decoded width.
    EXPECT_EQ(n.width, 20u);
    EXPECT_EQ(n.height, 16u);
    exif nx(files_["narrow"]);
    EXPECT_EQ(nx.short_of(EXIF_IFD_EXIF, EXIF_TAG_FLASH), 1);
    EXPECT_EQ(nx.ed->size, 0u);
    decoded i = decode(files_["interleaved"]);
    ASSERT_TRUE(i.ok);
    EXPECT_EQ(i.width, 64u);
    const uint8_t *p = &i.rgb[(4 * 64 + 2) * 3];
    EXPECT_GT(p[0], 220);
    p = &i.rgb[(4 * 64 + 10) * 3]; // the yellow bar: blue low
    EXPECT_GT(p[0], 200);
    // Red high with blue low also proves the chroma order: with U and V swapped, yellow would
    // decode with low red and high blue.
    EXPECT_LT(p[2], 60);
}

// A thumbnail larger than the picture is scaled up; one that no EXIF block
// could hold is left out, and never allocated.
TEST_F(Still, AThumbnailLargerThanThePicture) {
    ASSERT_GT(sizes_["upscaled_thumb"], 0u);
    decoded d = decode(files_["upscaled_thumb"]);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 320u);
    EXPECT_EQ(d.height, 240u);
    exif x(files_["upscaled_thumb"]);
    ASSERT_NE(x.ed, nullptr);
    ASSERT_GT(x.ed->size, 0u);
    decoded t = decode(std::string((const char *)x.ed->data, x.ed->size));
    ASSERT_TRUE(t.ok);
    // Only the width exceeds the picture, 370 against 320; the height, 208, is below 240.
    EXPECT_EQ(t.width, 370u);
    EXPECT_EQ(t.height, 208u);

    ASSERT_GT(sizes_["huge_thumb"], 0u);
    decoded h = decode(files_["huge_thumb"]);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.width, 640u);
    exif hx(files_["huge_thumb"]);
    ASSERT_NE(hx.ed, nullptr);
    EXPECT_EQ(hx.ed->size, 0u);
}

// An EXIF block must fit one JPEG segment, whose 16-bit length allows at most 65535 bytes. Here
// the picture succeeds and keeps its other tags, unlike the odd thumbnail width, which fails
// everything.
TEST_F(Still, AThumbnailTooLargeForTheExifBlockIsLeftOut) {
    ASSERT_GT(sizes_["big_thumb"], 0u);
    decoded d = decode(files_["big_thumb"]);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 1280u);
    exif x(files_["big_thumb"]);
    ASSERT_NE(x.ed, nullptr);
    EXPECT_EQ(x.ed->size, 0u);
    EXPECT_EQ(x.long_of(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION), 1280);
}

} // namespace
