// The user's input in the display app's windows, driven with xdotool under
// Xvfb with openbox: clicks, drags, hover, the three buttons, the wheel,
// keys, shortcuts and typed text become the lines the guest agent reads on
// the commands FIFO and the touch injector reads on the input pipe; the
// menus and the Back button act on the key window. And the road of one
// touch: a click in a window reaches a guest under the runner that reads
// the touch screen, through tarvel_touch.
#include "drig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr int W = 480, H = 800;

// The reading end of a FIFO that the display writes, kept apart from the
// lines already looked at.
class Channel {
  public:
    explicit Channel(const std::string &path) {
        mkfifo(path.c_str(), 0600);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~Channel() { close(fd_); }
    // Everything that came since the last take.
    std::string take() {
        pull();
        std::string out = buf_;
        buf_.clear();
        return out;
    }
    // Waits until the lines since the last take hold text; keeps them.
    bool wait(const std::string &text, double timeout = 10) {
        return drig::wait_until(
            [&] {
                pull();
                return buf_.find(text) != std::string::npos;
            },
            timeout);
    }
    // Everything since the last take, once it holds text (a busy machine
    // can be slower than act's pause); what there is after the timeout.
    std::string take_when(const std::string &text, double timeout = 10) {
        wait(text, timeout);
        return take();
    }
    const std::string &seen() {
        pull();
        return buf_;
    }

  private:
    void pull() {
        char b[65536];
        ssize_t n;
        while ((n = read(fd_, b, sizeof b)) > 0) buf_.append(b, n);
    }
    int fd_ = -1;
    std::string buf_;
};

// The key and input-method lines of text, without the pointer's lines that
// modifier keys bring (hover moves, and Option's switch of the mode).
std::string keys_only(const std::string &text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size() - 1;
        std::string line = text.substr(at, end + 1 - at);
        if (line.rfind("key ", 0) == 0 || line.rfind("ime ", 0) == 0) out += line;
        at = end + 1;
    }
    return out;
}

class Input : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = drig::scratch("display-input");
        tmp = dir + "/root/data/local/tmp";
        fs::create_directories(tmp);
        commands = std::make_unique<Channel>(tmp + "/tarvel-cmd");
        pipe = std::make_unique<Channel>(tmp + "/tarvel-input");
        list = std::make_unique<drig::LayerList>(tmp + "/screen.layers", W, H);
    }

    // A display with one task window (task 5 of com.a at (20,40)-(260,440)),
    // or with the whole display in one window when tagged is false.
    void start(bool with_tasks, bool tagged, std::vector<std::string> env = {},
               std::vector<std::string> more = {}) {
        tarvel_scene_layer l = drig::color_layer(1, QColor(200, 30, 30), 20, 40, 260, 440);
        l.task = tagged ? 5 : 0;
        list->publish({l});
        std::vector<std::string> argv = {drig::display_program(),
                                         tmp + "/screen.layers",
                                         "--window",
                                         "--commands",
                                         tmp + "/tarvel-cmd",
                                         "--input",
                                         tmp + "/tarvel-input"};
        if (with_tasks) {
            drig::write_file(tmp + "/tarvel-tasks.txt", "task 5 20 40 260 440 1 com.a\nend x\n");
            argv.insert(argv.end(), {"--tasks", tmp + "/tarvel-tasks.txt"});
        }
        argv.insert(argv.end(), more.begin(), more.end());
        env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
        env.push_back("TARVEL_WINDOW_MODE=phone");
        env.push_back("TARVEL_SHOW_AT_ONCE=1");
        display = std::make_unique<drig::Proc>(argv, env);
        title = with_tasks ? "com.a" : "Tarvel";
        ASSERT_TRUE(drig::wait_until([&] { return !(r = x->window_rect(title, &id)).isEmpty(); }, 20))
            << display->log();
        x->x("xdotool windowactivate --sync " + std::to_string(id));
        // The window manager may still move the window into its place.
        QRect before;
        ASSERT_TRUE(drig::wait_until(
            [&] {
                before = r;
                usleep(400000);
                r = x->window_rect(title);
                return r == before;
            },
            20));
        commands->take();
        if (pipe) pipe->take();
    }

    // Screen coordinates of a content point.
    std::string at(int vx, int vy) const {
        return std::to_string(r.x() + vx) + " " + std::to_string(r.y() + vy);
    }
    // The display pixels of a content point of the whole-display window,
    // whose content is the display scaled to the window.
    std::string pixel(int vx, int vy) const {
        return std::to_string((int)(vx * ((double)W / r.width()))) + " " +
               std::to_string((int)(vy * ((double)H / r.height())));
    }
    void xdo(const std::string &args) const { x->x("xdotool " + args); }
    // Runs xdotool and waits until both channels have been quiet a moment.
    void act(const std::string &args) const {
        xdo(args);
        usleep(400000);
    }

    std::unique_ptr<drig::XSession> x = std::make_unique<drig::XSession>();
    std::string dir, tmp, title;
    std::unique_ptr<Channel> commands, pipe;
    std::unique_ptr<drig::LayerList> list;
    std::unique_ptr<drig::Proc> display;
    QRect r;
    unsigned long id = 0;
};

// Before the guest tags its layers with tasks, and in the whole-display
// window, the pointer and keys go to the injector as bare lines.
TEST_F(Input, WithoutTaskInputTheInjectorGetsBareLines) {
    start(false, false);
    act("mousemove " + at(100, 200));
    act("mousemove " + at(110, 210) + " click 1");
    act("mousedown 1 mousemove " + at(130, 240) + " mouseup 1");
    EXPECT_EQ(pipe->take_when("\nU " + pixel(130, 240) + "\n"),
              "D " + pixel(110, 210) + "\nU " + pixel(110, 210) + "\nD " + pixel(110, 210) + "\nM " +
                  pixel(130, 240) + "\nU " + pixel(130, 240) + "\n");
    act("type ab");
    act("key Escape super+Left Return");
    EXPECT_EQ(pipe->take_when("K 66\n"), "T a\nT b\nK 4\nK 21\nK 66\n");
    EXPECT_EQ(commands->take(), "") << "hover, keys and clicks name no task";
}

TEST_F(Input, ButtonsHoverWheelAndKeysWithTaskInput) {
    start(true, true);
    // Mouse mode: hover enters and moves, each button shows in the mask.
    act("mousemove " + at(100, 200));
    act("mousemove " + at(101, 200));
    act("click 1");
    act("click 3");
    act("click 2");
    act("mousedown 1 mousemove " + at(120, 260) + " mouseup 1");
    std::string got = commands->take_when("mouse 5 H 140 300 0\n");
    EXPECT_EQ(got, "mouse 5 E 120 240 0\nmouse 5 H 120 240 0\nmouse 5 H 121 240 0\n"
                   "mouse 5 D 121 240 1\nmouse 5 U 121 240 0\nmouse 5 H 121 240 0\n"
                   "mouse 5 D 121 240 2\nmouse 5 U 121 240 0\nmouse 5 H 121 240 0\n"
                   "mouse 5 D 121 240 4\nmouse 5 U 121 240 0\nmouse 5 H 121 240 0\n"
                   "mouse 5 D 121 240 1\nmouse 5 M 140 300 1\nmouse 5 U 140 300 0\nmouse 5 H 140 300 0\n")
        << got;
    act("mousemove " + at(600, 300));
    EXPECT_NE(commands->take_when("mouse 5 X ").find("mouse 5 X "), std::string::npos);

    // The wheel: one line a notch, up and down.
    act("mousemove " + at(100, 200) + " click 4 click 5");
    EXPECT_NE(commands->take_when("scroll 5 120 240 0.000 -1.000\n")
                  .find("scroll 5 120 240 0.000 1.000\nscroll 5 120 240 0.000 -1.000\n"),
              std::string::npos);

    // Keys: Command (Ctrl) with the editing letters is Control for Android,
    // Control (Super) with the arrows too; Escape is Back.
    act("key ctrl+v ctrl+shift+z Escape super+Left Return");
    EXPECT_EQ(keys_only(commands->take_when("key U 66 0\n")),
              "key D 50 12288\nkey U 50 12288\nkey D 54 12353\nkey U 54 12353\n"
              "key D 4 0\nkey U 4 0\nkey D 21 12288\nkey U 21 12288\n"
              "key D 66 0\nkey U 66 0\n");
    // Typed text goes to the injector while no Android field has focus ...
    act("type 'a b'");
    EXPECT_EQ(pipe->take_when("T b\n"), "T a\nT  \nT b\n");
    // ... and into the focused field once the input method is there, with
    // the keys of the Mac's text system.
    drig::write_file(tmp + "/tarvel-ime.txt", "focus 7 1 com.a\ncursor 100 200 240\n");
    usleep(300000);
    act("type ab");
    act("key Return shift+Left alt+Left BackSpace");
    EXPECT_EQ(keys_only(commands->take_when("key U 67 0\n")),
              "ime commit YQ==\nime commit Yg==\nkey D 66 0\nkey U 66 0\n"
              "key D 21 65\nkey U 21 65\nkey D 21 12288\nkey U 21 12288\n"
              "key D 67 0\nkey U 67 0\n");
    EXPECT_EQ(pipe->take(), "");

    // The Back button, at the end of the window's strip.
    act("mousemove " + std::to_string(r.x() + r.width() - 50) + " " +
        std::to_string(r.y() - drig::kStrip / 2) + " click 1");
    EXPECT_NE(commands->take_when("key U 4 0\n").find("key D 4 0\nkey U 4 0\n"), std::string::npos);

    // Quit from the keyboard.
    xdo("key ctrl+q");
    EXPECT_EQ(display->wait(10), 0) << display->log();
}

TEST_F(Input, TouchModeOptionAndScrollDrag) {
    start(true, true, {"TARVEL_MOUSE_MODE=touch", "TARVEL_SCROLL_MODE=drag"});
    act("mousemove " + at(100, 200));
    act("click 1");
    act("click 3");
    act("click 2");
    const std::string touches =
        "touch 5 D 120 240\ntouch 5 U 120 240\ntouch 5 D 120 240\ntouch 5 U 120 240\n";
    EXPECT_EQ(commands->take_when(touches), touches)
        << "left and right touch, the middle button does nothing";
    // Holding Option (Alt) gives the mouse with its hover; letting go ends it.
    act("keydown alt");
    act("mousemove " + at(102, 200));
    act("keyup alt");
    EXPECT_EQ(commands->take_when("mouse 5 X 122 240 0\n"),
              "mouse 5 E 120 240 0\nmouse 5 H 122 240 0\nmouse 5 X 122 240 0\n");

    // One wheel notch down drags a finger 64 points up, 8 more once it is
    // down, and lifts it once the glide has come to rest.
    act("click 5");
    std::string drag;
    ASSERT_TRUE(commands->wait("touch 5 U ")) << commands->seen();
    drag = commands->take();
    EXPECT_EQ(drag.rfind("touch 5 D 122 240\n", 0), 0u) << drag;
    EXPECT_NE(drag.find("touch 5 U 122 168\n"), std::string::npos) << drag;
    EXPECT_GT(std::count(drag.begin(), drag.end(), 'M'), 3) << "a glide, not a jump: " << drag;
}

TEST_F(Input, MenuShortcutsAndAFullFifo) {
    start(true, true);
    // Switch Mouse / Touch stores touch for the app: a click is a touch.
    act("key ctrl+super+m");
    EXPECT_TRUE(drig::wait_until(
        [&] {
            return drig::read_file(dir + "/config/tarvel/org.tarvel.app.json").find("\"com.a\": \"touch\"") !=
                   std::string::npos;
        },
        5))
        << drig::read_file(dir + "/config/tarvel/org.tarvel.app.json");
    act("mousemove " + at(50, 60) + " click 1");
    EXPECT_NE(commands->take_when("touch 5 U 70 100\n").find("touch 5 D 70 100\ntouch 5 U 70 100\n"),
              std::string::npos);

    // Nobody reads the commands FIFO until it is full: lines are dropped,
    // said once a second, and the app goes on.
    int w = open((tmp + "/tarvel-cmd").c_str(), O_WRONLY | O_NONBLOCK);
    std::string filler(4095, 'x');
    filler += "\n";
    while (write(w, filler.data(), filler.size()) > 0) {
    }
    while (write(w, "\n", 1) > 0) {
    }
    close(w);
    act("click --repeat 5 --delay 40 1");
    EXPECT_EQ(display->count("a command not sent (Resource temporarily unavailable): touch"), 1)
        << display->log();
    ASSERT_TRUE(display->running());
    commands->take();
    act("click 1");
    EXPECT_EQ(commands->take_when("touch 5 U 70 100\n"), "touch 5 D 70 100\ntouch 5 U 70 100\n");

    // Phone and desktop windows from the View menu's keys.
    act("key ctrl+1");
    EXPECT_TRUE(display->wait_log("task 5 (com.a): desktop window: content")) << display->log();
    act("key ctrl+2");
    EXPECT_TRUE(display->wait_log("task 5 (com.a): phone (portrait) window: content")) << display->log();
}

// The application menu's keys with a task window in front: Ctrl+, opens
// the settings (the keys do not reach Android), Ctrl+Q in the settings ends
// the app.
TEST_F(Input, MainMenuKeysWithATaskWindowInFront) {
    start(true, true, {"LANGUAGE=en"}, {"--apps", tmp + "/tarvel-apps.txt"});
    act("mousemove " + at(100, 200) + " click 1");
    commands->take();
    act("key ctrl+comma");
    ASSERT_TRUE(drig::wait_until([&] { return !x->window_rect("Tarvel Settings").isEmpty(); }, 20))
        << display->log();
    EXPECT_EQ(commands->take().find("key "), std::string::npos) << "the key is the menu's";
    x->x("xdotool search --onlyvisible --name '^Tarvel Settings$' windowactivate --sync");
    xdo("key ctrl+q");
    EXPECT_EQ(display->wait(10), 0) << display->log();
}

// Files dragged from another program's window over X's drag and drop land in
// the guest: copied into a drop folder of their own, named to the guest agent
// with the place of the drop; a folder among them is left out.
TEST_F(Input, FilesDraggedFromAnotherProgramAreDropped) {
    std::string mac = dir + "/mac";
    fs::create_directories(mac + "/folder");
    drig::write_file(mac + "/note; rm -rf x.txt", "the note\n");
    start(true, true, {}, {"--apps", tmp + "/tarvel-apps.txt"});
    drig::Proc source({drig::drop_source_program(), mac + "/note; rm -rf x.txt", mac + "/folder"});
    unsigned long sid = 0;
    ASSERT_TRUE(drig::wait_until([&] { return !x->window_rect("drop source", &sid).isEmpty(); }, 20))
        << source.log();
    x->x("xdotool windowmove --sync " + std::to_string(sid) + " 700 300");
    QRect s;
    ASSERT_TRUE(drig::wait_until([&] { return (s = x->window_rect("drop source")).x() >= 700; }, 10));
    // The source's centre (its rectangle is measured below a strip it has not).
    std::string from =
        std::to_string(s.center().x()) + " " + std::to_string(s.center().y() - drig::kStrip / 2);
    xdo("mousemove " + from + " mousedown 1");
    usleep(300000);
    // The drag goes in steps, so that both sides see it travel.
    for (int i = 1; i <= 8; i++) {
        int px = s.center().x() + (r.x() + 100 - s.center().x()) * i / 8,
            py = s.center().y() + (r.y() + 200 - s.center().y()) * i / 8;
        xdo("mousemove " + std::to_string(px) + " " + std::to_string(py));
        usleep(100000);
    }
    usleep(300000);
    xdo("mouseup 1");
    ASSERT_TRUE(commands->wait("drop 5 ")) << commands->seen() << display->log() << source.log();
    std::string got = commands->take();
    size_t at = got.find("drop 5 120 240 ");
    ASSERT_NE(at, std::string::npos) << got;
    std::string name = got.substr(at + 15, got.find('\n', at) - at - 15);
    EXPECT_EQ(name, std::to_string(display->pid()) + "-1");
    std::string copies = tmp + "/tarvel-drop/" + name;
    EXPECT_EQ(drig::read_file(copies + "/note; rm -rf x.txt"), "the note\n");
    EXPECT_FALSE(fs::exists(copies + "/folder"));
    EXPECT_TRUE(display->wait_log("drop: 1 file(s) on task 5 at 120,240 (" + name + ")")) << display->log();
    EXPECT_TRUE(source.wait_log("drag ended: copied")) << source.log();
}

// The road of one touch: a click in the display app's window goes as a bare
// line on the input pipe to tarvel_touch, which writes it into the guest
// root's touch screen, where a guest under the runner reads it.
TEST_F(Input, AClickReachesAGuestReadingTheTouchScreen) {
    std::string root = dir + "/root";
    fs::create_directories(root + "/system/bin");
    fs::create_directories(root + "/dev/input");
    fs::copy_file(drig::guest_program("guest_touch_read_static"), root + "/system/bin/touch_read");
    mkfifo((root + "/dev/input/event0").c_str(), 0600);
    drig::write_file(dir + "/guest.spec", "exe /system/bin/touch_read\n");
    drig::Proc guest({drig::runner(), root, dir + "/guest.spec"});
    ASSERT_TRUE(guest.wait_log("open\n", 60)) << guest.log();
    // The injector reads the input pipe that the test would otherwise read.
    pipe.reset();
    drig::Proc touch({"/bin/sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", drig::touch_program(),
                      root + "/dev/input/event0", tmp + "/tarvel-input"});
    start(false, false);
    act("mousemove " + at(100, 200) + " click 1");
    EXPECT_EQ(guest.wait(30), 0) << guest.log() << display->log() << touch.log();
    std::string p = pixel(100, 200);
    std::string records = "open\n3 47 0\n3 57 1\n3 53 " + p.substr(0, p.find(' ')) + "\n3 54 " +
                          p.substr(p.find(' ') + 1) + "\n1 330 1\n0 0 0\n3 57 -1\n1 330 0\n0 0 0\n";
    EXPECT_NE(guest.log().find(records), std::string::npos) << guest.log();
}

} // namespace
