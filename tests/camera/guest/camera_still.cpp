// Still pictures through the provider's JPEG path: one file per case in the
// directory given, for the host to decode and read back. Prints "<case>
// <bytes>" for each (0 when the compression refused it).
#include "camera/core/image.h"
#include "camera/core/jpeg.h"

#include <system/camera_metadata.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Owns one metadata block with room for 32 entries and 1024 bytes of data. Pass it by reference: a
// copy would hold the same pointer and free the block a second time.
struct meta {
    camera_metadata_t *m = allocate_camera_metadata(32, 1024);
    ~meta() { free_camera_metadata(m); }
    // T has to be the type the tag is declared with, because the values go in as an untyped
    // pointer and a count of values, not bytes.
    template <class T> meta &add(uint32_t tag, std::vector<T> v) {
        add_camera_metadata_entry(m, tag, v.data(), v.size());
        return *this;
    }
};

// Colour bars over a vertical gradient, or noise.
std::vector<uint32_t> picture(int w, int h, bool noise) {
    std::vector<uint32_t> px((size_t)w * h);
    static const uint32_t bars[8] = {0xffffffff, 0xff00ffff, 0xffffff00, 0xff00ff00,
                                     0xffff00ff, 0xff0000ff, 0xffff0000, 0xff000000};
    unsigned seed = 7;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // x * 8 / w stays within 0 to 7: at w = 640 a bar is 80 pixels wide and x = 639 gives
            // 5112 / 640 = 7.
            uint32_t c = bars[x * 8 / w];
            if (noise) {
                // The seed starts at 7 on each call and wraps as unsigned, so the noise is the
                // same in every run.
                seed = seed * 1103515245 + 12345;
                c = 0xff000000 | (seed >> 8);
            } else if (y >= h / 2) {
                // Only the lower half is grey: at h = 480 it runs from 127 at row 240 to 254 at
                // row 479.
                uint32_t g = (uint32_t)(y * 255 / h);
                c = 0xff000000 | g << 16 | g << 8 | g;
            }
            px[(size_t)y * w + x] = c;
        }
    return px;
}

// Converts the picture to 4:2:0, compresses it and writes what came out. A refused case still
// leaves a file, an empty one, since fopen creates it before n = 0 bytes are written.
void run(const char *dir, const char *name, int w, int h, const meta &m, bool noise = false, bool interleave = false,
         size_t capacity = 4 << 20) {
    std::vector<uint32_t> rgba = picture(w, h, noise);
    std::vector<uint8_t> mem(yuv::NV21size(w, h));
    android_ycbcr img = yuv::NV21init(w, h, mem.data());
    conv::rgba2yuv(w, h, rgba.data(), img);
    std::vector<uint8_t> nv21;
    if (interleave) {
        // The same picture with V and U interleaved, as a YCbCr 4:2:0 buffer holds it.
        nv21.assign(mem.begin(), mem.begin() + (size_t)w * h);
        nv21.resize((size_t)w * h * 3 / 2);
        // One V,U pair for each 2x2 block: 64x48 has 3072 luma bytes, then 768 pairs, 4608 bytes
        // in all.
        for (size_t i = 0; i < (size_t)w * h / 4; i++) {
            nv21[(size_t)w * h + 2 * i] = ((uint8_t *)img.cr)[i];
            nv21[(size_t)w * h + 2 * i + 1] = ((uint8_t *)img.cb)[i];
        }
        // The pointers move only now, because the loop above still reads the separate planes
        // through them.
        img.y = nv21.data();
        img.cr = nv21.data() + (size_t)w * h;
        img.cb = nv21.data() + (size_t)w * h + 1;
        img.cstride = (size_t)w;
        img.chroma_step = 2;
    }
    std::vector<uint8_t> out(capacity);
    size_t n = jpeg::compressYUV(img, (unsigned)w, (unsigned)h, m.m, out.data(), out.size());
    std::string path = std::string(dir) + "/" + name + ".jpg";
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(out.data(), 1, n, f);
        fclose(f);
    }
    printf("%s %zu\n", name, n);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const char *dir = argv[1];
    meta full;
    // Exposure time is in nanoseconds, so this is 50 s, more than 32 bits hold. The coordinates
    // are latitude, longitude and altitude, with south and below sea level negative.
    full.add<int32_t>(ANDROID_JPEG_ORIENTATION, {90})
        .add<float>(ANDROID_LENS_APERTURE, {2.8f})
        .add<float>(ANDROID_LENS_FOCAL_LENGTH, {1.0f})
        .add<uint8_t>(ANDROID_FLASH_MODE, {ANDROID_FLASH_MODE_OFF})
        .add<int64_t>(ANDROID_SENSOR_EXPOSURE_TIME, {50000000000ll})
        .add<int32_t>(ANDROID_SENSOR_SENSITIVITY, {200})
        .add<uint8_t>(ANDROID_CONTROL_AWB_MODE, {ANDROID_CONTROL_AWB_MODE_AUTO})
        .add<double>(ANDROID_JPEG_GPS_COORDINATES, {-33.5, 151.25, -12.5})
        .add<int64_t>(ANDROID_JPEG_GPS_TIMESTAMP, {1700000000})
        .add<uint8_t>(ANDROID_JPEG_GPS_PROCESSING_METHOD, {'G', 'P', 'S', 0})
        .add<uint8_t>(ANDROID_JPEG_QUALITY, {0})
        .add<int32_t>(ANDROID_JPEG_THUMBNAIL_SIZE, {160, 120});
    run(dir, "full", 640, 480, full);

    meta q100;
    // 120 lies past 100, the top of the JPEG quality scale.
    q100.add<uint8_t>(ANDROID_JPEG_QUALITY, {120}).add<int32_t>(ANDROID_JPEG_ORIENTATION, {270});
    run(dir, "q100", 640, 480, q100);

    meta odd;
    odd.add<int32_t>(ANDROID_JPEG_THUMBNAIL_SIZE, {161, 120});
    run(dir, "odd_thumb", 640, 480, odd);
    // The provider lists 370x208 as a thumbnail of its 320x240 pictures.
    meta up;
    up.add<int32_t>(ANDROID_JPEG_THUMBNAIL_SIZE, {370, 208});
    run(dir, "upscaled_thumb", 320, 240, up);
    meta huge;
    // 65534 squared is 4294705156, which just fits 32 unsigned bits; at one and a half bytes a
    // pixel the size no longer does.
    huge.add<int32_t>(ANDROID_JPEG_THUMBNAIL_SIZE, {65534, 65534});
    run(dir, "huge_thumb", 640, 480, huge);

    meta none;
    none.add<int32_t>(ANDROID_JPEG_THUMBNAIL_SIZE, {0, 0}).add<uint8_t>(ANDROID_FLASH_MODE, {ANDROID_FLASH_MODE_SINGLE});
    // 20 is no multiple of the 16-pixel blocks of a 4:2:0 JPEG, so the last block column is only
    // partly covered.
    run(dir, "narrow", 20, 16, none);
    run(dir, "interleaved", 64, 48, none, false, true);
    run(dir, "too_small", 640, 480, none, false, false, 2000);

    meta big;
    big.add<uint8_t>(ANDROID_JPEG_THUMBNAIL_QUALITY, {100}).add<int32_t>(ANDROID_JPEG_THUMBNAIL_SIZE, {370, 208});
    // Noise at quality 100 hardly shrinks, which pushes the thumbnail towards the 64 KiB limit of
    // the segment that holds EXIF.
    run(dir, "big_thumb", 1280, 720, big, true);
    return 0;
}
