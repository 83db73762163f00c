// The provider's JPEG encode of a 1920x1080 still (EXIF block included),
// timed: "<runs> <seconds per encode> <bytes>". Run under the runner and
// directly under the emulator for the benchmark's ratio.
#include "camera/core/image.h"
#include "camera/core/jpeg.h"

#include <system/camera_metadata.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

int main(int argc, char **argv) {
    const int w = 1920, h = 1080, runs = argc > 1 ? atoi(argv[1]) : 5;
    std::vector<uint8_t> mem(yuv::NV21size(w, h));
    android_ycbcr img = yuv::NV21init(w, h, mem.data());
    // A gradient with some detail, so the encoder has work like a picture's.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) ((uint8_t *)img.y)[y * w + x] = (uint8_t)((x + y) / 12 + ((x ^ y) & 15));
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            ((uint8_t *)img.cb)[y * w / 2 + x] = (uint8_t)(x / 4);
            ((uint8_t *)img.cr)[y * w / 2 + x] = (uint8_t)(y / 3);
        }
    camera_metadata_t *m = allocate_camera_metadata(4, 16);
    uint8_t q = 85;
    int32_t orientation = 0;
    add_camera_metadata_entry(m, ANDROID_JPEG_QUALITY, &q, 1);
    add_camera_metadata_entry(m, ANDROID_JPEG_ORIENTATION, &orientation, 1);
    std::vector<uint8_t> out((size_t)w * h + 8);
    size_t n = jpeg::compressYUV(img, w, h, m, out.data(), out.size());
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < runs; i++) n = jpeg::compressYUV(img, w, h, m, out.data(), out.size());
    clock_gettime(CLOCK_MONOTONIC, &b);
    double s = (double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    printf("%d %.6f %zu\n", runs, s / runs, n);
    free_camera_metadata(m);
    return n ? 0 : 1;
}
