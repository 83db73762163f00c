// The camera metadata stand-in: Android's buffer layout, entries in and out,
// updates that move data, and the check of buffers that came from elsewhere.
#include <system/camera_metadata.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A tag holds its section in the upper 16 bits and its place in the section in the lower ones:
// 0x10003 is entry 3 of section 1, 0xe0010 entry 16 of section 14. Comparing the constants with
// literal numbers catches an entry inserted or left out in an enum, which would shift all tags
// after it.
TEST(CameraMetadata, TagsHaveTheirPublishedNumbersAndTypes) {
    struct {
        uint32_t tag, number;
        int type;
        const char *section, *name;
    } cases[] = {
        {ANDROID_COLOR_CORRECTION_GAINS, 0x00002, TYPE_FLOAT, "android.colorCorrection", "gains"},
        {ANDROID_CONTROL_AE_MODE, 0x10003, TYPE_BYTE, "android.control", "aeMode"},
        {ANDROID_CONTROL_ZOOM_RATIO, 0x1002f, TYPE_FLOAT, "android.control", "zoomRatio"},
        {ANDROID_JPEG_GPS_COORDINATES, 0x70000, TYPE_DOUBLE, "android.jpeg", "gpsCoordinates"},
        {ANDROID_JPEG_THUMBNAIL_SIZE, 0x70006, TYPE_INT32, "android.jpeg", "thumbnailSize"},
        {ANDROID_REQUEST_AVAILABLE_CHARACTERISTICS_KEYS, 0xc000f, TYPE_INT32, "android.request",
         "availableCharacteristicsKeys"},
        {ANDROID_SCALER_AVAILABLE_STALL_DURATIONS, 0xd000c, TYPE_INT64, "android.scaler", "availableStallDurations"},
        {ANDROID_SENSOR_TIMESTAMP, 0xe0010, TYPE_INT64, "android.sensor", "timestamp"},
        {ANDROID_SENSOR_NOISE_PROFILE, 0xe0013, TYPE_DOUBLE, "android.sensor", "noiseProfile"},
        {ANDROID_SENSOR_INFO_PRE_CORRECTION_ACTIVE_ARRAY_SIZE, 0xf000a, TYPE_INT32, "android.sensor.info",
         "preCorrectionActiveArraySize"},
        {ANDROID_STATISTICS_LENS_SHADING_MAP_MODE, 0x110010, TYPE_BYTE, "android.statistics", "lensShadingMapMode"},
        {ANDROID_INFO_SUPPORTED_HARDWARE_LEVEL, 0x150000, TYPE_BYTE, "android.info", "supportedHardwareLevel"},
        {ANDROID_SYNC_MAX_LATENCY, 0x170001, TYPE_INT32, "android.sync", "maxLatency"},
        {ANDROID_DISTORTION_CORRECTION_AVAILABLE_MODES, 0x1b0001, TYPE_BYTE, "android.distortionCorrection",
         "availableModes"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.tag, c.number) << c.name;
        EXPECT_EQ(get_camera_metadata_tag_type(c.tag), c.type) << c.name;
        EXPECT_STREQ(get_camera_metadata_section_name(c.tag), c.section);
        EXPECT_STREQ(get_camera_metadata_tag_name(c.tag), c.name);
    }
    // No type for the end mark one past the control section's last tag, for the first number of
    // the vendor range, or for a section that does not exist.
    EXPECT_EQ(get_camera_metadata_tag_type(ANDROID_CONTROL_END), -1);
    EXPECT_EQ(get_camera_metadata_tag_type(0x80000000), -1);
    EXPECT_EQ(get_camera_metadata_tag_type(0x7fff0000), -1);
}

TEST(CameraMetadata, LaysEntriesOutAsAndroidDoes) {
    camera_metadata_t *m = allocate_camera_metadata(4, 64);
    ASSERT_NE(m, nullptr);
    // 48-byte header, 4 entries of 16 bytes, 64 data bytes.
    EXPECT_EQ(get_camera_metadata_size(m), 48u + 64 + 64);
    uint8_t mode = 1;
    int64_t ts = 0x1122334455667788;
    int32_t fps[2] = {15, 30};
    // Added out of tag order on purpose of the checks below: the timestamp becomes entry 0, the
    // mode entry 1 and the rate range entry 2, until the sort.
    ASSERT_EQ(add_camera_metadata_entry(m, ANDROID_SENSOR_TIMESTAMP, &ts, 1), 0);
    ASSERT_EQ(add_camera_metadata_entry(m, ANDROID_CONTROL_AE_MODE, &mode, 1), 0);
    ASSERT_EQ(add_camera_metadata_entry(m, ANDROID_CONTROL_AE_TARGET_FPS_RANGE, fps, 2), 0);
    // The header is looked at as 32-bit words, so words[5] is the field at byte 20 and words[8]
    // the one at byte 32.
    auto *words = (const uint32_t *)m;
    EXPECT_EQ(words[0], get_camera_metadata_size(m)); // size
    EXPECT_EQ(words[1], 1u);                            // version
    EXPECT_EQ(words[3], 3u);                            // entry count
    EXPECT_EQ(words[5], 48u);                           // entries start
    EXPECT_EQ(words[6], 16u);                           // data count: two 8-byte values
    EXPECT_EQ(words[8], 48u + 64);                      // data start
    // The one-byte value sits in its entry; the others in the data area.
    auto *e1 = (const uint8_t *)m + 48 + 16;
    // Entry 1 starts at 48 + 16 = 64. Within an entry the tag is at byte 0, the count at 4, the
    // value or its data offset at 8 and the type at 12. Values of up to four bytes fit in place of
    // the offset.
    EXPECT_EQ(e1[8], 1);
    EXPECT_EQ(e1[12], TYPE_BYTE);
    // The timestamp was added first, so its eight bytes open the data area at 48 + 64 = 112.
    EXPECT_EQ(memcmp((const uint8_t *)m + 48 + 64, &ts, 8), 0);

    ASSERT_EQ(sort_camera_metadata(m), 0);
    camera_metadata_ro_entry_t e;
    // After sorting by tag the mode, 0x10003, comes before the timestamp, 0xe0010, which had been
    // entry 0.
    ASSERT_EQ(get_camera_metadata_ro_entry(m, 0, &e), 0);
    EXPECT_EQ(e.tag, (uint32_t)ANDROID_CONTROL_AE_MODE);
    ASSERT_EQ(find_camera_metadata_ro_entry(m, ANDROID_CONTROL_AE_TARGET_FPS_RANGE, &e), 0);
    EXPECT_EQ(e.count, 2u);
    EXPECT_EQ(e.data.i32[1], 30);
    EXPECT_NE(find_camera_metadata_ro_entry(m, ANDROID_JPEG_QUALITY, &e), 0);

    // Compacting drops the unused room: 48 + 3 * 16 + 16 = 112 bytes instead of 176. The copy
    // lives in the vector's memory, so it must not go to free_camera_metadata(); m alone does.
    std::vector<uint8_t> compact(get_camera_metadata_compact_size(m));
    camera_metadata_t *c = copy_camera_metadata(compact.data(), compact.size(), m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(get_camera_metadata_size(c), compact.size());
    size_t sz = compact.size();
    EXPECT_EQ(validate_camera_metadata_structure(c, &sz), 0);
    // The data area starts earlier in the copy than in m, so finding the value shows that its
    // offset still leads to it.
    ASSERT_EQ(find_camera_metadata_ro_entry(c, ANDROID_SENSOR_TIMESTAMP, &e), 0);
    EXPECT_EQ(e.data.i64[0], ts);
    free_camera_metadata(m);
}

TEST(CameraMetadata, UpdatesMoveTheDataOfOtherEntries) {
    camera_metadata_t *m = allocate_camera_metadata(4, 256);
    int64_t a[2] = {1, 2}, b[1] = {3};
    float f[3] = {1.5f, 2.5f, 3.5f};
    // Data use before the update: 16 bytes for a, 8 for b, and 12 for f rounded up to 16, together
    // 40.
    add_camera_metadata_entry(m, ANDROID_SENSOR_EXPOSURE_TIME, a, 2);
    add_camera_metadata_entry(m, ANDROID_SENSOR_FRAME_DURATION, b, 1);
    add_camera_metadata_entry(m, ANDROID_COLOR_CORRECTION_GAINS, f, 3);
    int64_t longer[4] = {9, 8, 7, 6};
    camera_metadata_entry_t u;
    // Entry 0 grows from 16 to 32 bytes, so the data of the other two entries has to move and
    // their offsets with it. The lookups below fail if an offset keeps pointing at the old place.
    ASSERT_EQ(update_camera_metadata_entry(m, 0, longer, 4, &u), 0);
    EXPECT_EQ(u.count, 4u);
    camera_metadata_ro_entry_t e;
    ASSERT_EQ(find_camera_metadata_ro_entry(m, ANDROID_SENSOR_FRAME_DURATION, &e), 0);
    EXPECT_EQ(e.data.i64[0], 3);
    ASSERT_EQ(find_camera_metadata_ro_entry(m, ANDROID_COLOR_CORRECTION_GAINS, &e), 0);
    EXPECT_EQ(e.data.f[2], 3.5f);
    ASSERT_EQ(find_camera_metadata_ro_entry(m, ANDROID_SENSOR_EXPOSURE_TIME, &e), 0);
    EXPECT_EQ(e.data.i64[3], 6);
    // 32 for the longer value, 8 for b and 16 for the three floats with their padding: 56 bytes.
    EXPECT_EQ(get_camera_metadata_data_count(m), 8u * 4 + 8 + 16);
    // A value that no longer fits the data area is refused, the entry kept.
    int64_t huge[40] = {};
    // 40 values of 8 bytes need 320, more than the whole area of 256. Entry 1 is the frame
    // duration, which must still read 3 afterwards.
    EXPECT_NE(update_camera_metadata_entry(m, 1, huge, 40, nullptr), 0);
    ASSERT_EQ(find_camera_metadata_ro_entry(m, ANDROID_SENSOR_FRAME_DURATION, &e), 0);
    EXPECT_EQ(e.data.i64[0], 3);
    // Unknown tags cannot be added.
    EXPECT_NE(add_camera_metadata_entry(m, 0x80000001, b, 1), 0);
    free_camera_metadata(m);
}

TEST(CameraMetadata, ValidationRefusesDamagedBuffers) {
    camera_metadata_t *m = allocate_camera_metadata(2, 32);
    int64_t v[2] = {1, 2};
    add_camera_metadata_entry(m, ANDROID_SENSOR_EXPOSURE_TIME, v, 2);
    // The undamaged buffer is compact: the header, one entry at 48 and 16 data bytes at 64, 80
    // bytes in all. With no spare room, a count or offset that is too large points outside.
    std::vector<uint8_t> good(get_camera_metadata_compact_size(m));
    copy_camera_metadata(good.data(), good.size(), m);
    free_camera_metadata(m);
    // The offsets follow the layout checked above: header fields below 48, and the one entry's
    // count, data offset and type at 48 + 4, 48 + 8 and 48 + 12. TYPE_INT32 is a real type, but
    // the exposure time holds 64-bit values.
    struct {
        const char *what;
        size_t offset;
        uint32_t value;
    } damage[] = {
        {"size beyond the bytes", 0, 4096},       {"another version", 4, 2},
        {"entries beyond capacity", 12, 5},       {"entries start outside", 20, 4000},
        {"data beyond capacity", 24, 4096},       {"data start outside", 32, 4000},
        {"an unknown type", 48 + 12, 9},          {"a type not the tag's", 48 + 12, TYPE_INT32},
        {"data offset outside", 48 + 8, 4096},    {"a count past the data", 48 + 4, 1000},
    };
    size_t size = good.size();
    // The good buffer has to pass first, or the refusals below would prove nothing.
    EXPECT_EQ(validate_camera_metadata_structure((camera_metadata_t *)good.data(), &size), 0);
    for (auto &d : damage) {
        // A fresh copy for each case, so that one damage at a time is tested.
        std::vector<uint8_t> bad = good;
        // The type is a single byte; writing four would also change the bytes behind it.
        if (d.offset == 48 + 12)
            bad[d.offset] = (uint8_t)d.value;
        else
            memcpy(bad.data() + d.offset, &d.value, 4);
        EXPECT_NE(validate_camera_metadata_structure((camera_metadata_t *)bad.data(), &size), 0) << d.what;
    }
    // Fewer bytes than the 48 of the header, so the header itself cannot be read whole.
    size_t short_size = 40;
    EXPECT_NE(validate_camera_metadata_structure((camera_metadata_t *)good.data(), &short_size), 0);
}

} // namespace
