// The cameras' own rules, in one process: frame durations from requests,
// the autofocus scan, RAW16 and the JPEG blob trailer, the metadata map's
// serialization, the stream choices of both cameras, the test camera's
// scene codes and results, the host-backed camera's queries, and the
// device's key lists.
#include "camera/core/buffers.h"
#include "camera/core/image.h"
#include "camera/device.h"
#include "camera/fake_rotating_camera.h"
#include "camera/metadata.h"
#include "camera/qemu_camera.h"
#include "camera/session.h"

#include <aidlcommonsupport/NativeHandle.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using hw::CameraMetadataMap;
using hw::setValue;

// Calls the camera classes directly, with no provider around them: a test that needs settings
// fills a CameraMetadataMap, and this helper turns it into the serialized form that the function
// under test takes. Pixel tests fill a graphics buffer with a known pattern, run a conversion on
// it and lock it again, so that written samples can be told from untouched ones. Rules with many
// variants sit in tables, and a failing row prints its key values. Two tests sleep for 250 ms
// because the 200 ms focus scan they watch runs on real time.
hw::CameraMetadata serialized(const CameraMetadataMap &m) {
    return *hw::serializeCameraMetadataMap(m);
}

// With auto exposure on, the rate is the integer mean of the fps range: 15 and 30 give 22, so
// 1000000000 / 22 ns, and 2 and 30 give 16, so 62500000. A mean of 0, from 0 and 1, or a missing
// range falls back to the default 66666666. With it off or absent, the requested duration is held
// between the limits: 10000000 rises to 33333333 and 900000000 drops to 500000000.
TEST(Cameras, FrameDurationFromTheRequest) {
    struct {
        int ae; // -1: absent
        std::vector<int32_t> fps;
        int64_t frame; // 0: absent
        int64_t want;
    } cases[] = {
        {1, {15, 30}, 0, 1000000000 / 22},
        {1, {0, 1}, 0, 66666666},
        {1, {2, 30}, 0, 62500000},
        {1, {}, 0, 66666666},
        {0, {}, 10000000, 33333333},
        {-1, {}, 900000000, 500000000},
        {-1, {}, 0, 66666666},
    };
    for (auto &c : cases) {
        CameraMetadataMap m;
        if (c.ae >= 0) setValue<uint8_t>(m, ANDROID_CONTROL_AE_MODE, {(uint8_t)c.ae});
        if (!c.fps.empty()) setValue<int32_t>(m, ANDROID_CONTROL_AE_TARGET_FPS_RANGE, {c.fps[0], c.fps[1]});
        if (c.frame) setValue<int64_t>(m, ANDROID_SENSOR_FRAME_DURATION, {c.frame});
        // The id goes into each row, so the last one, which sets nothing else, still serializes a
        // map with an entry.
        setValue<int32_t>(m, ANDROID_REQUEST_ID, {1});
        auto md = serialized(m);
        EXPECT_EQ(hw::HwCamera::getFrameDuration(hw::metadataOf(md), 66666666, 33333333, 500000000), c.want)
            << c.ae << " " << c.frame;
    }
}

// The call with a mode and a trigger starts the 200 ms scan; the call without arguments only asks
// how far it has come. The distance is 2.0 as the scan starts and 1.0 once it has locked.
TEST(Cameras, AutofocusScansThenLocks) {
    hw::AFStateMachine af(200, 1.0f, 2.0f);
    auto [s0, d0] = af(ANDROID_CONTROL_AF_MODE_AUTO, ANDROID_CONTROL_AF_TRIGGER_START);
    EXPECT_EQ(s0, ANDROID_CONTROL_AF_STATE_ACTIVE_SCAN);
    EXPECT_EQ(d0, 2.0f);
    // Has to run within 200 ms of the start, or the scan is already over and the state differs.
    EXPECT_EQ(af().first, ANDROID_CONTROL_AF_STATE_ACTIVE_SCAN);
    EXPECT_EQ(hw::HwCamera::getAfLensState(ANDROID_CONTROL_AF_STATE_ACTIVE_SCAN), ANDROID_LENS_STATE_MOVING);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto [s1, d1] = af();
    EXPECT_EQ(s1, ANDROID_CONTROL_AF_STATE_FOCUSED_LOCKED);
    EXPECT_EQ(d1, 1.0f);
    EXPECT_EQ(af(ANDROID_CONTROL_AF_MODE_AUTO, ANDROID_CONTROL_AF_TRIGGER_CANCEL).first,
              ANDROID_CONTROL_AF_STATE_INACTIVE);
    // Turning autofocus off gives 2.0 again, although the lens had locked at 1.0 before.
    EXPECT_EQ(af(ANDROID_CONTROL_AF_MODE_OFF, 0).second, 2.0f);
    EXPECT_EQ(hw::HwCamera::getAfLensState(9), ANDROID_LENS_STATE_STATIONARY);
}

TEST(Cameras, Raw16AndTheBlobTrailer) {
    // A 4x2 white picture: RGGB samples of 1021, the row padding untouched.
    native_handle_t *raw = gfx::allocate(16, 2, HAL_PIXEL_FORMAT_RGBA_8888, 0x30);
    ASSERT_NE(raw, nullptr);
    void *p;
    ASSERT_EQ(gfx::lock(raw, 0x30, 0, 0, 16, 2, &p), 0);
    // Covers all 128 bytes, so a 16-bit sample that the conversion leaves alone reads 0xaaaa
    // afterwards.
    memset(p, 0xaa, 16 * 2 * 4);
    gfx::unlock(raw);
    std::vector<uint32_t> white(4 * 2, 0xffffffffu);
    ASSERT_TRUE(hw::HwCamera::convertRGBAtoRAW16({4, 2}, white.data(), raw));
    ASSERT_EQ(gfx::lock(raw, 3, 0, 0, 16, 2, &p), 0);
    const uint16_t *s = (const uint16_t *)p;
    for (int row = 0; row < 2; row++) {
        // Rows lie 16 samples apart because the conversion steps by the buffer's stride and not by
        // the picture's width: the second row starts at sample 16, not at 4.
        for (int x = 0; x < 4; x++) EXPECT_EQ(s[row * 16 + x], 1021);
        for (int x = 4; x < 16; x++) EXPECT_EQ(s[row * 16 + x], 0xaaaa);
    }
    gfx::unlock(raw);
    // The RGGB pattern repeats every two samples, so an odd width is refused.
    EXPECT_FALSE(hw::HwCamera::convertRGBAtoRAW16({3, 2}, white.data(), raw));
    gfx::freeBuffer(raw);

    // 64 x 48 in 4:2:0 takes 64 * 48 * 3 / 2 = 4608 bytes; 128 in all of them makes a flat grey
    // picture.
    std::vector<uint8_t> yuv(yuv::NV21size(64, 48), 128);
    android_ycbcr img = yuv::NV21init(64, 48, yuv.data());
    CameraMetadataMap m;
    setValue<uint8_t>(m, ANDROID_JPEG_QUALITY, {85});
    auto md = serialized(m);
    for (size_t size : {(size_t)100000, (size_t)300}) {
        native_handle_t *blob = gfx::allocate((int)size, 1, HAL_PIXEL_FORMAT_BLOB, 0x30);
        bool ok = hw::HwCamera::compressJpeg({64, 48}, img, hw::metadataOf(md), blob, size);
        ASSERT_EQ(gfx::lock(blob, 3, 0, 0, (int)size, 1, &p), 0);
        const uint8_t *b = (const uint8_t *)p;
        int32_t id, len;
        // The trailer fills the last 8 bytes of the blob, wherever the JPEG data ends: in 100000
        // bytes the id is at 99992 and the length at 99996.
        memcpy(&id, b + size - 8, 4);
        memcpy(&len, b + size - 4, 4);
        if (size == 100000) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(id, 0xff);
            EXPECT_GT(len, 100);
            // 0xff 0xd8 is JPEG's start-of-image marker, so the picture begins at the blob's first
            // byte.
            EXPECT_EQ(b[0], 0xff);
            EXPECT_EQ(b[1], 0xd8);
        } else {
            EXPECT_FALSE(ok); // does not fit: no trailer
            EXPECT_EQ(id, 0);
        }
        gfx::unlock(blob);
        gfx::freeBuffer(blob);
    }
    // A stream of an odd size (the camera service's choice) fails its buffer, not the provider.
    native_handle_t *blob = gfx::allocate(100000, 1, HAL_PIXEL_FORMAT_BLOB, 0x30);
    // The blob has the size that worked above, so only the odd width here, and the odd height
    // below, can be the cause of the failure.
    EXPECT_FALSE(hw::HwCamera::compressJpeg({63, 48}, img, hw::metadataOf(md), blob, 100000));
    EXPECT_FALSE(hw::HwCamera::compressJpeg({64, 47}, img, hw::metadataOf(md), blob, 100000));
    gfx::freeBuffer(blob);
}

TEST(Cameras, Raw16BuffersOfTheCameraService) {
    // The allocator has no RAW16: a 2-byte buffer relabelled, 18 samples wide in rows of 48.
    native_handle_t *raw = gfx::allocate(48, 2, HAL_PIXEL_FORMAT_RGB_565, 0x33);
    ASSERT_NE(raw, nullptr);
    void *p;
    ASSERT_EQ(gfx::lock(raw, 0x33, 0, 0, 48, 2, &p), 0);
    memset(p, 0xaa, 48 * 2 * 2);
    gfx::unlock(raw);
    // The handle keeps its descriptors first in data and its ints after them, hence the offset by
    // numFds. Only the width and the format are changed; the stride in ints[3] stays 48.
    int *ints = raw->data + raw->numFds;
    ints[1] = 18, ints[4] = HAL_PIXEL_FORMAT_RAW16;
    // One int is spoiled per row, so a refusal has a single cause. A stride of 16 is below the
    // width of 18, but 24 is refused as well, although 18 samples would fit in it.
    struct {
        int index, value; // into the ints; -1: as made
        bool imported;
    } cases[] = {{-1, 0, true}, {3, 24, false}, {6, 4, false}, {2, 1000, false}, {3, 16, false}};
    for (auto &c : cases) {
        // Each row edits its own clone, so raw stays intact for the conversion after the loop.
        native_handle_t *h = native_handle_clone(raw);
        if (c.index >= 0) h->data[h->numFds + c.index] = c.value;
        native_handle_t *imported = gfx::importBuffer(h);
        EXPECT_EQ(imported != nullptr, c.imported) << c.index << " " << c.value;
        gfx::freeBuffer(imported);
        gfx::freeBuffer(h);
    }
    // The samples follow the buffer's stride; the padding past the width stays.
    std::vector<uint32_t> white(18 * 2, 0xffffffffu);
    ASSERT_TRUE(hw::HwCamera::convertRGBAtoRAW16({18, 2}, white.data(), raw));
    ASSERT_EQ(gfx::lock(raw, 3, 0, 0, 18, 2, &p), 0);
    const uint16_t *s = (const uint16_t *)p;
    // Both rows are covered: samples 0 to 17 and 48 to 65 are written, while 18 to 47 and 66 to 95
    // keep the fill.
    for (int i = 0; i < 96; i++) EXPECT_EQ(s[i], i % 48 < 18 ? 1021 : 0xaaaa) << i;
    gfx::unlock(raw);
    gfx::freeBuffer(raw);
}

TEST(Cameras, MetadataMapSerialization) {
    CameraMetadataMap m;
    setValue<int64_t>(m, ANDROID_SENSOR_TIMESTAMP, {5});
    m[ANDROID_LENS_APERTURE]; // count 0: left out
    setValue<float>(m, ANDROID_LENS_FOCAL_LENGTH, {2.8f});
    auto md = serialized(m);
    EXPECT_EQ(get_camera_metadata_entry_count(hw::metadataOf(md)), 2u);
    // Replaces the value in the already serialized form: the 5 set above becomes 77 without a
    // second pass over the map.
    hw::metadataSetShutterTimestamp(&md, 77);
    EXPECT_EQ(hw::findValue<int64_t>(hw::metadataOf(md), ANDROID_SENSOR_TIMESTAMP), 77);

    CameraMetadataMap n;
    setValue<float>(n, ANDROID_LENS_FOCAL_LENGTH, {2.8f});
    auto without = serialized(n), before = without;
    // Only an existing entry is changed. Without a timestamp tag the bytes stay as they were, so a
    // result that is to carry the shutter time needs the tag before it is serialized.
    hw::metadataSetShutterTimestamp(&without, 77);
    EXPECT_EQ(without.metadata, before.metadata);

    auto back = hw::parseCameraMetadataMap(md);
    EXPECT_EQ(back.size(), 2u);
    EXPECT_EQ(back[ANDROID_LENS_FOCAL_LENGTH].count, 1u);
    // A peer's buffer that is not metadata parses to nothing.
    hw::CameraMetadata junk;
    // Nine bytes are fewer than a metadata header takes, so both the parser and metadataOf must
    // reject them by size or content and not read on.
    junk.metadata = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_TRUE(hw::parseCameraMetadataMap(junk).empty());
    EXPECT_EQ(hw::metadataOf(junk), nullptr);
}

// Both cameras turn format 34 into 35 when the video bit is set and into 1 when it is not, and
// allow 8 buffers with video against 4 without. They differ in the usage for format 1, 0x30
// against 0x200, and in format 32, which only the host-backed camera takes. Format 33 needs its
// dataspace: with 0 it gives -3.
TEST(Cameras, StreamChoices) {
    qemu::Parameters params{"cam", {{640, 480}}, {{0, 0}}, {640, 480}, true, 0};
    hw::MinigbmQemuCamera host(params);
    hw::FakeRotatingCamera fake(true);
    const int64_t video = 0x10000, out = 0x20000;
    struct {
        const hw::HwCamera *cam;
        int32_t format, dataspace;
        int64_t usage;
        int32_t wantFormat, wantDataspace, wantMax;
        int64_t wantUsage;
    } cases[] = {
        {&host, 1, 0, 0, 1, 0, 4, out | 0x30},
        {&host, 1, 0, video, 1, 0, 8, video | out | 0x30},
        {&host, 32, 0, 0, 32, 0x8410000, 4, out | 0x30},
        {&host, 33, 0x8C20000, 0, 33, 0x8C20000, 4, out | 0x30},
        {&host, 33, 0, 0, 33, 0, -3, 0},
        {&host, 34, 0, video, 35, 0x8C20000, 8, video | out | 0x30},
        {&host, 34, 0, 0, 1, 0, 4, out | 0x30},
        {&host, 35, 0, 0, 35, 0x8C20000, 4, out | 0x30},
        {&host, 0x32315659, 0, 0, 0x32315659, 0, -1, 0},
        {&fake, 1, 0, 0, 1, 0, 4, out | 0x200},
        {&fake, 34, 0, video, 35, 0x8C20000, 8, video | out | 0x30},
        {&fake, 34, 0, 0, 1, 0, 4, out | 0x200},
        {&fake, 33, 0x8C20000, 0, 33, 0x8C20000, 4, out | 0x30},
        {&fake, 33, 0, 0, 33, 0, -3, 0},
        {&fake, 32, 0, 0, 32, 0, -1, 0},
    };
    for (auto &c : cases) {
        // Mind the order: the call takes format, usage, dataspace and returns format, usage,
        // dataspace and maximum, while the table lists the dataspace before the usage.
        auto [f, u, d, max] = c.cam->overrideStreamParams(c.format, c.usage, c.dataspace);
        EXPECT_EQ(max, c.wantMax) << c.format;
        // A maximum below 1 is an error code, and the other three values mean nothing then, so the
        // refused rows leave them at fillers.
        if (max < 1) continue;
        EXPECT_EQ(f, c.wantFormat) << c.format;
        EXPECT_EQ(d, c.wantDataspace) << c.format;
        EXPECT_EQ(u, c.wantUsage) << c.format;
    }
}

// The test camera's scene codes: a palette run, a short and a long white
// run, a two-byte code cut off at the end, and a picture cut or filled to
// its size.
TEST(Cameras, SceneRunLengthCodes) {
    struct Run {
        size_t n;
        uint16_t colour;
    };
    // In the first two rows the runs fill the picture exactly: 1 + 32 + 2 = 35 and 66 + 3 = 69. In
    // the third the run is cut at 5 pixels, and in the fourth two pixels are decoded and the other
    // two filled with white.
    struct {
        std::vector<uint8_t> codes;
        size_t pixels;
        std::vector<Run> want;
    } cases[] = {
        {{0x01, 0xFB, 0x04}, 35, {{1, 0x0000}, {32, 0x39E7}, {2, 0xFFFF}}},
        {{0x06, 0x01, 0x15}, 69, {{66, 0xFFFF}, {3, 0x7BEF}}},
        {{0xFF, 0x01}, 5, {{5, 0xFFE0}}},
        {{0x0D}, 4, {{2, 0x7BEF}, {2, 0xFFFF}}},
        {{0x01, 0x02}, 3, {{1, 0x0000}, {1, 0xFFFF}, {1, 0xFFFF}}},
    };
    for (auto &c : cases) {
        std::vector<uint16_t> want;
        for (auto &r : c.want) want.insert(want.end(), r.n, r.colour);
        EXPECT_EQ(hw::decodeSceneRle(c.codes, c.pixels), want) << c.pixels;
    }
}

// The test camera's results, before it ever had a picture to give: the
// settings' trigger in the first result only, the scan, then the lock at the
// focused distance once 200 ms passed; the frame duration the settings ask
// for in every result; each request failed whole (no sensor, no GL).
TEST(Cameras, TheTestCameraResultsFollowTheSettingsAndTheScan) {
    hw::FakeRotatingCamera cam(true);
    CameraMetadataMap m;
    setValue<uint8_t>(m, ANDROID_CONTROL_AF_MODE, {ANDROID_CONTROL_AF_MODE_AUTO});
    setValue<uint8_t>(m, ANDROID_CONTROL_AF_TRIGGER, {ANDROID_CONTROL_AF_TRIGGER_START});
    setValue<uint8_t>(m, ANDROID_CONTROL_AE_MODE, {ANDROID_CONTROL_AE_MODE_ON});
    setValue<int32_t>(m, ANDROID_CONTROL_AE_TARGET_FPS_RANGE, {2, 30});
    struct Want {
        uint8_t trigger, state;
        float focus;
    };
    // A frame duration of -1 in the answer marks the failed request, yet its metadata is still
    // complete. The 62500000 inside the metadata comes from the fps range 2 to 30, whose mean is
    // 16.
    auto check = [&](const hw::CaptureAnswer &a, Want w, const char *what) {
        const camera_metadata_t *r = hw::metadataOf(a.metadata);
        EXPECT_EQ(a.frameDurationNs, -1) << what;
        EXPECT_EQ(hw::findValue<uint8_t>(r, ANDROID_CONTROL_AF_TRIGGER), w.trigger) << what;
        EXPECT_EQ(hw::findValue<uint8_t>(r, ANDROID_CONTROL_AF_STATE), w.state) << what;
        EXPECT_EQ(hw::findValue<float>(r, ANDROID_LENS_FOCUS_DISTANCE), w.focus) << what;
        EXPECT_EQ(hw::findValue<int64_t>(r, ANDROID_SENSOR_FRAME_DURATION), 62500000) << what;
        EXPECT_EQ(hw::findValue<int64_t>(r, ANDROID_SENSOR_ROLLING_SHUTTER_SKEW), 100000) << what;
    };
    check(cam.processCaptureRequest(serialized(m), {}),
          {ANDROID_CONTROL_AF_TRIGGER_START, ANDROID_CONTROL_AF_STATE_ACTIVE_SCAN, 2.0f},
          "with the settings");
    // Empty metadata means the earlier settings go on: the scan and the frame duration carry over,
    // and only the trigger falls back to idle.
    check(cam.processCaptureRequest({}, {}),
          {ANDROID_CONTROL_AF_TRIGGER_IDLE, ANDROID_CONTROL_AF_STATE_ACTIVE_SCAN, 2.0f}, "at once");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    check(cam.processCaptureRequest({}, {}),
          {ANDROID_CONTROL_AF_TRIGGER_IDLE, ANDROID_CONTROL_AF_STATE_FOCUSED_LOCKED, 1.0f}, "250 ms later");
}

TEST(Cameras, TheHostBackedCameraWithoutItsChannel) {
    // Never configured, so no channel: a request fails every buffer.
    qemu::Parameters params{"cam", {{64, 48}}, {{0, 0}}, {64, 48}, false, 0};
    hw::MinigbmQemuCamera cam(params);
    native_handle_t *buf = gfx::allocate(64, 48, HAL_PIXEL_FORMAT_YCBCR_420_888, 0x30);
    hw::StreamBuffer sb;
    sb.streamId = 0, sb.bufferId = 5;
    // dupToAidl duplicates the descriptors, so buf remains the test's own and is freed separately
    // at the end.
    sb.buffer = android::dupToAidl(buf);
    auto csb = hw::CachedStreamBuffer::make(sb);
    ASSERT_NE(csb, nullptr);
    // The list holds plain pointers; csb keeps ownership and has to outlive the request.
    hw::CachedStreamBuffer *list[] = {csb.get()};
    auto a = cam.processCaptureRequest({}, list);
    EXPECT_EQ(a.frameDurationNs, -1);
    ASSERT_EQ(a.buffers.size(), 1u);
    EXPECT_EQ(a.buffers[0].status, aidl::android::hardware::camera::device::BufferStatus::ERROR);
    gfx::freeBuffer(buf);
}

TEST(Cameras, ABufferOfAnotherKindIsNotImported) {
    native_handle_t *buf = gfx::allocate(64, 48, HAL_PIXEL_FORMAT_RGBA_8888, 0x30);
    hw::StreamBuffer sb;
    sb.streamId = 0, sb.bufferId = 5;
    sb.buffer = android::dupToAidl(buf);
    // At 4 bytes a pixel one row would take 2^32 bytes, which wraps to 0 in 32-bit arithmetic, so
    // a size check in 32 bits would let it pass.
    sb.buffer.ints[3] = 1 << 30; // a stride far past its memory
    EXPECT_EQ(hw::CachedStreamBuffer::make(sb), nullptr);
    // A fresh copy brings back the good stride, which leaves the buffer id of 0 as the only reason
    // for the second refusal.
    sb.buffer = android::dupToAidl(buf);
    sb.bufferId = 0;
    EXPECT_EQ(hw::CachedStreamBuffer::make(sb), nullptr);
    gfx::freeBuffer(buf);
}

} // namespace
