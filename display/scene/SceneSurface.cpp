/*
 * Wraps one shared guest surface and presents its pixels as a QImage. The constructor copies the
 * surface's geometry, format and base address once, and every later bounds check works from those
 * copies. image() is the entry point: it picks the YUV or the RGB path, checks that the rows fit
 * the allocation, and goes through none() when nothing can be shown. RGB pictures read the
 * surface's memory in place, while YUV ones are converted once and kept until changed() drops
 * them.
 */
#include "display/scene/SceneSurface.h"

#include "common/gfx_buffer.h"
#include "display/app/log.h"
#include "platform/surface.h"

#include <algorithm>

namespace {

// Biplanar 4:2:0 (luma, then interleaved Cb Cr) and planar 4:2:0 surfaces.
constexpr uint32_t kNV12Video = 0x34323076; // '420v'
constexpr uint32_t kNV12Full = 0x34323066;  // '420f'
constexpr uint32_t kI420 = 0x79343230;      // 'y420'

inline uint8_t clamp8(int v) {
    return (uint8_t)std::clamp(v, 0, 255);
}

} // namespace

// Id 0 means no surface. The reference that the lookup returns passes to the new object, whose
// destructor releases it.
std::shared_ptr<SceneSurface> SceneSurface::lookup(uint32_t id) {
    if (id == 0) return nullptr;
    tarvel_surface *s = tarvel_surface_lookup(id);
    if (!s) return nullptr;
    return std::make_shared<SceneSurface>(s);
}

SceneSurface::SceneSurface(tarvel_surface *s)
    : s_(s), id_(tarvel_surface_id(s)), width_((int)tarvel_surface_width(s)),
      height_((int)tarvel_surface_height(s)), bpe_((int)tarvel_surface_bytes_per_element(s)),
      bpr_(tarvel_surface_bytes_per_row(s)), fourcc_(tarvel_surface_pixel_format(s)),
      alloc_(tarvel_surface_alloc_size(s)), base_((uint8_t *)tarvel_surface_base(s)) {}

// An RGB image from image() points into this surface's memory without holding it, so it must not
// be used after this release.
SceneSurface::~SceneSurface() {
    tarvel_surface_release(s_);
}

// The trailer starts at the first multiple of its size at or after the last pixel row.
uint8_t *SceneSurface::trailer() const {
    if (bpe_ != 4 && bpe_ != 8) return nullptr;
    if (bpr_ <= 0 || height_ <= 0) return nullptr;
    uint64_t off = tarvel_round_up((uint64_t)bpr_ * (uint64_t)height_, TARVEL_TRAILER_SIZE);
    // The order matters: alloc_ - off is unsigned and would wrap to a huge number if off were
    // larger than alloc_.
    if (alloc_ < off || alloc_ - off < TARVEL_TRAILER_SIZE) return nullptr;
    return base_ + off;
}

// A surface that cannot be shown is told once and shows nothing.
QImage SceneSurface::none(const char *why) {
    if (!told_)
        dlog("scene: surface %u (%dx%d, format %08x, %d bytes an element) %s: left out\n", id_, width_,
             height_, fourcc_, bpe_, why);
    // The flag belongs to the object, not to the reason, so a second, different failure of the
    // same surface stays silent.
    told_ = true;
    return QImage();
}

QImage SceneSurface::image(bool opaque, int32_t android_format, bool bgra) {
    // These tests also protect the code below: sizes and stride are cast to unsigned there, and
    // yuv_image() subtracts 1 from its chroma counts.
    if (!base_ || width_ <= 0 || height_ <= 0 || bpr_ <= 0) return none("has no pixels");
    bool yuv = fourcc_ == kNV12Video || fourcc_ == kNV12Full || fourcc_ == kI420 ||
               (bpe_ == 1 && tarvel_format_is_yuv(android_format));
    if (yuv) {
        QImage img = yuv_image(android_format);
        return img.isNull() ? none("has YUV planes that do not fit it") : img;
    }
    // A row may be padded but not shorter than its pixels: 100 pixels of 4 bytes need a stride of
    // at least 400. The products are taken in 64 bits so that large sizes do not overflow.
    if ((uint64_t)bpr_ < (uint64_t)width_ * (uint64_t)bpe_ || (uint64_t)bpr_ * (uint64_t)height_ > alloc_)
        return none("has rows that do not fit it");
    opaque = opaque || android_format == TARVEL_FMT_RGBX_8888;
    QImage::Format f = QImage::Format_Invalid;
    switch (bpe_) {
    case 4: {
        // The surface's own format decides the channel order; the bgra hint counts only when that
        // format is neither BGRA nor RGBA.
        bool b = fourcc_ == TARVEL_SURF_BGRA || (fourcc_ != TARVEL_SURF_RGBA && bgra);
        // Guest pixels are premultiplied; without blending the alpha byte is not read.
        if (b)
            f = opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
        else
            f = opaque ? QImage::Format_RGBX8888 : QImage::Format_RGBA8888_Premultiplied;
        break;
    }
    case 8:
        f = opaque ? QImage::Format_RGBX16FPx4 : QImage::Format_RGBA16FPx4_Premultiplied;
        break;
    case 2:
        f = QImage::Format_RGB16;
        break;
    case 1:
        f = QImage::Format_Grayscale8;
        break;
    }
    if (f == QImage::Format_Invalid) return none("has a format that cannot be shown");
    // No pixels are copied, so the guest's later drawing shows through this image without a call
    // to changed().
    return QImage(base_, width_, height_, (qsizetype)bpr_, f);
}

QImage SceneSurface::yuv_image(int32_t android_format) {
    if (!converted_.isNull()) return converted_;
    uint64_t w = (uint64_t)width_, h = (uint64_t)height_, stride = (uint64_t)bpr_;
    if (stride < w) return QImage();
    // Rounded up, because an odd last row still has chroma: 5 luma rows use 3 chroma rows.
    uint64_t ch = (h + 1) / 2;
    tarvel_yuv_planes pl;
    bool full_range = fourcc_ == kNV12Full;
    if (fourcc_ == kNV12Video || fourcc_ == kNV12Full)
        pl = {0, stride * h + 1, stride * h, stride, stride, 2}; // Cb first
    else if (fourcc_ == kI420)
        pl = {0, stride * h + (stride / 2) * ch, stride * h, stride, stride / 2, 1};
    else
        pl = tarvel_yuv_layout(android_format, stride, h);
    // The last chroma sample read must lie inside the surface.
    uint64_t cw = (w + 1) / 2;
    // For 640x480 NV12 this is 307201 + 239 * 640 + 319 * 2 = 460799, the last byte of a 460800
    // byte surface.
    uint64_t last_c = std::max(pl.u, pl.v) + (ch - 1) * pl.c_stride + (cw - 1) * pl.c_step;
    if (pl.c_stride < (cw - 1) * pl.c_step + 1 || last_c >= alloc_ || stride * h > alloc_) return QImage();
    QImage out(width_, height_, QImage::Format_RGB32);
    for (uint64_t y = 0; y < h; y++) {
        const uint8_t *yr = base_ + pl.y + y * pl.y_stride;
        // Each chroma row serves two luma rows, and each chroma sample two pixels across.
        const uint8_t *ur = base_ + pl.u + (y / 2) * pl.c_stride;
        const uint8_t *vr = base_ + pl.v + (y / 2) * pl.c_stride;
        QRgb *o = (QRgb *)out.scanLine((int)y);
        for (uint64_t x = 0; x < w; x++) {
            int Y = yr[x], U = ur[(x / 2) * pl.c_step] - 128, V = vr[(x / 2) * pl.c_step] - 128;
            int r, g, b;
            if (full_range) {
                // Fixed point with 8 fraction bits: 359 / 256 is about 1.402. Y = 100 and V = 50
                // give 100 + 70 = 170.
                r = Y + ((359 * V) >> 8);
                g = Y - ((88 * U + 183 * V) >> 8);
                b = Y + ((454 * U) >> 8);
            } else {
                // BT.601 video range.
                int c = 298 * (Y - 16);
                // Adding 128 rounds before the shift. With neutral chroma, Y = 16 gives 0 and Y =
                // 235 gives 255; Y = 255 gives 278, which clamp8 brings back to 255.
                r = (c + 409 * V + 128) >> 8;
                g = (c - 100 * U - 208 * V + 128) >> 8;
                b = (c + 516 * U + 128) >> 8;
            }
            o[x] = qRgb(clamp8(r), clamp8(g), clamp8(b));
        }
    }
    converted_ = out;
    return out;
}
