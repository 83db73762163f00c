// Figures of the display app, each against its baseline in one run, under
// Xvfb with openbox:
//  - from a new sequence word in the layer list to the picture on screen,
//    per frame, for a 720x1280 scene of 4 layers: median and 99th
//    percentile, against a plain copy of the same 720x1280 pixels onto a
//    window of the same size;
//  - the resident size of the display app showing one such window, against
//    a bare Qt program showing one window of the same size.
#include "bench.h"
#include "drig.h"

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int W = 720, H = 1280, kFrames = 300;
// The pixel of the display that changes every frame.
constexpr int MX = 360, MY = 640;

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

struct X {
    xcb_connection_t *c;
    xcb_screen_t *screen;
    X() {
        c = xcb_connect(nullptr, nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~X() { xcb_disconnect(c); }
    // The screen's pixel at (x, y), as 0xRRGGBB.
    uint32_t pixel(int x, int y) {
        xcb_get_image_reply_t *r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, (int16_t)x, (int16_t)y, 1, 1, ~0u),
            nullptr);
        uint32_t v = 0;
        if (r && xcb_get_image_data_length(r) >= 4) memcpy(&v, xcb_get_image_data(r), 4);
        free(r);
        return v & 0xffffff;
    }
};

// A colour for frame i that the frame before did not have.
uint32_t colour_of(int i) {
    return 0xff000000u | (uint32_t)((i * 53 % 200 + 40) << 16 | (i % 2 ? 0x60 : 0x20) << 8);
}

// Seconds until the screen shows rgb at (x, y); -1 after 2 s.
double until_shown(X &x, int px, int py, uint32_t rgb, double t0) {
    while (bench_now() - t0 < 2)
        if (x.pixel(px, py) == (rgb & 0xffffff)) return bench_now() - t0;
    return -1;
}

struct DisplayRun {
    std::vector<double> frames;
    long rss_kib = -1;
};

DisplayRun display_frames(drig::XSession &xs) {
    std::string dir = drig::scratch("bench-display");
    std::string tmp = dir + "/root/data/local/tmp";
    drig::LayerList list(tmp + "/screen.layers", W, H);
    drig::Surface bg = drig::make_surface(W, H), bar = drig::make_surface(W, 80),
                  app = drig::make_surface(W, 1100), pop = drig::make_surface(200, 200);
    bg.fill(QColor(30, 30, 30));
    bar.fill(QColor(10, 10, 60));
    app.fill(QColor(230, 230, 230));
    pop.fill(QColor(0, 0, 255, 128));
    std::vector<tarvel_scene_layer> scene = {
        drig::buffer_layer(1, bg, 0, 0, W, H), drig::buffer_layer(2, bar, 0, 0, W, 80),
        drig::buffer_layer(3, app, 0, 80, W, 1180), drig::buffer_layer(4, pop, 500, 1000, 700, 1200)};
    for (auto &l : scene) l.owner_pid = 1;
    list.publish(scene);
    drig::write_file(tmp + "/tarvel-tasks.txt", "task 1 0 0 720 1280 1 com.bench\nend x\n");
    drig::Proc display(
        {drig::display_program(), tmp + "/screen.layers", "--window", "--tasks", tmp + "/tarvel-tasks.txt"},
        {"TARVEL_WINDOW_MODE=phone", "XDG_CONFIG_HOME=" + dir + "/config"});
    DisplayRun run;
    QRect r;
    if (!display.wait_log("window shown after") ||
        !drig::wait_until([&] { return (r = xs.window_rect("com.bench")).height() == H; }, 20)) {
        fprintf(stderr, "display_bench: no window\n%s", display.log().c_str());
        return run;
    }
    X x;
    for (int i = 0; i < kFrames + 20; i++) {
        uint32_t c = colour_of(i);
        for (int y = MY - 80 - 8; y < MY - 80 + 8; y++)
            for (int xx = MX - 8; xx < MX + 8; xx++) ((uint32_t *)(app.px + y * app.bpr))[xx] = c;
        scene[2].generation++;
        double t0 = bench_now();
        list.publish(scene);
        double t = until_shown(x, r.x() + MX, r.y() + MY, c, t0);
        if (i >= 20 && t >= 0) run.frames.push_back(t);
        usleep(1000 * (i % 7));
    }
    run.rss_kib = bench_rss_kib(display.pid());
    return run;
}

// The same pixels, composed once, put on a window by a plain copy each frame.
std::vector<double> plain_frames() {
    X x;
    xcb_window_t win = xcb_generate_id(x.c);
    uint32_t values[] = {x.screen->black_pixel, 1};
    xcb_create_window(x.c, XCB_COPY_FROM_PARENT, win, x.screen->root, 0, 0, W, H, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(x.c, win);
    xcb_gcontext_t gc = xcb_generate_id(x.c);
    xcb_create_gc(x.c, gc, win, 0, nullptr);
    xcb_flush(x.c);
    usleep(300000);
    std::vector<uint32_t> composed(W * H, 0xff1e1e1e), frame(W * H);
    std::vector<double> t;
    const int rows = 64 * 1024 / (W * 4) * 4; // rows per request, under the request size
    for (int i = 0; i < kFrames + 20; i++) {
        uint32_t c = colour_of(i);
        for (int y = MY - 8; y < MY + 8; y++)
            for (int xx = MX - 8; xx < MX + 8; xx++) composed[y * W + xx] = c;
        double t0 = bench_now();
        memcpy(frame.data(), composed.data(), frame.size() * 4);
        for (int y = 0; y < H; y += rows) {
            int n = std::min(rows, H - y);
            xcb_put_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, W, (uint16_t)n, 0, (int16_t)y, 0, 24,
                          n * W * 4, (const uint8_t *)(frame.data() + y * W));
        }
        xcb_flush(x.c);
        double s = until_shown(x, MX, MY, c, t0);
        if (i >= 20 && s >= 0) t.push_back(s);
        usleep(1000 * (i % 7));
    }
    xcb_destroy_window(x.c, win);
    xcb_flush(x.c);
    return t;
}

// The baseline of the resident size: a bare Qt window of the same size.
int plain_window(int argc, char **argv) {
    QApplication a(argc, argv);
    struct View : QWidget {
        void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Qt::black); }
    } v;
    v.resize(W, H);
    v.show();
    return a.exec();
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && !strcmp(argv[1], "--plain-window")) return plain_window(argc, argv);
    drig::XSession xs("1280x1400x24");
    DisplayRun d = display_frames(xs);
    std::vector<double> plain = plain_frames();
    if (d.frames.empty() || plain.empty()) {
        fprintf(stderr, "display_bench: no frames seen\n");
        return 1;
    }
    printf("new scene to the screen (720x1280, 4 layers): median %.2f ms, p99 %.2f ms over %zu frames; plain "
           "copy "
           "of the pixels: median %.2f ms, p99 %.2f ms; ratio %.1fx (median)\n",
           pct(d.frames, 0.5) * 1e3, pct(d.frames, 0.99) * 1e3, d.frames.size(), pct(plain, 0.5) * 1e3,
           pct(plain, 0.99) * 1e3, pct(d.frames, 0.5) / pct(plain, 0.5));
    drig::Proc bare({argv[0], "--plain-window"});
    usleep(1500000);
    long bare_kib = bench_rss_kib(bare.pid());
    printf("resident size showing one 720x1280 window: %.1f MiB; a bare Qt window: %.1f MiB; ratio %.1fx\n",
           d.rss_kib / 1024.0, bare_kib / 1024.0, (double)d.rss_kib / (double)bare_kib);
    return 0;
}
