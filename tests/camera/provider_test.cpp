// camera_provider_service under the runner with the Binder daemon, the
// service manager fixture and the camera service fixture: registration and
// the camera list from the real tarvel_hw, a host of the test's own or none;
// characteristics and default requests field by field; sessions that the
// cameras refuse, requests the session refuses, and captures through a host
// that accepts them, down to a JPEG read back with libjpeg and libexif; the
// test camera's pictures against the frames its rotation sensor asks for.
#include "jpeg_check.h"
#include "provider_rig.h"
#include "hw_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace {

const std::string kPrefix = "device@1.1/internal/";
const std::string kHostList =
    "name=mac-front dir=front framedims=320x240,640x480,1280x720 sensor_orientation=0\n"
    "name=mac-back dir=back framedims=320x240,640x480,1280x720 sensor_orientation=0\n";

std::string status_of(const std::string &out, const std::string &id) {
    for (auto &v : camt::values(out, "device " + id + " ")) return v;
    return "(none)";
}

TEST(Provider, ListsTheRealHostsCamerasAndChecksEveryId) {
    camt::provider_system s("real");
    auto hw = hwt::start(s.r.r, {{"--camera-test"}, {"TARVEL_SOCKDIR=" + s.sockdir()}});
    ASSERT_FALSE(hw.socket.empty()) << hw.text();
    s.start();
    rig::result res = s.client({"probe"});
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    EXPECT_TRUE(rig::has_line(res.out, "ids 0 " + kPrefix + "10 " + kPrefix + "11")) << res.out;
    struct {
        const char *id, *status;
    } table[] = {{"10", "0"}, {"11", "0"},  {"12", "1"}, {"9", "1"},
                 {"", "1"},   {"10a", "1"}, {"-1", "1"}, {"99999999999999", "1"},
                 {"0000000000011", "0"}, {"99999999999999999999", "1"}};
    for (auto &t : table) EXPECT_EQ(status_of(res.out, kPrefix + t.id), t.status) << t.id;
    EXPECT_EQ(status_of(res.out, "device@1.1/external/10"), "1");
    EXPECT_TRUE(rig::has_line(res.out, "vendor 0 concurrent 0 supported 0"));
    EXPECT_TRUE(rig::has_line(res.out, "callback 0 0"));

    // The front camera's characteristics, as its getters and the host's list give them.
    res = s.client({"chars", kPrefix + "10"});
    ASSERT_EQ(res.status, 0) << res.err;
    const std::string &o = res.out;
    auto chr = [&](const char *name) { return camt::entry(o, "chr", name); };
    EXPECT_TRUE(rig::has_line(o, "characteristics 0"));
    EXPECT_EQ(chr("android.lens.facing"), "0");
    EXPECT_EQ(chr("android.sensor.orientation"), "0");
    EXPECT_EQ(chr("android.sensor.info.pixelArraySize"), "1280,720");
    EXPECT_EQ(chr("android.sensor.info.activeArraySize"), "0,0,1280,720");
    EXPECT_EQ(chr("android.jpeg.maxSize"), "921608");
    EXPECT_EQ(chr("android.jpeg.availableThumbnailSizes"), "0,0,86,48,86,64,170,96,150,112,370,208");
    EXPECT_EQ(chr("android.control.aeAvailableTargetFpsRanges"), "2,15,15,15,2,30,30,30");
    EXPECT_EQ(chr("android.control.aeCompensationRange"), "-6,6");
    EXPECT_EQ(chr("android.control.aeCompensationStep"), "1/2");
    EXPECT_EQ(chr("android.control.maxRegions"), "0,0,1");
    EXPECT_EQ(chr("android.flash.info.available"), "0");
    EXPECT_EQ(chr("android.flash.info.strengthMaximumLevel"), "(absent)");
    EXPECT_EQ(chr("android.lens.info.availableApertures"), "1.4,2,2.8,4,5.6,8,11,16");
    EXPECT_EQ(chr("android.request.maxNumOutputStreams"), "1,2,1");
    EXPECT_EQ(chr("android.request.availableCapabilities"), "0,3,5");
    EXPECT_EQ(chr("android.request.pipelineMaxDepth"), "4");
    EXPECT_EQ(chr("android.sensor.info.sensitivityRange"), "25,1600");
    EXPECT_EQ(chr("android.sensor.maxAnalogSensitivity"), "800");
    EXPECT_EQ(chr("android.sensor.info.exposureTimeRange"), "50000,500000000");
    EXPECT_EQ(chr("android.sensor.info.physicalSize"), "2.56,1.44");
    EXPECT_EQ(chr("android.sensor.colorTransform1"),
              "3209/1024,-1655/1024,-502/1024,-1002/1024,1962/1024,34/1024,73/1024,-234/1024,1438/1024");
    EXPECT_EQ(chr("android.info.supportedHardwareLevel"), "0");
    EXPECT_EQ(chr("android.sync.maxLatency"), "-1");
    // Resolutions outer, formats inner, in the getters' order.
    std::string cfg = chr("android.scaler.availableStreamConfigurations");
    EXPECT_EQ(cfg.rfind("34,320,240,0,35,320,240,0,1,320,240,0,32,320,240,0,33,320,240,0,34,640,480,0", 0),
              0u)
        << cfg;
    std::string stall = chr("android.scaler.availableStallDurations");
    EXPECT_EQ(stall.rfind("34,320,240,0,35,320,240,0,1,320,240,0,32,320,240,0,33,320,240,250000000,", 0), 0u)
        << stall;
    // The key lists: ascending, without themselves; result keys add the 15 result tags.
    std::string keys = chr("android.request.availableCharacteristicsKeys");
    std::vector<long> k;
    for (size_t at = 0; at < keys.size();) {
        k.push_back(strtol(keys.c_str() + at, nullptr, 10));
        size_t c = keys.find(',', at);
        at = c == std::string::npos ? keys.size() : c + 1;
    }
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
    for (long own : {0xc000dl, 0xc000el, 0xc000fl}) // the request, result and characteristics key lists
        EXPECT_EQ(std::count(k.begin(), k.end(), own), 0) << own;
    EXPECT_EQ(std::count(k.begin(), k.end(), 0x80005l), 1); // android.lens.facing
    auto count = [](const std::string &v) { return std::count(v.begin(), v.end(), ',') + 1; };
    // The focus distance is both a request and a result key.
    EXPECT_EQ(count(chr("android.request.availableResultKeys")),
              count(chr("android.request.availableRequestKeys")) + 14);
    EXPECT_TRUE(rig::has_line(o, "cost 100 0"));
    EXPECT_TRUE(rig::has_line(o, "torch 4 4 4 physical 4 injection 4"));
    EXPECT_EQ(camt::entry(o, "ses", "android.control.zoomRatioRange"), "1,1");
    EXPECT_NE(s.provider_log().find("CameraDevice:setTorchMode:"), std::string::npos);

    // Default requests: the preview template, the manual one and one past them.
    struct {
        const char *t, *intent, *ae, *fps;
    } templates[] = {
        {"1", "1", "1", "30,30"}, {"2", "2", "1", "2,30"}, {"6", "6", "0", "2,30"}, {"9", "0", "1", "2,30"}};
    for (auto &t : templates) {
        res = s.client({"defaults", kPrefix + "11", t.t});
        auto req = [&](const char *name) { return camt::entry(res.out, "req", name); };
        EXPECT_EQ(req("android.control.captureIntent"), t.intent) << t.t;
        EXPECT_EQ(req("android.control.aeMode"), t.ae) << t.t;
        EXPECT_EQ(req("android.control.afMode"), t.ae) << t.t;
        EXPECT_EQ(req("android.control.awbMode"), t.ae) << t.t;
        EXPECT_EQ(req("android.control.mode"), t.ae) << t.t;
        EXPECT_EQ(req("android.control.aeTargetFpsRange"), t.fps) << t.t;
        EXPECT_EQ(req("android.scaler.cropRegion"), "0,0,1279,719");
        EXPECT_EQ(req("android.jpeg.quality"), "85");
        EXPECT_EQ(req("android.sensor.sensitivity"), "200");
        EXPECT_EQ(req("android.sensor.frameDuration"), "33333333");
    }

    // The host does not serve configurations: the session refuses the streams.
    res = s.client({"capture", kPrefix + "10", "35:640x480,33:1280x720", "1"});
    EXPECT_TRUE(rig::has_line(res.out, "configure 6")) << res.out << res.err;
    EXPECT_TRUE(rig::has_line(res.out, "close 0"));
    EXPECT_TRUE(
        hw.wait_for("tarvel_hw: camera: unknown query 'configure streams=0:640x480@23,1:1280x720@23'"))
        << hw.text();
    EXPECT_TRUE(hw.wait_for("a camera client came (camera name=mac-front)"));
}

TEST(Provider, WithoutAHostOnlyTheTestCameraWhenEnabled) {
    {
        camt::provider_system s("none");
        s.start();
        rig::result res = s.client({"probe"});
        ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
        EXPECT_TRUE(rig::has_line(res.out, "ids 0")) << res.out;
        EXPECT_EQ(status_of(res.out, kPrefix + "10"), "1");
    }
    camt::provider_system s("fake", {{"ro.boot.qemu.legacy_fake_camera", "true"}});
    s.start();
    rig::result res = s.client({"probe"});
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    EXPECT_TRUE(rig::has_line(res.out, "ids 0 " + kPrefix + "10")) << res.out;
    res = s.client({"chars", kPrefix + "10"});
    auto chr = [&](const char *name) { return camt::entry(res.out, "chr", name); };
    EXPECT_EQ(chr("android.lens.facing"), "1");
    EXPECT_EQ(chr("android.jpeg.maxSize"), "2073608");
    EXPECT_EQ(chr("android.sensor.info.physicalSize"), "3.84,2.16");
    EXPECT_EQ(chr("android.jpeg.availableThumbnailSizes"), "0,0,44,36,64,36,64,48");
    EXPECT_EQ(chr("android.request.availableCapabilities"), "0,5");
    EXPECT_EQ(chr("android.sensor.info.colorFilterArrangement"), "4");
    EXPECT_EQ(chr("android.sensor.orientation"), "90");

    // There is no rotation sensor here, so the test camera cannot stream.
    res = s.client({"capture", kPrefix + "10", "35:640x480", "1"});
    EXPECT_TRUE(rig::has_line(res.out, "configure 6")) << res.out << res.err;
    EXPECT_NE(s.provider_log().find("qemu_pipe_open_ns failed for 'FakeRotatingCameraSensor'"),
              std::string::npos);

    // What the session refuses, and what it does with a request it takes.
    res = s.client({"refuse", kPrefix + "10"});
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    const char *expected[] = {
        "config empty 1 supported=0", "config width0 1 supported=0", "config input 4 supported=0",
        "config rotation 1 supported=0", "config format 1 supported=0", "config dataspace 1 supported=0",
        "config huge 1 supported=0", "request no-buffers 0 count=0", "request empty 1", "request bad-magic 1",
        "request bad-size 1", "request bad-shape 1", "request bad-settings 1", "request fmq-empty 6",
        "request fmq-huge 6", "request input 4", "request second-empty 1",
        // The first request of that call was taken: it fails in the camera.
        "result 1 fmq=0 meta=0 partial=0 bufs=0:error releases=0", "error 1 -1 1", "close 0"};
    for (const char *e : expected) EXPECT_TRUE(rig::has_line(res.out, e)) << e << "\n" << res.out;
    EXPECT_EQ(s.provider->wait(100), -1) << "the provider ended:\n" << s.provider_log();
}

TEST(Provider, ARefusedRegistrationEndsTheProgram) {
    camt::provider_system s("refused");
    s.start({"android.hardware.camera.provider.ICameraProvider/internal/1"});
    EXPECT_EQ(s.provider->wait(), 237);
    EXPECT_NE(s.provider_log().find(
                  "Failed to register 'android.hardware.camera.provider.ICameraProvider/internal/1'"),
              std::string::npos)
        << s.provider_log();
}

TEST(Provider, CapturesThroughAHostThatAcceptsThem) {
    camt::provider_system s("host",
                            {{"ro.product.manufacturer", "tarvel"}, {"ro.product.model", "camera test"}});
    camt::fake_host host(s.hw_socket(), kHostList);
    s.start();
    rig::result res = s.client({"capture", kPrefix + "11", "35:640x480,33:1280x720", "3"});
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    const std::string &o = res.out;
    EXPECT_TRUE(rig::has_line(o, "configure 0")) << o << s.provider_log();
    EXPECT_TRUE(rig::has_line(o, "hal 0 format=35 usage=0x20030 max=4 dataspace=0x8c20000")) << o;
    EXPECT_TRUE(rig::has_line(o, "hal 1 format=33 usage=0x20030 max=4 dataspace=0x8c20000")) << o;
    // Each frame: its shutter, then the preview buffer with the metadata, then the JPEG alone.
    std::vector<long long> shutters;
    for (auto &v : camt::values(o, "shutter ")) shutters.push_back(atoll(v.substr(v.find(' ') + 1).c_str()));
    ASSERT_EQ(shutters.size(), 3u) << o;
    // The first request asks for 2 to 30 frames a second: frames at least 62.5 ms apart.
    for (size_t i = 1; i < shutters.size(); i++) EXPECT_GE(shutters[i] - shutters[i - 1], 62500000);
    for (int f = 0; f < 3; f++) {
        bool preview = false, still = false;
        for (auto &v : camt::values(o, "result " + std::to_string(f) + " ")) {
            if (v.find("bufs=0:ok") != std::string::npos) {
                preview = true;
                // The preview buffer's fence was not waited for: it comes back as the release fence.
                EXPECT_NE(v.find("releases=1"), std::string::npos) << v;
                EXPECT_NE(v.find("fmq="), std::string::npos);
                EXPECT_EQ(v.find("fmq=0 "), std::string::npos) << "the metadata fits the queue: " << v;
                EXPECT_NE(v.find("timestamp=" + std::to_string(shutters[f])), std::string::npos) << v;
            }
            // The JPEG waited for its fence, so none comes back.
            if (v.find("bufs=1:ok") != std::string::npos)
                still = v.find("partial=0") != std::string::npos && v.find("releases=0") != std::string::npos;
        }
        EXPECT_TRUE(preview && still) << f << "\n" << o;
    }
    auto seen = host.seen();
    auto has = [&](const std::string &q) { return std::find(seen.begin(), seen.end(), q) != seen.end(); };
    EXPECT_TRUE(has("line camera"));
    EXPECT_TRUE(has("line camera name=mac-back"));
    EXPECT_TRUE(has("configure streams=0:640x480@23,1:1280x720@23"));
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [](auto &q) { return q.rfind("capture bufs=0:", 0) == 0; }),
        3);

    // The JPEG of the first frame, with the still template's settings and orientation 90.
    std::string jpeg = rig::read_file(s.r.r.host("/data/local/tmp/still.jpg"));
    ASSERT_FALSE(jpeg.empty()) << o;
    camt::decoded d = camt::decode(jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 1280u);
    EXPECT_EQ(d.height, 720u);
    camt::exif x(jpeg);
    ASSERT_NE(x.ed, nullptr);
    EXPECT_EQ(x.short_of(EXIF_IFD_0, 0x0112), 6);
    EXPECT_EQ(x.text(EXIF_IFD_0, 0x010F), std::string("tarvel", 7));
    EXPECT_EQ(x.text(EXIF_IFD_0, 0x0110), std::string("camera test", 12));
    EXPECT_EQ(x.long_of(EXIF_IFD_EXIF, 0xA002), 1280);
    EXPECT_EQ(x.long_of(EXIF_IFD_EXIF, 0xA003), 720);
    EXPECT_EQ(x.rationals(EXIF_IFD_EXIF, 0x829D), "4000/1000");
    EXPECT_EQ(x.short_of(EXIF_IFD_EXIF, 0x8827), 200);
    EXPECT_EQ(x.short_of(EXIF_IFD_EXIF, 0xA403), 0);
    EXPECT_TRUE(rig::has_line(o, "flush 0"));
    EXPECT_TRUE(rig::has_line(o, "close 0"));
}

TEST(Provider, CapturesRaw16WhereTheCameraListsIt) {
    camt::provider_system s("raw16");
    camt::fake_host host(s.hw_socket(), kHostList);
    s.start();
    // The smallest RAW16 output the back camera lists (format, width, height, output).
    rig::result res = s.client({"chars", kPrefix + "11"});
    ASSERT_EQ(res.status, 0) << res.err;
    std::string cfg = camt::entry(res.out, "chr", "android.scaler.availableStreamConfigurations");
    int width = 0, height = 0;
    for (size_t at = 0; at < cfg.size() && !width;) {
        int f, w, h, in;
        if (sscanf(cfg.c_str() + at, "%d,%d,%d,%d", &f, &w, &h, &in) != 4) break;
        if (f == 32 && in == 0) width = w, height = h;
        for (int commas = 0; commas < 4 && at < cfg.size(); at++) commas += cfg[at] == ',';
    }
    ASSERT_GT(width, 0) << "no RAW16 output listed: " << cfg;

    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    res = s.client({"capture", kPrefix + "11", "35:640x480,32:" + size, "2"});
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    const std::string &o = res.out;
    ASSERT_TRUE(rig::has_line(o, "configure 0")) << o << s.provider_log();
    EXPECT_TRUE(rig::has_line(o, "hal 1 format=32 usage=0x20030 max=4 dataspace=0x8410000")) << o;
    for (int f = 0; f < 2; f++) {
        bool raw = false;
        for (auto &v : camt::values(o, "result " + std::to_string(f) + " "))
            raw = raw || v.find("bufs=1:ok") != std::string::npos;
        EXPECT_TRUE(raw) << f << "\n" << o << s.provider_log();
    }
    // The host is asked for RGBA, which the provider turns into the samples.
    auto seen = host.seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "configure streams=0:640x480@23,1:" + size + "@1"),
              seen.end());

    // The host said "ok" without drawing, so its frame is the black of a new
    // buffer: every sample of the picture converts to 0, and the row padding
    // past the width keeps the camera service's pattern.
    auto strides = camt::values(o, "raw16 stride=");
    ASSERT_EQ(strides.size(), 2u) << o;
    const int stride = atoi(strides[0].c_str());
    ASSERT_GE(stride, width + 16);
    for (int k = 0; k < 2; k++) {
        std::string bytes =
            rig::read_file(s.r.r.host("/data/local/tmp/frame-1-" + std::to_string(k) + ".raw"));
        ASSERT_EQ(bytes.size(), 2u * stride * height) << k;
        const uint16_t *px = (const uint16_t *)bytes.data();
        int wrong_picture = 0, wrong_padding = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < stride; x++) {
                uint16_t v = px[(size_t)y * stride + x];
                if (x < width)
                    wrong_picture += v != 0;
                else
                    wrong_padding += v != 0xaaaa;
            }
        EXPECT_EQ(wrong_picture, 0) << k;
        EXPECT_EQ(wrong_padding, 0) << k;
    }
    EXPECT_TRUE(rig::has_line(o, "close 0"));
}

TEST(Provider, AFlushUnderLoadEndsTheQueuedRequests) {
    camt::provider_system s("burst");
    camt::fake_host host(s.hw_socket(), kHostList);
    s.start();
    const int n = 12;
    rig::result res = s.client({"capture", kPrefix + "10", "35:640x480", std::to_string(n), "1", "burst"});
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    const std::string &o = res.out;
    EXPECT_TRUE(rig::has_line(o, "configure 0")) << o;
    EXPECT_TRUE(rig::has_line(o, "flush 0"));
    EXPECT_TRUE(rig::has_line(o, "close 0"));
    // Every request is answered once: captured, or ended by the flush with a
    // request error and its buffer in error.
    int captured = 0, ended = 0;
    std::vector<long long> shutters;
    for (int f = 0; f < n; f++) {
        auto results = camt::values(o, "result " + std::to_string(f) + " ");
        ASSERT_EQ(results.size(), 1u) << f << "\n" << o;
        bool err = rig::has_line(o, "error " + std::to_string(f) + " -1 2");
        if (err) {
            ended++;
            EXPECT_NE(results[0].find("bufs=0:error"), std::string::npos) << results[0];
        } else {
            captured++;
            EXPECT_NE(results[0].find("bufs=0:ok"), std::string::npos) << results[0];
        }
    }
    for (auto &v : camt::values(o, "shutter ")) shutters.push_back(atoll(v.substr(v.find(' ') + 1).c_str()));
    EXPECT_EQ(captured + ended, n);
    EXPECT_GE(ended, 1) << o;
    EXPECT_EQ((int)shutters.size(), captured);
    // The preview template asks for 30 frames a second.
    for (size_t i = 1; i < shutters.size(); i++) EXPECT_GE(shutters[i] - shutters[i - 1], 33333333);
    EXPECT_EQ(s.provider->wait(100), -1) << "the provider ended:\n" << s.provider_log();
}

// A host whose answer to the first capture stalls mid-frame, sending a byte
// now and then but never the whole answer: that request fails by its
// deadline, the camera opens its channel again with the same configuration,
// and the next requests are captured.
TEST(Provider, AHostThatStallsMidFrameFailsThatRequestOnly) {
    camt::provider_system s("stall");
    camt::fake_host host(s.hw_socket(), kHostList, true);
    s.start();
    auto start = std::chrono::steady_clock::now();
    rig::result res = s.client({"capture", kPrefix + "10", "35:640x480", "3"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    EXPECT_TRUE(rig::has_line(res.out, "configure 0")) << res.out;
    EXPECT_EQ(camt::values(res.out, "shutter ").size(), 3u) << res.out;
    for (const char *f : {"0", "1", "2"}) {
        auto results = camt::values(res.out, std::string("result ") + f + " ");
        ASSERT_EQ(results.size(), 1u) << f << "\n" << res.out;
        const char *want = *f == '0' ? "bufs=0:error" : "bufs=0:ok";
        EXPECT_NE(results[0].find(want), std::string::npos) << f << "\n" << res.out << s.provider_log();
    }
    EXPECT_TRUE(rig::has_line(res.out, "flush 0"));
    EXPECT_TRUE(rig::has_line(res.out, "close 0"));
    // The stalled answer took no longer than its deadline, not the 13 s it would have dragged on.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_NE(s.provider_log().find("the host's answer to a capture did not come whole within 700ms"),
              std::string::npos)
        << s.provider_log();
    // Two channels, each configured once.
    int lines = 0, configures = 0;
    for (auto &q : host.seen()) {
        lines += q == "line camera name=mac-front";
        configures += q.rfind("configure streams=", 0) == 0;
    }
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(configures, 2);
    EXPECT_EQ(s.provider->wait(100), -1) << "the provider ended:\n" << s.provider_log();
}

} // namespace

namespace {

// Where the test camera puts the point (x, 0, z) of its square in a w x h
// picture for these sensor angles: (column, row), counting rows from the
// buffer's first, which GL fills with the bottom of its view.
std::pair<double, double> project(double x, double z, const float (&r)[3], int w, int h) {
    const double sa = sin(r[0]), ca = cos(r[0]), sb = sin(r[1]), cb = cos(r[1]);
    const double p[3] = {-5 * sa * sb, -5 * sa * cb, 5 * ca};
    const double sx = sin(r[0]), cx = cos(r[0]), sy = sin(r[1]), cy = cos(r[1]), sz = sin(r[2]),
                 cz = cos(r[2]);
    const double m[3][3] = {{cy * cz, sx * sy * cz + cx * sz, sx * sz - cx * sy * cz},
                            {-cy * sz, cx * cz - sx * sy * sz, cx * sy * sz + sx * cz},
                            {sy, -sx * cy, cx * cy}};
    double v[3];
    for (int i = 0; i < 3; i++) v[i] = m[i][0] * (x - p[0]) + m[i][1] * (0 - p[1]) + m[i][2] * (z - p[2]);
    // The sensor's turn (x and y swapped and negated), then the lens: a
    // 1080-pixel sensor at 500 dpi behind a 2.8 focal length.
    const double half = 1080 / 2.0 / 500 / 2.8, halfH = half / w * h;
    const double ndcX = -v[1] / half / -v[2], ndcY = -v[0] / halfH / -v[2];
    return {(ndcX + 1) / 2 * w, (ndcY + 1) / 2 * h};
}

// The "colors" scene's texel (column, row).
std::array<int, 3> colorsTexel(int col, int row) {
    const int v = std::min(32 * (col + 1), 255), g = 32 * col;
    const std::array<int, 3> rows[8] = {{v, 0, 0}, {v, v, 0}, {0, v, 0},   {0, v, v},
                                        {0, 0, v}, {v, 0, v}, {v, 128, 0}, {g, g, g}};
    return row == 6 && col == 3 ? std::array<int, 3>{255, 255, 255} : rows[row];
}

// Full-range luma, as the conversion into the allocator's interleaved 4:2:0 gives it.
int luma(const std::array<int, 3> &c) {
    return (77 * c[0] + 150 * c[1] + 29 * c[2] + 128) / 256;
}

// Checks a picture against the expected frame: every texel of the square
// where the angles put it, and the clear colour in the corners. px(x, y)
// gives the picture's colour there (or its luma in [0] when only that is
// compared). Answers the faults, at most a few.
std::string compareFrame(int w, int h, const float (&angles)[3], int tolerance, bool lumaOnly,
                         const std::function<std::array<int, 3>(int, int)> &px) {
    std::string faults;
    int n = 0;
    auto check = [&](int x, int y, std::array<int, 3> want, const char *what) {
        std::array<int, 3> got = px(x, y);
        if (lumaOnly) want = {luma(want), 0, 0}, got[1] = got[2] = 0;
        for (int i = 0; i < 3; i++)
            if (abs(got[i] - want[i]) > tolerance) {
                if (n++ < 6) {
                    char line[160];
                    snprintf(line, sizeof line, "%s at %d,%d: %d %d %d, not %d %d %d\n", what, x, y, got[0],
                             got[1], got[2], want[0], want[1], want[2]);
                    faults += line;
                }
                break;
            }
    };
    for (int row = 0; row < 8; row++)
        for (int col = 0; col < 8; col++) {
            auto [x, y] = project(-1 + (2 * col + 1) / 8.0, -1 + (2 * row + 1) / 8.0, angles, w, h);
            check((int)x, (int)y, colorsTexel(col, row), "texel");
        }
    for (auto [x, y] : {std::pair{2, 2}, {w - 3, 2}, {2, h - 3}, {w - 3, h - 3}})
        check(x, y, {51, 77, 51}, "background");
    if (n > 6) faults += std::to_string(n) + " faults in all\n";
    return faults;
}

// The test camera with the emulator's rotation sensor standing by: it draws
// the square with GLES through the GL driver where the sensor's angles put
// it, into an RGBA stream straight, through its RGBA buffer into a YUV
// stream and into a JPEG; the picture follows the angles from one request to
// the next, and a sensor answer of the wrong size fails that request alone.
TEST(Provider, TheTestCameraDrawsWhatTheSensorSees) {
    camt::provider_system s("sensor", {{"ro.boot.qemu.legacy_fake_camera", "true"},
                                       {"vendor.qemu.FakeRotatingCamera.scene", "colors"}});
    const float face[3] = {(float)M_PI / 2, 0, 0}, turned[3] = {(float)M_PI / 2, 0, (float)M_PI / 2};
    // A first answer of 12 bytes, then two of the right size.
    camt::fake_sensor sensor(s.sockdir(),
                             {std::string(12, '\0'), camt::fake_sensor::angles(face[0], face[1], face[2]),
                              camt::fake_sensor::angles(turned[0], turned[1], turned[2])});
    s.start();
    rig::result res = s.client({"capture", kPrefix + "10", "1:640x480,35:320x240,33:640x480", "3", "1"});
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    const std::string &o = res.out;
    ASSERT_TRUE(rig::has_line(o, "configure 0")) << o << s.provider_log();
    EXPECT_TRUE(rig::has_line(o, "hal 0 format=1 usage=0x20200 max=4 dataspace=0x0")) << o;
    EXPECT_TRUE(rig::has_line(o, "hal 1 format=35 usage=0x20030 max=4 dataspace=0x8c20000")) << o;
    // The buffers of each frame as they came back, in stream order.
    auto buffers = [&](int f) {
        std::vector<std::string> all;
        for (auto &v : camt::values(o, "result " + std::to_string(f) + " ")) {
            std::string list = v.substr(v.find("bufs=") + 5);
            list = list.substr(0, list.find(' '));
            for (size_t at = 0; at < list.size();) {
                size_t end = std::min(list.find(',', at), list.size());
                all.push_back(list.substr(at, end - at));
                at = end + 1;
            }
        }
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<std::string> good = {"0:ok", "1:ok", "2:ok"},
                                   failed = {"0:error", "1:error", "2:error"};
    // The answer of the wrong size fails its request as a device error; the
    // next answers are read in step.
    EXPECT_EQ(buffers(0), failed) << o << s.provider_log();
    EXPECT_TRUE(rig::has_line(o, "error 0 -1 1")) << o;
    EXPECT_EQ(buffers(1), good) << o << s.provider_log();
    EXPECT_EQ(buffers(2), good) << o;
    EXPECT_EQ(sensor.gets(), 3);
    EXPECT_NE(s.provider_log().find("failure: readSensors"), std::string::npos) << s.provider_log();

    // Frame 1 (face on) is in each stream's second buffer, frame 2 (turned) in the first.
    auto rgba = rig::read_file(s.r.r.host("/data/local/tmp/frame-0-1.raw"));
    auto rgba2 = rig::read_file(s.r.r.host("/data/local/tmp/frame-0-0.raw"));
    ASSERT_EQ(rgba.size(), 640u * 480 * 4);
    ASSERT_EQ(rgba2.size(), 640u * 480 * 4);
    auto rgbaAt = [](const std::string &p) {
        return [&p](int x, int y) {
            const uint8_t *q = (const uint8_t *)p.data() + ((size_t)y * 640 + x) * 4;
            return std::array<int, 3>{q[0], q[1], q[2]};
        };
    };
    EXPECT_EQ(compareFrame(640, 480, face, 6, false, rgbaAt(rgba)), "");
    EXPECT_EQ(compareFrame(640, 480, turned, 6, false, rgbaAt(rgba2)), "");
    EXPECT_NE(rgba, rgba2);

    auto yuv = rig::read_file(s.r.r.host("/data/local/tmp/frame-1-0.raw"));
    ASSERT_EQ(yuv.size(), 320u * 240 * 3 / 2);
    EXPECT_EQ(compareFrame(320, 240, turned, 8, true,
                           [&](int x, int y) {
                               return std::array<int, 3>{(uint8_t)yuv[(size_t)y * 320 + x], 0, 0};
                           }),
              "");

    std::string jpeg = rig::read_file(s.r.r.host("/data/local/tmp/still.jpg"));
    camt::decoded d = camt::decode(jpeg);
    ASSERT_TRUE(d.ok) << o;
    ASSERT_EQ(d.width, 640u);
    EXPECT_EQ(compareFrame(640, 480, turned, 24, false,
                           [&](int x, int y) {
                               const uint8_t *q = d.rgb.data() + ((size_t)y * 640 + x) * 3;
                               return std::array<int, 3>{q[0], q[1], q[2]};
                           }),
              "");

    // A JPEG stream of an odd size, which the camera service may ask for,
    // fails its buffer and leaves the provider serving.
    rig::result odd = s.client({"capture", kPrefix + "10", "33:321x241", "1", "1"});
    ASSERT_EQ(odd.status, 0) << odd.err << s.provider_log();
    EXPECT_TRUE(rig::has_line(odd.out, "configure 0")) << odd.out;
    auto results = camt::values(odd.out, "result 0 ");
    EXPECT_TRUE(std::any_of(results.begin(), results.end(),
                            [](const std::string &v) { return v.find("bufs=0:error") != std::string::npos; }))
        << odd.out;
    EXPECT_EQ(s.provider->wait(100), -1) << "the provider ended:\n" << s.provider_log();
}

// A sensor that sends the head of its answer and 12 of its 36 bytes, then
// nothing: that request fails by its deadline as a device error, the camera
// opens the sensor again, and the next request is drawn; a flush and close
// follow in time and the provider goes on.
TEST(Provider, ASensorThatStallsMidAnswerFailsThatRequestOnly) {
    camt::provider_system s("sensorstall", {{"ro.boot.qemu.legacy_fake_camera", "true"}});
    camt::fake_sensor sensor(s.sockdir(), {camt::fake_sensor::angles(0, 0, 0), camt::fake_sensor::stall(),
                                           camt::fake_sensor::angles(0, 0, 0)});
    s.start();
    rig::result res = s.client({"capture", kPrefix + "10", "1:320x240", "3", "1"});
    ASSERT_EQ(res.status, 0) << res.err << s.provider_log();
    const std::string &o = res.out;
    ASSERT_TRUE(rig::has_line(o, "configure 0")) << o << s.provider_log();
    for (const char *f : {"0", "1", "2"}) {
        auto results = camt::values(o, std::string("result ") + f + " ");
        ASSERT_EQ(results.size(), 1u) << f << "\n" << o << s.provider_log();
        const char *want = *f == '1' ? "bufs=0:error" : "bufs=0:ok";
        EXPECT_NE(results[0].find(want), std::string::npos) << f << "\n" << o;
    }
    EXPECT_TRUE(rig::has_line(o, "error 1 -1 1")) << o;
    EXPECT_TRUE(rig::has_line(o, "flush 0")) << o;
    EXPECT_TRUE(rig::has_line(o, "close 0")) << o;
    EXPECT_EQ(sensor.gets(), 3);
    EXPECT_NE(s.provider_log().find("failure: readSensors"), std::string::npos) << s.provider_log();
    EXPECT_EQ(s.provider_log().find("still in flight"), std::string::npos) << s.provider_log();
    EXPECT_EQ(s.provider->wait(100), -1) << "the provider ended:\n" << s.provider_log();
}

} // namespace

namespace {

// With the sensor but no host GL the test camera cannot draw: configuring it
// fails with INTERNAL_ERROR and the provider goes on.
TEST(Provider, TheTestCameraWithoutTheHostGLCannotStream) {
    camt::provider_system s("nogl", {{"ro.boot.qemu.legacy_fake_camera", "true"}});
    s.env.erase(std::remove_if(s.env.begin(), s.env.end(),
                               [](const std::string &e) { return e.rfind("TARVEL_ANGLE=", 0) == 0; }),
                s.env.end());
    camt::fake_sensor sensor(s.sockdir(), {camt::fake_sensor::angles(0, 0, 0)});
    s.start();
    rig::result res = s.client({"capture", kPrefix + "10", "35:640x480", "1"});
    EXPECT_TRUE(rig::has_line(res.out, "configure 6")) << res.out << res.err;
    EXPECT_NE(s.provider_log().find("failure: EGL_NO_DISPLAY"), std::string::npos) << s.provider_log();
    EXPECT_EQ(s.provider->wait(100), -1) << "the provider ended:\n" << s.provider_log();
}

} // namespace
