// One window per task of the tasks file, made, moved, resized, minimized and
// closed as the task and the user do, with what Android must know told on
// the commands FIFO; and the other guest agent files (clipboard both ways,
// input method, window kinds) kept inside the guest root. The guest agent is
// the fixture program under the runner.
#include "drig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr int W = 480, H = 800;
const QColor kA(200, 30, 30), kB(30, 30, 200);

class Windows : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = drig::scratch("display-windows");
        root = dir + "/root";
        tmp = root + "/data/local/tmp";
        fs::create_directories(root + "/system/bin");
        fs::create_directories(tmp);
        fs::copy_file(drig::guest_program("guest_agent_static"), root + "/system/bin/guest_agent");
        mkfifo((tmp + "/tarvel-cmd").c_str(), 0600);
        drig::write_file(dir + "/agent.spec", "exe /system/bin/guest_agent\narg /data/local/tmp\n");
        list = std::make_unique<drig::LayerList>(tmp + "/screen.layers", W, H);
        list->publish(
            {drig::color_layer(1, kA, 20, 40, 260, 440), drig::color_layer(2, kB, 300, 40, 460, 360)});
    }

    void start_agent(const std::string &tasks) {
        drig::write_file(tmp + "/agent-tasks.txt", tasks);
        agent =
            std::make_unique<drig::Proc>(std::vector<std::string>{drig::runner(), root, dir + "/agent.spec"});
        ASSERT_TRUE(drig::wait_until([&] { return agent_log().find("ready\n") != std::string::npos; }, 60))
            << agent->log();
    }

    void start_display(std::vector<std::string> env = {}) {
        env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
        env.push_back("TARVEL_WINDOW_MODE=phone");
        display = std::make_unique<drig::Proc>(
            std::vector<std::string>{drig::display_program(), tmp + "/screen.layers", "--window", "--tasks",
                                     tmp + "/tarvel-tasks.txt", "--commands", tmp + "/tarvel-cmd",
                                     "--verbose"},
            env);
    }

    std::string agent_log() const { return drig::read_file(tmp + "/agent-log.txt"); }
    bool agent_got(const std::string &line, double timeout = 20) const {
        return drig::wait_until([&] { return agent_log().find(line) != std::string::npos; }, timeout);
    }
    int agent_count(const std::string &line) const {
        std::string l = agent_log();
        int n = 0;
        for (size_t at = 0; (at = l.find(line, at)) != std::string::npos; at += line.size()) n++;
        return n;
    }
    // A line for the agent, as the test's own writer of the FIFO.
    void tell_agent(const std::string &line) const {
        int fd = open((tmp + "/tarvel-cmd").c_str(), O_WRONLY | O_NONBLOCK);
        std::string l = line + "\n";
        ASSERT_EQ(write(fd, l.data(), l.size()), (ssize_t)l.size());
        close(fd);
    }

    std::string dir, root, tmp;
    std::unique_ptr<drig::LayerList> list;
    std::unique_ptr<drig::Proc> agent, display;
};

TEST_F(Windows, FollowTheTasksAndTheUser) {
    drig::XSession x;
    start_agent("task 5 20 40 260 440 self com.a\ntask 6 300 40 460 360 self com.b\n");
    // The init daemon's log as it would name the agent's runner: com.a's.
    drig::write_file(dir + "/initd.err", "[initd] zygote: started com.a as pid " +
                                             std::to_string(agent->pid()) + " (uid 10001), log agent.err\n");
    start_display({"TARVEL_INITD_LOG=" + dir + "/initd.err"});
    ASSERT_TRUE(display->wait_log("task 5 (com.a): a window for (20,40)-(260,440)\n")) << display->log();
    ASSERT_TRUE(display->wait_log("task 6 (com.b): a window for (300,40)-(460,360)\n"));
    ASSERT_TRUE(display->wait_log("task 5 (com.a): window shown after")) << display->log();
    unsigned long ida = 0, idb = 0;
    QRect a, b;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            a = x.window_rect("com.a", &ida), b = x.window_rect("com.b", &idb);
            return a.width() == 240 && b.width() == 160;
        },
        20))
        << display->log();
    EXPECT_EQ(a.height(), 400);
    EXPECT_EQ(b.height(), 320);
    QImage shot;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            shot = x.screenshot();
            return drig::near(shot.pixel(a.center()), kA) && drig::near(shot.pixel(b.center()), kB);
        },
        10))
        << "each window shows its task's part of the scene";

    // Both tasks start 40 pixels down, where the window manager's title bar
    // would not fit above a window's strip: the windows lie a little lower,
    // and Android is told so.
    ASSERT_TRUE(agent_got("resize 5 20 48 260 448\n")) << agent_log() << display->log();
    ASSERT_TRUE(agent_got("resize 6 300 48 460 368\n")) << agent_log() << display->log();
    usleep(800000);
    const int placed = agent_count("resize 5");

    // The user moves a window: Android hears where it is, once.
    x.x("xdotool windowmove " + std::to_string(ida) + " 100 150");
    QRect moved;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            moved = x.window_rect("com.a");
            return moved.topLeft() != a.topLeft();
        },
        10));
    std::string resize = "resize 5 " + std::to_string(moved.x()) + " " + std::to_string(moved.y()) + " " +
                         std::to_string(moved.x() + 240) + " " + std::to_string(moved.y() + 400);
    ASSERT_TRUE(agent_got(resize)) << agent_log() << display->log();
    usleep(800000);
    EXPECT_EQ(agent_count("resize 5"), placed + 1) << "no echo of the task's own answer\n" << agent_log();
    // A pixel is no move; two moves within 0.1 s are told once.
    x.x("xdotool windowmove " + std::to_string(ida) + " " + std::to_string(moved.x() + 1) + " " +
        std::to_string(moved.y() - drig::kStrip));
    usleep(600000);
    EXPECT_EQ(agent_count("resize 5"), placed + 1) << agent_log();
    x.x("xdotool windowmove " + std::to_string(ida) + " 60 120 windowmove " + std::to_string(ida) +
        " 70 130");
    QRect twice;
    ASSERT_TRUE(drig::wait_until([&] { return (twice = x.window_rect("com.a")).y() < moved.y() - 10; }, 10));
    // Wait for where it ends up, however slow the machine; the count then
    // says whether the first of the two was told as well.
    ASSERT_TRUE(agent_got("resize 5 " + std::to_string(twice.x()) + " " + std::to_string(twice.y()) + " "))
        << agent_log();
    EXPECT_EQ(agent_count("resize 5"), placed + 2) << agent_log();
    moved = twice;

    // ... and resizes it: the task takes the window's size.
    x.x("xdotool windowsize " + std::to_string(ida) + " 300 " + std::to_string(420 + drig::kStrip));
    ASSERT_TRUE(
        agent_got(" " + std::to_string(moved.x() + 300) + " " + std::to_string(moved.y() + 420) + "\n"))
        << agent_log() << display->log();

    // Minimizing one sends its hide line and brings the other forward.
    x.x("xdotool windowminimize " + std::to_string(ida));
    ASSERT_TRUE(agent_got("hide 5 1\nfront 6\n")) << agent_log() << display->log();
    // The agent has taken this front line before the test's next one: a
    // front line after it would write the tasks file anew before the app
    // read the state word that the next step puts into it.
    int fronts = agent_count("front 5\n");
    x.x("xdotool windowactivate " + std::to_string(ida));
    ASSERT_TRUE(agent_got("hide 5 0\n")) << agent_log();
    ASSERT_TRUE(drig::wait_until([&] { return agent_count("front 5\n") > fronts; }, 20)) << agent_log();

    // The task goes to the back by itself, and is brought back.
    tell_agent("x-state 6 min");
    ASSERT_TRUE(display->wait_log("task 6 (com.b) went to the back by itself: its window is minimized\n"))
        << agent_log() << display->log();
    EXPECT_TRUE(drig::wait_until(
        [&] {
            return x.x("xprop -id " + std::to_string(idb) + " _NET_WM_STATE").find("HIDDEN") !=
                   std::string::npos;
        },
        10));
    tell_agent("x-state 6 wake");
    ASSERT_TRUE(display->wait_log("task 6 (com.b) was brought back by the app: its window is restored\n"));

    // Closing asks Android; the window stays until the task is gone.
    x.x("xdotool windowactivate --sync " + std::to_string(idb) + " key alt+F4");
    ASSERT_TRUE(agent_got("close 6\n")) << agent_log() << display->log();
    ASSERT_TRUE(display->wait_log("task 6 (com.b) is gone: its window closes\n")) << display->log();
    EXPECT_TRUE(drig::wait_until([&] { return x.window_rect("com.b").isEmpty(); }, 10));
    EXPECT_FALSE(x.window_rect("com.a").isEmpty());
    EXPECT_EQ(display->count("force stop"), 0);

    // A close that Android does not carry out: 4 s later the package is
    // stopped from the Mac, its runners killed and its window closed.
    tell_agent("x-keep 5");
    x.x("xdotool windowactivate --sync " + std::to_string(ida) + " key alt+F4");
    ASSERT_TRUE(agent_got("close 5\n")) << agent_log();
    ASSERT_TRUE(
        display->wait_log("force stop com.a (its window did not close 4 s after it was asked to)\n", 10))
        << display->log();
    ASSERT_TRUE(agent_got("force-stop com.a\n"));
    ASSERT_TRUE(
        display->wait_log("force stop com.a: 1 process(es) still there after 2 s, killed from the Mac\n", 10))
        << display->log();
    EXPECT_EQ(agent->wait(10), 128 + SIGKILL) << "the task's runner";
    ASSERT_TRUE(
        display->wait_log("force stop com.a: task 5's window still there: closed on the Mac's side\n", 10));
    EXPECT_TRUE(drig::wait_until([&] { return x.window_rect("com.a").isEmpty(); }, 10));
}

TEST_F(Windows, FullScreen) {
    drig::XSession x;
    start_agent("task 5 20 40 260 440 self com.a\n");
    start_display();
    ASSERT_TRUE(display->wait_log("task 5 (com.a): window shown after")) << display->log();
    unsigned long id = 0;
    ASSERT_TRUE(drig::wait_until([&] { return x.window_rect("com.a", &id).width() == 240; }, 10));
    // The window manager takes a state request only for a window it already
    // manages, which on a slow machine can be a while after the window shows:
    // the request is asked again until it is taken (asking twice is harmless).
    auto until_taken = [&](bool on, const std::string &line) {
        return drig::wait_until(
            [&] {
                x.full_screen(id, on);
                return display->wait_log(line, 2);
            },
            40);
    };
    ASSERT_TRUE(until_taken(true, "task 5 (com.a): full screen\n")) << display->log();
    // The task takes the whole display, and its picture keeps its size,
    // centred at the bottom of the screen.
    ASSERT_TRUE(agent_got("resize 5 0 0 480 800\n")) << agent_log() << display->log();
    // What came before (the window manager placing the window on a slow
    // machine) is not this test's business; what follows full screen is.
    const int resizes = agent_count("resize 5");
    QImage shot;
    EXPECT_TRUE(drig::wait_until(
        [&] {
            shot = x.screenshot();
            return drig::near(shot.pixel(400 + 20 + 5, 224 + 40 + 5), kA) &&
                   drig::near(shot.pixel(395, 500), Qt::black);
        },
        10))
        << "the picture at (400,224) of the 1280x1024 screen\n"
        << display->log();
    shot.save(QString::fromStdString(dir + "/full.png"));
    // Android puts the task 40 pixels down: full screen starts there.
    tell_agent("x-task task 5 0 40 480 800 " + std::to_string(agent->pid()) + " com.a");
    ASSERT_TRUE(display->wait_log("task 5 (com.a): full screen starts 40 px down (Android's)\n"))
        << display->log();
    EXPECT_EQ(agent_count("resize 5"), resizes) << "already where full screen puts it\n" << agent_log();
    ASSERT_TRUE(until_taken(false, "task 5 (com.a): out of full screen: content ")) << display->log();
}

// The window manager's frame goes around a guest window, title bar and all:
// the whole of it lies on the screen when the window first shows, when
// Android moves the task, when the window is zoomed and after full screen,
// which gives back the frame the window had (and tells Android that size).
TEST_F(Windows, TheWholeFrameIsOnTheScreen) {
    drig::XSession x("1280x800x24");
    const QRect screen(0, 0, 1280, 800);
    // The whole display, as tall as the screen: at the top of it.
    start_agent("task 5 0 0 480 800 self com.a\n");
    start_display();
    ASSERT_TRUE(display->wait_log("task 5 (com.a): window shown after")) << display->log();
    unsigned long id = 0;
    QRect frame;
    auto frame_on_screen = [&](const char *when) {
        bool ok = drig::wait_until(
            [&] {
                if (!id) x.window_rect("com.a", &id);
                frame = id ? x.frame_rect(id) : QRect();
                return !frame.isEmpty() && screen.contains(frame);
            },
            10);
        if (!ok)
            ADD_FAILURE() << when << ": the frame " << frame.x() << "," << frame.y() << " " << frame.width()
                          << "x" << frame.height() << " is not inside the 1280x800 screen\n"
                          << display->log();
        return ok;
    };
    frame_on_screen("first shown");

    // Android makes the task smaller; the user moves the window down to
    // the bottom of the screen; Android makes the task as tall as the
    // display again, which the window follows, growing down.
    const std::string pid = std::to_string(agent->pid());
    tell_agent("x-task task 5 0 0 240 400 " + pid + " com.a");
    ASSERT_TRUE(drig::wait_until([&] { return x.window_rect("com.a").width() == 240; }, 10)) << display->log();
    frame_on_screen("made smaller by Android");
    QRect small = x.frame_rect(id), client = x.window_rect("com.a");
    usleep(500000);
    const int resizes = agent_count("resize 5 ");
    x.x("xdotool windowmove " + std::to_string(id) + " 300 " +
        std::to_string(client.y() - drig::kStrip + (799 - small.bottom())));
    ASSERT_TRUE(drig::wait_until([&] { return x.frame_rect(id).bottom() >= 790; }, 10)) << display->log();
    // Android has heard of the move before it changes the task.
    ASSERT_TRUE(drig::wait_until([&] { return agent_count("resize 5 ") > resizes; }, 20))
        << agent_log() << display->log();
    tell_agent("x-task task 5 0 0 480 800 " + pid + " com.a");
    ASSERT_TRUE(drig::wait_until([&] { return x.window_rect("com.a").width() == 480; }, 10)) << display->log();
    frame_on_screen("made as tall as the display by Android");

    // Zoomed (the window manager's maximize).
    ASSERT_TRUE(drig::wait_until(
        [&] {
            x.maximize(id, true);
            return display->wait_log("task 5 (com.a): zoomed: content ", 2);
        },
        40))
        << display->log();
    frame_on_screen("zoomed");

    // Full screen, and out of it: the window has the frame it had before.
    frame_on_screen("before full screen");
    usleep(800000);
    const QRect before = x.frame_rect(id), content = x.window_rect("com.a");
    auto until_taken = [&](bool on, const std::string &line) {
        return drig::wait_until(
            [&] {
                x.full_screen(id, on);
                return display->wait_log(line, 2);
            },
            40);
    };
    ASSERT_TRUE(until_taken(true, "task 5 (com.a): full screen\n")) << display->log();
    ASSERT_TRUE(agent_got("resize 5 0 0 480 800\n")) << agent_log() << display->log();
    ASSERT_TRUE(until_taken(false, "task 5 (com.a): out of full screen: content ")) << display->log();
    EXPECT_TRUE(drig::wait_until([&] { return x.frame_rect(id) == before; }, 10))
        << "out of full screen: " << x.frame_rect(id).x() << "," << x.frame_rect(id).y() << " "
        << x.frame_rect(id).width() << "x" << x.frame_rect(id).height() << ", before " << before.x() << ","
        << before.y() << " " << before.width() << "x" << before.height() << "\n"
        << display->log();
    frame_on_screen("out of full screen");
    // Android is told the size the window has again, as its last word: the
    // size it was told before full screen.
    EXPECT_EQ(x.window_rect("com.a").size(), content.size());
    auto size_of = [](const std::string &l, size_t at) {
        int left, top, right, bottom;
        if (at == std::string::npos ||
            sscanf(l.c_str() + at, "resize 5 %d %d %d %d", &left, &top, &right, &bottom) != 4)
            return QSize();
        return QSize(right - left, bottom - top);
    };
    QSize told, again;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            std::string l = agent_log();
            size_t full = l.rfind("resize 5 0 0 480 800\n");
            told = size_of(l, full == std::string::npos || full == 0 ? std::string::npos
                                                                        : l.rfind("resize 5 ", full - 1));
            size_t last = l.rfind("resize 5 ");
            again = last > full ? size_of(l, last) : QSize();
            return told.isValid() && again == told;
        },
        10))
        << agent_log() << display->log();
}

// A window manager too busy to frame the window at once (stopped while the
// window first shows, as a loaded machine keeps it): once it has framed the
// window, the window is moved so that the whole frame lies on the screen,
// and placed so when Android changes the task.
TEST_F(Windows, TheFrameOnceABusyWindowManagerTellsIt) {
    drig::XSession x("1280x800x24");
    const QRect screen(0, 0, 1280, 800);
    start_agent("task 5 0 0 480 800 self com.a\n");
    x.hold_wm(true);
    start_display();
    bool shown = display->wait_log("task 5 (com.a): window shown after");
    usleep(1500000);
    x.hold_wm(false);
    ASSERT_TRUE(shown) << display->log();
    unsigned long id = 0;
    for (const char *when : {"framed late", "made as tall as the display by Android"}) {
        if (std::string(when) != "framed late") {
            tell_agent("x-task task 5 0 0 240 400 " + std::to_string(agent->pid()) + " com.a");
            ASSERT_TRUE(drig::wait_until([&] { return x.window_rect("com.a").width() == 240; }, 10))
                << display->log();
            tell_agent("x-task task 5 0 0 480 800 " + std::to_string(agent->pid()) + " com.a");
            ASSERT_TRUE(drig::wait_until([&] { return x.window_rect("com.a").width() == 480; }, 10))
                << display->log();
        }
        QRect frame;
        EXPECT_TRUE(drig::wait_until(
            [&] {
                if (!id) x.window_rect("com.a", &id);
                frame = id ? x.frame_rect(id) : QRect();
                return !frame.isEmpty() && screen.contains(frame);
            },
            10))
            << when << ": the frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
            << frame.height() << " is not inside the 1280x800 screen\n"
            << display->log();
    }
}

TEST_F(Windows, AgentFilesStayInsideTheRoot) {
    drig::XSession x;
    // Android's clip from before the run is not the Mac's to take.
    drig::write_file(tmp + "/tarvel-clip.txt", QByteArray("before").toBase64().toStdString() + "\n");
    // Links the guest left: a temporary name pointing out of the root, and
    // a tasks file that is a link to a host file.
    std::string outside = dir + "/outside";
    drig::write_file(outside + "/tasks", "task 9 0 0 100 100 1 com.evil\nend x\n");
    fs::create_symlink(outside + "/solo", tmp + "/tarvel-solo.txt.new");
    std::string board = "tarvel-board-" + std::to_string(getpid());
    std::string board_file = fs::temp_directory_path().string() + "/tarvel-pasteboard-" + board + ".json";
    fs::remove(board_file);
    start_agent("task 5 20 40 260 440 self com.a\n");
    tell_agent("x-file tarvel-ime.txt focus 1 1 com.a");
    start_display({"TARVEL_CLIPBOARD_TEST=" + board});
    ASSERT_TRUE(agent_got("solo\ntarvel-solo.txt: default 1\n")) << agent_log() << display->log();
    EXPECT_FALSE(fs::exists(outside + "/solo")) << "the link was replaced, not written through";
    EXPECT_FALSE(fs::is_symlink(tmp + "/tarvel-solo.txt"));
    // What the pasteboard held at the first look is not sent.
    ASSERT_TRUE(display->wait_log("clipboard: Android's file changed (6 characters, from before this run)"))
        << display->log();

    // The Mac's clipboard to Android, with its HTML.
    drig::write_file(board_file, R"({"text":"from the mac","html":"<b>bold</b>"})");
    std::string b64 = QByteArray("from the mac").toBase64().toStdString();
    ASSERT_TRUE(agent_got("clipfile\ntarvel-clip-mac.txt: " + b64 + " " +
                          QByteArray("<b>bold</b>").toBase64().toStdString() + "\n"))
        << agent_log() << display->log();
    // Android's to the Mac.
    tell_agent("x-file tarvel-clip.txt " + QByteArray("from android").toBase64().toStdString());
    ASSERT_TRUE(drig::wait_until(
        [&] { return drig::read_file(board_file).find("from android") != std::string::npos; }, 10))
        << drig::read_file(board_file);
    EXPECT_EQ(drig::read_file(board_file).find("before"), std::string::npos);
    usleep(300000);
    EXPECT_EQ(agent_count("clipfile"), 1) << "Android's clip does not come back to it";

    // A tasks file that is a link out of the root is read inside the root.
    tell_agent("x-quit");
    agent->wait();
    fs::remove(tmp + "/tarvel-tasks.txt");
    fs::create_symlink(outside + "/tasks", tmp + "/tarvel-tasks.txt");
    usleep(500000);
    EXPECT_EQ(display->count("com.evil"), 0) << display->log();
    // ... and the task it had listed is not gone either: a missing file changes nothing.
    EXPECT_EQ(display->count("is gone"), 0);
    fs::remove(board_file);
}

// With no clip file at the start, the first copy Android makes is the run's
// own: it reaches the desktop's clipboard like every later one.
TEST_F(Windows, TheFirstCopyOfTheRunReachesTheDesktop) {
    drig::XSession x;
    std::string board = "tarvel-board-first-" + std::to_string(getpid());
    std::string board_file = fs::temp_directory_path().string() + "/tarvel-pasteboard-" + board + ".json";
    fs::remove(board_file);
    start_agent("task 5 20 40 260 440 self com.a\n");
    tell_agent("x-file tarvel-ime.txt focus 1 1 com.a");
    start_display({"TARVEL_CLIPBOARD_TEST=" + board});
    ASSERT_TRUE(display->wait_log("task 5 (com.a): window shown after")) << display->log();
    for (const char *copy : {"the first copy", "the second copy"}) {
        tell_agent("x-file tarvel-clip.txt " + QByteArray(copy).toBase64().toStdString());
        EXPECT_TRUE(drig::wait_until(
            [&] { return drig::read_file(board_file).find(copy) != std::string::npos; }, 10))
            << copy << "\n"
            << drig::read_file(board_file) << display->log();
    }
    EXPECT_EQ(display->count("from before this run"), 0) << display->log();
    fs::remove(board_file);
}

// The tasks file line by line, without a screen: what makes, changes and
// closes a window, and what is left alone.
TEST(TasksFile, Cases) {
    std::string dir = drig::scratch("display-tasks");
    std::string tmp = dir + "/root/data/local/tmp", tasks = tmp + "/tarvel-tasks.txt";
    drig::LayerList list(tmp + "/screen.layers", 720, 1280);
    drig::write_file(tasks, "task 7 0 0 720 1280 1 com.a\n");
    drig::Proc d(
        {drig::display_program(), tmp + "/screen.layers", "--window", "--headless", dir, "--tasks", tasks},
        {"XDG_CONFIG_HOME=" + dir + "/config", "TARVEL_WINDOW_MODE=phone"});
    ASSERT_TRUE(d.wait_log("window kinds (the start)")) << d.log();
    usleep(300000);
    EXPECT_EQ(d.count("a window for"), 0) << "a file without its end line is not taken";
    struct Step {
        const char *what, *file, *log_has;
    } steps[] = {
        {"complete", "task 7 0 0 720 1280 1 com.a\nend x\n",
         "task 7 (com.a): a window for (0,0)-(720,1280)\n"},
        {"seven fields, a negative id and a damaged line are left out",
         "task 7 0 0 720 1280 1 com.a\ntask 8 0 0 10 10 1\ntask -1 0 0 5 5 1 com.neg\ntask x\nend y\n",
         nullptr},
        {"fixed and land among the words",
         "task 7 0 0 720 1280 1 com.a\ntask 9 0 0 400 800 1 com.c fixed land\nend z\n",
         "task 9 (com.c): phone (landscape) window"},
        {"then port", "task 7 0 0 720 1280 1 com.a\ntask 9 0 0 400 800 1 com.c port fixed\nend z2\n",
         "task 9 (com.c): the app asks for portrait, the window turns (fixed proportions)"},
        {"min without a window", "task 9 0 0 400 800 1 com.c min\ntask 7 0 0 720 1280 1 com.a\nend a\n",
         "task 9 (com.c) went to the back by itself (offscreen: nothing to minimize)\n"},
        {"min again", "task 9 0 0 400 800 1 com.c min\ntask 7 0 0 720 1280 1 com.a\nend b\n", nullptr},
        {"gone", "task 9 0 0 400 800 1 com.c\nend c\n", "task 7 (com.a) is gone: its window closes\n"},
    };
    for (const Step &s : steps) {
        usleep(20000); // a new modification time
        drig::write_file(tasks + ".new", s.file);
        rename((tasks + ".new").c_str(), tasks.c_str());
        if (s.log_has)
            EXPECT_TRUE(d.wait_log(s.log_has, 10)) << s.what << "\n" << d.log();
        else
            usleep(300000);
    }
    EXPECT_EQ(d.count("com.neg"), 0);
    EXPECT_EQ(d.count("task 8"), 0);
    EXPECT_EQ(d.count("nothing to minimize"), 1);
    EXPECT_EQ(d.count("a window for"), 2);

    // A damaged file: told, and nothing changes.
    drig::write_file(tasks, "task 9 0 0 400 800 1 com.\xff\xfe\nend d\n");
    EXPECT_TRUE(d.wait_log("tasks file: not UTF-8 text: left for the next one\n", 10)) << d.log();
    EXPECT_EQ(d.count("is gone"), 1);
    EXPECT_TRUE(d.running());
}

} // namespace
