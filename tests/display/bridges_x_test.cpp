// The bridges as a user sees them: the real display app under Xvfb with
// openbox, driven with xdotool. The guest agent's client under the runner
// sets the pointer type and shares; the share menu saves to Downloads; the
// picker captures a real X client's window, covered or not; the open panel
// takes a typed path; the desk camera's frames reach the hardware service.
#include "brig.h"

#include "common/hwproto.h"
#include "common/notify.h"
#include "common/sockdir.h"

#include <QImage>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const QColor kGreen(40, 160, 80);

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

class OnX : public ::testing::Test {
  protected:
    void start(const std::string &name, std::vector<std::string> env = {}, std::vector<std::string> args = {},
               bool bundle = false) {
        g = std::make_unique<brig::Guest>(name);
        // Tagged with its task: the pointer then goes to the agent as a mouse.
        tarvel_scene_layer layer = drig::color_layer(1, kGreen, 0, 0, 480, 800);
        layer.task = 5;
        g->list->publish({layer});
        brig::show_task(*g, 5, "com.example.app");
        user = g->dir + "/user";
        fs::create_directories(user);
        drig::write_file(user + "/notes.txt", "the user's notes\n");
        brig::DisplayOpts o;
        o.headless = false;
        o.bundle = bundle;
        o.env = env;
        o.env.push_back(bus.env());
        o.env.push_back("TARVEL_SHOW_AT_ONCE=1");
        o.args = args;
        display = brig::start_display(*g, o);
        path = brig::socket_of(*display);
        ASSERT_FALSE(path.empty()) << display->log();
        ASSERT_TRUE(display->wait_log("window shown")) << display->log();
        // Shown is asked for; the window is on the screen once the window
        // manager has mapped it.
        ASSERT_TRUE(drig::wait_until([&] {
            return !xdo("search --onlyvisible --name '^com.example.app$'").empty();
        })) << display->log();
        content = x.window_rect("com.example.app", &window_id);
        ASSERT_FALSE(content.isEmpty());
    }
    std::string xdo(const std::string &args) const { return x.x("xdotool " + args); }
    std::unique_ptr<drig::Proc> xlogo(const std::string &colour, const std::string &geometry) {
        auto p = std::make_unique<drig::Proc>(
            std::vector<std::string>{"xlogo", "-bg", colour, "-fg", colour, "-geometry", geometry});
        EXPECT_TRUE(drig::wait_until([&] { return !xdo("search --name '^xlogo$'").empty(); })) << "xlogo";
        return p;
    }
    bool user_file_untouched() { return drig::read_file(user + "/notes.txt") == "the user's notes\n"; }

    drig::XSession x;
    brig::Bus bus;
    std::unique_ptr<brig::Guest> g;
    std::unique_ptr<drig::Proc> display;
    std::string path, user;
    QRect content;
    unsigned long window_id = 0;
};

TEST_F(OnX, TheAgentSetsThePointerAndShares) {
    std::string share = drig::scratch("bridges-x-agent-share");
    start("bridges-x-agent", {"TARVEL_SHARE_TEST=" + share, "TARVEL_MOUSE_MODE=mouse"});
    // The guest agent's client, under the runner, on the abstract socket.
    fs::create_directories(g->root + "/system/bin");
    fs::copy_file(brig::guest_client(), g->root + "/system/bin/display_client");
    mkfifo((g->tmp + "/client-in").c_str(), 0600);
    drig::write_file(g->dir + "/client.spec", "exe /system/bin/display_client\narg /data/local/tmp\n");
    drig::write_file(g->tmp + "/report.pdf", "%PDF");
    drig::Proc client({drig::runner(), g->root, g->dir + "/client.spec"});
    ASSERT_TRUE(
        drig::wait_until([&] { return drig::read_file(g->tmp + "/client-log.txt") == "connected\n"; }, 60))
        << client.log();
    auto say = [&](const std::string &line) {
        int fd = open((g->tmp + "/client-in").c_str(), O_WRONLY);
        ASSERT_EQ(write(fd, (line + "\n").data(), line.size() + 1), (ssize_t)line.size() + 1);
        close(fd);
    };

    // The mouse over the window (the agent hears it enter): the type's
    // cursor shows at once.
    auto entered = [&](int n) {
        return drig::wait_until([&] {
            std::string l = g->command_lines();
            int k = 0;
            for (size_t at = 0; (at = l.find("mouse 5 E ", at)) != std::string::npos; at++) k++;
            return k >= n;
        });
    };
    xdo("mousemove --sync " + std::to_string(content.center().x()) + " " +
        std::to_string(content.center().y()));
    ASSERT_TRUE(entered(1)) << g->command_lines();
    ASSERT_TRUE(drig::wait_until([&] { return !brig::cursor_image().isNull(); }));
    QImage arrow = brig::cursor_image();
    say("pointer 1002");
    ASSERT_TRUE(display->wait_log("pointer: type 1002\n")) << display->log();
    EXPECT_TRUE(drig::wait_until([&] { return brig::cursor_image() != arrow; })) << "the hand";
    QImage hand = brig::cursor_image();
    // Away from the window the type is stored; entering a window starts
    // from the arrow again, and the guest's next type shows.
    xdo("mousemove --sync 900 900");
    // The display has taken the leave before the guest's next type comes.
    ASSERT_TRUE(display->wait_log("pointer X at ")) << display->log();
    say("pointer 1008");
    ASSERT_TRUE(display->wait_log("pointer: type 1008 (the mouse is not over an Android window)"))
        << display->log();
    xdo("mousemove --sync " + std::to_string(content.center().x()) + " " +
        std::to_string(content.center().y() + 10));
    ASSERT_TRUE(entered(2)) << g->command_lines();
    EXPECT_TRUE(drig::wait_until([&] { return brig::cursor_image() == arrow; })) << "the arrow";
    say("pointer 1008");
    ASSERT_TRUE(display->wait_log("pointer: type 1008\n")) << display->log();
    EXPECT_TRUE(drig::wait_until([&] {
        QImage c = brig::cursor_image();
        return c != arrow && c != hand;
    })) << "the text cursor";

    say("share begin");
    say("share text " + brig::b64("Hello from Android"));
    say("share url " + brig::b64("https://example.org/page"));
    say("share file " + brig::b64("/data/local/tmp/report.pdf"));
    say("share end");
    ASSERT_TRUE(display->wait_log("share: saved 3 item(s) to " + share)) << display->log();
    EXPECT_TRUE(
        display->wait_log("share: 3 item(s) from Android: Shared Text.txt example.org.webloc report.pdf"));
    EXPECT_EQ(drig::read_file(share + "/Shared Text.txt"), "Hello from Android");
    EXPECT_NE(drig::read_file(share + "/example.org.webloc").find("https://example.org/page"),
              std::string::npos);
    EXPECT_EQ(drig::read_file(share + "/report.pdf"), "%PDF");
    say("x-close");
}

TEST_F(OnX, TheShareMenuSavesToDownloads) {
    std::string log = drig::scratch("bridges-x-menu-notes") + "/notes.log";
    mkfifo((log + ".ctl").c_str(), 0600);
    drig::Proc server({brig::notify_server(), log, log + ".ctl"}, {bus.env()});
    ASSERT_TRUE(drig::wait_until([&] { return drig::read_file(log).find("ready") != std::string::npos; }));
    start("bridges-x-menu", {}, {}, true);
    brig::Client c(path);
    c.send("share begin\nshare text " + brig::b64("to keep") + "\nshare url " + brig::b64("https://ex.org/") +
           "\nshare end\n");
    ASSERT_TRUE(display->wait_log("share: the sheet hangs from the content's top")) << display->log();
    // The menu over the top of the content, with the three services.
    QImage shot;
    ASSERT_TRUE(drig::wait_until([&] {
        shot = x.screenshot();
        QRgb px = shot.pixel(content.center().x(), content.top() + 30);
        return !drig::near(px, kGreen, 30);
    })) << "no menu";
    shot.save(QString::fromStdString(g->dir + "/menu.png"));
    xdo("key Down Return");
    std::string downloads = g->home + "/Downloads";
    ASSERT_TRUE(display->wait_log("share: saved 2 item(s) to " + downloads)) << display->log();
    EXPECT_TRUE(display->wait_log("share: chose Save to Downloads"));
    EXPECT_EQ(drig::read_file(downloads + "/Shared Text.txt"), "to keep");
    EXPECT_TRUE(fs::exists(downloads + "/ex.org.webloc"));
    // The save is reported by a notification that reveals the files.
    ASSERT_TRUE(drig::wait_until([&] { return drig::read_file(log).find("notify 1 ") != std::string::npos; }))
        << drig::read_file(log);
    EXPECT_NE(drig::read_file(log).find("|Saved to Downloads|Shared Text.txt and others (2 items)|"), std::string::npos)
        << drig::read_file(log);
    drig::write_file(log + ".ctl", "invoke 1 default\n");
    EXPECT_TRUE(drig::wait_until([&] {
        return drig::read_file(log).find("show file://" + downloads + "/Shared%20Text.txt") != std::string::npos;
    })) << drig::read_file(log);

    // Dismissed: nothing is saved.
    c.send("share begin\nshare text " + brig::b64("not kept") + "\nshare end\n");
    ASSERT_TRUE(drig::wait_until([&] { return display->count("the sheet hangs") == 2; }));
    drig::wait_until([&] {
        return !drig::near(x.screenshot().pixel(content.center().x(), content.top() + 30), kGreen, 30);
    });
    xdo("key Escape");
    EXPECT_TRUE(display->wait_log("share: chose nothing")) << display->log();
    EXPECT_FALSE(fs::exists(downloads + "/Shared Text 2.txt"));
}

// Asks a window to close, as the window manager's close button does.
void close_window(const std::string &id) {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    auto atom = [c](const char *name) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
        xcb_atom_t a = r ? r->atom : XCB_NONE;
        free(r);
        return a;
    };
    xcb_client_message_event_t e = {};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = (xcb_window_t)strtoul(id.c_str(), nullptr, 10);
    e.type = atom("WM_PROTOCOLS");
    e.data.data32[0] = atom("WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, e.window, XCB_EVENT_MASK_NO_EVENT, (const char *)&e);
    xcb_flush(c);
    xcb_disconnect(c);
}

// A share's Save As panel that ends after a newer share came ends only its
// own share: the newer share's menu stays and saves its own items.
TEST_F(OnX, ALateSaveAsPanelLeavesTheNextShare) {
    start("bridges-x-save-as", {}, {}, true);
    brig::Client c(path);
    auto menu_shown = [&] {
        return drig::wait_until([&] {
            return !drig::near(x.screenshot().pixel(content.center().x(), content.top() + 30), kGreen, 30);
        });
    };
    c.send("share begin\nshare text " + brig::b64("first") + "\nshare url " + brig::b64("https://ex.org/") +
           "\nshare end\n");
    ASSERT_TRUE(display->wait_log("share: the sheet hangs from")) << display->log();
    ASSERT_TRUE(menu_shown());
    xdo("key Down Down Return");
    std::string panel;
    ASSERT_TRUE(drig::wait_until([&] {
        panel = xdo("search --onlyvisible --name '^Choose a folder for these 2 items$'");
        return !panel.empty();
    })) << display->log();
    panel = panel.substr(0, panel.find('\n'));
    c.send("share begin\nshare text " + brig::b64("second") + "\nshare end\n");
    ASSERT_TRUE(drig::wait_until([&] { return display->count("the sheet hangs") == 2; })) << display->log();
    // Asked again while it stays: a loaded machine can show the new menu
    // only after the first ask.
    ASSERT_TRUE(drig::wait_until([&] {
        close_window(panel);
        return xdo("search --onlyvisible --name '^Choose a folder for these'").empty();
    })) << display->log();
    // With the panel gone from over the window, what covers it is the menu.
    ASSERT_TRUE(menu_shown());
    EXPECT_EQ(display->count("share: chose nothing"), 0) << display->log();
    xdo("key Down Return");
    std::string downloads = g->home + "/Downloads";
    EXPECT_TRUE(display->wait_log("share: saved 1 item(s) to " + downloads)) << display->log();
    EXPECT_EQ(drig::read_file(downloads + "/Shared Text.txt"), "second");
}

// The share menu hangs over the frontmost window of the app under the
// mouse, as the X server stacks them, not the active one.
TEST_F(OnX, TheShareWindowIsTheFrontmostUnderTheMouse) {
    const QColor blue(40, 60, 200);
    g = std::make_unique<brig::Guest>("bridges-x-share-front");
    tarvel_scene_layer a = drig::color_layer(1, kGreen, 0, 0, 480, 800),
                       b = drig::color_layer(2, blue, 0, 0, 480, 800);
    a.task = 5;
    b.task = 6;
    g->list->publish({a, b});
    drig::write_file(g->tmp + "/tarvel-tasks.txt.new",
                     "task 5 0 0 480 800 1 com.a\ntask 6 0 0 480 800 1 com.b\nend agent\n");
    rename((g->tmp + "/tarvel-tasks.txt.new").c_str(), (g->tmp + "/tarvel-tasks.txt").c_str());
    brig::DisplayOpts o;
    o.headless = false;
    o.env = {bus.env(), "TARVEL_SHOW_AT_ONCE=1"};
    display = brig::start_display(*g, o);
    path = brig::socket_of(*display);
    ASSERT_FALSE(path.empty()) << display->log();
    ASSERT_TRUE(drig::wait_until([&] {
        return !xdo("search --onlyvisible --name '^com.a$'").empty() &&
               !xdo("search --onlyvisible --name '^com.b$'").empty();
    })) << display->log();
    unsigned long ida = 0, idb = 0;
    x.window_rect("com.a", &ida);
    x.window_rect("com.b", &idb);
    // Side by side, overlapping: com.a active, com.b raised over it.
    xdo("windowmove --sync " + std::to_string(ida) + " 100 60");
    xdo("windowmove --sync " + std::to_string(idb) + " 400 60");
    xdo("windowactivate --sync " + std::to_string(ida));
    xdo("windowraise " + std::to_string(idb));
    QRect ra, rb;
    ASSERT_TRUE(drig::wait_until([&] {
        ra = x.window_rect("com.a"), rb = x.window_rect("com.b");
        QImage shot = x.screenshot();
        return ra.left() < rb.left() && rb.left() < ra.right() &&
               drig::near(shot.pixel(rb.left() + 10, rb.center().y()), blue, 30) &&
               xdo("getactivewindow") == std::to_string(ida) + "\n";
    })) << xdo("getactivewindow");
    xdo("mousemove --sync " + std::to_string(rb.left() + 20) + " " + std::to_string(rb.center().y()));
    brig::Client c(path);
    c.send("share begin\nshare text " + brig::b64("over which") + "\nshare end\n");
    ASSERT_TRUE(display->wait_log("share: the sheet hangs from")) << display->log();
    EXPECT_TRUE(drig::wait_until([&] {
        return !drig::near(x.screenshot().pixel(rb.center().x(), rb.top() + 30), blue, 30);
    })) << "no menu over the frontmost window";
    QImage shot = x.screenshot();
    shot.save(QString::fromStdString(g->dir + "/front.png"));
    EXPECT_TRUE(drig::near(shot.pixel(ra.center().x(), ra.top() + 30), kGreen, 30))
        << "a menu over the active window";
    xdo("key Escape");
    EXPECT_TRUE(display->wait_log("share: chose nothing")) << display->log();
}

TEST_F(OnX, CaptureOfAPickedWindow) {
    start("bridges-x-capture");
    auto logo = xlogo("#c83232", "300x200+600+100");
    std::string file = g->tmp + "/cap.bin";
    drig::write_file(file, "");
    brig::Client c(path);
    c.send("capture pick " + brig::b64("/data/local/tmp/cap.bin") + " " + brig::b64("com.example.rec") +
           "\n");
    ASSERT_TRUE(display->wait_log("capture: picker shown for com.example.rec")) << display->log();
    ASSERT_TRUE(
        drig::wait_until([&] { return !xdo("search --name '^Share with the Android app$'").empty(); }));
    x.screenshot().save(QString::fromStdString(g->dir + "/picker.png"));
    xdo("type --delay 30 xlogo");
    xdo("key Return");
    ASSERT_TRUE(c.wait_for("capture ok 300 200\n")) << display->log();
    EXPECT_TRUE(display->wait_log("capture:   window ")) << display->log();
    auto red = [&] {
        brig::Frame f = brig::read_frame(file);
        if (f.seq == 0 || f.seq % 2 || f.pixels.size() != 300u * 200 * 4) return false;
        for (int at : {0, 100 * 300 + 150, 200 * 300 - 1})
            if (f.pixels.substr((size_t)at * 4, 4) != std::string("\xc8\x32\x32\xff", 4)) return false;
        return true;
    };
    EXPECT_TRUE(drig::wait_until(red)) << "the window's pixels";
    EXPECT_TRUE(c.wait_for("f\nf\nf\n"));
    // Behind the app's own window it is still captured.
    std::string id = xdo("search --name '^xlogo$'");
    xdo("windowmove " + id.substr(0, id.find('\n')) + " 60 120");
    xdo("windowactivate --sync " + std::to_string(window_id));
    ASSERT_TRUE(drig::wait_until([&] { return drig::near(x.screenshot().pixel(150, 250), kGreen, 30); }));
    uint64_t seq = brig::read_frame(file).seq;
    EXPECT_TRUE(drig::wait_until([&] { return brig::read_frame(file).seq > seq + 10 && red(); }));
    // The window goes: the capture was stopped on this side.
    logo.reset();
    EXPECT_TRUE(c.wait_for("capture stop\n")) << display->log();
    EXPECT_TRUE(display->wait_log("capture: stopped on the Mac (the window is gone)")) << display->log();

    // The guest cuts its file short while the server writes frames into it:
    // neither the display app nor the X server faults; the capture ends.
    auto again = xlogo("#3232c8", "200x100+600+100");
    brig::Client d(path);
    d.send("capture pick " + brig::b64("/data/local/tmp/cap.bin") + " " + brig::b64("com.example.rec") +
           "\n");
    ASSERT_TRUE(
        drig::wait_until([&] { return !xdo("search --name '^Share with the Android app$'").empty(); }));
    xdo("type --delay 30 xlogo");
    xdo("key Return");
    ASSERT_TRUE(d.wait_for("capture ok 200 100\nf\n")) << display->log();
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    EXPECT_TRUE(d.wait_for("capture stop\n")) << display->log();
    EXPECT_TRUE(display->wait_log("capture: stopped on the Mac (the file was cut short)")) << display->log();
    EXPECT_TRUE(display->running());
    EXPECT_EQ(x.x("xdotool getdisplaygeometry"), "1280 1024\n");
}

// The picker names each window as the user knows it: by its whole title,
// or by its class when it has none; not by its process's short name.
TEST_F(OnX, ThePickerNamesWindowsByTheirTitles) {
    start("bridges-x-picker-names");
    const std::string title = "A window whose title is much longer than fifteen letters";
    drig::Proc titled({"xlogo", "-geometry", "200x100+600+100", "-title", title});
    auto untitled = xlogo("#3232c8", "200x100+600+400");
    std::string id = xdo("search --name '^xlogo$'");
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    // No title of its own, and a class that its process's name is not.
    x.x("xprop -id " + id + " -remove _NET_WM_NAME");
    x.x("xprop -id " + id + " -remove WM_NAME");
    xdo("set_window --classname tarvelpicked --class TarvelPickedClass " + id);
    ASSERT_TRUE(drig::wait_until([&] { return !xdo("search --name '^" + title + "$'").empty(); }));
    std::string file = g->tmp + "/cap.bin";
    struct Case {
        const char *typed, *logged;
    } cases[] = {{title.c_str(), title.c_str()}, {"TarvelPickedClass", "TarvelPickedClass"}};
    for (const Case &k : cases) {
        drig::write_file(file, "");
        {
            brig::Client c(path);
            c.send("capture pick " + brig::b64("/data/local/tmp/cap.bin") + " " +
                   brig::b64("com.example.rec") + "\n");
            ASSERT_TRUE(drig::wait_until([&] {
                return !xdo("search --onlyvisible --name '^Share with the Android app$'").empty();
            })) << display->log();
            // The filter keeps the windows whose names hold the text typed.
            xdo("type --delay 20 '" + std::string(k.typed) + "'");
            usleep(300000);
            x.screenshot().save(
                QString::fromStdString(g->dir + "/picker-" + std::to_string(&k - cases) + ".png"));
            xdo("key Return");
            ASSERT_TRUE(c.wait_for("capture ok 200 100\n")) << k.typed << "\n" << display->log();
            EXPECT_TRUE(display->wait_log("\"" + std::string(k.logged) + "\" 200x100")) << display->log();
        }
        // The app's connection closes: its capture ends, and the picker with it.
        ASSERT_TRUE(drig::wait_until(
            [&] { return xdo("search --onlyvisible --name '^Share with the Android app$'").empty(); }))
            << display->log();
    }
}

// A capture runs once its first frame is taken: a window unmapped between
// the pick and the first frame is answered "capture cancel"; a capture whose
// window is unmapped later stops. The pointer over a captured window is in
// its frames. A new pick retargets the running capture.
TEST_F(OnX, ACaptureRunsWhileItsFramesCanBeTaken) {
    start("bridges-x-capture-frames");
    auto logo = xlogo("#c83232", "300x200+600+100");
    std::string id = xdo("search --name '^xlogo$'");
    id = id.substr(0, id.find('\n'));
    drig::Proc blue(
        {"xlogo", "-bg", "#3232c8", "-fg", "#3232c8", "-geometry", "200x100+600+400", "-title", "bluelogo"});
    ASSERT_TRUE(drig::wait_until([&] { return !xdo("search --onlyvisible --name '^bluelogo$'").empty(); }));
    std::string blue_id = xdo("search --name '^bluelogo$'");
    blue_id = blue_id.substr(0, blue_id.find('\n'));
    std::string file = g->tmp + "/cap.bin";
    drig::write_file(file, "");
    auto pick = [&](brig::Client &c, bool unmap_first) {
        c.send("capture pick " + brig::b64("/data/local/tmp/cap.bin") + " " + brig::b64("com.example.rec") +
               "\n");
        ASSERT_TRUE(drig::wait_until([&] {
            return !xdo("search --onlyvisible --name '^Share with the Android app$'").empty();
        })) << display->log();
        xdo("type --delay 30 xlogo");
        if (unmap_first) xdo("windowunmap --sync " + id);
        xdo("key Return");
    };
    brig::Client c(path);
    pick(c, true);
    EXPECT_TRUE(c.wait_for("capture cancel\n")) << display->log();
    EXPECT_TRUE(display->wait_log("capture: did not start: no frame of it can be taken")) << display->log();
    EXPECT_EQ(c.received().find("capture ok"), std::string::npos) << c.received();

    xdo("windowmap --sync " + id);
    ASSERT_TRUE(drig::wait_until([&] { return !xdo("search --onlyvisible --name '^xlogo$'").empty(); }));
    brig::Client d(path);
    pick(d, false);
    ASSERT_TRUE(d.wait_for("capture ok 300 200\nf\n")) << display->log();
    // The pointer over the window: its picture is in the frame, around the
    // pointer's place, over the window's red.
    xdo("mousemove --window " + id + " 150 100");
    auto cursor_pixels = [&] {
        brig::Frame f = brig::read_frame(file);
        if (f.seq == 0 || f.seq % 2 || f.pixels.size() != 300u * 200 * 4) return 0;
        int n = 0;
        for (int y = 92; y < 116; y++)
            for (int x = 142; x < 166; x++)
                if (f.pixels.substr(((size_t)y * 300 + x) * 4, 4) != std::string("\xc8\x32\x32\xff", 4)) n++;
        return n;
    };
    EXPECT_TRUE(drig::wait_until([&] { return cursor_pixels() >= 20; })) << cursor_pixels();
    brig::Frame f = brig::read_frame(file);
    QImage(reinterpret_cast<const uchar *>(f.pixels.data()), 300, 200, QImage::Format_RGBA8888)
        .save(QString::fromStdString(g->dir + "/frame-with-pointer.png"));
    // Away from the window: no pointer in its frames.
    xdo("mousemove --sync 1200 1000");
    EXPECT_TRUE(drig::wait_until([&] { return cursor_pixels() == 0; })) << cursor_pixels();
    // The picker stays while the capture runs: a new pick there changes what
    // the running capture takes, in frames of the same size, with no new
    // answer.
    ASSERT_FALSE(xdo("search --onlyvisible --name '^Share with the Android app$'").empty()) << display->log();
    xdo("key ctrl+a");
    xdo("type --delay 30 bluelogo");
    xdo("key Return");
    auto all_blue = [&] {
        brig::Frame f = brig::read_frame(file);
        if (f.seq == 0 || f.seq % 2 || f.pixels.size() != 300u * 200 * 4) return false;
        for (int at : {0, 100 * 300 + 150, 200 * 300 - 1})
            if (f.pixels.substr((size_t)at * 4, 4) != std::string("\x32\x32\xc8\xff", 4)) return false;
        return true;
    };
    EXPECT_TRUE(drig::wait_until(all_blue)) << display->log();
    uint64_t seq = brig::read_frame(file).seq;
    EXPECT_TRUE(drig::wait_until([&] { return brig::read_frame(file).seq > seq + 6 && all_blue(); }));
    std::string got = d.received();
    EXPECT_EQ(got.find("capture ok"), got.rfind("capture ok")) << got;
    // Unmapped while captured: no frame can be taken any more, it stops.
    xdo("windowunmap --sync " + blue_id);
    EXPECT_TRUE(d.wait_for("capture stop\n", 30)) << display->log();
    EXPECT_TRUE(display->wait_log("capture: stopped on the Mac (no frame of it can be taken)"))
        << display->log();
}

TEST_F(OnX, ThePickPanel) {
    start("bridges-x-pick");
    drig::write_file(g->home + "/docs/report.pdf", "%PDF");
    brig::Client c(path);
    c.send("pick images 2 5 " + brig::b64("image/*,application/pdf") + " " + brig::b64("com.example.app") +
           "\n");
    ASSERT_TRUE(display->wait_log("pick: images for com.example.app (task 5), up to 2")) << display->log();
    ASSERT_TRUE(drig::wait_until([&] {
        return !xdo("search --name '^Choose pictures for .*com.example.app.* \\(up to 2\\)$'").empty();
    })) << x.x("xdotool search --name Choose getwindowname");
    x.screenshot().save(QString::fromStdString(g->dir + "/panel.png"));
    xdo("type --delay 20 '" + g->home + "/docs/report.pdf'");
    xdo("key Return");
    ASSERT_TRUE(c.wait_for("pick done\n")) << display->log();
    std::string r = c.received();
    ASSERT_EQ(r.rfind("pick file ", 0), 0u) << r;
    std::string guest = brig::unb64(r.substr(10, r.find('\n') - 10));
    EXPECT_EQ(guest.substr(guest.rfind('/')), "/report.pdf");
    EXPECT_EQ(drig::read_file(g->root + guest), "%PDF");

    // The panel's own button lets Android's picker do it.
    brig::Client d(path);
    d.send("pick files 1 5 - -\n");
    std::string panel, geo;
    // Where the window manager has put it: shown, and in the same place on
    // two looks one after the other (a busy machine places it late).
    ASSERT_TRUE(drig::wait_until([&] {
        panel = xdo("search --onlyvisible --name '^Choose files for .*com.example.app.*$'");
        if (panel.empty()) return false;
        std::string was = geo;
        geo = x.x("xdotool getwindowgeometry " + panel.substr(0, panel.find('\n')));
        return geo == was;
    }));
    int px = 0, py = 0, w = 0, h = 0;
    sscanf(geo.c_str() + geo.find("Position: ") + 10, "%d,%d", &px, &py);
    sscanf(geo.c_str() + geo.find("Geometry: ") + 10, "%dx%d", &w, &h);
    // The button is the last row of the panel, under the file type.
    xdo("mousemove --sync " + std::to_string(px + w / 2) + " " + std::to_string(py + h - 43) + " click 1");
    EXPECT_TRUE(d.wait_for("pick android\n")) << display->log();
    EXPECT_TRUE(display->wait_log("pick: android\n")) << display->log();
}

// A panel on a task's window goes with the window when the task goes: the
// pick is answered, and the connection's next pick is taken.
TEST_F(OnX, ThePickPanelGoesWithItsWindow) {
    start("bridges-x-pick-gone");
    brig::Client c(path);
    c.send("pick files 1 5 - " + brig::b64("com.example.app") + "\n");
    ASSERT_TRUE(drig::wait_until([&] {
        return !xdo("search --onlyvisible --name '^Choose files for .*com.example.app.*$'").empty();
    })) << display->log();
    drig::write_file(g->tmp + "/tarvel-tasks.txt.new", "end agent\n");
    rename((g->tmp + "/tarvel-tasks.txt.new").c_str(), (g->tmp + "/tarvel-tasks.txt").c_str());
    EXPECT_TRUE(c.wait_for("pick cancel\n")) << display->log();
    EXPECT_TRUE(display->wait_log("pick: the panel went with its window\n")) << display->log();
    EXPECT_TRUE(drig::wait_until([&] { return xdo("search --onlyvisible --name '^Choose files'").empty(); }));
    c.send("pick files 1 5 - -\n");
    EXPECT_TRUE(drig::wait_until([&] { return display->count("pick: files for ") == 2; })) << display->log();
    ASSERT_TRUE(drig::wait_until([&] {
        return !xdo("search --onlyvisible --name '^Choose files$'").empty();
    })) << display->log();
    c.close();
    EXPECT_TRUE(display->wait_log("pick: the app went: the panel is taken away")) << display->log();
}

// The panel's texts in both languages: the message (here the title) with
// the window's title or the package, without either, with "up to"; the
// button under it lets Android's picker do it.
TEST_F(OnX, ThePickPanelInBothLanguages) {
    struct Case {
        const char *language, *pictures_for, *files;
    } cases[] = {
        {"en", "Choose pictures for “com.example.app” (up to 3)", "Choose files"},
        {"zh_CN", "选取要给“com.example.app”的图片（最多 3 个）", "选取文件"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.language);
        start(std::string("bridges-x-pick-") + k.language, {std::string("LANGUAGE=") + k.language});
        auto shown = [&](const std::string &title, std::string *id) {
            return drig::wait_until([&] {
                std::string ids = xdo("search --onlyvisible --name .");
                for (size_t at = 0; at < ids.size();) {
                    size_t end = ids.find('\n', at);
                    std::string one = ids.substr(at, end - at);
                    if (!one.empty() && xdo("getwindowname " + one) == title + "\n") {
                        *id = one;
                        return true;
                    }
                    at = end == std::string::npos ? ids.size() : end + 1;
                }
                return false;
            });
        };
        std::string panel;
        brig::Client c(path);
        c.send("pick images 3 5 - " + brig::b64("com.example.app") + "\n");
        ASSERT_TRUE(shown(k.pictures_for, &panel)) << display->log();
        x.screenshot().save(QString::fromStdString(g->dir + "/panel-" + k.language + ".png"));
        xdo("windowactivate --sync " + panel);
        xdo("key Escape");
        EXPECT_TRUE(c.wait_for("pick cancel\n")) << display->log();
        // No window and no package: no title in the message.
        brig::Client d(path);
        d.send("pick files 1 99 - -\n");
        ASSERT_TRUE(shown(k.files, &panel)) << display->log();
        x.screenshot().save(QString::fromStdString(g->dir + "/panel-free-" + k.language + ".png"));
        std::string geo = x.x("xdotool getwindowgeometry " + panel);
        int px = 0, py = 0, w = 0, h = 0;
        sscanf(geo.c_str() + geo.find("Position: ") + 10, "%d,%d", &px, &py);
        sscanf(geo.c_str() + geo.find("Geometry: ") + 10, "%dx%d", &w, &h);
        xdo("mousemove --sync " + std::to_string(px + w / 2) + " " + std::to_string(py + h - 43) +
            " click 1");
        EXPECT_TRUE(d.wait_for("pick android\n")) << display->log();
    }
}

// The desk camera on a real run: tarvel_hw asks for it and serves its
// frames to a camera client, as the guest camera provider would read them.
class Desk : public OnX {
  protected:
    int camera(const std::string &root) {
        char dir[TARVEL_SOCKDIR_MAX + 1], entry[160];
        if (tarvel_sockdir_find(root.c_str(), dir, sizeof dir) != 0) return -1;
        snprintf(entry, sizeof entry, "%s/%s", dir, HW_SOCKET_ENTRY);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        if (strlen(entry) >= sizeof a.sun_path) return -1;
        memcpy(a.sun_path, entry, strlen(entry) + 1);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        std::string first = "camera name=mac-back\n";
        send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        return fd;
    }
    std::string ask(int fd, const std::string &query) {
        std::string q = query + std::string(1, '\0');
        send(fd, q.data(), q.size(), MSG_NOSIGNAL);
        auto read_n = [&](size_t n) {
            std::string out;
            char buf[65536];
            while (out.size() < n) {
                ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
                if (got <= 0) break;
                out.append(buf, (size_t)got);
            }
            return out;
        };
        std::string head = read_n(HW_CAMERA_REPLY_HEAD);
        long long len = head.size() == HW_CAMERA_REPLY_HEAD ? hw_camera_reply_length(head.data()) : -1;
        return len > 3 ? read_n((size_t)len - 3) : std::string();
    }
};

TEST_F(Desk, FramesReachTheHardwareService) {
    start("bridges-x-desk");
    // A blue window behind the app's window, larger than it on every side.
    auto logo = xlogo("#2050d0", "700x1000+0+0");
    xdo("windowactivate --sync " + std::to_string(window_id));
    drig::Proc hw({brig::hw_program(), g->root},
                  {bus.env(), "TARVEL_CAMERA=desktop", "XDG_CONFIG_HOME=" + g->dir + "/config"});
    int fd = -1;
    ASSERT_TRUE(drig::wait_until([&] { return (fd = camera(g->root)) >= 0; })) << hw.log();
    ask(fd, "start");
    ASSERT_TRUE(display->wait_log("desk camera: wanted")) << display->log() << hw.log();
    ASSERT_TRUE(display->wait_log("desk camera: first frame, ")) << display->log();
    EXPECT_TRUE(display->wait_log("desk camera: on, behind 'com.example.app' (")) << display->log();
    EXPECT_EQ(display->count("(the window itself not found: it shows)"), 0) << display->log();
    std::string file = g->tmp + "/tarvel-desk.bgra";
    brig::Frame f = brig::read_frame(file);
    EXPECT_EQ(f.size, 16777248u);
    EXPECT_EQ(f.magic, "TDSK");
    EXPECT_EQ(f.version, 2u);
    // The window's place in the frame is where the camera looks: what lies
    // behind the window (blue), not the window (green).
    ASSERT_GT(f.rect[2], 0);
    const uint8_t *mid = (const uint8_t *)f.pixels.data() +
                         ((size_t)(f.rect[1] + f.rect[3] / 2) * f.width + f.rect[0] + f.rect[2] / 2) * 4;
    EXPECT_TRUE(drig::near(qRgb(mid[2], mid[1], mid[0]), QColor(0x20, 0x50, 0xd0), 4))
        << (int)mid[2] << "," << (int)mid[1] << "," << (int)mid[0];
    // A frame still being written on each of the service's tries is "no
    // frame" for that query (a busy X server can take that long): ask again,
    // as a camera client asks for its next frame.
    std::string px;
    drig::wait_until([&] {
        px = ask(fd, "frame dim=64x48 pix=" + std::to_string(HW_PIX_RGB4) + " offset=0");
        return px.size() == 64u * 48 * 4;
    });
    ASSERT_EQ(px.size(), 64u * 48 * 4) << px;
    const uint8_t *c = (const uint8_t *)px.data() + (24 * 64 + 32) * 4;
    EXPECT_TRUE(drig::near(qRgb(c[0], c[1], c[2]), QColor(0x20, 0x50, 0xd0), 8))
        << (int)c[0] << "," << (int)c[1] << "," << (int)c[2];
    // At most 60 frames a second.
    double t0 = now_s();
    uint64_t s0 = brig::read_seq(file);
    usleep(2000000);
    uint64_t s1 = brig::read_seq(file);
    double fps = (double)(s1 - s0) / 2 / (now_s() - t0);
    EXPECT_LE(fps, 61) << fps;
    EXPECT_GE(fps, 5) << fps;
    // The guest cuts the desk file short: it is made again and frames go on.
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    EXPECT_TRUE(display->wait_log("desk camera: the desk frame file was cut short: it is set up again"))
        << display->log();
    uint64_t s2 = brig::read_seq(file);
    EXPECT_TRUE(drig::wait_until([&] { return brig::read_seq(file) > s2 + 10; })) << display->log();
    EXPECT_EQ(fs::file_size(file), 16777248u);
    // A resize follows without a new start.
    xdo("windowsize " + std::to_string(window_id) + " 400 600");
    EXPECT_TRUE(drig::wait_until([&] {
        brig::Frame n = brig::read_frame(file);
        return n.rect[2] == 400 || n.rect[3] == 600 - drig::kStrip;
    })) << display->log();
    EXPECT_EQ(display->count("desk camera: on, behind"), 1);
    // The window closes: the frames go on, of the screen as it is now. The
    // blue window goes too, and the frame shows what is left (not blue).
    drig::write_file(g->tmp + "/tarvel-tasks.txt.new", "end agent\n");
    rename((g->tmp + "/tarvel-tasks.txt.new").c_str(), (g->tmp + "/tarvel-tasks.txt").c_str());
    ASSERT_TRUE(drig::wait_until([&] {
        return xdo("search --onlyvisible --name '^com.example.app$'").empty();
    })) << display->log();
    logo.reset();
    ASSERT_TRUE(drig::wait_until([&] { return xdo("search --name '^xlogo$'").empty(); }));
    auto blue_in_the_middle = [&] {
        brig::Frame n = brig::read_frame(file);
        if (n.seq == 0 || n.seq % 2 || n.rect[2] == 0) return true;
        const uint8_t *m = (const uint8_t *)n.pixels.data() +
                           ((size_t)(n.rect[1] + n.rect[3] / 2) * n.width + n.rect[0] + n.rect[2] / 2) * 4;
        return drig::near(qRgb(m[2], m[1], m[0]), QColor(0x20, 0x50, 0xd0), 4);
    };
    EXPECT_TRUE(drig::wait_until([&] { return !blue_in_the_middle(); })) << display->log();
    uint64_t s3 = brig::read_seq(file);
    EXPECT_TRUE(drig::wait_until([&] { return brig::read_seq(file) > s3 + 10; })) << display->log();
    ask(fd, "stop");
    EXPECT_TRUE(display->wait_log("desk camera: off (")) << display->log();
    close(fd);
}

TEST_F(Desk, AGuestLinkIsNotFollowed) {
    start("bridges-x-desk-link");
    fs::create_symlink(user + "/notes.txt", g->tmp + "/tarvel-desk.bgra");
    bus.post(std::string(TARVEL_NOTE_PREFIX) + TARVEL_NOTE_DESK_ON, fs::canonical(g->tmp).string());
    EXPECT_TRUE(
        display->wait_log("desk camera: " + g->tmp + "/tarvel-desk.bgra: Too many levels of symbolic links"))
        << display->log();
    bus.post(std::string(TARVEL_NOTE_PREFIX) + TARVEL_NOTE_DESK_OFF, fs::canonical(g->tmp).string());
    EXPECT_TRUE(display->wait_log("desk camera: no longer wanted")) << display->log();
    EXPECT_TRUE(user_file_untouched());
    EXPECT_TRUE(fs::is_symlink(g->tmp + "/tarvel-desk.bgra"));
    // A desk-on for another guest root is not this one's: nothing starts,
    // though this guest's desk file could now be made.
    fs::remove(g->tmp + "/tarvel-desk.bgra");
    bus.post(std::string(TARVEL_NOTE_PREFIX) + TARVEL_NOTE_DESK_ON, "/elsewhere");
    EXPECT_TRUE(display->wait_log("desk camera: a desk-on for another guest root")) << display->log();
    EXPECT_EQ(display->count("desk camera: wanted"), 1) << display->log();
    EXPECT_FALSE(fs::exists(g->tmp + "/tarvel-desk.bgra"));
}

} // namespace
