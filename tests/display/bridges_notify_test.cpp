// Android's notifications on the desktop, from the guest agent's file to a
// real notification server (dunst on Xvfb) and back as a user answers them,
// and the parts dunst does not offer (text replies) with the tests' own
// recording server on a private bus.
#include "brig.h"

#include <QImage>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class Notes : public ::testing::Test {
  protected:
    // answered: the server answers at once whether it takes notifications.
    void start(const std::string &name, bool answered = true) {
        g = std::make_unique<brig::Guest>(name);
        tarvel_scene_layer layer = drig::color_layer(1, QColor(40, 160, 80), 0, 0, 480, 800);
        layer.task = 5;
        g->list->publish({layer});
        brig::show_task(*g, 5, "com.example.app");
        // Listed twice: the last entry in the list's order (by label) names it.
        drig::write_file(g->tmp + "/tarvel-apps.txt",
                         "app com.example.app Example App\napp com.example.app An Old Name\nend\n");
        fs::create_directories(g->tmp + "/tarvel-icons");
        QImage icon(64, 64, QImage::Format_RGB32);
        icon.fill(kIcon);
        icon.save(QString::fromStdString(g->tmp + "/tarvel-icons/com.example.app.png"));
        // A picture of the user's that a bad package name would lead to.
        fs::create_directories(g->dir + "/user");
        QImage secret(16, 16, QImage::Format_RGB32);
        secret.fill(Qt::yellow);
        secret.save(QString::fromStdString(g->dir + "/user/secret.png"));
        drig::write_file(g->tmp + "/tarvel-notify.txt", "");
        brig::DisplayOpts o;
        o.headless = false;
        o.bundle = true;
        // The app's own temporary folder, where its icon copies go.
        apptmp = g->dir + "/apptmp";
        fs::create_directories(apptmp);
        o.env = {bus.env(), "TARVEL_SHOW_AT_ONCE=1", "TARVEL_MOUSE_MODE=mouse", "TMPDIR=" + apptmp};
        o.args = {"--apps", g->tmp + "/tarvel-apps.txt", "--icons", g->tmp + "/tarvel-icons"};
        display = brig::start_display(*g, o);
        if (answered) {
            ASSERT_TRUE(display->wait_log("notifications: allowed")) << display->log();
        }
        ASSERT_TRUE(display->wait_log("window shown")) << display->log();
    }
    void post(const std::string &key, const std::string &pkg, const std::string &title,
              const std::string &text, bool reply = false, long long at = -1) {
        std::string line = "post " + key + " " + pkg + " " + brig::b64(title) + " " + brig::b64(text) + " " +
                           (reply ? "1" : "0") + " " + std::to_string(at < 0 ? brig::now_ms() : at) + "\n";
        FILE *f = fopen((g->tmp + "/tarvel-notify.txt").c_str(), "a");
        fputs(line.c_str(), f);
        fclose(f);
    }
    void remove(const std::string &key) {
        FILE *f = fopen((g->tmp + "/tarvel-notify.txt").c_str(), "a");
        fputs(("remove " + key + "\n").c_str(), f);
        fclose(f);
    }
    bool sent(const std::string &line) {
        return drig::wait_until([&] { return g->command_lines().find(line + "\n") != std::string::npos; },
                                20);
    }
    // The icon copies handed to the server: in a folder of the app's own
    // (mode 0700), none in the guest's folder, where the guest could swap one
    // for a link to a picture of the user's before the server reads it.
    std::vector<std::string> copies() {
        std::vector<std::string> found;
        for (auto &e : fs::directory_iterator(g->tmp))
            if (e.path().filename().string().rfind("tarvel-notify-", 0) == 0) found.push_back(e.path().string());
        for (auto &d : fs::directory_iterator(apptmp)) {
            if (d.path().filename().string().rfind("tarvel-notify-", 0) != 0 || !d.is_directory()) continue;
            EXPECT_EQ(fs::status(d.path()).permissions() & fs::perms::all, fs::perms::owner_all) << d.path();
            for (auto &e : fs::directory_iterator(d.path())) found.push_back(e.path().string());
        }
        return found;
    }
    int icon_copies() {
        int n = 0;
        for (auto &c : copies()) {
            EXPECT_EQ(c.rfind(apptmp + "/", 0), 0u) << "a copy in the guest's folder: " << c;
            n++;
        }
        return n;
    }

    const QColor kIcon{32, 96, 224};
    drig::XSession x;
    brig::Bus bus;
    std::unique_ptr<brig::Guest> g;
    std::string apptmp;
    std::unique_ptr<drig::Proc> display;
};

TEST_F(Notes, OnARealServer) {
    std::string rc = drig::scratch("bridges-notes-dunstrc") + "/dunstrc";
    drig::write_file(
        rc, "[global]\n    font = DejaVu Sans 10\n    width = 320\n    origin = top-right\n"
            "    offset = 30x20\n    icon_position = left\n    max_icon_size = 64\n"
            "    mouse_left_click = do_action, close_current\n    mouse_middle_click = close_current\n"
            "[urgency_normal]\n    timeout = 0\n");
    drig::Proc dunst({"dunst", "-config", rc, "-verbosity", "info"}, {bus.env()});
    auto displayed = [&] { return atoi(x.x("env " + bus.env() + " dunstctl count displayed").c_str()); };
    ASSERT_TRUE(drig::wait_until([&] {
        return x.x("env " + bus.env() + " dunstctl is-paused") == "false\n";
    })) << dunst.log();
    // The server on the bus is this dunst, with the test's settings.
    std::string owner =
        x.x("dbus-send --bus=" + bus.address() +
            " --print-reply=literal --dest=org.freedesktop.DBus / "
            "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.Notifications");
    size_t word = owner.find("uint32 ");
    EXPECT_EQ(word == std::string::npos ? -1 : atoi(owner.c_str() + word + 7), dunst.pid())
        << owner << dunst.log();
    start("bridges-notes-dunst");

    // Older than this run: not shown again.
    post("k0", "com.example.app", "Old", "from before", false, brig::now_ms() - 60000);
    post("k1", "com.example.app", "Hello", "A message from the app");
    ASSERT_TRUE(display->wait_log("notification from com.example.app")) << display->log();
    ASSERT_TRUE(drig::wait_until([&] { return displayed() == 1; })) << dunst.log();
    EXPECT_EQ(display->count("notification from"), 1);
    EXPECT_EQ(icon_copies(), 1);
    // On screen: the title, the text and the app's icon.
    std::string id = x.x("xdotool search --classname '^dunst$'");
    ASSERT_FALSE(id.empty());
    std::string geo = x.x("xdotool getwindowgeometry " + id.substr(0, id.find('\n')));
    int wx = 0, wy = 0, ww = 0, wh = 0;
    sscanf(geo.c_str() + geo.find("Position: ") + 10, "%d,%d", &wx, &wy);
    sscanf(geo.c_str() + geo.find("Geometry: ") + 10, "%dx%d", &ww, &wh);
    QImage shot = x.screenshot();
    shot.save(QString::fromStdString(g->dir + "/dunst.png"));
    int icon_px = 0;
    for (int yy = wy; yy < wy + wh; yy++)
        for (int xx = wx; xx < wx + ww; xx++)
            if (drig::near(shot.pixel(xx, yy), kIcon, 6)) icon_px++;
    EXPECT_GT(icon_px, 64 * 64 / 2) << "the icon's pixels in the notification";
    EXPECT_TRUE(display->wait_log("notifications: badge 1")) << display->log();

    // A click raises the app's window and opens the notification in Android.
    drig::Proc other({"xlogo", "-geometry", "300x300+100+100"});
    ASSERT_TRUE(drig::wait_until([&] {
        x.x("xdotool search --name '^xlogo$' windowactivate --sync");
        return x.x("xdotool getactivewindow getwindowname") == "xlogo\n";
    }));
    x.x("xdotool mousemove --sync " + std::to_string(wx + ww / 2) + " " + std::to_string(wy + wh / 2) +
        " click 1");
    EXPECT_TRUE(sent("notif open k1")) << g->command_lines() << display->log() << dunst.log();
    EXPECT_TRUE(display->wait_log("notification k1: default")) << display->log();
    EXPECT_TRUE(drig::wait_until([&] {
        return x.x("xdotool getactivewindow getwindowname") == "Example App\n";
    })) << x.x("xdotool getactivewindow getwindowname");
    EXPECT_TRUE(display->wait_log("notifications: badge none")) << display->log();
    EXPECT_TRUE(drig::wait_until([&] { return icon_copies() == 0; }));
    EXPECT_EQ(g->command_lines().find("notif dismiss k1"), std::string::npos);

    // Closed by the user: a dismissal.
    post("k2", "com.example.app", "", "Second");
    ASSERT_TRUE(drig::wait_until([&] { return displayed() == 1; })) << dunst.log();
    x.x("xdotool mousemove --sync " + std::to_string(wx + ww / 2) + " " + std::to_string(wy + wh / 2) +
        " click 2");
    EXPECT_TRUE(sent("notif dismiss k2")) << g->command_lines() << display->log();
    EXPECT_TRUE(display->wait_log("notification k2: dismiss")) << display->log();

    // Taken away by Android: gone from the screen, nothing sent.
    post("k3", "com.example.app", "Third", "");
    ASSERT_TRUE(drig::wait_until([&] { return displayed() == 1; })) << dunst.log();
    remove("k3");
    EXPECT_TRUE(drig::wait_until([&] { return displayed() == 0; })) << dunst.log();
    EXPECT_EQ(g->command_lines().find("notif dismiss k3"), std::string::npos);
}

TEST_F(Notes, RepliesAndTheRestOnARecordingServer) {
    std::string log = drig::scratch("bridges-notes-rec-log") + "/server.log";
    mkfifo((log + ".ctl").c_str(), 0600);
    drig::Proc server({brig::notify_server(), log, log + ".ctl", "actions,body,inline-reply"}, {bus.env()});
    ASSERT_TRUE(drig::wait_until([&] { return drig::read_file(log).find("ready") != std::string::npos; }));
    start("bridges-notes-rec");
    auto said = [&](const std::string &text) {
        return drig::wait_until([&] { return drig::read_file(log).find(text) != std::string::npos; });
    };

    EXPECT_EQ(display->count("notifications: allowed"), 1);
    post("r1", "com.example.app", "Anna", "Are you there?", true);
    ASSERT_TRUE(said("notify 1 ")) << drig::read_file(log) << display->log();
    // The label stands beside the title; a reply field is offered.
    EXPECT_TRUE(said("Example App|Anna|Are you there?|default,Open,inline-reply,Reply|file://" + apptmp +
                     "/tarvel-notify-"))
        << drig::read_file(log);
    // Without a title the label is the title.
    post("r2", "com.example.app", "", "No title");
    EXPECT_TRUE(said("notify 2 ")) << drig::read_file(log);
    EXPECT_TRUE(said("Example App|Example App|No title|default,Open|")) << drig::read_file(log);
    EXPECT_TRUE(display->wait_log("notifications: badge 2")) << display->log();

    drig::write_file(log + ".ctl", "reply 1 好\n");
    EXPECT_TRUE(sent("notif reply r1 5aW9")) << g->command_lines() << display->log();
    EXPECT_TRUE(display->wait_log("notification r1: reply"));
    EXPECT_TRUE(display->wait_log("notifications: badge 1"));
    remove("r2");
    EXPECT_TRUE(said("close 2")) << drig::read_file(log);
    EXPECT_TRUE(display->wait_log("notifications: badge none"));
    // An expiry is not a dismissal.
    post("r3", "com.example.app", "Gone", "soon");
    ASSERT_TRUE(said("notify 3 "));
    drig::write_file(log + ".ctl", "closed 3 1\n");
    post("r4", "com.example.app", "Last", "");
    ASSERT_TRUE(said("notify 4 "));
    EXPECT_EQ(g->command_lines().find("notif dismiss r3"), std::string::npos);
    EXPECT_TRUE(display->wait_log("notifications: badge 2")) << display->log();
    // Posted again: the same notification on screen, with its new text.
    post("r4", "com.example.app", "Last", "changed");
    EXPECT_TRUE(said("Example App|Last|changed|")) << drig::read_file(log);
    EXPECT_EQ(drig::read_file(log).find("notify 5 "), std::string::npos) << drig::read_file(log);
    EXPECT_EQ(display->count("notifications: badge 3"), 0);

    // A package that is a path is no package: its line is left out, and no
    // host file is read for an icon.
    post("r5", "../../../../../user/secret", "Evil", "icon");
    post("r6", "com.example.app", "After", "evil");
    ASSERT_TRUE(said("notify 5 ")) << drig::read_file(log);
    EXPECT_TRUE(said("Example App|After|evil|")) << drig::read_file(log);
    EXPECT_EQ(drig::read_file(log).find("|Evil|"), std::string::npos) << drig::read_file(log);
    EXPECT_EQ(display->count("notifications: a line with a bad key or package left out: post r5 "), 1)
        << display->log();
    EXPECT_GT(icon_copies(), 0);
    for (auto &c : copies()) EXPECT_NE(drig::read_file(c), drig::read_file(g->dir + "/user/secret.png")) << c;
}

// A server slow to answer (one that the bus is still starting) holds up
// nothing: while the question is open the app goes on (it takes the guest
// agent's lines), and once the server has answered, notifications go.
TEST_F(Notes, AServerSlowToAnswer) {
    std::string log = drig::scratch("bridges-notes-slow-log") + "/server.log";
    mkfifo((log + ".ctl").c_str(), 0600);
    drig::Proc server({brig::notify_server(), log, log + ".ctl", "actions,body,x-hold"}, {bus.env()});
    ASSERT_TRUE(drig::wait_until([&] { return drig::read_file(log).find("ready") != std::string::npos; }));
    start("bridges-notes-slow", false);
    ASSERT_TRUE(drig::wait_until([&] {
        return drig::read_file(log).find("capabilities held") != std::string::npos;
    })) << display->log();
    brig::Client agent(brig::socket_of(*display));
    agent.send("pointer 1002\n");
    EXPECT_TRUE(display->wait_log("pointer: type 1002")) << display->log();
    EXPECT_EQ(display->count("notifications:"), 0) << display->log();
    drig::write_file(log + ".ctl", "answer\n");
    EXPECT_TRUE(display->wait_log("notifications: allowed\n")) << display->log();
    post("s1", "com.example.app", "Late", "but here");
    EXPECT_TRUE(drig::wait_until([&] {
        return drig::read_file(log).find("Example App|Late|but here|") != std::string::npos;
    })) << drig::read_file(log)
        << display->log();
}

} // namespace
