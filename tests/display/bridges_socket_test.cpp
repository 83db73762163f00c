// The pointer socket of the real display app, headless, spoken to as the
// guest agent speaks it: line framing and the pointer type, shares saved
// into TARVEL_SHARE_TEST, capture in the test pattern mode, picks answered
// by TARVEL_PICK_TEST, links by the links setting. Every path in a line is
// the guest's: the tests also plant links and names that lead to the user's
// files and show that those files are never touched.
#include "brig.h"

#include <QUrl>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class Socket : public ::testing::Test {
  protected:
    void start(const std::string &name, std::vector<std::string> env = {}) {
        g = std::make_unique<brig::Guest>(name);
        // The user's own files, outside the guest root.
        user = g->dir + "/user";
        fs::create_directories(user);
        drig::write_file(user + "/notes.txt", "the user's notes\n");
        brig::DisplayOpts o;
        o.env = env;
        display = brig::start_display(*g, o);
        path = brig::socket_of(*display);
        ASSERT_FALSE(path.empty()) << display->log();
    }
    std::unique_ptr<brig::Client> client() {
        auto c = std::make_unique<brig::Client>(path);
        EXPECT_TRUE(c->connected());
        return c;
    }
    bool user_file_untouched() {
        struct stat st;
        return drig::read_file(user + "/notes.txt") == "the user's notes\n" &&
               stat((user + "/notes.txt").c_str(), &st) == 0 && (st.st_mode & 07777) == 0644;
    }

    std::unique_ptr<brig::Guest> g;
    std::unique_ptr<drig::Proc> display;
    std::string path, user;
};

TEST_F(Socket, LinesAndThePointer) {
    start("bridges-lines");
    EXPECT_NE(path.find("/ab2d1c45b80db2dfc"), std::string::npos) << path;
    auto c = client();
    // Two whole lines in one write and half a line: both go at once, the
    // half waits for its newline; a line that is not ASCII is dropped.
    c->send("pointer 1002\npointer 0\npoi");
    ASSERT_TRUE(display->wait_log("pointer: type 0 (the mouse is not over an Android window)"))
        << display->log();
    EXPECT_EQ(display->count("pointer: type 1002"), 1);
    EXPECT_EQ(display->count("pointer: type 5"), 0);
    c->send("nter 5\npointer 7\xc3\xa9\npointer 8\n");
    ASSERT_TRUE(display->wait_log("pointer: type 8")) << display->log();
    EXPECT_EQ(display->count("pointer: type 5"), 1);
    EXPECT_EQ(display->count("pointer: type 7"), 0);

    // 17 MiB without a newline empty the buffer; the connection still works.
    std::string big(17 << 20, 'x');
    ASSERT_TRUE(c->send(big));
    c->send("\npointer 9\n");
    EXPECT_TRUE(display->wait_log("pointer: type 9")) << display->log();
    EXPECT_EQ(display->count("pointer: type xxx"), 0);
}

TEST_F(Socket, ConnectionsAreCapped) {
    start("bridges-cap");
    // Each connection may hold 16 MiB of a line: more than eight at once are
    // refused, so a guest cannot make the display take more than that.
    std::vector<std::unique_ptr<brig::Client>> open;
    for (int i = 0; i < 8; i++) {
        open.push_back(client());
        open.back()->send("pointer " + std::to_string(100 + i) + "\n");
        ASSERT_TRUE(display->wait_log("pointer: type " + std::to_string(100 + i))) << display->log();
    }
    auto extra = client();
    EXPECT_TRUE(extra->closed_by_peer()) << display->log();
    EXPECT_TRUE(display->wait_log("pointer: 8 connections are open: another one is refused"))
        << display->log();
    // One closes: a new one is taken again.
    open[3]->close();
    bool taken = drig::wait_until([&] {
        brig::Client again(path);
        again.send("pointer 42\n");
        return !again.closed_by_peer(0.3) && display->wait_log("pointer: type 42", 2);
    });
    EXPECT_TRUE(taken) << display->log();
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

// The processes whose command line holds every one of the words (and whose
// name is comm, when one is given: a display app's helper processes carry
// its command line).
int processes_with(const std::vector<std::string> &words, const std::string &comm = "") {
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string cmd = drig::read_file(e.path().string() + "/cmdline");
        bool all = !cmd.empty() && (comm.empty() || drig::read_file(e.path().string() + "/comm") == comm + "\n");
        for (const std::string &w : words) all = all && cmd.find(w) != std::string::npos;
        n += all;
    }
    return n;
}

// Tarvel started a second time for a guest root that a display app serves:
// through its bundle (the app opened again) no launch script runs, directly
// the second copy ends at once; either way the running copy is told it was
// opened again, and its pointer socket, shares and all, still answers after
// the second has gone.
TEST_F(Socket, ASecondStartTellsTheRunningOne) {
    g = std::make_unique<brig::Guest>("bridges-second-start");
    std::string share = drig::scratch("bridges-second-start-share");
    // A bundle whose launch script counts its runs, starts the init daemon
    // of the root, and hands over a display app on it.
    std::string app = g->dir + "/Tarvel.app/Contents";
    fs::create_directories(app + "/MacOS");
    fs::copy_file(drig::display_program(), app + "/MacOS/tarvel_display");
    std::string proj = g->dir + "/proj", log = proj + "/display.log";
    fs::create_directories(proj + "/build");
    std::string build = drig::display_program().substr(0, drig::display_program().rfind("/display/"));
    std::string initd = build + "/initd/tarvel_initd";
    // The init daemon's boot image and its property area.
    fs::create_directories(g->root + "/dev");
    ASSERT_EQ(system(("'" + build + "/guest/fresh_props' '" + g->root + "/.tarvel-boot-properties'").c_str()), 0);
    drig::write_file(g->root + "/dev/__properties__", "");
    std::string hand;
    for (const std::string &f : {proj, log, std::string("9"), std::string("--window"), g->tmp + "/screen.layers",
                                 std::string("--tasks"), g->tmp + "/tarvel-tasks.txt", std::string("--commands"),
                                 g->commands(), std::string("--verbose"), std::string("--headless"), g->dir + "/h",
                                 "TARVEL_SHARE_TEST=" + share})
        hand += "'" + f + "' ";
    drig::write_file(app + "/Resources/tarvel-launch.sh",
                     "echo run >> '" + g->dir + "/launches'\necho '" + proj + "'\nexec >/dev/null\n'" + initd + "' '" +
                         g->root + "' 2>>'" + g->dir + "/initd.err' &\ninitd=$!\nprintf '%s\\0' " + hand +
                         "> '" + proj + "/build/display-launch.'$TARVEL_DISPLAY_PID\n"
                         "while kill -0 $TARVEL_DISPLAY_PID 2>/dev/null; do sleep 0.2; done\nkill $initd\n");
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + g->dir + "/config", "HOME=" + g->home, "LANGUAGE=en",
                                    "QT_QPA_PLATFORM=offscreen"};
    drig::Proc first({app + "/MacOS/tarvel_display"}, env);
    ASSERT_TRUE(drig::wait_until(
        [&] { return drig::read_file(log).find("pointer: listening at ") != std::string::npos; }, 60))
        << first.log() << drig::read_file(log);
    std::string l = drig::read_file(log);
    size_t at = l.find("pointer: listening at ") + 22;
    path = l.substr(at, l.find('\n', at) - at);
    ASSERT_TRUE(drig::wait_until(
        [&] { return drig::read_file(g->dir + "/initd.err").find("property service ready") != std::string::npos; },
        30))
        << drig::read_file(g->dir + "/initd.err");
    ASSERT_EQ(processes_with({initd, g->root}), 1);
    // A share from the guest is saved: a file of the share folder holds its
    // text; the folder is emptied for the next.
    auto shares_answer = [&](const std::string &text) {
        brig::Client c(path);
        c.send("share begin\nshare text " + brig::b64(text) + "\nshare end\n");
        bool saved = drig::wait_until(
            [&] {
                for (const auto &e : fs::directory_iterator(share))
                    if (drig::read_file(e.path().string()) == text) return true;
                return false;
            },
            20);
        for (const auto &e : fs::directory_iterator(share)) fs::remove(e.path());
        return saved;
    };
    ASSERT_TRUE(shares_answer("before")) << drig::read_file(log);

    struct Case {
        const char *what;
        std::vector<std::string> argv;
        const char *says;
    } cases[] = {
        {"the bundle opened again", {app + "/MacOS/tarvel_display"}, "opened again: Tarvel runs already (pid "},
        {"a display app started on the same root",
         {drig::display_program(), g->tmp + "/screen.layers", "--window", "--tasks", g->tmp + "/tarvel-tasks.txt",
          "--commands", g->commands(), "--headless", g->dir + "/h2"},
         "opened again: a display app serves this guest root already (pid "},
    };
    int told = 0;
    for (const Case &c : cases) {
        drig::Proc second(c.argv, env);
        EXPECT_EQ(second.wait(20), 0) << c.what << "\n" << second.log();
        EXPECT_NE(second.log().find(std::string(c.says) + std::to_string(first.pid()) + ")"), std::string::npos)
            << c.what << "\n"
            << second.log();
        EXPECT_TRUE(drig::wait_until(
            [&] { return count_of(drig::read_file(log), "opened again: the launcher shown") > told; }, 10))
            << c.what << "\n"
            << drig::read_file(log);
        told++;
        EXPECT_EQ(drig::read_file(g->dir + "/launches"), "run\n") << c.what << ": one launch script";
        EXPECT_EQ(processes_with({app + "/Resources/tarvel-launch.sh"}), 1) << c.what;
        EXPECT_EQ(processes_with({initd, g->root}), 1) << c.what << ": one init daemon";
        EXPECT_EQ(processes_with({drig::display_program(), g->root}, "tarvel_display") +
                      processes_with({app + "/MacOS/tarvel_display"}, "tarvel_display"),
                  1)
            << c.what << ": one display app";
        EXPECT_TRUE(first.running()) << c.what;
        EXPECT_TRUE(shares_answer(c.what)) << c.what << "\n" << drig::read_file(log);
    }
    first.signal(SIGTERM);
    first.wait(10);
    EXPECT_TRUE(drig::wait_until([&] { return processes_with({initd, g->root}) == 0; }, 20));
}

TEST_F(Socket, SharesAreSaved) {
    std::string share = drig::scratch("bridges-share-out");
    start("bridges-share", {"TARVEL_SHARE_TEST=" + share});
    drig::write_file(g->tmp + "/photo.jpg", "JPEG");
    drig::write_file(share + "/a.txt", "old");
    drig::write_file(share + "/a 2.txt", "old");
    drig::write_file(g->tmp + "/a.txt", "new");
    // A link in the guest to the user's file, a folder, a relative path and
    // bad base64 are not files of the guest.
    fs::create_symlink(user + "/notes.txt", g->tmp + "/notes.txt");
    fs::create_directories(g->tmp + "/folder");
    auto c = client();
    c->send("share begin\nshare text " + brig::b64("hello") + "\nshare url " + brig::b64("https://ex.org/x") +
            "\nshare url " + brig::b64("mailto:") + "\nshare file " + brig::b64("/data/local/tmp/photo.jpg") +
            "\nshare file " + brig::b64("/data/local/tmp/a.txt") + "\nshare file " +
            brig::b64("/data/local/tmp/notes.txt") + "\nshare file " + brig::b64("/data/local/tmp/folder") +
            "\nshare file " + brig::b64("data/local/tmp/photo.jpg") + "\nshare file ***\nshare url " +
            brig::b64("no scheme") + "\nshare end\n");
    ASSERT_TRUE(display->wait_log("share: saved 5 item(s) to " + share)) << display->log();
    EXPECT_TRUE(display->wait_log(
        "share: 5 item(s) from Android: Shared Text.txt ex.org.webloc Link.webloc photo.jpg a.txt\n"))
        << display->log();
    for (const char *p :
         {"/data/local/tmp/notes.txt", "/data/local/tmp/folder", "data/local/tmp/photo.jpg", "?"})
        EXPECT_EQ(display->count(std::string("share: not a file in the guest: ") + p + "\n"), 1) << p;
    EXPECT_EQ(drig::read_file(share + "/Shared Text.txt"), "hello");
    EXPECT_NE(
        drig::read_file(share + "/ex.org.webloc").find("<key>URL</key>\n\t<string>https://ex.org/x</string>"),
        std::string::npos);
    EXPECT_NE(drig::read_file(share + "/Link.webloc").find("<string>mailto:</string>"), std::string::npos);
    EXPECT_EQ(drig::read_file(share + "/photo.jpg"), "JPEG");
    EXPECT_EQ(drig::read_file(share + "/a 3.txt"), "new");
    EXPECT_EQ(drig::read_file(share + "/a.txt"), "old");
    struct stat st;
    ASSERT_EQ(stat((share + "/photo.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(fs::exists(share + "/notes.txt"));
    EXPECT_TRUE(user_file_untouched());

    // An empty text, and a list that ends with its connection: nothing.
    c->send("share begin\nshare text " + brig::b64("") + "\nshare end\n");
    auto gone = client();
    gone->send("share begin\nshare text " + brig::b64("lost") + "\n");
    gone->close();
    c->send("share text " + brig::b64("no list") + "\nshare end\npointer 77\n");
    ASSERT_TRUE(display->wait_log("pointer: type 77")) << display->log();
    EXPECT_EQ(display->count("share: saved"), 1);
    EXPECT_FALSE(fs::exists(share + "/Shared Text 2.txt"));
}

// Lists that wait for their end lines hold files open and texts in memory:
// together they are bounded, whatever the guest sends.
TEST_F(Socket, WaitingSharesAreBounded) {
    std::string share = drig::scratch("bridges-share-bounded-out");
    start("bridges-share-bounded", {"TARVEL_SHARE_TEST=" + share});
    drig::write_file(g->tmp + "/photo.jpg", "JPEG");
    auto open_files = [&] {
        fs::directory_iterator fds("/proc/" + std::to_string(display->pid()) + "/fd");
        return (int)std::distance(fds, fs::directory_iterator());
    };
    int before = open_files();
    auto c = client();
    std::string lines = "share begin\n";
    for (int i = 0; i < 600; i++) lines += "share file " + brig::b64("/data/local/tmp/photo.jpg") + "\n";
    c->send(lines + "pointer 61\n");
    ASSERT_TRUE(display->wait_log("pointer: type 61")) << display->log();
    EXPECT_EQ(display->count("share: 512 item(s) of 0 bytes are waiting: more are left out\n"), 1)
        << display->log();
    int held = open_files() - before;
    EXPECT_GE(held, 512);
    EXPECT_LE(held, 512 + 4);
    // Another list finds no room while the first waits; once that one has
    // ended, there is room again.
    auto other = client();
    other->send("share begin\nshare text " + brig::b64("later") + "\npointer 62\n");
    ASSERT_TRUE(display->wait_log("pointer: type 62")) << display->log();
    c->send("share end\n");
    ASSERT_TRUE(display->wait_log("share: saved 512 item(s) to " + share)) << display->log();
    EXPECT_TRUE(drig::wait_until([&] { return open_files() - before <= 4; })) << open_files() - before;
    other->send("share text " + brig::b64("now") + "\nshare end\n");
    ASSERT_TRUE(display->wait_log("share: saved 1 item(s) to " + share)) << display->log();
    EXPECT_EQ(drig::read_file(share + "/Shared Text.txt"), "now");

    // Texts: 64 MiB wait at most; a sixth text of 11 MiB is left out.
    std::string text = brig::b64(std::string(11 << 20, 't'));
    c->send("share begin\n");
    for (int i = 0; i < 6; i++) c->send("share text " + text + "\n");
    c->send("share end\n");
    ASSERT_TRUE(display->wait_log("share: saved 5 item(s) to " + share)) << display->log();
    EXPECT_TRUE(display->wait_log("share: 5 item(s) of 57671680 bytes are waiting: more are left out\n"))
        << display->log();
    EXPECT_EQ(fs::file_size(share + "/Shared Text 6.txt"), 11u << 20);
    EXPECT_FALSE(fs::exists(share + "/Shared Text 7.txt"));
}

TEST_F(Socket, CapturePattern) {
    start("bridges-pattern", {"TARVEL_CAPTURE_TEST=pattern:641x481"});
    std::string file = g->tmp + "/cap.bin";
    drig::write_file(file, "");
    auto c = client();
    c->send("capture pick " + brig::b64("/data/local/tmp/cap.bin") + " " + brig::b64("com.example.rec") +
            "\n");
    ASSERT_TRUE(c->wait_for("capture ok 640 480\n")) << display->log();
    ASSERT_TRUE(c->wait_for("f\nf\nf\n")) << display->log();
    EXPECT_TRUE(display->wait_log("capture: test pattern 640x480 for com.example.rec")) << display->log();
    // The pattern pixel for pixel: R 40, G i*255/h, B j*255/w, a white band
    // 40 wide that moves 8 pixels a frame. Read as the agent reads it: a
    // frame whose sequence word is even and the same after the copy.
    brig::Frame f;
    ASSERT_TRUE(drig::wait_until([&] {
        f = brig::read_frame(file);
        return f.seq > 0 && f.seq % 2 == 0 && f.pixels.size() == 640u * 480 * 4 &&
               brig::read_seq(file) == f.seq;
    }));
    EXPECT_EQ(f.magic, "TCAP");
    EXPECT_EQ(f.version, 1u);
    EXPECT_EQ(f.size, 32u + 640 * 480 * 4);
    long n = (long)f.seq / 2 - 1;
    int band = (int)((8 * n) % 640);
    int wrong = 0;
    for (int i = 0; i < 480; i++)
        for (int j = 0; j < 640; j++) {
            const uint8_t *p = (const uint8_t *)f.pixels.data() + ((size_t)i * 640 + j) * 4;
            bool white = j >= band && j < band + 40;
            uint8_t want[4] = {(uint8_t)(white ? 255 : 40), (uint8_t)(white ? 255 : i * 255 / 480),
                               (uint8_t)(white ? 255 : j * 255 / 640), 255};
            if (memcmp(p, want, 4) != 0) wrong++;
        }
    EXPECT_EQ(wrong, 0) << "frame " << n;

    // A second request from another connection ends the first; closing the
    // asking connection ends the capture.
    auto other = client();
    other->send("capture pick " + brig::b64("/data/local/tmp/cap.bin") + " -\n");
    ASSERT_TRUE(other->wait_for("capture ok 640 480\n"));
    EXPECT_TRUE(display->wait_log("capture: ended for com.example.rec after ")) << display->log();
    other->close();
    EXPECT_TRUE(display->wait_log("capture: ended for ? after ")) << display->log();
}

TEST_F(Socket, CapturePathsStayInTheGuest) {
    start("bridges-capture-paths", {"TARVEL_CAPTURE_TEST=pattern:64x32"});
    // The guest plants a link to the user's file, and a second name for it
    // by a hard link; a relative path, "/../" and a missing file are refused.
    fs::create_symlink(user + "/notes.txt", g->tmp + "/cap-link.bin");
    fs::create_symlink("/data/local/tmp/cap-link.bin", g->tmp + "/cap-link2.bin");
    fs::create_hard_link(user + "/notes.txt", g->tmp + "/cap-hard.bin");
    fs::create_directories(g->tmp + "/in");
    fs::create_symlink(user, g->tmp + "/in/out");
    struct Case {
        std::string path, log;
    } cases[] = {
        {"data/local/tmp/cap.bin", ""},
        {"/data/local/tmp/../../../../" + user.substr(1) + "/notes.txt", ""},
        {"/data/local/tmp/missing.bin", "capture: /data/local/tmp/missing.bin: No such file or directory"},
        {"/data/local/tmp/cap-link.bin", "capture: /data/local/tmp/cap-link.bin: "},
        {"/data/local/tmp/cap-link2.bin", "capture: /data/local/tmp/cap-link2.bin: "},
        {"/data/local/tmp/cap-hard.bin",
         "capture: /data/local/tmp/cap-hard.bin: not a regular file of its own"},
        {"/data/local/tmp/in/out/notes.txt", "capture: /data/local/tmp/in/out/notes.txt: "},
        {"/data/local/tmp/..", "capture: /data/local/tmp/..: "},
    };
    for (const Case &k : cases) {
        auto c = client();
        c->send("capture pick " + brig::b64(k.path) + " " + brig::b64("com.evil") + "\n");
        EXPECT_TRUE(c->wait_for("capture cancel\n")) << k.path << "\n" << display->log();
        if (!k.log.empty()) {
            EXPECT_TRUE(display->wait_log(k.log)) << display->log();
        }
    }
    EXPECT_EQ(display->count("capture ok"), 0);
    EXPECT_EQ(display->count("test pattern"), 0);
    EXPECT_TRUE(user_file_untouched());
    struct stat st;
    ASSERT_EQ(stat((user + "/notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 17);
}

TEST_F(Socket, Picks) {
    std::string mac = drig::scratch("bridges-pick-mac");
    drig::write_file(mac + "/t/a.txt", "one");
    drig::write_file(mac + "/u/a.txt", "two");
    drig::write_file(mac + "/t/.x", "dot");
    start("bridges-pick",
          {"TARVEL_PICK_TEST=" + mac + "/t/a.txt," + mac + "/u/a.txt,," + mac + "/t/.x," + mac + "/missing"});
    // An old folder of an earlier pick in "tmp" goes at this one; "keep" stays.
    fs::create_directories(g->tmp + "/tarvel-pick/tmp/1-1-1");
    fs::create_directories(g->tmp + "/tarvel-pick/keep/1-1-1");
    system(
        ("touch -d '2 days ago' " + g->tmp + "/tarvel-pick/tmp/1-1-1 " + g->tmp + "/tarvel-pick/keep/1-1-1")
            .c_str());
    auto c = client();
    c->send("pick images 0 12 " + brig::b64("image/*") + " " + brig::b64("com.example.gallery") + "\n");
    ASSERT_TRUE(c->wait_for("pick done\n")) << display->log();
    EXPECT_TRUE(
        display->wait_log("pick: images for com.example.gallery (task 12), any number, types 'image/*'"));
    EXPECT_TRUE(display->wait_log("pick: " + mac + "/missing: not a file: left out"));
    EXPECT_TRUE(display->wait_log("pick: 3 file(s) to the guest\n"));
    std::vector<std::string> got;
    std::string r = c->received();
    for (size_t at = 0; (at = r.find("pick file ", at)) != std::string::npos; at += 10)
        got.push_back(brig::unb64(r.substr(at + 10, r.find('\n', at) - at - 10)));
    ASSERT_EQ(got.size(), 3u) << r;
    std::string folder = got[0].substr(0, got[0].rfind('/'));
    EXPECT_EQ(folder.rfind("/data/local/tmp/tarvel-pick/tmp/" + std::to_string(display->pid()) + "-1-", 0),
              0u)
        << folder;
    EXPECT_EQ(got[0], folder + "/a.txt");
    EXPECT_EQ(got[1], folder + "/a 2.txt");
    EXPECT_EQ(got[2], folder + "/_.x");
    EXPECT_EQ(drig::read_file(g->root + got[1]), "two");
    struct stat st;
    ASSERT_EQ(stat((g->root + got[2]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((g->root + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(g->tmp + "/tarvel-pick/tmp/1-1-1"));
    EXPECT_TRUE(fs::exists(g->tmp + "/tarvel-pick/keep/1-1-1"));

    // One pick at a time on a connection; a document pick is kept.
    auto d = client();
    d->send("pick document 1 -1 - -\n");
    ASSERT_TRUE(d->wait_for("pick done\n")) << display->log();
    EXPECT_TRUE(display->wait_log("pick: 3 file(s) to the guest (kept)")) << display->log();
    EXPECT_NE(brig::unb64(d->received().substr(10, d->received().find('\n') - 10)).find("/tarvel-pick/keep/"),
              std::string::npos);
}

TEST_F(Socket, PickAnswersAndNothingCopied) {
    struct Case {
        std::string test, answer;
    } cases[] = {
        {"cancel", "pick cancel\n"}, {"android", "pick android\n"}, {"/nonexistent", "pick cancel\n"}};
    for (const Case &k : cases) {
        start("bridges-pick-answer", {"TARVEL_PICK_TEST=" + k.test});
        auto c = client();
        c->send("pick files 1 -1 - -\n");
        EXPECT_TRUE(c->wait_for(k.answer)) << k.test << "\n" << display->log();
        EXPECT_EQ(c->received(), k.answer);
        if (k.test[0] != '/') {
            EXPECT_TRUE(display->wait_log("pick: answered " + k.test + " (TARVEL_PICK_TEST or offscreen)"));
        }
        // Nothing was copied: no folder is left.
        std::error_code e;
        EXPECT_TRUE(!fs::exists(g->tmp + "/tarvel-pick/tmp") || fs::is_empty(g->tmp + "/tarvel-pick/tmp", e))
            << k.test;
        display.reset();
    }
    // Headless without a test answer: Android's own picker.
    start("bridges-pick-headless");
    auto c = client();
    c->send("pick files 1 -1 - -\n");
    EXPECT_TRUE(c->wait_for("pick android\n")) << display->log();
}

TEST_F(Socket, PickFoldersStayInTheGuest) {
    std::string mac = drig::scratch("bridges-pick-safe-mac");
    drig::write_file(mac + "/a.txt", "one");
    start("bridges-pick-safe", {"TARVEL_PICK_TEST=" + mac + "/a.txt"});
    // The guest makes the pick folder a link to a folder of the user's
    // (mode 0700) that holds an old file: the display must neither change
    // its mode nor sweep it, and nothing lands there.
    std::string secret = user + "/private";
    fs::create_directories(secret + "/tmp/old");
    drig::write_file(secret + "/tmp/old/keep.txt", "keep");
    chmod(secret.c_str(), 0700);
    chmod((secret + "/tmp").c_str(), 0700);
    system(("touch -d '3 days ago' " + secret + "/tmp/old").c_str());
    for (std::string how : {"tarvel-pick", "tarvel-pick/tmp"}) {
        fs::remove_all(g->tmp + "/tarvel-pick");
        if (how == "tarvel-pick") {
            fs::create_symlink(secret, g->tmp + "/tarvel-pick");
        } else {
            fs::create_directories(g->tmp + "/tarvel-pick");
            fs::create_symlink(secret + "/tmp", g->tmp + "/tarvel-pick/tmp");
        }
        auto c = client();
        c->send("pick files 1 -1 - -\n");
        EXPECT_TRUE(c->wait_for("pick cancel\n")) << how << "\n" << display->log();
        EXPECT_EQ(c->received().find("pick file"), std::string::npos) << how;
        struct stat st;
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << how;
        ASSERT_EQ(stat((secret + "/tmp").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << how;
        EXPECT_EQ(drig::read_file(secret + "/tmp/old/keep.txt"), "keep") << how;
        EXPECT_EQ(std::distance(fs::directory_iterator(secret + "/tmp"), fs::directory_iterator()), 1) << how;
    }
    EXPECT_TRUE(user_file_untouched());
}

TEST_F(Socket, Links) {
    std::string urls = drig::scratch("bridges-links-out") + "/urls.txt";
    struct Case {
        std::string link, mode, links_setting, answer, reason;
        bool url_test;
    } cases[] = {
        {"https://ex.org/a", "mac", "android", "url mac\n", "to the Mac's browser", true},
        {"https://ex.org/b", "-", "android", "url android\n", "the settings keep links in Android", true},
        {"mailto:someone@ex.org", "mac", "mac", "url android\n", "not a web link", true},
        {"HTTP://ex.org/c", "-", "mac", "url mac\n", "to the Mac's browser", true},
        {"https://ex.org/d", "-", "mac", "url android\n", "offscreen", false},
    };
    for (const Case &k : cases) {
        std::vector<std::string> env = {"TARVEL_LINKS=" + k.links_setting};
        if (k.url_test) env.push_back("TARVEL_URL_TEST=" + urls);
        start("bridges-links", env);
        auto c = client();
        c->send("url " + brig::b64(k.link) + " " + brig::b64("com.example.web") + " " + k.mode + "\n");
        EXPECT_TRUE(c->wait_for(k.answer)) << k.link << "\n" << display->log();
        std::string host = QUrl(QString::fromStdString(k.link)).host().toStdString();
        EXPECT_TRUE(display->wait_log("url: " + (host.empty() ? std::string("?") : host) +
                                      " from com.example.web: " + k.reason + "\n"))
            << display->log();
        // The link is handed on after the answer and its line: wait for it
        // before the app goes.
        if (k.url_test && k.answer == "url mac\n") {
            std::string line =
                QUrl(QString::fromStdString(k.link)).toString(QUrl::FullyEncoded).toStdString() +
                " com.example.web\n";
            EXPECT_TRUE(
                drig::wait_until([&] { return drig::read_file(urls).find(line) != std::string::npos; }, 10))
                << k.link;
        }
        display.reset();
    }
    EXPECT_EQ(drig::read_file(urls), "https://ex.org/a com.example.web\nhttp://ex.org/c com.example.web\n");
}

} // namespace
