/*
 * Draws a textured square with GLES from a viewpoint read over a QEMU pipe and delivers it as
 * RGBA, YUV or JPEG. configure() has to come first: it drops the old streams, seeds the result
 * metadata, opens the sensor, builds the GL objects and caches one record per stream. A capture
 * request then updates the metadata, reads the sensor once for all its buffers and picks a path by
 * the cached pixel format. RGBA is drawn straight into the output, while YUV and JPEG are drawn
 * into the stream's own RGBA buffer and converted. JPEG compression is left to a callable that
 * runs later.
 */
#include "camera/fake_rotating_camera.h"

#include "camera/core/buffers.h"
#include "camera/core/image.h"
#include "camera/core/log.h"
#include "camera/core/props.h"
#include "camera/core/qemu.h"
#include "camera/metadata.h"
#include "camera/provider.h"
#include "camera/session.h"
#include "gl/native_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <qemu_pipe_bionic.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace hw {

namespace {
constexpr int64_t kCameraOutput = 0x20000, kCpuWriteOften = 0x30, kVideoEncoder = 0x10000,
                  kGpuRenderTarget = 0x200, kCpuReadOften = 3;
// In frame rates these are 30 fps, 2 fps and 15 fps: 1000000000 / 33333333 is 30, / 500000000 is 2
// and / 66666666 is 15. The first two agree with the limits in kFpsRanges, so change them
// together.
constexpr int64_t kMinFrameDurationNs = 33333333, kMaxFrameDurationNs = 500000000,
                  kDefaultFrameDurationNs = 66666666, kExposureNs = 10000000;
constexpr FpsRange kFpsRanges[] = {{2, 15}, {15, 15}, {2, 30}, {30, 30}};
// The 0x0 entry is how Android camera metadata says that no thumbnail is wanted.
constexpr Rect<uint16_t> kThumbnails[] = {{0, 0}, {44, 36}, {64, 36}, {64, 48}};
constexpr float kFocalLengths[] = {2.8f};
constexpr int32_t kFormats[] = {HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED, HAL_PIXEL_FORMAT_YCBCR_420_888,
                                HAL_PIXEL_FORMAT_RGBA_8888, HAL_PIXEL_FORMAT_BLOB};
constexpr Rect<uint16_t> kResolutions[] = {{176, 144},  {320, 240},  {640, 480},  {1024, 576},
                                           {1280, 720}, {1600, 900}, {1920, 1080}};
constexpr char kClass[] = "FakeRotatingCamera";
constexpr char kSensorName[] = "FakeRotatingCameraSensor";
// A sensor whose whole answer has not come in this long fails the request:
// well inside the second that a flush waits for the request in flight.
constexpr int kSensorTimeoutMs = 500;

// A macro, so that __func__ and __LINE__ expand where the failure happens. The expression yields a
// value, which lets a caller report and return in one statement.
#define FRC_FAIL(TEXT, V) ::provider::failure_in(kClass, __func__, __LINE__, TEXT, V)

// The attribute and uniform names here and in the fragment shader must match the strings that
// initGL() looks up; a renamed one makes it fail.
constexpr char kVertexShader[] = "\n"
                                 "attribute vec4 a_position;\n"
                                 "attribute vec2 a_texCoord;\n"
                                 "uniform mat4 u_pvmMatrix;\n"
                                 "varying vec2 v_texCoord;\n"
                                 "void main() {\n"
                                 "    gl_Position = u_pvmMatrix * a_position;\n"
                                 "    v_texCoord = a_texCoord;\n"
                                 "}\n";
// GLES 2 fragment shaders have no default float precision, so without the precision line this
// would not compile.
constexpr char kFragmentShader[] = "\n"
                                   "precision mediump float;\n"
                                   "varying vec2 v_texCoord;\n"
                                   "uniform sampler2D u_texture;\n"
                                   "void main() {\n"
                                   "    gl_FragColor = texture2D(u_texture, v_texCoord);\n"
                                   "}\n";

// Four vertices of five floats: x, y, z, then texture u, v. The square lies in the plane y = 0 and
// spans -1 to 1 in x and z, centred on the origin that the camera circles.
constexpr GLfloat kSquare[] = {-1, 0, -1, 0, 0, -1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 0, -1, 1, 0};
// Two triangles that share the diagonal from vertex 0 to vertex 2.
constexpr GLushort kSquareIndices[] = {0, 1, 2, 0, 2, 3};

constexpr uint8_t kSceneRle[] = {
#include "camera/scene_rle.inc"
};

// The scene texture, bound on GL_TEXTURE_2D; none when GL gives no name.
abc3d::AutoTexture makeSceneTexture() {
    const abc3d::GlCalls *g = abc3d::gl();
    // The vendor property wins, and the boot property is read only when that one is empty. A name
    // other than "a" or "colors" falls through to the run-length coded picture.
    std::string name = ::provider::get_property("vendor.qemu.FakeRotatingCamera.scene", "");
    if (name.empty()) name = ::provider::get_property("ro.boot.qemu.FakeRotatingCamera.scene", "");
    abc3d::AutoTexture tex(GL_TEXTURE_2D);
    if (!tex.ok()) return tex;
    GLint filter = GL_NEAREST;
    // The pixel rows below are tightly packed, so GL must not expect padding between them.
    g->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (name == "a") {
        static const uint8_t rows[8] = {0x7C, 0x82, 0x02, 0x7C, 0x82, 0x82, 0x82, 0x7D};
        uint16_t px[64];
        // The highest bit of a row's byte is the leftmost pixel: x = 0 tests bit 7 and x = 7 tests
        // bit 0.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) px[y * 8 + x] = (rows[y] >> (7 - x)) & 1 ? 0xF8C3 : 0x632C;
        g->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 8, 8, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, px);
    } else if (name == "colors") {
        uint8_t px[8][8][4];
        for (int x = 0; x < 8; x++) {
            // Brightness rises with x: v runs 32, 64 and so on up to 224, then 255. The clamp
            // matters at x = 7, where 32 * 8 = 256 would wrap to 0 in a byte. Grey starts at 0 and
            // ends at 224.
            const uint8_t v = (uint8_t)std::min(32 * (x + 1), 255), grey = (uint8_t)(32 * x);
            const uint8_t rgb[8][3] = {{v, 0, 0}, {v, v, 0}, {0, v, 0},   {0, v, v},
                                       {0, 0, v}, {v, 0, v}, {v, 128, 0}, {grey, grey, grey}};
            for (int y = 0; y < 8; y++) {
                memcpy(px[y][x], rgb[y], 3);
                px[y][x][3] = 255;
            }
            // Turns one texel of the seventh row white. It has to follow the loop above, which
            // would otherwise write the row colour over it.
            if (x == 3) memset(px[6][x], 255, 4);
        }
        g->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    } else {
        // The decoder returns exactly 512 * 512 pixels whatever the codes hold, so the upload
        // below cannot read past the vector.
        std::vector<uint16_t> px = decodeSceneRle(kSceneRle, 512 * 512);
        g->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 512, 512, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, px.data());
        // The large picture is smoothed, while the 8x8 patterns keep GL_NEAREST and so their hard
        // edges.
        filter = GL_LINEAR;
    }
    // GL's default minifying filter wants mipmaps. With only level 0 uploaded, the texture would
    // be incomplete and would not sample properly.
    g->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    g->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    return tex;
}

// The ANativeWindowBuffer below is a plain value and not reference counted, but its users may call
// these hooks, so they must point at something.
void noRef(android_native_base_t *) {}

// The EGL client buffer of a buffer handle: the native buffer that describes
// it, as the platform's graphics buffer hands it out. It lives while the
// caller's image of it does.
ANativeWindowBuffer nativeBufferOf(const native_handle_t *h, int width, int height, int format,
                                   uint64_t usage, uint32_t stride) {
    ANativeWindowBuffer b{};
    // The magic number and the struct size are what Android code checks to recognise a native
    // window buffer.
    b.common.magic = ('_' << 24) | ('b' << 16) | ('f' << 8) | 'r';
    b.common.version = sizeof b;
    b.common.incRef = noRef;
    b.common.decRef = noRef;
    b.width = width, b.height = height, b.stride = (int)stride, b.format = format;
    // The older usage field is an int and drops the bits above 31; the 64-bit field beside it
    // keeps the whole value.
    b.usage_deprecated = (int)usage, b.usage = usage, b.layerCount = 1;
    // Borrowed: the handle is neither cloned nor closed here, so it must outlive the returned
    // struct.
    b.handle = h;
    return b;
}

// The divisor turns nanoseconds into the timeout: for a 33333333 ns frame, 2000000 gives 16, half
// a frame in milliseconds, and 1000000 gives 33, a whole one. The clamp to 0 keeps a negative
// duration from becoming a huge unsigned wait.
bool waitFence(CachedStreamBuffer *csb, int64_t frameDurationNs, int64_t divisor) {
    return csb->waitAcquireFence((unsigned)std::max<int64_t>(frameDurationNs / divisor, 0)) ||
           FRC_FAIL("waitAcquireFence", false);
}

// Overwrites one value inside the serialized metadata without rebuilding it. The tag must already
// be there, since nothing is added, and T must be the tag's own type, because the raw bytes are
// copied. A failure is logged and the old value stays.
template <class T> void updateInPlace(CameraMetadata *kept, uint32_t tag, T v, const char *name) {
    camera_metadata_t *m = metadataOf(*kept);
    camera_metadata_ro_entry_t e;
    if (!m || find_camera_metadata_ro_entry(m, tag, &e) != 0) {
        ::provider::log_print(::provider::LOG_WARN, "%s:%s:%d: find_camera_metadata_ro_entry(%s) failed",
                              kClass, "updateCaptureResultMetadata", __LINE__, name);
        return;
    }
    if (update_camera_metadata_entry(m, e.index, &v, 1, nullptr) != 0)
        ::provider::log_print(::provider::LOG_WARN, "%s:%s:%d: update_camera_metadata_entry(%s) failed",
                              kClass, "updateCaptureResultMetadata", __LINE__, name);
}
} // namespace

// Worked codes: 0x0D has bit 0 set, so it gives (13 >> 3) + 1 = 2 pixels of palette entry (13 >>
// 1) & 3 = 2. 0x06 followed by 0x01 gives ((1 << 6) | 1) + 1 = 66 white pixels. 0x08 gives (8 >>
// 2) + 1 = 3 white ones.
std::vector<uint16_t> decodeSceneRle(std::span<const uint8_t> codes, size_t pixels) {
    static const uint16_t palette[4] = {0x0000, 0x39E7, 0x7BEF, 0xFFE0};
    std::vector<uint16_t> px;
    px.reserve(pixels);
    // Checked before each code and not within a run, so the last run may overshoot; the resize at
    // the end cuts it back.
    for (size_t i = 0; i < codes.size() && px.size() < pixels; i++) {
        const uint8_t m = codes[i];
        if (m & 1) {
            px.insert(px.end(), (m >> 3) + 1, palette[(m >> 1) & 3]);
        } else if (m & 2) {
            // Consumes the second byte of the code. If the data ends here, the high part counts as
            // 0 and the run is just (m >> 2) + 1.
            const unsigned next = ++i < codes.size() ? codes[i] : 0;
            px.insert(px.end(), ((next << 6) | (m >> 2)) + 1, 0xFFFF);
        } else {
            px.insert(px.end(), (m >> 2) + 1, 0xFFFF);
        }
    }
    px.resize(pixels, 0xFFFF);
    return px;
}

// Lets unique_ptr give a stream's RGBA buffer back to the allocator when its StreamInfo leaves the
// cache.
void FakeRotatingCamera::BufferDeleter::operator()(native_handle_t *h) const {
    gfx::freeBuffer(h);
}

// Opens nothing: the sensor pipe and the GL objects are first set up in configure().
FakeRotatingCamera::FakeRotatingCamera(bool isBackFacing)
    : mIsBackFacing(isBackFacing), mAFStateMachine(200, 1.0f, 2.0f) {}

// Also runs after close(); by then the stream cache is empty and the descriptor is -1, so those
// steps find nothing to do.
FakeRotatingCamera::~FakeRotatingCamera() {
    closeImpl(true);
}

// Returns format, usage, dataspace and buffer count. A refusal travels in the fourth place as an
// error code, with the other three handed back unchanged. The usage bits added depend on who fills
// the buffer: the GPU for RGBA, the CPU for YUV and JPEG.
std::tuple<int32_t, int64_t, int32_t, int32_t>
FakeRotatingCamera::overrideStreamParams(int32_t format, int64_t usage, int32_t dataspace) const {
    const int32_t maxBuffers = (usage & kVideoEncoder) ? 8 : 4;
    const int32_t jfif = HAL_DATASPACE_V0_JFIF;
    switch (format) {
    case HAL_PIXEL_FORMAT_RGBA_8888:
        return {format, usage | kCameraOutput | kGpuRenderTarget, 0, maxBuffers};
    case HAL_PIXEL_FORMAT_BLOB:
        // A BLOB stream is accepted only with the JFIF dataspace, since JPEG is the one blob this
        // camera writes.
        if (dataspace == jfif) return {format, usage | kCameraOutput | kCpuWriteOften, jfif, 4};
        return {format, usage, dataspace, FRC_FAIL("kErrorBadDataspace", kErrorBadDataspace)};
    case HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED:
        // The flexible format is settled here: YUV for a video encoder, RGBA otherwise.
        // configure() caches the overridden format, which is why processCaptureRequest() has no
        // case for the flexible one.
        if (usage & kVideoEncoder)
            return {HAL_PIXEL_FORMAT_YCBCR_420_888, usage | kCameraOutput | kCpuWriteOften, jfif, 8};
        return {HAL_PIXEL_FORMAT_RGBA_8888, usage | kCameraOutput | kGpuRenderTarget, 0, 4};
    case HAL_PIXEL_FORMAT_YCBCR_420_888:
        return {format, usage | kCameraOutput | kCpuWriteOften, jfif, maxBuffers};
    default:
        return {format, usage, dataspace, FRC_FAIL("kErrorBadFormat", kErrorBadFormat)};
    }
}

// Does nothing when the pipe is already open, so a reconfiguration keeps the same connection.
bool FakeRotatingCamera::initSensor() {
    if (mSensorFd >= 0) return true;
    int fd = qemu_pipe_open_ns(nullptr, kSensorName, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d qemu_pipe_open_ns failed for '%s'", kClass,
                              "configure", __LINE__, kSensorName);
        return false;
    }
    mSensorFd = fd;
    return true;
}

// Sends a four-byte length and the text "get", then expects a little-endian length and nine
// floats. The last three floats become the angles. On failure angles is left unset, so callers
// must not use it.
bool FakeRotatingCamera::readSensors(float (&angles)[3]) {
    static const uint8_t get[8] = {4, 0, 0, 0, 'g', 'e', 't', 0};
    // A channel closed by an earlier answer that did not come whole is
    // opened again, so that the stall fails its own request only.
    if (mSensorFd < 0) {
        int fd = qemu_pipe_open_ns(nullptr, kSensorName, O_RDWR | O_CLOEXEC);
        if (fd < 0) return FRC_FAIL("readSensors", false);
        mSensorFd = fd;
    }
    // One deadline for the whole exchange: the question written (a sensor
    // that stops reading cannot hold the writer), the head and the body read
    // (one that stops, or trickles, part-way cannot hold the reader).
    const qemu::Deadline by = qemu::deadlineIn(kSensorTimeoutMs);
    uint8_t head[4];
    float values[9];
    bool ok = qemu::writeFully(mSensorFd, get, sizeof get, by) == 0 &&
              qemu::readFully(mSensorFd, head, sizeof head, by) == 0;
    // Assembled byte by byte, lowest first: 36, 0, 0, 0 gives 36, the size of nine floats. The
    // cast on the top byte avoids shifting into the sign bit of an int. After a failed exchange
    // len is 0 and is not examined.
    uint32_t len = ok ? (uint32_t)head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24 : 0;
    if (ok && len != sizeof values) {
        // Read past an answer of another size, so that the next one is in step.
        std::vector<uint8_t> skip(len <= 4096 ? len : 0);
        // The 4096 limit bounds the memory that a received length can claim. A length of 40 is
        // drained and the pipe stays open, whereas 0 or 5000 leaves skip empty and closes it. The
        // request fails in both cases.
        if (skip.empty() || qemu::readFully(mSensorFd, skip.data(), len, by) != 0)
            ::close(std::exchange(mSensorFd, -1));
        return FRC_FAIL("readSensors", false);
    }
    if (!ok || qemu::readFully(mSensorFd, values, sizeof values, by) != 0) {
        // A sensor that went away or stalled mid-answer is out of step: the
        // next request opens it again.
        ::close(std::exchange(mSensorFd, -1));
        return FRC_FAIL("readSensors", false);
    }
    angles[0] = values[6], angles[1] = values[7], angles[2] = values[8];
    return true;
}

// A linked mGlProgram marks the setup as done. Texture, shaders and program stay in locals until
// the last check has passed, so a failure leaves the members untouched and a later configure() can
// try again.
bool FakeRotatingCamera::initGL() {
    if (mGlProgram.ok()) return true;
    // Declared before the GL objects and therefore destroyed after them: on an early return their
    // names are deleted while the context is still current.
    abc3d::EglCurrentContext current = mEglContext.init();
    if (!current.ok()) return FRC_FAIL("currentContext.ok()", false);
    abc3d::AutoTexture texture = makeSceneTexture();
    if (!texture.ok()) return FRC_FAIL("texture.ok()", false);
    abc3d::AutoShader vertexShader, fragmentShader;
    if (!vertexShader.compile(GL_VERTEX_SHADER, kVertexShader))
        return FRC_FAIL("vertexShader.compile(GL_VERTEX_SHADER, kVertexShader)", false);
    if (!fragmentShader.compile(GL_FRAGMENT_SHADER, kFragmentShader))
        return FRC_FAIL("fragmentShader.compile(GL_FRAGMENT_SHADER, kFragmentShader)", false);
    abc3d::AutoProgram program;
    // The shaders may go out of scope after this, because a linked program keeps working without
    // its shader objects.
    if (!program.link(vertexShader.get(), fragmentShader.get()))
        return FRC_FAIL("program.link(vertexShader.get(), fragmentShader.get())", false);
    const GLint pos = program.getAttribLocation("a_position"), tc = program.getAttribLocation("a_texCoord"),
                tex = program.getUniformLocation("u_texture"),
                pvm = program.getUniformLocation("u_pvmMatrix");
    // GL answers -1 for a name that the linked program does not use.
    if (pos < 0 || tc < 0 || tex < 0 || pvm < 0) return FRC_FAIL("location < 0", false);
    mGlSceneTexture = std::move(texture);
    mGlProgram = std::move(program);
    mGlProgramAttrPositionLoc = pos, mGlProgramAttrTexCoordLoc = tc;
    mGlProgramUniformTextureLoc = tex, mGlProgramUniformPvmMatrixLoc = pvm;
    return true;
}

// The streams and halStreams arrays run in parallel and must have the same ids in the same order.
// A false return leaves no stream cached.
bool FakeRotatingCamera::configure(const CameraMetadata &sessionParams, size_t nStreams,
                                   const Stream *streams, const HalStream *halStreams) {
    // Releases the previous streams but keeps the context, the program, the scene texture and the
    // sensor, which are slow to rebuild and do not depend on the streams.
    closeImpl(false);
    // Sets the frame duration and a first set of result metadata, so that a request with empty
    // settings has something to repeat.
    applyMetadata(sessionParams);
    if (!initSensor()) return false;
    if (!initGL()) return false;
    abc3d::EglCurrentContext current = mEglContext.getCurrentContext();
    FATAL_IF(!mStreamInfoCache.empty());
    for (size_t i = 0; i < nStreams; i++) {
        const Stream &s = streams[i];
        const HalStream &h = halStreams[i];
        FATAL_IF_TEXT(h.id != s.id, "halStreams->id != id");
        StreamInfo si;
        si.size = {(uint16_t)s.width, (uint16_t)s.height};
        si.pixelFormat = (int32_t)h.overrideFormat;
        si.usage = (int64_t)h.producerUsage;
        si.blobBufferSize = s.bufferSize;
        // Only streams that need conversion get a buffer of their own: the GPU draws into it and
        // the CPU reads it back. It is reused by later requests on the same stream.
        if (si.pixelFormat != HAL_PIXEL_FORMAT_RGBA_8888) {
            uint32_t stride = 0;
            si.rgbaBuffer.reset(gfx::allocate(s.width, s.height, HAL_PIXEL_FORMAT_RGBA_8888,
                                              kCameraOutput | kGpuRenderTarget | kCpuReadOften, &stride));
            if (!si.rgbaBuffer) {
                // Frees the buffers of the streams already added, so that a failed configuration
                // does not stay half in place.
                mStreamInfoCache.clear();
                return FRC_FAIL("allocate", false);
            }
            si.stride = stride;
        }
        mStreamInfoCache[s.id] = std::move(si);
    }
    return true;
}

// With everything false only the streams go; with true the GL objects, the context and the sensor
// go as well.
void FakeRotatingCamera::closeImpl(bool everything) {
    {
        // The inner block ends the use of the current context before mEglContext is cleared below,
        // and the GL names are deleted while the context still exists.
        abc3d::EglCurrentContext current = mEglContext.getCurrentContext();
        if (!mStreamInfoCache.empty() && !current.ok())
            ::provider::log_fatal("%s:%s:%d: %s", kClass, __func__, __LINE__,
                                  "!mStreamInfoCache.empty() && !currentContext.ok()");
        mStreamInfoCache.clear();
        if (everything) {
            mGlProgram.reset(0);
            mGlSceneTexture.reset(0);
        }
    }
    if (everything) {
        mEglContext.clear();
        // The exchange leaves -1 behind, so a second call does not close a descriptor number that
        // may since have been reused.
        if (mSensorFd >= 0) ::close(std::exchange(mSensorFd, -1));
    }
}

// Builds the result from the request's own settings plus the values this camera reports. Two
// versions come out of it: the returned copy, which echoes the request, and the kept one, which
// later requests without settings repeat.
CameraMetadata FakeRotatingCamera::applyMetadata(const CameraMetadata &settings) {
    const camera_metadata_t *s = metadataOf(settings);
    mFrameDurationNs = getFrameDuration(s, kDefaultFrameDurationNs, kMinFrameDurationNs, kMaxFrameDurationNs);
    // A missing mode counts as OFF and a missing trigger as IDLE.
    auto [afState, focus] = mAFStateMachine(
        findValue<uint8_t>(s, ANDROID_CONTROL_AF_MODE).value_or(ANDROID_CONTROL_AF_MODE_OFF),
        findValue<uint8_t>(s, ANDROID_CONTROL_AF_TRIGGER).value_or(ANDROID_CONTROL_AF_TRIGGER_IDLE));
    CameraMetadataMap m = parseCameraMetadataMap(settings);
    setValue<uint8_t>(m, ANDROID_CONTROL_AE_STATE, {ANDROID_CONTROL_AE_STATE_CONVERGED});
    setValue<uint8_t>(m, ANDROID_CONTROL_AF_STATE, {afState});
    setValue<uint8_t>(m, ANDROID_CONTROL_AWB_STATE, {ANDROID_CONTROL_AWB_STATE_CONVERGED});
    setValue<uint8_t>(m, ANDROID_FLASH_STATE, {ANDROID_FLASH_STATE_UNAVAILABLE});
    setValue<float>(m, ANDROID_LENS_APERTURE, {getDefaultAperture()});
    setValue<float>(m, ANDROID_LENS_FOCUS_DISTANCE, {focus});
    setValue<uint8_t>(m, ANDROID_LENS_STATE, {getAfLensState(afState)});
    setValue<uint8_t>(m, ANDROID_REQUEST_PIPELINE_DEPTH, {4});
    setValue<int64_t>(m, ANDROID_SENSOR_FRAME_DURATION, {mFrameDurationNs});
    setValue<int64_t>(m, ANDROID_SENSOR_EXPOSURE_TIME, {kExposureNs});
    setValue<int32_t>(m, ANDROID_SENSOR_SENSITIVITY, {getDefaultSensorSensitivity()});
    setValue<int64_t>(m, ANDROID_SENSOR_TIMESTAMP, {0});
    setValue<int64_t>(m, ANDROID_SENSOR_ROLLING_SHUTTER_SKEW, {100000});
    setValue<uint8_t>(m, ANDROID_STATISTICS_SCENE_FLICKER, {ANDROID_STATISTICS_SCENE_FLICKER_NONE});
    // If serializing fails, the metadata of the previous request stays in place and is what gets
    // returned.
    if (auto r = serializeCameraMetadataMap(m)) mCaptureResultMetadata = std::move(*r);
    // Copied before the trigger is reset below: this request's result still shows its trigger,
    // while repeats of it do not report the same trigger again.
    CameraMetadata copy = mCaptureResultMetadata;
    camera_metadata_t *kept = metadataOf(mCaptureResultMetadata);
    camera_metadata_ro_entry_t e;
    if (kept && find_camera_metadata_ro_entry(kept, ANDROID_CONTROL_AF_TRIGGER, &e) == 0 && e.count &&
        e.data.u8[0] != ANDROID_CONTROL_AF_TRIGGER_IDLE) {
        const uint8_t idle = ANDROID_CONTROL_AF_TRIGGER_IDLE;
        if (update_camera_metadata_entry(kept, e.index, &idle, 1, nullptr) != 0)
            ::provider::log_print(::provider::LOG_WARN,
                                  "%s:%s:%d: update_camera_metadata_entry(ANDROID_CONTROL_AF_TRIGGER) failed",
                                  kClass, __func__, __LINE__);
    }
    return copy;
}

// Used when a request brings no settings. The last metadata is repeated, with only the autofocus
// state and distance moved on. Both entries exist because applyMetadata() writes them, so they can
// be changed in place.
CameraMetadata FakeRotatingCamera::updateCaptureResultMetadata() {
    auto [afState, focus] = mAFStateMachine();
    updateInPlace<uint8_t>(&mCaptureResultMetadata, ANDROID_CONTROL_AF_STATE, afState,
                           "ANDROID_CONTROL_AF_STATE");
    updateInPlace<float>(&mCaptureResultMetadata, ANDROID_LENS_FOCUS_DISTANCE, focus,
                         "ANDROID_LENS_FOCUS_DISTANCE");
    return metadataCompact(mCaptureResultMetadata);
}

// Buffers with a final outcome land in a.buffers and JPEG ones in a.delayed. One buffer's failure
// does not stop the others.
CaptureAnswer FakeRotatingCamera::processCaptureRequest(CameraMetadata settings,
                                                        std::span<CachedStreamBuffer *> buffers) {
    CaptureAnswer a{};
    // Runs before the sensor is read, so the settings take effect even if the capture then fails.
    a.metadata = settings.metadata.empty() ? updateCaptureResultMetadata() : applyMetadata(settings);
    abc3d::EglCurrentContext current = mEglContext.getCurrentContext();
    float angles[3];
    if (!current.ok() || !readSensors(angles)) {
        // Without a context or a viewpoint nothing can be drawn. The buffers are still finished,
        // as failed, and a duration of -1 marks the whole request.
        for (CachedStreamBuffer *csb : buffers) a.buffers.push_back(csb->finish(false));
        a.frameDurationNs = FRC_FAIL("-1", -1);
        return a;
    }
    RenderParams rp;
    // Puts the camera on a sphere of radius 5 around the square, with angles in radians. Angles of
    // 0 give (0, 0, 5); a first angle of pi / 2 with a second of 0 gives (0, -5, 0). The third
    // angle changes only the rotation.
    const double sa = std::sin(angles[0]), ca = std::cos(angles[0]), sb = std::sin(angles[1]),
                 cb = std::cos(angles[1]);
    rp.cameraPosition[0] = (float)(-5 * sa * sb);
    rp.cameraPosition[1] = (float)(-5 * sa * cb);
    rp.cameraPosition[2] = (float)(5 * ca);
    memcpy(rp.cameraRotation, angles, sizeof angles);

    for (CachedStreamBuffer *csb : buffers) {
        FATAL_IF(!csb);
        // A buffer remembers its stream's record after the first lookup, so later requests skip
        // the map.
        auto *si = static_cast<const StreamInfo *>(csb->getStreamInfo());
        if (!si) {
            auto it = mStreamInfoCache.find(csb->getStreamId());
            if (it == mStreamInfoCache.end()) {
                ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d could not find stream=%d in the cache",
                                      kClass, __func__, __LINE__, csb->getStreamId());
                a.buffers.push_back(csb->finish(false));
                continue;
            }
            si = &it->second;
            // Map entries do not move when others are added, so the pointer holds until
            // closeImpl() clears the cache. It must not be used after that.
            csb->setStreamInfo((void *)si);
        }
        bool ok;
        switch (si->pixelFormat) {
        case HAL_PIXEL_FORMAT_RGBA_8888:
            ok = captureFrameRGBA(*si, rp, csb);
            break;
        case HAL_PIXEL_FORMAT_YCBCR_420_888:
            ok = captureFrameYUV(*si, rp, csb);
            break;
        case HAL_PIXEL_FORMAT_BLOB:
            // The picture is drawn now, but the buffer is finished by the returned callable; the
            // continue keeps finish() below from running on it as well.
            a.delayed.push_back(captureFrameJpeg(*si, rp, csb));
            continue;
        default:
            ::provider::log_print(::provider::LOG_ERROR, "%s:%s:%d: unexpected pixelFormat=%x", kClass,
                                  __func__, __LINE__, (unsigned)si->pixelFormat);
            ok = false;
        }
        a.buffers.push_back(csb->finish(ok));
    }
    a.frameDurationNs = mFrameDurationNs;
    a.exposureDurationNs = kExposureNs;
    return a;
}

bool FakeRotatingCamera::captureFrameRGBA(const StreamInfo &si, const RenderParams &rp,
                                          CachedStreamBuffer *csb) const {
    // The output must hold the stream's picture: the handle is the peer's.
    gfx::info i;
    // A larger buffer is accepted and a smaller one refused, since the viewport covers the full
    // stream size.
    if (!gfx::describe(csb->getBuffer(), &i) || i.format != HAL_PIXEL_FORMAT_RGBA_8888 ||
        i.width < si.size.width || i.height < si.size.height)
        return FRC_FAIL("the output buffer holds the stream's RGBA", false);
    // Drawing goes straight into the output, so its previous user must be done first.
    if (!waitFence(csb, mFrameDurationNs, 2000000)) return false;
    return renderIntoRGBA(si, rp, csb->getBuffer());
}

bool FakeRotatingCamera::captureFrameYUV(const StreamInfo &si, const RenderParams &rp,
                                         CachedStreamBuffer *csb) const {
    FATAL_IF(!si.rgbaBuffer);
    if (!renderIntoRGBA(si, rp, si.rgbaBuffer.get())) return false;
    // The drawing above touched only the stream's own buffer, so the wait can come this late, just
    // before the output is written.
    if (!waitFence(csb, mFrameDurationNs, 2000000)) return false;
    void *rgba;
    if (gfx::lock(si.rgbaBuffer.get(), kCpuReadOften, 0, 0, si.size.width, si.size.height, &rgba) != 0)
        return FRC_FAIL("lock", false);
    android_ycbcr ycbcr;
    bool ok = false;
    if (gfx::lockYCbCr(csb->getBuffer(), kCpuWriteOften, 0, 0, si.size.width, si.size.height, &ycbcr) == 0) {
        ok = conv::rgba2yuv(si.size.width, si.size.height, (const uint32_t *)rgba, ycbcr);
        FATAL_IF(gfx::unlock(csb->getBuffer()) != 0);
    } else {
        // No early return here: the RGBA buffer is still locked and has to be unlocked below.
        FRC_FAIL("lockYCbCr", 0);
    }
    FATAL_IF(gfx::unlock(si.rgbaBuffer.get()) != 0);
    return ok;
}

// Does the work in two halves. The picture is drawn and copied out as NV21 now, because the next
// request draws over the same RGBA buffer. Fence wait and compression happen in the callable.
DelayedStreamBuffer FakeRotatingCamera::captureFrameJpeg(const StreamInfo &si, const RenderParams &rp,
                                                         CachedStreamBuffer *csb) const {
    std::vector<uint8_t> image;
    // A picture of an odd size has no 4:2:0 form: its buffer fails.
    if ((si.size.width & 1) || (si.size.height & 1))
        FRC_FAIL("(width & 1) || (height & 1)", 0);
    else if (renderIntoRGBA(si, rp, si.rgbaBuffer.get())) {
        void *rgba;
        if (gfx::lock(si.rgbaBuffer.get(), kCpuReadOften, 0, 0, si.size.width, si.size.height, &rgba) == 0) {
            // NV21 has a full luma plane and a half-size plane of colour pairs: 640x480 needs
            // 460800 bytes.
            image.resize(yuv::NV21size(si.size.width, si.size.height));
            android_ycbcr ycbcr = yuv::NV21init(si.size.width, si.size.height, image.data());
            // An empty image is how a failure reaches the callable, which then finishes the buffer
            // as failed.
            if (!conv::rgba2yuv(si.size.width, si.size.height, (const uint32_t *)rgba, ycbcr)) image.clear();
            FATAL_IF(gfx::unlock(si.rgbaBuffer.get()) != 0);
        } else {
            FRC_FAIL("lock", 0);
        }
    }
    // The captures are copies, so the callable needs neither this object nor the stream record.
    // The csb pointer is the exception and must stay valid. The callable has to be run even when
    // ok is false, because nothing else finishes the buffer.
    return
        [csb, size = si.size, image = std::move(image), metadata = mCaptureResultMetadata,
         blobSize = si.blobBufferSize, frameDurationNs = mFrameDurationNs](bool ok) mutable -> StreamBuffer {
            bool done = false;
            if (ok && !image.empty() && waitFence(csb, frameDurationNs, 1000000)) {
                android_ycbcr ycbcr = yuv::NV21init(size.width, size.height, image.data());
                // A negative blob size becomes 0 here; cast directly to size_t it would turn into
                // an enormous capacity.
                done = compressJpeg(size, ycbcr, metadataOf(metadata), csb->getBuffer(),
                                    (size_t)std::max(blobSize, 0));
            }
            return csb->finish(done);
        };
}

// Wraps the target as an EGL image, a texture and a framebuffer, so GL draws into the buffer's own
// memory with no copy. The caller must have made the EGL context current.
bool FakeRotatingCamera::renderIntoRGBA(const StreamInfo &si, const RenderParams &rp,
                                        const native_handle_t *target) const {
    const abc3d::GlCalls *g = abc3d::gl();
    gfx::info i;
    if (!gfx::describe(target, &i)) return FRC_FAIL("gfx::describe", false);
    // Must outlive the image below, which is created from its address. Width and height are the
    // stream's; the stride comes from the buffer itself.
    ANativeWindowBuffer nb = nativeBufferOf(target, si.size.width, si.size.height, HAL_PIXEL_FORMAT_RGBA_8888,
                                            (uint64_t)si.usage, (uint32_t)i.stride);
    const EGLDisplay display = g->eglGetDisplay(EGL_DEFAULT_DISPLAY);
    abc3d::AutoImageKHR image(display, (EGLClientBuffer)&nb);
    if (!image.ok()) return false;
    abc3d::AutoTexture texture(GL_TEXTURE_2D);
    if (!texture.ok()) return false;
    g->glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image.get());
    abc3d::AutoFrameBuffer frameBuffer(GL_FRAMEBUFFER);
    if (!frameBuffer.ok()) return false;
    g->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.get(), 0);

    const Rect<uint16_t> sensor = getSensorSize();
    // Half the sensor height over the focal length is the half extent of the view at distance 1,
    // which is the near plane used below.
    const double h = sensor.height / 2.0 / getSensorDPI() / getDefaultFocalLength();
    // Scaled by height over width to keep pixels square: for 640x480, w is 0.75 * h. Despite the
    // names, h goes with the picture's width and w with its height.
    const double w = h / si.size.width * si.size.height;
    float projection[16], view[16], pv[16], pvm[16], pvmT[16];
    // The near and far planes at 1 and 10 enclose the square, whose corners lie at most about 1.42
    // from the centre while the camera stays 5 away.
    abc3d::frustum(projection, -h, h, -w, w, 1, 10);
    // Swaps and negates the first two axes: (1, 2, 3) becomes (-2, -1, 3).
    static const float orientation[16] = {0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    abc3d::lookAtXyzRot(view, rp.cameraPosition, rp.cameraRotation);
    // Order matters: a point goes through the view first, then the orientation, then the
    // projection.
    abc3d::mulM44(pv, projection, orientation);
    abc3d::mulM44(pvm, pv, view);
    // Uploaded as the transpose (GL's column order) of the row-major matrix:
    // OpenGL ES 2 takes no transposing upload.
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) pvmT[c * 4 + r] = pvm[r * 4 + c];

    g->glViewport(0, 0, si.size.width, si.size.height);
    g->glClearColor(0.2f, 0.3f, 0.2f, 1.0f);
    g->glClear(GL_COLOR_BUFFER_BIT);
    g->glUseProgram(mGlProgram.get());
    // No vertex buffer is used, so GL reads kSquare from memory at draw time. A vertex is 20
    // bytes; GL fills the missing fourth position component with 1.
    g->glVertexAttribPointer(mGlProgramAttrPositionLoc, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(GLfloat), kSquare);
    g->glEnableVertexAttribArray(mGlProgramAttrPositionLoc);
    g->glVertexAttribPointer(mGlProgramAttrTexCoordLoc, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(GLfloat),
                             kSquare + 3);
    g->glEnableVertexAttribArray(mGlProgramAttrTexCoordLoc);
    g->glUniformMatrix4fv(mGlProgramUniformPvmMatrixLoc, 1, GL_FALSE, pvmT);
    g->glActiveTexture(GL_TEXTURE0);
    // Replaces the output texture on this unit. Without it the shader would sample the very image
    // being drawn into.
    g->glBindTexture(GL_TEXTURE_2D, mGlSceneTexture.get());
    g->glUniform1i(mGlProgramUniformTextureLoc, 0);
    g->glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, kSquareIndices);
    // Waits until the GPU is done. No fence is passed on, and the YUV and JPEG paths read the
    // pixels with the CPU right after this returns.
    g->glFinish();
    return true;
}

// This span and those of the getters below point at constant arrays with static lifetime, so
// callers may keep them.
std::span<const FpsRange> FakeRotatingCamera::getTargetFpsRanges() const {
    return kFpsRanges;
}
std::span<const Rect<uint16_t>> FakeRotatingCamera::getAvailableThumbnailSizes() const {
    return kThumbnails;
}
std::span<const float> FakeRotatingCamera::getAvailableFocalLength() const {
    return kFocalLengths;
}
std::span<const int32_t> FakeRotatingCamera::getSupportedPixelFormats() const {
    return kFormats;
}
std::span<const Rect<uint16_t>> FakeRotatingCamera::getSupportedResolutions() const {
    return kResolutions;
}

// Preview and video get a steady 30 fps; other templates may slow down to 2 fps.
std::pair<int32_t, int32_t> FakeRotatingCamera::getDefaultTargetFpsRange(RequestTemplate t) const {
    switch (t) {
    case RequestTemplate::PREVIEW:
    case RequestTemplate::VIDEO_RECORD:
    case RequestTemplate::VIDEO_SNAPSHOT:
        return {30, 30};
    default:
        return {2, 30};
    }
}

// Registers a factory and creates no camera itself; each call of the factory makes a new
// back-facing one. The result is true even when the property is off, so an absent camera does not
// count as a failure.
bool listFakeRotatingCameras(const HwCameraFactoryCollector &collect) {
    if (::provider::get_bool_property("ro.boot.qemu.legacy_fake_camera", false))
        collect([]() -> std::unique_ptr<HwCamera> { return std::make_unique<FakeRotatingCamera>(true); });
    return true;
}

} // namespace hw
