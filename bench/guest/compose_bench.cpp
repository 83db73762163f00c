// The software compositor drawing a 720x1280 frame of four layers into the
// frame buffer file, against a plain copy of the same bytes, in one run: an
// aarch64 program run directly (both sides on the same emulated processor).
// The layers: a full-screen RGBA buffer, a YV12 picture of 360x640 scaled
// to the full width, a premultiplied BGRA buffer of 360x360 at half plane
// alpha, and a colour strip. Prints the median time of each, and the ratio.
#include "common/gfx_buffer.h"
#include "hal/screen.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

screen_layer layer(const uint8_t *px, int w, int h, int stride, int format, int32_t l, int32_t t, int32_t r,
                   int32_t b) {
    screen_layer s{};
    s.pixels = px;
    s.width = w, s.height = h, s.stride = stride, s.format = format;
    s.crop[2] = (float)w, s.crop[3] = (float)h;
    s.frame[0] = l, s.frame[1] = t, s.frame[2] = r, s.frame[3] = b;
    s.blend = 1;
    s.alpha = 1.0f;
    return s;
}

} // namespace

int main(int argc, char **argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 20;
    const int W = 720, H = 1280;
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/compose_bench.fb";
    if (screen_open(path.c_str(), W, H) != 0) return 1;
    unlink(path.c_str());
    std::vector<uint8_t> bg((size_t)W * H * 4), bgra((size_t)360 * 360 * 4);
    for (size_t i = 0; i < bg.size(); i++) bg[i] = (uint8_t)(i * 7);
    for (size_t i = 0; i < bgra.size(); i++) bgra[i] = (uint8_t)(i * 13);
    tarvel_yuv_planes p = tarvel_yuv_layout(TARVEL_FMT_YV12, 368, 640);
    std::vector<uint8_t> yuv(p.u + p.c_stride * 320);
    for (size_t i = 0; i < yuv.size(); i++) yuv[i] = (uint8_t)(16 + i % 200);
    screen_layer l[4] = {
        layer(bg.data(), W, H, W, TARVEL_FMT_RGBA_8888, 0, 0, W, H),
        layer(yuv.data(), 360, 640, 368, TARVEL_FMT_YV12, 0, 100, W, 100 + 1280 * 720 / 1280),
        layer(bgra.data(), 360, 360, 360, TARVEL_FMT_BGRA_8888, 180, 800, 540, 1160),
        layer(nullptr, 0, 0, 0, 0, 0, 1200, W, 1280),
    };
    l[1].frame[3] = 100 + 720 * 640 / 360;
    l[2].blend = 2, l[2].alpha = 0.5f;
    l[3].color[0] = 0.2f, l[3].color[3] = 1.0f, l[3].alpha = 0.75f, l[3].blend = 2;
    std::vector<uint8_t> a((size_t)W * H * 4, 1), b((size_t)W * H * 4, 2);
    std::vector<double> compose, copy;
    for (int i = 0; i < frames; i++) {
        double t0 = now_ms();
        screen_compose(l, 4);
        double t1 = now_ms();
        memcpy(i % 2 ? a.data() : b.data(), i % 2 ? b.data() : a.data(), a.size());
        double t2 = now_ms();
        compose.push_back(t1 - t0);
        copy.push_back(t2 - t1);
    }
    double c = median(compose), m = median(copy);
    printf(
        "compose: %dx%d frame of 4 layers, median %.2f ms (%d frames); plain copy of its %zu bytes %.3f ms; "
        "ratio %.1f\n",
        W, H, c, frames, a.size(), m, c / m);
    FILE *f = fopen("/proc/loadavg", "r");
    char lb[64] = "?";
    if (f && fgets(lb, sizeof lb, f)) lb[strcspn(lb, "\n")] = 0;
    if (f) fclose(f);
    printf("compose: load %s\n", lb);
    return 0;
}
