// The EGL image record of the driver, made by its EGL half and read by its
// texture code.
#pragma once
#include "common/gfx_buffer.h"

#include <cstdint>

struct ANativeWindowBuffer;

enum : uint32_t {
    TARVEL_IMAGE_BUFFER = 0x5441494d,   // "TAIM": a native buffer image
    TARVEL_IMAGE_TEXTURE = 0x54414754,  // "TAGT": a texture image on a surface of its own
};

struct tarvel_image {
    uint32_t magic;
    ANativeWindowBuffer *buffer;  // buffer images: one reference held
    tarvel_buffer_ints ints;      // buffer images: the handle's ints, checked against the memory
    uint8_t *mapping;             // buffer images: data size + trailer, shared and writable
    int fd;                       // texture images: the surface descriptor
    int32_t width, height;        // texture images
};

// The record behind an EGLImageKHR value, null when the value is no image of
// this driver.
inline tarvel_image *tarvel_image_of(void *p) {
    auto *i = static_cast<tarvel_image *>(p);
    return i && (i->magic == TARVEL_IMAGE_BUFFER || i->magic == TARVEL_IMAGE_TEXTURE) ? i : nullptr;
}
