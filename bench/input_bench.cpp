// The road of a touch, under Xvfb with openbox: from a button press or
// release sent to the X server (XTest) over a window of the display app to
// the records on the touch screen's FIFO, which tarvel_touch writes from the
// display's input pipe: median and 99th percentile. The baseline is the same
// road through a bare Qt window that writes the same line to tarvel_touch
// itself, so the ratio is what the display app adds.
#include "bench.h"
#include "common/input_event.h"
#include "drig.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int W = 480, H = 800, kEvents = 400, kWarm = 20;

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// Seconds until the FIFO has delivered a whole report (up to its SYN
// record); -1 after 2 s.
double until_report(int fd, double t0) {
    linux_input_event e;
    size_t have = 0;
    while (bench_now() - t0 < 2) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, (char *)&e + have, sizeof e - have);
        if (n <= 0) continue;
        have += (size_t)n;
        if (have < sizeof e) continue;
        have = 0;
        if (e.type == LX_EV_SYN && e.code == LX_SYN_REPORT) return bench_now() - t0;
    }
    return -1;
}

// Clicks at points spread over the rectangle, timing each press and release
// from XTest to the touch screen's FIFO.
std::vector<double> clicks(const QRect &r, int touch_fd) {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<double> t;
    for (int i = 0; i < kEvents + kWarm; i += 2) {
        int x = r.x() + 20 + (i * 37) % (r.width() - 40), y = r.y() + 20 + (i * 53) % (r.height() - 40);
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, (int16_t)x, (int16_t)y, 0);
        xcb_flush(c);
        usleep(20000);
        for (uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
            double t0 = bench_now();
            xcb_test_fake_input(c, type, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
            xcb_flush(c);
            double s = until_report(touch_fd, t0);
            if (i >= kWarm && s >= 0) t.push_back(s);
            usleep(1000 * (3 + i % 7));
        }
    }
    xcb_disconnect(c);
    return t;
}

struct Road {
    std::string dir, input, touch;
    int touch_fd = -1;
    std::unique_ptr<drig::Proc> injector;
    explicit Road(const std::string &name) : dir(drig::scratch(name)) {
        input = dir + "/input";
        touch = dir + "/event0";
        mkfifo(input.c_str(), 0600);
        mkfifo(touch.c_str(), 0600);
        touch_fd = open(touch.c_str(), O_RDONLY | O_NONBLOCK);
        injector = std::make_unique<drig::Proc>(std::vector<std::string>{
            "/bin/sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", drig::touch_program(), touch, input});
    }
    ~Road() { close(touch_fd); }
};

// The display app's whole-display window: before the guest tags layers
// with tasks, a click goes to tarvel_touch as bare lines.
std::vector<double> display_road(drig::XSession &xs) {
    Road road("bench-input-display");
    std::string tmp = road.dir + "/root/data/local/tmp";
    fs::create_directories(tmp);
    drig::LayerList list(tmp + "/screen.layers", W, H);
    list.publish({drig::color_layer(1, QColor(200, 30, 30), 0, 0, W, H)});
    drig::Proc display({drig::display_program(), tmp + "/screen.layers", "--window", "--input", road.input},
                       {"TARVEL_WINDOW_MODE=phone", "TARVEL_SHOW_AT_ONCE=1", "XDG_CONFIG_HOME=" + road.dir + "/config"});
    QRect r;
    if (!drig::wait_until([&] { return !(r = xs.window_rect("Tarvel")).isEmpty(); }, 20)) {
        fprintf(stderr, "input_bench: no display window\n%s", display.log().c_str());
        return {};
    }
    usleep(1500000);
    r = xs.window_rect("Tarvel");
    return clicks(r, road.touch_fd);
}

std::vector<double> bare_road(drig::XSession &xs, const char *self) {
    Road road("bench-input-bare");
    drig::Proc bare({self, "--bare-window", road.input});
    QRect r;
    if (!drig::wait_until([&] { return !(r = xs.window_rect("bare")).isEmpty(); }, 20)) {
        fprintf(stderr, "input_bench: no bare window\n%s", bare.log().c_str());
        return {};
    }
    usleep(1500000);
    // The rectangle is measured below a strip that this window has not.
    r = xs.window_rect("bare").adjusted(0, -drig::kStrip, 0, 0);
    return clicks(r, road.touch_fd);
}

// The baseline's window: a press and a release write the injector's line
// at once, with the window's own coordinates.
int bare_window(int argc, char **argv, const char *input) {
    QApplication a(argc, argv);
    int fd = open(input, O_WRONLY | O_CLOEXEC);
    struct View : QWidget {
        int fd;
        void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Qt::darkRed); }
        void line(char c, QMouseEvent *e) {
            char b[64];
            int n = snprintf(b, sizeof b, "%c %d %d\n", c, (int)e->position().x(), (int)e->position().y());
            if (write(fd, b, n) != n) perror("bare window");
        }
        void mousePressEvent(QMouseEvent *e) override { line('D', e); }
        void mouseReleaseEvent(QMouseEvent *e) override { line('U', e); }
    } v;
    v.fd = fd;
    v.setWindowTitle("bare");
    v.resize(W * 2 / 3, H * 2 / 3);
    v.show();
    return a.exec();
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && !strcmp(argv[1], "--bare-window")) return bare_window(argc, argv, argv[2]);
    drig::XSession xs("1280x1024x24");
    std::vector<double> d = display_road(xs), b = bare_road(xs, argv[0]);
    if (d.empty() || b.empty()) {
        fprintf(stderr, "input_bench: no records seen\n");
        return 1;
    }
    printf("X button event over the display app's window to the touch screen's records through tarvel_touch: "
           "median %.3f ms, p99 %.3f ms over %zu events; through a bare Qt window: median %.3f ms, p99 %.3f "
           "ms over %zu; ratio %.2fx (median), %.2fx (p99)\n",
           pct(d, 0.5) * 1e3, pct(d, 0.99) * 1e3, d.size(), pct(b, 0.5) * 1e3, pct(b, 0.99) * 1e3, b.size(),
           pct(d, 0.5) / pct(b, 0.5), pct(d, 0.99) / pct(b, 0.99));
    return 0;
}
