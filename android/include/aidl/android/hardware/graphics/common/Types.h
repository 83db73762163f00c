// android.hardware.graphics.common: pixel formats, usage bits, blend modes,
// transforms, dataspaces and the rectangles of the graphics interfaces.
#pragma once
#include <android/binder_parcel_utils.h>

#include <cstdint>
#include <string>

namespace aidl::android::hardware::graphics::common {

// Gives the graphics interfaces their shared vocabulary: enums with a fixed underlying integer
// type, whose values are what crosses the process boundary, and small parcelables with zeroed
// defaults. The allocator's BufferDescriptorInfo is built from the format, the usage and
// ExtendableType; the composer uses others, such as Hdr.
enum class PixelFormat : int32_t {
    UNSPECIFIED = 0,
    RGBA_8888 = 1,
    RGBX_8888 = 2,
    RGB_888 = 3,
    RGB_565 = 4,
    BGRA_8888 = 5,
    YCBCR_422_SP = 16,
    YCRCB_420_SP = 17,
    YCBCR_422_I = 20,
    RGBA_FP16 = 22,
    RAW16 = 32,
    BLOB = 33,
    IMPLEMENTATION_DEFINED = 34,
    YCBCR_420_888 = 35,
    RAW_OPAQUE = 36,
    RAW10 = 37,
    RAW12 = 38,
    RGBA_1010102 = 43,
    Y8 = 0x20203859,
    Y16 = 0x20363159,
    YV12 = 0x32315659,
    R_8 = 0x38,
};

enum class BufferUsage : int64_t {
    // The low four bits are one field, not four flags: OFTEN (3) contains the bit of RARELY (2).
    // Mask before comparing. For a usage of 0x123, masking with 0xf gives 3, read often; masking
    // with 0xf0 gives 0x20, write rarely; and 0x100 is GPU_TEXTURE.
    CPU_READ_MASK = 0xf,
    CPU_READ_NEVER = 0,
    CPU_READ_RARELY = 2,
    CPU_READ_OFTEN = 3,
    CPU_WRITE_MASK = 0xf0,
    CPU_WRITE_NEVER = 0,
    CPU_WRITE_RARELY = 0x20,
    CPU_WRITE_OFTEN = 0x30,
    GPU_TEXTURE = 0x100,
    GPU_RENDER_TARGET = 0x200,
    COMPOSER_OVERLAY = 0x800,
    COMPOSER_CLIENT_TARGET = 0x1000,
    PROTECTED = 0x4000,
    COMPOSER_CURSOR = 0x8000,
    VIDEO_ENCODER = 0x10000,
    CAMERA_OUTPUT = 0x20000,
    CAMERA_INPUT = 0x40000,
    RENDERSCRIPT = 0x100000,
    VIDEO_DECODER = 0x400000,
    SENSOR_DIRECT_DATA = 0x800000,
    GPU_DATA_BUFFER = 0x1000000,
};

enum class BlendMode : int32_t { INVALID = 0, NONE = 1, PREMULTIPLIED = 2, COVERAGE = 3 };

// The values combine as bits: ROT_180 is 3, which is FLIP_H (1) with FLIP_V (2), and ROT_270 is 7,
// which is ROT_180 (3) with ROT_90 (4).
enum class Transform : int32_t { NONE = 0, FLIP_H = 1, FLIP_V = 2, ROT_90 = 4, ROT_180 = 3, ROT_270 = 7 };

enum class Dataspace : int32_t { UNKNOWN = 0, ARBITRARY = 1, SRGB_LINEAR = 0x08a10000, SRGB = 0x08810000 };

enum class ColorTransform : int32_t { IDENTITY = 0, ARBITRARY_MATRIX = 1 };

enum class Hdr : int32_t { INVALID = 0, DOLBY_VISION = 1, HDR10 = 2, HLG = 3, HDR10_PLUS = 4 };

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    TARVEL_PARCELABLE_FIELDS(left, top, right, bottom)
};

struct FRect {
    float left = 0, top = 0, right = 0, bottom = 0;
    TARVEL_PARCELABLE_FIELDS(left, top, right, bottom)
};

struct Point {
    int32_t x = 0, y = 0;
    TARVEL_PARCELABLE_FIELDS(x, y)
};

struct ExtendableType {
    std::string name;
    int64_t value = 0;
    TARVEL_PARCELABLE_FIELDS(name, value)
};

} // namespace aidl::android::hardware::graphics::common
