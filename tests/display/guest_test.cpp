// The display app's boundary with the guest, tried as a hostile guest would
// try it: a temporary folder that is a link out of the root, a root kept in
// another root's temporary folder, a package that is a path, markup in
// labels and bodies, line feeds in names, a notification file of a million
// lines, and agent files that change under the app's hands.
#include "brig.h"
#include "display/guest/GuestFiles.h"
#include "display/guest/PlainText.h"
#include "display/launcher/LauncherUI.h"
#include "display/launcher/LauncherUIDelegate.h"
#include "display/shells/WaitingView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

namespace fs = std::filesystem;

// Every entry below a folder, links not followed: its kind, its mode and
// what it holds (a file's bytes, a link's target).
std::map<std::string, std::string> tree_of(const std::string &dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st;
        std::string p = it->path().string();
        if (lstat(p.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(p).string();
        if (S_ISREG(st.st_mode)) what += drig::read_file(p);
        out[p] = what;
    }
    return out;
}

// What the display app writes on standard error while f runs in this
// process.
std::string log_of(const std::function<void()> &f) {
    std::string path = drig::scratch("guest-log") + "/stderr.txt";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int saved = dup(2);
    dup2(file, 2);
    f();
    dup2(saved, 2);
    close(saved);
    close(file);
    return drig::read_file(path);
}

int lines_with(const std::string &log, const std::string &text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

TEST(GuestRoot, TakenFromTheEndOfTheTrustedPath) {
    struct Case {
        const char *path, *root, *name;
    } cases[] = {
        {"/u/root/data/local/tmp/tarvel-tasks.txt", "/u/root", "tarvel-tasks.txt"},
        {"/u/root/data/local/tmp", "/u/root", ""},
        {"/u/root/data/local/tmp/", "/u/root", ""},
        {"/u/root/data/local/tmp/tarvel-icons/com.a.png", "/u/root", "tarvel-icons/com.a.png"},
        // A root kept in another root's temporary folder is its own.
        {"/u/outer/data/local/tmp/inner/data/local/tmp/screen.layers", "/u/outer/data/local/tmp/inner",
         "screen.layers"},
        {"/u/root/data/local/tmpx/screen.layers", "", ""},
        {"/u/root/tarvel-tasks.txt", "", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(guest_root_of(c.path).toStdString(), c.root) << c.path;
        EXPECT_EQ(guest_name_of(c.path).toStdString(), c.name) << c.path;
    }
}

TEST(GuestRoot, ALinkedTempFolderIsRefused) {
    std::string dir = drig::scratch("guest-unit-linked");
    std::string root = dir + "/root", host = dir + "/host";
    fs::create_directories(root + "/data");
    fs::create_directories(host + "/tmp");
    drig::write_file(host + "/tmp/tarvel-tasks.txt", "end agent\n");
    fs::create_symlink(host, root + "/data/local");
    auto before = tree_of(host);
    GuestFiles files(QString::fromStdString(root));
    QByteArray text;
    std::string log = log_of([&] {
        EXPECT_FALSE(files.read("tarvel-tasks.txt", &text));
        EXPECT_FALSE(files.replace("tarvel-solo.txt", "com.a\n"));
        EXPECT_LT(files.open("tarvel-new.txt", O_WRONLY | O_CREAT), 0);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_LT(files.makeDir("tarvel-pick/keep", 0755), 0);
    });
    EXPECT_EQ(lines_with(log, "\n"), 1) << log;
    EXPECT_EQ(lines_with(log, "is a link: refused, nothing is read or written there"), 1) << log;
    EXPECT_EQ(tree_of(host), before) << "nothing written through the link";
}

TEST(GuestRoot, WholeLinesOfRegularFilesOnly) {
    std::string dir = drig::scratch("guest-unit-lines");
    std::string tmp = dir + "/root/data/local/tmp";
    fs::create_directories(tmp);
    drig::write_file(tmp + "/lines.txt", "one\ntwo\nthr");
    drig::write_file(tmp + "/big.txt", std::string(2000, 'x') + "\n");
    mkfifo((tmp + "/pipe.txt").c_str(), 0644);
    drig::write_file(dir + "/host.txt", "the user's\n");
    fs::create_symlink(dir + "/host.txt", tmp + "/out.txt");
    GuestFiles files(QString::fromStdString(dir + "/root"));
    QList<QByteArray> lines;
    ASSERT_TRUE(files.readLines("lines.txt", &lines));
    EXPECT_EQ(lines, QList<QByteArray>({"one", "two"})) << "the last line is not done yet";
    EXPECT_FALSE(files.readLines("big.txt", &lines, 1000));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(files.readLines("pipe.txt", &lines)) << "a pipe is no file";
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_FALSE(files.readLines("out.txt", &lines)) << "the link's host path is the guest's own";
}

// The app's own views with markup in an app's label: the waiting window and
// the tile menu's sheet show it as it is, and read no picture.
class Model : public LauncherUIDelegate {
  public:
    void launcherOpen(const QString &) override {}
    void launcherUninstall(const QString &) override {}
    void launcherClear(const QString &, bool) override {}
    void launcherForceStop(const QString &, std::function<void()> done) override {
        if (done) done();
    }
    void launcherInstall(const QStringList &) override {}
    void launcherCancelInstall() override {}
    bool launcherIsRunning(const QString &) override { return false; }
    int launcherWindowCount() override { return 0; }
};

int red_pixels(const QImage &img) {
    int n = 0;
    for (int y = 0; y < img.height(); y++)
        for (int x = 0; x < img.width(); x++) n += drig::near(img.pixel(x, y), QColor(255, 0, 0), 8);
    return n;
}

TEST(PlainText, MarkupInALabelIsShownAsItIs) {
    std::string dir = drig::scratch("guest-plain");
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(Qt::red);
    red.save(QString::fromStdString(dir + "/red.png"));
    const QString label = QString("<b>Bold</b><img src=\"%1/red.png\">").arg(QString::fromStdString(dir));

    WaitingView view(label, QPixmap(), "Waiting", QRect(0, 0, 400, 640));
    QImage shot = view.grab().toImage();
    shot.save(QString::fromStdString(dir + "/waiting.png"));
    EXPECT_EQ(red_pixels(shot), 0) << "the picture was read: " << dir << "/waiting.png";
    bool literal = false;
    for (QLabel *l : view.findChildren<QLabel *>())
        literal |= l->text() == label && l->textFormat() == Qt::PlainText;
    EXPECT_TRUE(literal);

    Model model;
    LauncherUI ui(&model, QString(), true);
    ui.setNoFirstShow(true);
    ui.setApps({{"com.a", label}});
    std::unique_ptr<QMenu> m(ui.menuFor("com.a"));
    QAction *uninstall = nullptr;
    for (QAction *a : m->actions())
        if (a->text().startsWith("Uninstall") || a->text().startsWith(QString::fromUtf8("卸载")))
            uninstall = a;
    ASSERT_TRUE(uninstall);
    uninstall->trigger();
    QMessageBox *sheet = nullptr;
    for (int i = 0; i < 200 && !sheet; i++) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        sheet = ui.window()->findChild<QMessageBox *>();
    }
    ASSERT_TRUE(sheet);
    QApplication::processEvents();
    shot = sheet->grab().toImage();
    shot.save(QString::fromStdString(dir + "/sheet.png"));
    EXPECT_EQ(red_pixels(shot), 0) << "the picture was read: " << dir << "/sheet.png";
    for (QLabel *l : sheet->findChildren<QLabel *>()) {
        if (!l->text().isEmpty()) {
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
        }
    }
    EXPECT_TRUE(plain_tool_tip(label).contains("&lt;img"));
    sheet->close();
}

// The real app on guests of the tests' own.
class Boundary : public ::testing::Test {
  protected:
    void start(std::vector<std::string> env = {}, std::vector<std::string> args = {}, bool headless = true) {
        brig::DisplayOpts o;
        o.headless = headless;
        o.env = env;
        o.args = args;
        display = brig::start_display(*g, o);
    }
    std::unique_ptr<brig::Guest> g;
    std::unique_ptr<drig::Proc> display;
};

TEST_F(Boundary, ALinkedTempFolderGetsNothingWritten) {
    g = std::make_unique<brig::Guest>("guest-linked-tmp");
    // The guest's /data/local/tmp made a link to a folder of the user's.
    std::string host = g->dir + "/host";
    fs::rename(g->tmp, host);
    fs::create_symlink(host, g->tmp);
    auto before = tree_of(host);
    start();
    ASSERT_TRUE(display->wait_log("is a link: refused, nothing is read or written there\n"))
        << display->log();
    // Long enough for the start's files (the window kinds) and a few ticks.
    sleep(3);
    EXPECT_TRUE(display->running()) << display->log();
    EXPECT_EQ(display->count("is a link: refused"), 1) << display->log();
    EXPECT_EQ(tree_of(host), before) << display->log();
    EXPECT_FALSE(fs::exists(host + "/tarvel-solo.txt"));
}

TEST_F(Boundary, ARootInAnotherRootsTempFolderIsItsOwn) {
    g = std::make_unique<brig::Guest>("guest-nested");
    // The guest root moved into the temporary folder of an outer root.
    std::string outer = g->dir + "/outer";
    fs::create_directories(outer + "/data/local/tmp");
    fs::rename(g->root, outer + "/data/local/tmp/inner");
    g->root = outer + "/data/local/tmp/inner";
    g->tmp = g->root + "/data/local/tmp";
    g->list = std::make_unique<drig::LayerList>(g->tmp + "/screen.layers", 480, 800);
    drig::write_file(outer + "/victim.bin", "the outer root's file\n");
    std::string share = g->dir + "/shared";
    fs::create_directories(share);
    start({"TARVEL_CAPTURE_TEST=pattern:64x48", "TARVEL_SHARE_TEST=" + share});
    std::string path = brig::socket_of(*display);
    ASSERT_FALSE(path.empty()) << display->log();
    brig::Client c(path);
    ASSERT_TRUE(c.connected());
    c.send("capture pick " + brig::b64("/victim.bin") + " " + brig::b64("com.evil") + "\n");
    EXPECT_TRUE(c.wait_for("capture cancel\n")) << display->log();
    c.send("share begin\nshare file " + brig::b64("/victim.bin") + "\nshare end\n");
    EXPECT_TRUE(display->wait_log("share: not a file in the guest: /victim.bin\n")) << display->log();
    sleep(1);
    EXPECT_EQ(display->count("capture ok"), 0) << display->log();
    EXPECT_TRUE(drig::read_file(outer + "/victim.bin") == "the outer root's file\n")
        << "the outer file written";
    EXPECT_TRUE(fs::is_empty(share)) << "nothing shared";
}

TEST_F(Boundary, NamesAreCheckedWhereTheLineIsRead) {
    g = std::make_unique<brig::Guest>("guest-names");
    drig::write_file(g->tmp + "/tarvel-tasks.txt", "task 5 0 0 480 800 1 a/../../b\n"
                                                   "task 6 0 0 480 800 1 com.evil\x1b]0;x\x07\n"
                                                   "task 7 0 0 480 800 1 com.good\nend x\n");
    start();
    ASSERT_TRUE(display->wait_log("task 7 (com.good): a window for")) << display->log();
    EXPECT_EQ(display->count("a task with a bad package left out: a/../../b\n"), 1) << display->log();
    EXPECT_EQ(display->count("a task with a bad package left out: com.evil\\x1b]0;x\\x07\n"), 1)
        << display->log();
    EXPECT_EQ(display->count("task 5 "), 0) << display->log();
    EXPECT_EQ(display->count("task 6 "), 0) << display->log();

    // A guest text with a line feed in it is one line of the log.
    std::string path = brig::socket_of(*display);
    brig::Client c(path);
    c.send("share begin\nshare file " + brig::b64("/x\n[display] forged") + "\nshare end\n");
    ASSERT_TRUE(display->wait_log("share: not a file in the guest: /x\\n[display] forged\n"))
        << display->log();
    EXPECT_EQ(display->count("\n[display] forged"), 0) << display->log();
}

// Android's notifications, through the app bundle, to the tests' recording
// server: a million lines in the file leave every tick short, and a server
// that renders markup gets the body escaped.
TEST_F(Boundary, AMillionNotificationsKeepTheTicksShort) {
    brig::Bus bus;
    std::string log = drig::scratch("guest-notes-log") + "/server.log";
    mkfifo((log + ".ctl").c_str(), 0600);
    drig::Proc server({brig::notify_server(), log, log + ".ctl", "actions,body,body-markup"}, {bus.env()});
    ASSERT_TRUE(drig::wait_until([&] { return drig::read_file(log).find("ready") != std::string::npos; }));
    g = std::make_unique<brig::Guest>("guest-notes");
    drig::write_file(g->tmp + "/tarvel-apps.txt", "app com.example.app Example\nend\n");
    drig::write_file(g->tmp + "/tarvel-notify.txt", "");
    brig::DisplayOpts o;
    o.headless = false;
    o.bundle = true;
    o.env = {bus.env()};
    o.args = {"--apps", g->tmp + "/tarvel-apps.txt", "--icons", g->tmp + "/tarvel-icons"};
    display = brig::start_display(*g, o);
    ASSERT_TRUE(display->wait_log("notifications: allowed")) << display->log();

    std::string at = std::to_string(brig::now_ms() + 60000);
    std::string lines = "post k-markup com.example.app " + brig::b64("Title") + " " +
                        brig::b64("<a href=\"file:///etc/passwd\">open</a>") + " 0 " + at + "\n";
    for (int i = 0; i < 1000000; i++)
        lines += "post k" + std::to_string(i % 1000) + " com.example.app VGl0bGU= Qm9keQ== 0 " + at + "\n";
    drig::write_file(g->tmp + "/tarvel-notify.txt.new", lines);
    fs::rename(g->tmp + "/tarvel-notify.txt.new", g->tmp + "/tarvel-notify.txt");
    // The heartbeat is written on every tick: the longest time between two
    // is the longest tick. A gap counts when this side looked just before
    // the new one came: a look of its own that came late (this process not
    // run for a while on a busy machine) may have missed ticks between.
    uint64_t last = g->list->heartbeat(), longest = 0;
    long long looked = brig::now_ms();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 6000) {
        uint64_t now = g->list->heartbeat();
        long long at = brig::now_ms();
        if (now != last && last != 0 && at - looked <= 3) longest = std::max<uint64_t>(longest, now - last);
        last = now;
        looked = at;
        usleep(1000);
    }
    // An app that stopped ticking has a tick that has not ended.
    longest = std::max<uint64_t>(longest, (uint64_t)brig::now_ms() * 1000000 - last);
    EXPECT_LT(longest, 50000000u) << "a tick of " << longest / 1000000 << " ms";
    EXPECT_TRUE(display->running());
    ASSERT_TRUE(drig::wait_until([&] {
        return drig::read_file(log).find("|Title|&lt;a") != std::string::npos;
    })) << display->log();
    EXPECT_NE(drig::read_file(log).find("&lt;a href=&quot;file:///etc/passwd&quot;&gt;open&lt;/a&gt;"),
              std::string::npos);
    EXPECT_EQ(drig::read_file(log).find("<a href"), std::string::npos);
}

// "Copy" of a shared file puts the file that was checked on the clipboard,
// not a path in the guest root that the guest can put a link at later.
TEST_F(Boundary, ACopiedShareIsTheFileChecked) {
    drig::XSession x;
    brig::Bus bus;
    g = std::make_unique<brig::Guest>("guest-copy");
    tarvel_scene_layer layer = drig::color_layer(1, QColor(40, 160, 80), 0, 0, 480, 800);
    layer.task = 5;
    g->list->publish({layer});
    brig::show_task(*g, 5, "com.a");
    drig::write_file(g->tmp + "/report.pdf", "%PDF as checked");
    drig::write_file(g->dir + "/notes.txt", "the user's notes\n");
    start({bus.env(), "QT_QPA_PLATFORM=xcb", "TARVEL_SHOW_AT_ONCE=1", "TARVEL_MOUSE_MODE=mouse"}, {}, false);
    ASSERT_TRUE(display->wait_log("window shown")) << display->log();
    brig::Client c(brig::socket_of(*display));
    c.send("share begin\nshare file " + brig::b64("/data/local/tmp/report.pdf") + "\nshare end\n");
    ASSERT_TRUE(display->wait_log("share: the sheet hangs from the content's top")) << display->log();
    ASSERT_TRUE(drig::wait_until(
        [&] {
            x.x("xdotool key Down Down Down Return");
            return display->count("item(s) on the clipboard") > 0;
        },
        20))
        << display->log();
    // The guest puts a link where the file was.
    fs::remove(g->tmp + "/report.pdf");
    fs::create_symlink(g->dir + "/notes.txt", g->tmp + "/report.pdf");
    std::string uri = x.x("xclip -selection clipboard -t text/uri-list -o");
    ASSERT_EQ(uri.rfind("file://", 0), 0u) << uri;
    std::string file = QUrl(QString::fromStdString(uri).trimmed()).toLocalFile().toStdString();
    EXPECT_EQ(file.rfind(g->root, 0), std::string::npos) << file;
    EXPECT_EQ(drig::read_file(file), "%PDF as checked") << file;
}

// Round after round of hostile agent files: links to the user's files,
// pipes, huge lines, markup, control characters, bad UTF-8 and files
// replaced while they are read. The app stays up and nothing of the user's
// changes.
TEST_F(Boundary, FuzzedAgentFiles) {
    // On a screen, so that the launcher, the app shells and the settings
    // read the files too.
    drig::XSession x;
    brig::Bus bus;
    g = std::make_unique<brig::Guest>("guest-fuzz");
    std::string user = g->dir + "/user";
    fs::create_directories(user);
    drig::write_file(user + "/notes.txt", "the user's notes\n");
    drig::write_file(user + "/tarvel-solo.txt", "the user's own\n");
    drig::write_file(g->tmp + "/tarvel-apps.txt", "app com.a A\nend\n");
    fs::create_directories(g->tmp + "/tarvel-icons");
    auto before = tree_of(user);
    start({"DISPLAY=" + x.display(), bus.env(), "QT_QPA_PLATFORM=xcb",
           "TARVEL_CLIPBOARD_TEST=" + g->dir + "/board.txt"},
          {"--apps", g->tmp + "/tarvel-apps.txt", "--icons", g->tmp + "/tarvel-icons"}, false);
    ASSERT_TRUE(display->wait_log("window kinds (the start)")) << display->log();

    const std::vector<std::string> names = {
        "tarvel-tasks.txt",           "tarvel-ime.txt",      "tarvel-clip.txt",
        "tarvel-notify.txt",          "tarvel-apps.txt",     "tarvel-solo.txt",
        "tarvel-install-results.txt", "tarvel-warm.txt",     "tarvel-warm-mode",
        "tarvel-icons/com.a.png",     "tarvel-clip-mac.txt", "tarvel-pick"};
    std::mt19937 rnd(36);
    auto text = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += (char)(rnd() % 256);
        return s;
    };
    const std::vector<std::string> bodies = {
        "task 1 0 0 480 800 1 ../../../x\nend x\n",
        "task 2 0 0 480 800 1,2 <b>com.a</b>\nend \xff\xfe\n",
        "focus 1 1 \x1b[2J\ncursor 1 2 3\n",
        "app com.a <img src=\"" + user + "/notes.txt\">\napp ../x X\nend\n",
        "post k com.a PGI+ PGI+ 0 9999999999999\nremove k\n",
        "\n[display] forged\n",
        std::string(3 << 20, 'y'),
    };
    QElapsedTimer t;
    t.start();
    int rounds = 0;
    uint64_t beat = g->list->heartbeat();
    double beat_at = 0;
    while (t.elapsed() < 20000 && display->running()) {
        // Ticking all the while: a read that waits on a pipe would stop it.
        if (g->list->heartbeat() != beat) {
            beat = g->list->heartbeat();
            beat_at = t.elapsed();
        }
        ASSERT_LT(t.elapsed() - beat_at, 5000) << "no tick for 5 s: " << display->log();
        std::string p = g->tmp + "/" + names[rnd() % names.size()];
        fs::remove_all(p);
        fs::create_directories(fs::path(p).parent_path());
        switch (rnd() % 7) {
        case 0: // a link to the user's file, as the host names it and as the guest would
            fs::create_symlink(rnd() % 2 ? user + "/notes.txt" : "../../../../user/notes.txt", p);
            break;
        case 1:
            mkfifo(p.c_str(), 0644);
            break;
        case 2:
            fs::create_symlink(user, p);
            break;
        case 3: // replaced while it is read: written in parts
        {
            FILE *f = fopen(p.c_str(), "w");
            for (int i = 0; f && i < 4; i++) {
                fputs(bodies[rnd() % bodies.size()].substr(0, 4096).c_str(), f);
                fflush(f);
                usleep(2000);
            }
            if (f) fclose(f);
            break;
        }
        case 4:
            drig::write_file(p, text(rnd() % 70000));
            break;
        default:
            drig::write_file(p + ".tmp", bodies[rnd() % bodies.size()]);
            fs::rename(p + ".tmp", p);
        }
        rounds++;
        usleep(5000);
    }
    // Still up and ticking.
    ASSERT_TRUE(display->running()) << display->log();
    beat = g->list->heartbeat();
    EXPECT_TRUE(drig::wait_until([&] { return g->list->heartbeat() != beat; }, 5)) << display->log();
    EXPECT_EQ(tree_of(user), before) << "after " << rounds << " rounds";
    EXPECT_GT(rounds, 100);
    EXPECT_EQ(display->count("\n[display] forged"), 0);
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("XDG_CONFIG_HOME", drig::scratch("guest-config").c_str(), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
