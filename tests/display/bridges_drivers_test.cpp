// The test and recording drivers of the real display app: the click file's
// clicks and swipes (headless, as lines on the commands FIFO), the recorder
// behind its gate and the headless task pictures; under Xvfb the tap, the
// snapshot and the click file's scroll; the icon set and the language test.
#include "brig.h"

#include <QImage>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The commands FIFO's lines with the time each was read.
struct Timed {
    std::string line;
    double at;
};

class Drivers : public ::testing::Test {
  protected:
    void start(const std::string &name, bool tagged, brig::DisplayOpts o = {}, int w = 480, int h = 800) {
        g = std::make_unique<brig::Guest>(name, w, h);
        tarvel_scene_layer layer = drig::color_layer(1, QColor(40, 160, 80), 0, 0, w, h);
        if (tagged) layer.task = 5;
        g->list->publish({layer});
        brig::show_task(*g, 5, "com.a", w, h);
        clicks = g->dir + "/clicks.txt";
        o.args.insert(o.args.end(), {"--click-file", clicks});
        display = brig::start_display(*g, o);
        ASSERT_TRUE(display->wait_log("task 5 (com.a): a window for")) << display->log();
        // Task input is on once the tagged layer is in the window's tree.
        if (tagged) {
            ASSERT_TRUE(display->wait_log("tree 5 layer 1: new")) << display->log();
        }
    }
    void click(const std::string &lines) {
        drig::write_file(clicks + ".new", lines);
        fs::rename(clicks + ".new", clicks);
    }
    // Lines read from the FIFO until one holds until_text.
    std::vector<Timed> lines_until(const std::string &until_text, double timeout = 20) {
        std::vector<Timed> out;
        std::string part;
        double end = now_s() + timeout;
        while (now_s() < end) {
            char buf[4096];
            ssize_t n = read(g->cmd_fd, buf, sizeof buf);
            if (n > 0) {
                part.append(buf, (size_t)n);
                for (size_t nl; (nl = part.find('\n')) != std::string::npos;) {
                    out.push_back({part.substr(0, nl), now_s()});
                    part.erase(0, nl + 1);
                    if (out.back().line.find(until_text) != std::string::npos) return out;
                }
            } else {
                usleep(1000);
            }
        }
        return out;
    }

    std::unique_ptr<brig::Guest> g;
    std::unique_ptr<drig::Proc> display;
    std::string clicks;
};

TEST_F(Drivers, ClicksAndSwipes) {
    start("bridges-drivers-clicks", true);
    click("click com.a 5 7\nclick com.b 1 1\nbogus\nclick com.a\n");
    auto got = lines_until("touch 5 U 5 7");
    ASSERT_GE(got.size(), 2u) << display->log();
    EXPECT_EQ(got[got.size() - 2].line, "touch 5 D 5 7");
    EXPECT_TRUE(display->wait_log("click-file: com.a (task 5; task 5 in front) at 5,7 of the display\n"))
        << display->log();
    EXPECT_TRUE(display->wait_log("click-file: sent as a touch for task 5"));
    EXPECT_TRUE(display->wait_log("click-file: no window of com.b\n"));
    EXPECT_TRUE(drig::wait_until([&] { return !fs::exists(clicks); }));

    // A swipe: a down, twelve moves and an up, 25 ms apart.
    click("swipe com.a 0 0 120 0\n");
    auto swipe = lines_until("touch 5 U 120 0");
    std::vector<Timed> touch;
    for (const Timed &t : swipe)
        if (t.line.rfind("touch 5 ", 0) == 0) touch.push_back(t);
    ASSERT_EQ(touch.size(), 14u) << display->log();
    EXPECT_EQ(touch[0].line, "touch 5 D 0 0");
    for (int i = 1; i <= 12; i++) EXPECT_EQ(touch[i].line, "touch 5 M " + std::to_string(10 * i) + " 0");
    EXPECT_EQ(touch[13].line, "touch 5 U 120 0");
    double span = touch[13].at - touch[0].at;
    EXPECT_GE(span, 0.30) << span;
    EXPECT_LT(span, 1.5) << span;
    EXPECT_TRUE(display->wait_log("click-file: swipe in com.a (task 5; task 5 in front) 0,0 to 120,0"));
}

TEST_F(Drivers, NoSwipeWithoutTaskInput) {
    // The injector's input pipe, read here.
    std::string input = drig::scratch("bridges-drivers-untagged-input") + "/input";
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    int in = open(input.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);
    brig::DisplayOpts o;
    o.args = {"--input", input};
    start("bridges-drivers-untagged", false, o);
    click("swipe com.a 0 0 120 0\nclick com.a 3 4\n");
    // Without task input a click is a bare position for the injector, and a
    // swipe is not made at all.
    EXPECT_TRUE(display->wait_log("click-file: com.a (task 5;")) << display->log();
    EXPECT_EQ(display->count("click-file: swipe"), 0);
    auto got = lines_until("front 5", 5);
    ASSERT_FALSE(got.empty()) << display->log();
    EXPECT_EQ(got.back().line, "front 5");
    for (const Timed &t : got) EXPECT_EQ(t.line.find("touch"), std::string::npos) << t.line;
    std::string pipe;
    EXPECT_TRUE(drig::wait_until([&] {
        char buf[256];
        for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) pipe.append(buf, (size_t)n);
        return pipe.find("U 3 4\n") != std::string::npos;
    })) << pipe;
    EXPECT_EQ(pipe, "D 3 4\nU 3 4\n");
    close(in);
}

TEST_F(Drivers, RecorderAndHeadlessPictures) {
    brig::DisplayOpts o;
    std::string rec = drig::scratch("bridges-drivers-rec-out"), gate = rec + "/gate";
    o.args = {"--record", rec, "--record-gate", gate, "--record-fps", "10"};
    start("bridges-drivers-rec", true, o, 720, 1280);
    // The headless pictures come every 5 s; by then the closed gate held
    // back some fifty frames of the recorder.
    std::string headless = g->dir + "/headless";
    ASSERT_TRUE(display->wait_log("task 5 (com.a): 720x1280 at (0,0) below a caption of 0, "))
        << display->log();
    EXPECT_EQ(drig::read_file(headless + "/task-5.txt"), "0 0 720 1280\n");
    // From here on, the description is replaced in one step every 5 s: a
    // reader never finds it gone.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, headless.c_str(), IN_DELETE | IN_MOVED_TO), 0);
    QImage task(QString::fromStdString(headless + "/task-5.png"));
    ASSERT_EQ(task.size(), QSize(720, 1280));
    EXPECT_TRUE(drig::near(task.pixel(360, 640), QColor(40, 160, 80)));
    EXPECT_FALSE(fs::exists(rec + "/frame-00000.png"));
    EXPECT_EQ(display->count("[rec "), 0);

    drig::write_file(gate, "");
    ASSERT_TRUE(drig::wait_until([&] { return fs::exists(rec + "/frame-00001.png"); })) << display->log();
    EXPECT_TRUE(display->wait_log("[rec 0] task 5 (com.a) area 0,0-720,1280 pids 1, 1 layers shown\n"))
        << display->log();
    EXPECT_TRUE(
        display->wait_log("[rec 0]   0: layer 1 colour 0.16,0.63,0.31,1.00 frame 0,0-720,1280 alpha 1.00"))
        << display->log();
    QImage frame(QString::fromStdString(rec + "/frame-00000.png"));
    ASSERT_EQ(frame.size(), QSize(768, 1356));
    EXPECT_TRUE(drig::near(frame.pixel(4, 4), QColor::fromRgbF(0.17f, 0.18f, 0.21f), 2));
    EXPECT_TRUE(drig::near(frame.pixel(300, 30), QColor::fromRgbF(0.88f, 0.88f, 0.9f), 2)); // the title bar
    EXPECT_TRUE(drig::near(frame.pixel(24 + 360, 24 + 28 + 640), QColor(40, 160, 80)));

    ASSERT_TRUE(drig::wait_until([&] { return display->count("task 5 (com.a): 720x1280 at ") >= 2; }))
        << display->log();
    int deleted = 0, replaced = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
        for (char *at = buf; at < buf + n; at += sizeof(inotify_event) + ((inotify_event *)at)->len) {
            auto *e = (inotify_event *)at;
            if (e->len && std::string(e->name) == "task-5.txt")
                ((e->mask & IN_DELETE) ? deleted : replaced)++;
        }
    close(watch);
    EXPECT_EQ(deleted, 0);
    EXPECT_GE(replaced, 1);
    EXPECT_EQ(drig::read_file(headless + "/task-5.txt"), "0 0 720 1280\n");
    EXPECT_FALSE(fs::exists(headless + "/task-5.txt.new"));
}

TEST_F(Drivers, LanguageTestAndIcons) {
    brig::DisplayOpts o;
    o.env = {"TARVEL_LOCALE_TEST=0.5:en-GB"};
    start("bridges-drivers-locale", true, o);
    auto got = lines_until("locale en-GB");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().line, "locale en-GB");
    EXPECT_TRUE(display->wait_log("Android's language: en-GB (a test)")) << display->log();

    std::string icons = drig::scratch("bridges-drivers-icons");
    drig::Proc write({drig::display_program(), "--write-icon", icons + "/set"},
                     {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(write.wait(), 0);
    for (int t : {16, 32, 64, 128, 256, 512}) {
        std::string n = std::to_string(t);
        EXPECT_EQ(QImage(QString::fromStdString(icons + "/set/icon_" + n + "x" + n + ".png")).size(),
                  QSize(t, t));
        EXPECT_EQ(QImage(QString::fromStdString(icons + "/set/icon_" + n + "x" + n + "@2x.png")).size(),
                  QSize(2 * t, 2 * t));
    }
}

// The language watch follows the desktop's language where the desktop keeps
// it: the system's locale service, changed from outside as localectl does.
TEST_F(Drivers, TheLanguageFollowsTheDesktop) {
    brig::Bus system;
    std::string log = drig::scratch("bridges-drivers-language-server") + "/server.log";
    ASSERT_EQ(mkfifo((log + ".ctl").c_str(), 0600), 0);
    drig::Proc server({brig::locale_server(), log, log + ".ctl", "LANG=en_GB.UTF-8"},
                      {"DBUS_SYSTEM_BUS_ADDRESS=" + system.address()});
    ASSERT_TRUE(drig::wait_until([&] { return drig::read_file(log).find("ready") != std::string::npos; }))
        << server.log();
    brig::DisplayOpts o;
    o.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + system.address()};
    start("bridges-drivers-language", true, o);
    auto set = [&](const std::string &settings) { drig::write_file(log + ".ctl", "set " + settings + "\n"); };
    auto locales = [&](const std::string &until) {
        std::vector<std::string> out;
        for (const Timed &t : lines_until(until, 20))
            if (t.line.rfind("locale ", 0) == 0) out.push_back(t.line);
        return out;
    };
    // The language at the start is not sent; a change is.
    set("LANG=fr_FR.UTF-8");
    EXPECT_EQ(locales("locale fr-FR"), std::vector<std::string>{"locale fr-FR"}) << display->log();
    EXPECT_TRUE(display->wait_log("Android's language: fr-FR (the Mac's changed)")) << display->log();
    // LANGUAGE comes first; a setting with the same language, or an odd
    // one, sends nothing.
    set("LANGUAGE=de_DE:fr LANG=fr_FR.UTF-8");
    set("LANG=de_DE.UTF-8");
    set("LANG=de+DE.UTF-8");
    set("LANG=pt_BR.UTF-8");
    EXPECT_EQ(locales("locale pt-BR"), (std::vector<std::string>{"locale de-DE", "locale pt-BR"}))
        << display->log();
    // Set inside Android: nothing goes; back to the desktop's, the next
    // change goes, not a language equal to the one sent before.
    std::string prefs = drig::display_program().substr(0, drig::display_program().rfind("/display/")) +
                        "/common/prefs/tarvel_prefs";
    std::string config = "XDG_CONFIG_HOME=" + g->dir + "/config";
    EXPECT_EQ(drig::Proc({prefs, "write", "TarvelAndroidLanguage", "-string", "android"}, {config}).wait(),
              0);
    set("LANG=it_IT.UTF-8");
    EXPECT_TRUE(display->wait_log("Android's language: the desktop's it-IT is not sent (set in Android)"))
        << display->log();
    EXPECT_EQ(drig::Proc({prefs, "write", "TarvelAndroidLanguage", "-string", "mac"}, {config}).wait(), 0);
    set("LANG=pt_BR.UTF-8");
    set("LANG=es_ES.UTF-8");
    EXPECT_EQ(locales("locale es-ES"), std::vector<std::string>{"locale es-ES"}) << display->log();
}

class DriversOnX : public Drivers {
  protected:
    drig::XSession x;
};

TEST_F(DriversOnX, TapSnapshotAndScroll) {
    brig::DisplayOpts o;
    o.headless = false;
    std::string shot = drig::scratch("bridges-drivers-x-out") + "/snap.png";
    o.args = {"--tap", "10", "20", "--tap-after", "2", "--snapshot", shot};
    o.env = {"TARVEL_SHOW_AT_ONCE=1", "TARVEL_MOUSE_MODE=touch", "TARVEL_SCROLL_MODE=wheel"};
    start("bridges-drivers-x", true, o);
    auto got = lines_until("touch 5 U 10 20");
    ASSERT_FALSE(got.empty()) << display->log();
    EXPECT_EQ(got.back().line, "touch 5 U 10 20");
    EXPECT_TRUE(display->wait_log("--tap: clicked 10,20 of task 5's window\n")) << display->log();
    ASSERT_TRUE(display->wait_log("--snapshot: screencapture of task 5's window (number ")) << display->log();
    EXPECT_TRUE(display->wait_log(shot + ": status 0\n")) << display->log();
    QImage snap(QString::fromStdString(shot));
    EXPECT_EQ(snap.size(), QSize(480, 800 + drig::kStrip));
    EXPECT_TRUE(drig::near(snap.pixel(240, 400), QColor(40, 160, 80), 6))
        << QColor(snap.pixel(240, 400)).name().toStdString() << " (the screen now in "
        << (x.screenshot().save(QString::fromStdString(shot + ".screen.png")) ? shot + ".screen.png" : "none")
        << ")\n"
        << display->log();

    // Wheel notches given straight to the window's view.
    click("scroll com.a 100 200 wheel -3 30\nscroll com.b 1 1 wheel 1\n");
    std::vector<std::string> scrolls;
    auto s = lines_until("scroll 5", 10);
    for (int i = 0; i < 3 && !s.empty(); i++) {
        if (s.back().line.rfind("scroll 5 100 200 ", 0) == 0) scrolls.push_back(s.back().line);
        if (i < 2) s = lines_until("scroll 5", 5);
    }
    EXPECT_EQ(scrolls.size(), 3u) << display->log();
    EXPECT_TRUE(display->wait_log("click-file: scroll in com.a (task 5): wheel -3")) << display->log();
    EXPECT_TRUE(display->wait_log("click-file: no real window of com.b"));
}

// The snapshot is the window's own picture, whatever the screen shows at its
// place: taken while the window manager has not put the window on the
// screen yet (held here, as a loaded machine can hold it for seconds), it
// still holds what the window draws, its strip above the green.
TEST_F(DriversOnX, SnapshotOfAWindowNotOnTheScreenYet) {
    x.hold_wm(true);
    brig::DisplayOpts o;
    o.headless = false;
    std::string shot = drig::scratch("bridges-drivers-held-out") + "/snap.png";
    o.args = {"--tap-after", "2", "--snapshot", shot};
    o.env = {"TARVEL_SHOW_AT_ONCE=1"};
    start("bridges-drivers-held", true, o);
    ASSERT_TRUE(display->wait_log("--snapshot: screencapture of task 5's window (number ")) << display->log();
    EXPECT_TRUE(display->wait_log(shot + ": status 0\n")) << display->log();
    std::string info = x.x("xwininfo -name com.a");
    EXPECT_NE(info.find("IsUnMapped"), std::string::npos) << info;
    x.hold_wm(false);
    QImage snap(QString::fromStdString(shot));
    ASSERT_EQ(snap.size(), QSize(480, 800 + drig::kStrip));
    EXPECT_TRUE(drig::near(snap.pixel(240, 400), QColor(40, 160, 80), 6))
        << QColor(snap.pixel(240, 400)).name().toStdString();
    EXPECT_TRUE(drig::near(snap.pixel(240, 800 + drig::kStrip - 1), QColor(40, 160, 80), 6));
    EXPECT_FALSE(drig::near(snap.pixel(240, drig::kStrip / 2), QColor(40, 160, 80), 40));
}

// The click file's window actions on a real window: its Back button, zoom
// and back, a window mode, full screen and out; for a package without a
// window, those that need one say so, and full screen does nothing.
TEST_F(DriversOnX, WindowActions) {
    brig::DisplayOpts o;
    o.headless = false;
    o.env = {"TARVEL_SHOW_AT_ONCE=1"};
    start("bridges-drivers-actions", true, o);
    click("goback com.a\n");
    auto got = lines_until("key U 4 0");
    ASSERT_GE(got.size(), 2u) << display->log();
    EXPECT_EQ(got[got.size() - 2].line, "key D 4 0") << display->log();
    EXPECT_TRUE(display->wait_log("task 5 (com.a): back\n")) << display->log();
    click("zoom com.a\n");
    ASSERT_TRUE(display->wait_log("task 5 (com.a): zoomed: content ")) << display->log();
    click("zoom com.a\n");
    EXPECT_TRUE(display->wait_log("task 5 (com.a): zoomed back: content 480x800 ")) << display->log();
    click("mode com.a desktop\n");
    EXPECT_TRUE(display->wait_log("task 5 (com.a): desktop window: content ")) << display->log();
    click("fullscreen com.a\n");
    EXPECT_TRUE(display->wait_log("task 5 (com.a): full screen\n")) << display->log();
    click("fullscreen com.a\n");
    EXPECT_TRUE(display->wait_log("task 5 (com.a): out of full screen")) << display->log();
    click("zoom com.b\nmode com.b phone\ngoback com.b\nfullscreen com.b\nresetsize com.b\n");
    EXPECT_TRUE(drig::wait_until([&] { return display->count("click-file: no window of com.b\n") == 3; }))
        << display->log();
    EXPECT_TRUE(drig::wait_until([&] { return !fs::exists(clicks); }));
    EXPECT_EQ(display->count("full screen\n"), 1);
}

} // namespace
