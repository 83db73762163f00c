// A known scene in the layer list, shown by the display app: a screenshot
// of its window under Xvfb holds the expected pixels, the frame buffer mode
// writes the same picture into the frame buffer file, and the hold deadlines
// say which buffers are on screen.
#include "drig.h"

#include "common/gfx_buffer.h"
#include "common/screen_fb.h"
#include "platform/clock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using drig::near;

constexpr int W = 320, H = 480;
const QColor kGray(40, 40, 40), kRed(255, 0, 0), kGreen(0, 255, 0), kBlue(0, 0, 255), kWhite(255, 255, 255);

// Four 16-pixel (or 1-pixel) quadrants: red, green / blue, white.
drig::Surface quads(int side) {
    drig::Surface s = drig::make_surface(side, side);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            bool right = x >= side / 2, low = y >= side / 2;
            s.set(x, y, low ? (right ? kWhite : kBlue) : (right ? kGreen : kRed));
        }
    return s;
}

struct Region {
    const char *what;
    int x, y; // display pixel
    QColor want;
    int tolerance;
};

class Scene : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = drig::scratch("display-scene");
        tmp = dir + "/root/data/local/tmp";
        list = std::make_unique<drig::LayerList>(tmp + "/screen.layers", W, H);
        red = drig::make_surface(100, 100);
        red.fill(kRed);
        quad = quads(64);
        tiny = quads(2);
        yuv = drig::make_nv12(64, 64, 82, 90, 240); // BT.601: red
        blue = drig::make_surface(64, 64);
        blue.fill(kBlue);
        half = drig::make_surface(64, 64);
        half.fill(QColor(255, 0, 0, 128)); // red at half coverage
        yellow = drig::make_surface(64, 64, TARVEL_SURF_RGBA);
        yellow.fill(QColor(255, 255, 0));
    }

    std::vector<tarvel_scene_layer> known_scene() {
        std::vector<tarvel_scene_layer> v;
        v.push_back(drig::color_layer(1, kGray, 0, 0, W, H));
        v.push_back(drig::buffer_layer(2, red, 10, 10, 110, 110));
        tarvel_scene_layer crop = drig::buffer_layer(3, quad, 130, 10, 162, 42);
        crop.crop[0] = 16, crop.crop[1] = 16, crop.crop[2] = 48, crop.crop[3] = 48;
        v.push_back(crop);
        tarvel_scene_layer both = drig::buffer_layer(4, quad, 180, 10, 244, 74);
        both.transform = 3;
        v.push_back(both);
        tarvel_scene_layer h = drig::buffer_layer(5, quad, 250, 10, 314, 74);
        h.transform = 1;
        v.push_back(h);
        tarvel_scene_layer y = drig::buffer_layer(6, yuv, 10, 130, 74, 194);
        y.format = TARVEL_FMT_YCBCR_420_888;
        y.bgra = 0;
        v.push_back(y);
        tarvel_scene_layer a = drig::buffer_layer(7, blue, 90, 130, 154, 194);
        a.alpha = 0.5f;
        v.push_back(a);
        v.push_back(drig::color_layer(8, QColor(0, 255, 0, 128), 170, 130, 234, 194));
        tarvel_scene_layer none = drig::buffer_layer(9, half, 250, 130, 314, 194);
        none.blend = TARVEL_BLEND_NONE;
        v.push_back(none);
        v.push_back(drig::buffer_layer(10, tiny, 10, 210, 74, 274));
        tarvel_scene_layer rgba = drig::buffer_layer(11, yellow, 90, 210, 154, 274);
        rgba.bgra = 0;
        v.push_back(rgba);
        tarvel_scene_layer cov = drig::buffer_layer(12, half, 170, 210, 234, 274);
        v.push_back(cov);
        return v;
    }

    // The display app with one task covering the whole display, in a phone
    // window of the task's own size: the picture is shown 1:1.
    std::unique_ptr<drig::Proc> start(const std::string &pkg, std::vector<std::string> extra = {}) {
        drig::write_file(tmp + "/tarvel-tasks.txt", "task 1 0 0 " + std::to_string(W) + " " +
                                                        std::to_string(H) + " 1 " + pkg + "\nend x\n");
        std::vector<std::string> argv = {drig::display_program(), tmp + "/screen.layers", "--window",
                                         "--tasks", tmp + "/tarvel-tasks.txt"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<drig::Proc>(
            argv, std::vector<std::string>{"TARVEL_WINDOW_MODE=phone", "XDG_CONFIG_HOME=" + dir + "/config"});
    }

    std::string dir, tmp;
    std::unique_ptr<drig::LayerList> list;
    drig::Surface red, quad, tiny, yuv, blue, half, yellow;
};

const Region kRegions[] = {
    {"colour layer", 5, 300, kGray, 0},
    {"buffer, first pixel", 10, 10, kRed, 0},
    {"buffer, last pixel", 109, 109, kRed, 0},
    {"just outside the buffer", 110, 110, kGray, 0},
    {"crop, top left", 130, 10, kRed, 0},
    {"crop, top right", 161, 10, kGreen, 0},
    {"crop, bottom left", 130, 41, kBlue, 0},
    {"crop, bottom right", 161, 41, kWhite, 0},
    {"outside the crop's frame", 162, 42, kGray, 0},
    {"both flips, top left", 180, 10, kWhite, 0},
    {"both flips, top right", 243, 10, kBlue, 0},
    {"both flips, bottom left", 180, 73, kGreen, 0},
    {"both flips, bottom right", 243, 73, kRed, 0},
    {"horizontal flip, top left", 250, 10, kGreen, 0},
    {"horizontal flip, bottom right", 313, 73, kBlue, 0},
    {"YUV buffer", 40, 160, QColor(254, 0, 0), 6},
    {"plane alpha 0.5", 120, 160, QColor(20, 20, 147), 2},
    {"colour layer with alpha", 200, 160, QColor(20, 148, 20), 2},
    {"no blending", 280, 160, QColor(128, 0, 0), 2},
    {"2x2 buffer scaled up, the last red pixel", 41, 241, kRed, 0},
    {"2x2 buffer scaled up, the first white pixel", 42, 242, kWhite, 0},
    {"2x2 buffer scaled up, top left", 10, 210, kRed, 0},
    {"2x2 buffer scaled up, just left of the middle", 41, 210, kRed, 0},
    {"2x2 buffer scaled up, the middle", 42, 210, kGreen, 0},
    {"RGBA byte order", 120, 240, QColor(255, 255, 0), 0},
    {"premultiplied coverage", 200, 240, QColor(148, 20, 20), 2},
};

// The window's picture and the frame buffer file's picture of one scene.
TEST_F(Scene, WindowAndFrameBufferShowTheKnownScene) {
    drig::XSession x;
    list->publish(known_scene());
    auto display = start("com.scene");
    ASSERT_TRUE(display->wait_log("window shown after")) << display->log();
    QRect r;
    ASSERT_TRUE(drig::wait_until([&] { return (r = x.window_rect("com.scene")).width() == W; }, 20))
        << display->log();
    EXPECT_EQ(r.height(), H);
    QImage shot;
    drig::wait_until(
        [&] {
            shot = x.screenshot();
            return near(shot.pixel(r.x() + 10, r.y() + 10), kRed, 0);
        },
        10);
    shot.save(QString::fromStdString(dir + "/window.png"));
    for (const Region &g : kRegions) {
        QRgb px = shot.pixel(r.x() + g.x, r.y() + g.y);
        EXPECT_TRUE(near(px, g.want, g.tolerance))
            << g.what << ": (" << qRed(px) << "," << qGreen(px) << "," << qBlue(px) << ")";
    }

    // The frame buffer mode on the same scene: the file's counter moves from
    // 5 through 0x80000006 to 7, and its pixels are the window's.
    std::string fb = tmp + "/screen.fb";
    int fd = open(fb.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(ftruncate(fd, (off_t)tarvel_fb_size(W, H)), 0);
    auto *hdr =
        (tarvel_fb_header *)mmap(nullptr, tarvel_fb_size(W, H), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    *hdr = {TARVEL_FB_MAGIC, W, H, 5};
    drig::Proc fbp({drig::display_program(), tmp + "/screen.layers", "--fb", fb, "--seconds", "30"},
                   {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(drig::wait_until([&] { return tarvel_fb_counter(hdr) == 7; }, 20)) << fbp.log();
    const uint8_t *px = tarvel_fb_pixels(hdr);
    int differ = 0;
    for (int y = 0; y < H; y++)
        for (int xx = 0; xx < W; xx++) {
            const uint8_t *p = px + (y * W + xx) * 4;
            QRgb s = shot.pixel(r.x() + xx, r.y() + y);
            if (std::abs(p[0] - qRed(s)) > 1 || std::abs(p[1] - qGreen(s)) > 1 ||
                std::abs(p[2] - qBlue(s)) > 1 || p[3] != 255)
                differ++;
        }
    EXPECT_EQ(differ, 0) << "pixels of the frame buffer file unlike the window's";
    EXPECT_EQ(list->raw()->reader_taken, list->raw()->seq);
    EXPECT_EQ(list->raw()->reader_done, list->raw()->seq);
    munmap(hdr, tarvel_fb_size(W, H));
}

TEST_F(Scene, HoldDeadlinesAndHeartbeat) {
    drig::Surface copied = drig::make_surface(32, 32);
    std::vector<tarvel_scene_layer> v = {drig::buffer_layer(1, red, 0, 0, 100, 100),
                                         drig::buffer_layer(2, blue, 100, 0, 164, 64),
                                         drig::buffer_layer(3, copied, 0, 200, 32, 232)};
    v[2].copy = 1;
    list->publish(v);
    drig::Proc display({drig::display_program(), tmp + "/screen.layers", "--window", "--headless", dir},
                       {"TARVEL_MAC_HOLD_MS=40"});
    // The display marks its buffers one after another.
    ASSERT_TRUE(drig::wait_until(
        [&] { return red.hold() == TARVEL_HOLD_SHOWN_NOW && blue.hold() == TARVEL_HOLD_SHOWN_NOW; }, 20))
        << display.log();
    EXPECT_EQ(copied.hold(), 0u) << "a copy the composer made is never held";
    uint64_t beat = list->heartbeat();
    EXPECT_LT(std::llabs((int64_t)beat - tarvel_clock_ns(TARVEL_CLOCK_REALTIME)), 1000000000);

    // The blue buffer leaves the screen: it may be drawn into 40 ms later.
    uint64_t t0 = tarvel_clock_ns(TARVEL_CLOCK_UPTIME);
    list->publish({v[0], v[2]});
    ASSERT_TRUE(drig::wait_until([&] { return blue.hold() != TARVEL_HOLD_SHOWN_NOW; }, 10));
    uint64_t t1 = tarvel_clock_ns(TARVEL_CLOCK_UPTIME);
    EXPECT_GE(blue.hold(), t0 + 40000001);
    EXPECT_LE(blue.hold(), t1 + 40000001);
    EXPECT_EQ(red.hold(), TARVEL_HOLD_SHOWN_NOW);

    // A composer stuck in the middle of a scene: the heartbeat goes on.
    list->stall();
    uint64_t before = list->heartbeat();
    ASSERT_TRUE(drig::wait_until([&] { return list->heartbeat() > before + 100000000; }, 10));
    EXPECT_TRUE(display.running());
}

// Damaged and hostile scenes are shown as far as they can be, never read
// outside a surface, and never end the app.
TEST_F(Scene, HostileRecordsAreSkipped) {
    drig::XSession x;
    std::vector<tarvel_scene_layer> v;
    v.push_back(drig::color_layer(1, kGray, 0, 0, W, H));
    tarvel_scene_layer wide = drig::buffer_layer(2, red, 10, 10, 110, 110);
    wide.crop[0] = wide.crop[1] = -50, wide.crop[2] = wide.crop[3] = 150; // a crop beyond the buffer's edges
    v.push_back(wide);
    tarvel_scene_layer absurd = drig::buffer_layer(6, red, 230, 10, 330, 110);
    absurd.crop[0] = -5000, absurd.crop[2] = 1e9f, absurd.width = 1, absurd.height = 0;
    v.push_back(absurd);
    tarvel_scene_layer gone = drig::buffer_layer(3, red, 120, 10, 220, 110);
    gone.surface = 0x7ffffff0; // no such surface
    v.push_back(gone);
    tarvel_scene_layer nan = drig::buffer_layer(4, blue, 10, 200, 74, 264);
    nan.alpha = std::numeric_limits<float>::quiet_NaN();
    nan.crop[1] = std::numeric_limits<float>::infinity();
    v.push_back(nan);
    tarvel_scene_layer upside = drig::color_layer(5, kGreen, 300, 300, 200, 200); // right of its left
    v.push_back(upside);
    for (int i = 0; i < 70; i++) v.push_back(drig::color_layer(100 + i, kWhite, 0, 400, W, H));
    v[63] = drig::color_layer(63, kBlue, 0, 400, W, H); // the 64th record is the last one shown
    list->publish(v);
    auto display = start("com.hostile");
    ASSERT_TRUE(display->wait_log("window shown after")) << display->log();
    QRect r;
    ASSERT_TRUE(drig::wait_until([&] { return (r = x.window_rect("com.hostile")).width() == W; }, 20));
    QImage shot;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            shot = x.screenshot();
            return near(shot.pixel(r.x() + 5, r.y() + 450), kBlue, 0);
        },
        10))
        << "only the first 64 records are shown";
    EXPECT_TRUE(near(shot.pixel(r.x() + 150, r.y() + 50), kGray, 0)) << "a record without its surface";
    EXPECT_EQ(display->count("scene: layer 3 shows surface 2147483632, which cannot be found: left out\n"), 1)
        << display->log();
    EXPECT_TRUE(near(shot.pixel(r.x() + 60, r.y() + 60), kRed, 0))
        << "a crop beyond its buffer shows the buffer";
    EXPECT_TRUE(near(shot.pixel(r.x() + 15, r.y() + 15), kGray, 0)) << "... scaled as the whole crop";
    EXPECT_TRUE(display->running());
}

} // namespace

namespace {

// Two task windows side by side, each owning its records by pid, place or
// task tag; Android's caption bar cut off the top of one of them.
TEST(TaskTrees, RecordsGoToTheirTasksWindows) {
    std::string dir = drig::scratch("display-trees");
    std::string tmp = dir + "/root/data/local/tmp";
    drig::LayerList list(tmp + "/screen.layers", 480, 800);
    drig::write_file(tmp + "/tarvel-tasks.txt",
                     "task 5 0 0 240 400 111 com.a\ntask 6 240 0 480 400 222 com.b\nend x\n");
    drig::Surface a = drig::make_surface(240, 400), b = drig::make_surface(240, 370),
                  bar = drig::make_surface(240, 30), tag = drig::make_surface(40, 40),
                  ct = drig::make_surface(20, 10);
    a.fill(kRed), b.fill(kBlue), bar.fill(kGray), tag.fill(QColor(255, 255, 0)), ct.fill(kWhite);
    auto owned = [](tarvel_scene_layer l, uint32_t pid) {
        l.owner_pid = pid;
        return l;
    };
    tarvel_scene_layer caption = owned(drig::buffer_layer(2, bar, 240, 0, 480, 30), 999);
    tarvel_scene_layer tagged = owned(drig::buffer_layer(5, tag, 300, 100, 340, 140), 999);
    tagged.task = 6;
    tarvel_scene_layer target = drig::buffer_layer(6, ct, 230, 390, 250, 400);
    target.client_target = 1;
    std::vector<tarvel_scene_layer> scene = {owned(drig::buffer_layer(1, a, 0, 0, 240, 400), 111),
                                             caption,
                                             owned(drig::buffer_layer(3, b, 240, 30, 480, 400), 222),
                                             drig::color_layer(4, kGreen, 20, 20, 60, 60),
                                             tagged,
                                             target};
    // The caption bar's height, scene after scene: 3 and 201 are no cut.
    scene[1].frame[3] = 3;
    list.publish(scene);
    drig::XSession x;
    drig::Proc display(
        {drig::display_program(), tmp + "/screen.layers", "--window", "--tasks", tmp + "/tarvel-tasks.txt"},
        {"TARVEL_WINDOW_MODE=phone", "XDG_CONFIG_HOME=" + dir + "/config"});
    ASSERT_TRUE(display.wait_log("task 6 (com.b): window shown after")) << display.log();
    // Each scene is seen before the next one replaces it: the app takes only
    // the latest, however slow the machine.
    const struct {
        int height, cut; // -1: no change to tell
    } bars[] = {{201, -1}, {200, 200}, {4, 4}, {3, 0}, {4, 4}};
    for (const auto &b : bars) {
        scene[1].frame[3] = b.height;
        std::string line = "Android's caption bar, " + std::to_string(b.cut) + " pixels";
        int told = display.count(line);
        list.publish(scene);
        if (b.cut < 0)
            usleep(300000);
        else
            ASSERT_TRUE(drig::wait_until([&] { return display.count(line) > told; }, 10))
                << "a bar of " << b.height << " pixels\n"
                << display.log();
    }
    EXPECT_EQ(display.count("Android's caption bar"), 4) << "found at 201 pixels, it is no bar\n"
                                                         << display.log();
    EXPECT_EQ(display.count("Android's caption bar, 0 pixels"), 1) << "found at 3 pixels, it cuts nothing";
    // The bar of 30 pixels as the guest draws it.
    scene[1].frame[3] = 30;
    list.publish(scene);
    ASSERT_TRUE(display.wait_log("task 6 (com.b): Android's caption bar, 30 pixels, cut off the top\n", 10));
    // The window manager may still move a window: the places hold across
    // the screenshot, on the screen.
    QRect wa, wb;
    QImage shot;
    auto at = [&](const QRect &w, int px, int py) { return shot.pixel(w.x() + px, w.y() + py); };
    ASSERT_TRUE(drig::wait_until(
        [&] {
            QRect a = x.window_rect("com.a"), b = x.window_rect("com.b");
            shot = x.screenshot();
            wa = x.window_rect("com.a"), wb = x.window_rect("com.b");
            return a == wa && b == wb && wa.height() == 400 && wb.height() == 370 && wa.y() >= 0 &&
                   wb.y() >= 0 && near(at(wb, 100, 200), kBlue, 0);
        },
        10))
        << display.log();
    EXPECT_TRUE(near(at(wa, 100, 200), kRed, 0)) << "by its owner's pid";
    EXPECT_TRUE(near(at(wa, 40, 40), kGreen, 0)) << "a colour layer goes where it lies";
    EXPECT_TRUE(near(at(wb, 80, 90), QColor(255, 255, 0), 0)) << "by its task tag, placed under the cut bar";
    EXPECT_TRUE(near(at(wb, 100, 5), kBlue, 0)) << "the caption bar is cut off";
    EXPECT_TRUE(near(at(wa, 235, 395), kWhite, 0)) << "the client target is in every tree";
    EXPECT_TRUE(near(at(wb, 5, 365), kWhite, 0));
    shot.save(QString::fromStdString(dir + "/trees.png"));

    // Task 5's picture drawn 10 pixels right of its place; then its surface
    // gone for a scene: the window keeps what it showed.
    scene[0].frame[0] += 10, scene[0].frame[2] += 10;
    list.publish(scene);
    ASSERT_TRUE(
        display.wait_log("task 5 (com.a): drawn at (10,0), not at its tasks-file place (0,0): the pointer "
                         "goes by the picture\n",
                         10))
        << display.log();
    scene[0].surface = 0x7ffffff1;
    scene[3] = drig::color_layer(4, kGreen, 300, 300, 301, 301); // now task 6's
    list.publish(scene);
    usleep(500000);
    shot = x.screenshot();
    EXPECT_TRUE(near(at(wa, 100, 200), kRed, 0)) << "a task whose layers are missing does not go blank";
}

} // namespace
