// The standard buffer metadata of the mapper in Android's standard metadata
// encoding: a header naming the StandardMetadataType and the type's number,
// then the value. Integers are little-endian; a string is its int64 length
// and its bytes; a list is its int64 count and its elements; an extendable
// type is its name string and an int64 value.
#pragma once
#include <cstddef>
#include <cstdint>

#define TARVEL_MD_STANDARD "android.hardware.graphics.common.StandardMetadataType"

enum tarvel_md_type : int64_t {
    TARVEL_MD_INVALID = 0,
    TARVEL_MD_BUFFER_ID,
    TARVEL_MD_NAME,
    TARVEL_MD_WIDTH,
    TARVEL_MD_HEIGHT,
    TARVEL_MD_LAYER_COUNT,
    TARVEL_MD_PIXEL_FORMAT_REQUESTED,
    TARVEL_MD_PIXEL_FORMAT_FOURCC,
    TARVEL_MD_PIXEL_FORMAT_MODIFIER,
    TARVEL_MD_USAGE,
    TARVEL_MD_ALLOCATION_SIZE,
    TARVEL_MD_PROTECTED_CONTENT,
    TARVEL_MD_COMPRESSION,
    TARVEL_MD_INTERLACED,
    TARVEL_MD_CHROMA_SITING,
    TARVEL_MD_PLANE_LAYOUTS,
    TARVEL_MD_CROP,
    TARVEL_MD_DATASPACE,
    TARVEL_MD_BLEND_MODE,
    TARVEL_MD_SMPTE2086,
    TARVEL_MD_CTA861_3,
    TARVEL_MD_SMPTE2094_40,
    TARVEL_MD_SMPTE2094_10,
    TARVEL_MD_STRIDE,
    TARVEL_MD_COUNT
};

// What the mapper knows of a buffer: its handle's fields and the two values
// kept in its trailer.
struct tarvel_md_buffer {
    int32_t width, height, stride, format, layers, bpp;
    uint64_t usage, id, data_size, reserved_size;
    int32_t dataspace, blend_mode;
};

// Writes the value of type (1..23) into dst as far as size allows; returns
// the whole encoded size (0 for the types without a value).
size_t tarvel_md_encode(const tarvel_md_buffer &b, int64_t type, void *dst, size_t size);
// Whether a value decodes as the given type; the int32 of DATASPACE and
// BLEND_MODE is stored in out.
bool tarvel_md_decode(int64_t type, const void *value, size_t size, int32_t *out);
// The DRM FourCC of an Android pixel format, 0 when it has none.
uint32_t tarvel_md_fourcc(int32_t format);
