// The app shells' models in one process, without a screen: names and
// identifiers, the bundle a shell is built as and refreshed into, its icon
// file and desktop entry, moves in and out of the Launchpad folder, the
// Info.plist form, the sync's patience with a list that lacks an app, and
// the requests before Android is up with their waiting windows, on a clock
// of the test's.
#include "shrig.h"

#include "common/apps/plist_json.h"
#include "display/shells/DesktopEntries.h"
#include "display/shells/NamesTable.h"
#include "display/shells/ShellBundles.h"
#include "display/shells/ShellRequests.h"
#include "display/shells/ShellSync.h"
#include "display/shells/WaitingWindow.h"
#include "common/prefs/prefs.h"

#include <QApplication>
#include <QJsonArray>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

QString q(const std::string &s) {
    return QString::fromStdString(s);
}

// One test's folders, named by the environment as the display app's are.
class Folders : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = drig::scratch(std::string("shells-unit-") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        places = std::make_unique<shrig::Places>(dir);
        for (const std::string &e : places->env()) putenv(strdup(e.c_str()));
        icons = dir + "/icons";
        fs::create_directories(icons);
        program = dir + "/tarvel_shell";
        drig::write_file(program, "the shell program, first build");
    }
    void icon(const std::string &pkg, QColor c, int size = 64) {
        QImage img(size, size, QImage::Format_ARGB32);
        img.fill(c);
        img.save(q(icons + "/" + pkg + ".png"), "PNG");
    }
    std::string dir, icons, program;
    std::unique_ptr<shrig::Places> places;
};

TEST(ShellNames, BundleNamesAndIdentifiers) {
    EXPECT_EQ(bundle_id("com.a_b"), "org.tarvel.app.a.com.a-b");
    EXPECT_EQ(bundle_id("com.Ab-9.x"), "org.tarvel.app.a.com.Ab-9.x");
    EXPECT_EQ(shell_clean_name("Maps/Nav: Pro", "com.a"), "Maps-Nav- Pro");
    EXPECT_EQ(shell_clean_name("", "com.a"), "com.a");
    EXPECT_EQ(shell_clean_name("../x", "com.a"), "..-x");

    std::string dir = drig::scratch("shells-names");
    drig::write_file(dir + "/Label.app/Contents/Info.plist",
                     plist_xml({{"TarvelPackage", "com.a"}}).toStdString());
    fs::create_directories(dir + "/Mine.app");
    struct {
        const char *pkg, *label, *name;
    } cases[] = {
        {"com.a", "Label", "Label.app"},         // its own shell
        {"com.b", "Label", "Label (com.b).app"}, // another app's
        {"com.c", "Mine", "Mine (com.c).app"},   // no shell at all: never written over
        {"com.d", "", "com.d.app"},
    };
    for (const auto &c : cases) EXPECT_EQ(ShellBundles::bundleName(q(dir), c.pkg, c.label), c.name) << c.pkg;
}

TEST(ShellNames, PlistForm) {
    QJsonObject d{{"s", "a<b>&\"c\""},
                  {"n", 1},
                  {"f", 1.5},
                  {"t", true},
                  {"no", false},
                  {"list", QJsonArray{"x", 2}},
                  {"dict", QJsonObject{{"k", "v"}}}};
    bool ok = false;
    EXPECT_EQ(plist_parse(plist_xml(d), &ok), d);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(plist_xml({{"n", 1}}).contains("<integer>1</integer>"));
    for (const char *bad : {"", "<plist><array/></plist>", "<plist><dict><key>a</key></dict></plist>",
                            "<plist><dict><key>a</key><string>x</dict></plist>", "not xml"}) {
        plist_parse(bad, &ok);
        EXPECT_FALSE(ok) << bad;
    }
}

TEST(ShellNames, ExecLinesRunThePathGiven) {
    std::string dir = drig::scratch("shells-exec");
    for (std::string path : {"/a b/Maps-Nav- Pro.app/Contents/MacOS/app", "/x/\"q\" $HOME `id` 100%.app/app",
                             "/x/back\\slash/tab\there/app", "/x/微信.app/Contents/MacOS/app"}) {
        QString exec = DesktopEntries::exec_value(q(path));
        EXPECT_EQ(shrig::exec_argv(exec.toStdString()), std::vector<std::string>{path}) << exec.toStdString();
        std::string entry = dir + "/org.tarvel.app.a.x.desktop";
        drig::write_file(entry, "[Desktop Entry]\nType=Application\nName=" +
                                    DesktopEntries::escaped(q(path)).toStdString() +
                                    "\nExec=" + exec.toStdString() + "\n");
        EXPECT_EQ(shrig::validate_entry(entry), "") << path;
    }
}

TEST_F(Folders, BuiltRefreshedAndRegistered) {
    icon("com.a", QColor(255, 128, 0));
    ShellBundles b(q(program), q(icons), "/opt/Tarvel.app");
    QString path = b.make(q(places->hidden), "com.a", "Maps/Nav: Pro");
    std::string app = places->hidden + "/Maps-Nav- Pro.app";
    ASSERT_EQ(path.toStdString(), app);

    QJsonObject want{{"CFBundleIdentifier", "org.tarvel.app.a.com.a"},
                     {"CFBundleName", "Maps/Nav: Pro"},
                     {"CFBundleDisplayName", "Maps/Nav: Pro"},
                     {"CFBundleExecutable", "app"},
                     {"CFBundlePackageType", "APPL"},
                     {"CFBundleIconFile", "app"},
                     {"CFBundleShortVersionString", "1.0"},
                     {"CFBundleVersion", "1"},
                     {"CFBundleInfoDictionaryVersion", "6.0"},
                     {"LSMinimumSystemVersion", "14.0"},
                     {"NSHighResolutionCapable", true},
                     {"TarvelPackage", "com.a"},
                     {"TarvelShell", 1},
                     {"TarvelHost", "/opt/Tarvel.app"}};
    EXPECT_EQ(plist_read(q(app + "/Contents/Info.plist")), want);
    EXPECT_EQ(drig::read_file(app + "/Contents/MacOS/app"), "the shell program, first build");
    struct stat st;
    ASSERT_EQ(stat((app + "/Contents/MacOS/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    std::string why;
    auto parts = shrig::read_icns(app + "/Contents/Resources/app.icns", &why);
    ASSERT_EQ(parts.size(), 6u) << why;
    const std::pair<const char *, int> sizes[] = {{"ic10", 1024}, {"ic09", 512}, {"ic08", 256},
                                                  {"ic07", 128},  {"ic13", 256}, {"ic14", 512}};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(parts[i].type, sizes[i].first);
        EXPECT_EQ(parts[i].image.size(), QSize(sizes[i].second, sizes[i].second)) << parts[i].type;
        EXPECT_TRUE(parts[i].image.hasAlphaChannel());
    }
    // The icon in its square, a soft shadow below it, the corners clear.
    const QImage &big = parts[0].image;
    EXPECT_TRUE(drig::near(big.pixel(512, 512), QColor(255, 128, 0)));
    EXPECT_EQ(qAlpha(big.pixel(2, 2)), 0);
    EXPECT_GT(qAlpha(big.pixel(512, 930)), 0) << "shadow under the icon";
    EXPECT_EQ(qAlpha(big.pixel(512, 60)), 0) << "none well above it";

    std::string entry = places->data + "/applications/org.tarvel.app.a.com.a.desktop";
    EXPECT_EQ(shrig::validate_entry(entry), "");
    EXPECT_EQ(shrig::entry_value(entry, "Name"), "Maps/Nav: Pro");
    EXPECT_EQ(shrig::entry_value(entry, "NoDisplay"), "true")
        << "the hidden folder's shells stay out of menus";
    EXPECT_EQ(shrig::exec_argv(shrig::entry_value(entry, "Exec")),
              std::vector<std::string>{app + "/Contents/MacOS/app"});
    std::string icon_file =
        places->data + "/icons/hicolor/256x256/apps/" + shrig::entry_value(entry, "Icon") + ".png";
    EXPECT_EQ(QImage(q(icon_file)).size(), QSize(256, 256)) << icon_file;

    // Nothing changed: nothing is written again.
    auto mtime = [](const std::string &p) { return fs::last_write_time(p); };
    auto plist_at = mtime(app + "/Contents/Info.plist"),
         icns_at = mtime(app + "/Contents/Resources/app.icns");
    usleep(20000);
    EXPECT_EQ(b.make(q(places->hidden), "com.a", "Maps/Nav: Pro"), path);
    EXPECT_EQ(mtime(app + "/Contents/Info.plist"), plist_at);
    EXPECT_EQ(mtime(app + "/Contents/Resources/app.icns"), icns_at);

    // A new shell program and a newer icon are taken; a new label renames.
    drig::write_file(program, "the shell program, second build");
    icon("com.a", QColor(0, 0, 255));
    b.make(q(places->hidden), "com.a", "Maps/Nav: Pro");
    EXPECT_EQ(drig::read_file(app + "/Contents/MacOS/app"), "the shell program, second build");
    EXPECT_GT(mtime(app + "/Contents/Resources/app.icns"), icns_at);
    EXPECT_FALSE(fs::exists(app + "/Contents/MacOS/app.new"));

    // Removed: the entry and its icons go with it.
    ShellBundles::remove(path);
    EXPECT_FALSE(fs::exists(app));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(icon_file));
}

TEST_F(Folders, InAndOutOfLaunchpad) {
    icon("com.a", QColor(0, 160, 0));
    ShellBundles b(q(program), q(icons), "");
    std::string entry = places->data + "/applications/org.tarvel.app.a.com.a.desktop";

    // No shell yet: built in the Launchpad folder, and shown in menus.
    EXPECT_EQ(b.setLaunchpad("com.a", true, "Alpha").toStdString(), places->launchpad + "/Alpha.app");
    EXPECT_EQ(shrig::entry_value(entry, "NoDisplay"), "");
    EXPECT_FALSE(plist_read(q(places->launchpad + "/Alpha.app/Contents/Info.plist")).contains("TarvelHost"))
        << "no host without a bundle of the display app";
    // Out: moved into the hidden folder, the entry following it.
    EXPECT_EQ(b.setLaunchpad("com.a", false, "Alpha").toStdString(), places->hidden + "/Alpha.app");
    EXPECT_TRUE(fs::exists(places->hidden + "/Alpha.app/Contents/MacOS/app"));
    EXPECT_FALSE(fs::exists(places->launchpad + "/Alpha.app"));
    EXPECT_EQ(shrig::entry_value(entry, "NoDisplay"), "true");
    EXPECT_EQ(shrig::entry_value(entry, "X-Tarvel-Bundle"), places->hidden + "/Alpha.app");

    // In again onto a stale copy of the same name: replaced by a fresh build.
    fs::create_directories(places->launchpad + "/Alpha.app/Contents");
    drig::write_file(places->launchpad + "/Alpha.app/Contents/Info.plist",
                     plist_xml({{"TarvelPackage", "com.a"}}).toStdString());
    EXPECT_EQ(b.setLaunchpad("com.a", true, "Alpha").toStdString(), places->launchpad + "/Alpha.app");
    EXPECT_EQ(ShellBundles::packageOf(q(places->launchpad + "/Alpha.app")), "com.a");
    EXPECT_TRUE(fs::exists(places->launchpad + "/Alpha.app/Contents/Resources/app.icns"));
    EXPECT_FALSE(fs::exists(places->hidden + "/Alpha.app"));

    // Out with no shell anywhere: the destination named is the label made
    // a bundle name, inside the hidden folder.
    std::string out = b.setLaunchpad("com.zz", false, "../../Evil/x").toStdString();
    EXPECT_EQ(out, places->hidden + "/..-..-Evil-x.app");
    EXPECT_FALSE(fs::exists(out));
}

// The sync's decisions at chosen times: a shell stays while its app is
// missing from fewer than three complete lists or for less than a minute.
TEST_F(Folders, SyncKeepsShellsThroughAShortList) {
    std::string apps = dir + "/tarvel-apps.txt";
    auto list = [&](const std::string &text) {
        drig::write_file(apps + ".new", text);
        fs::rename(apps + ".new", apps);
    };
    ShellBundles b(q(program), q(icons), "");
    NamesTable names;
    ShellSync sync(q(apps), b, names);
    fs::create_directories(places->hidden);
    list("app com.a Alpha\napp com.b Beta\nend\n");
    b.make(q(places->hidden), "com.a", "com.a");
    b.make(q(places->hidden), "com.b", "Beta");
    sync.pass(100);
    EXPECT_EQ(names.nameOf("com.a"), "Alpha");
    EXPECT_TRUE(fs::exists(places->hidden + "/Alpha.app")) << "refreshed under its label";
    EXPECT_FALSE(fs::exists(places->hidden + "/com.a.app"));

    const std::string beta = places->hidden + "/Beta.app";
    list("app com.a Alpha\nend\n"); // com.b missing: one list
    sync.pass(101);
    sync.pass(170);
    EXPECT_TRUE(fs::exists(beta)) << "a minute of one short list removes nothing";
    list("app com.a Alpha\nend\n");
    sync.pass(171);
    list("app com.a Alpha\napp com.b Beta\nend\n"); // back before a third list
    sync.pass(172);
    list("app com.a Alpha\nend\n");
    sync.pass(173);
    list("app com.a Alpha\nend\n");
    sync.pass(174);
    list("app com.a Alpha\nend\n");
    sync.pass(175);
    EXPECT_TRUE(fs::exists(beta)) << "three lists since it came back, but not yet a minute";
    sync.pass(232);
    EXPECT_TRUE(fs::exists(beta));
    sync.pass(233);
    EXPECT_FALSE(fs::exists(beta)) << "three lists and a minute";
    EXPECT_TRUE(fs::exists(places->hidden + "/Alpha.app"));

    list("app com.a Alpha\n"); // not a complete list: changes nothing
    sync.pass(500);
    EXPECT_TRUE(fs::exists(places->hidden + "/Alpha.app"));
}

// What counts as another list: a list replaced within one tick of the file
// system's clock is read all the same; the same list read again because an
// icon changed is not a second list without the app.
TEST_F(Folders, SyncTellsListsApart) {
    std::string apps = dir + "/tarvel-apps.txt";
    auto list = [&](const std::string &text) {
        drig::write_file(apps + ".new", text);
        fs::rename(apps + ".new", apps);
    };
    ShellBundles b(q(program), q(icons), "");
    NamesTable names;
    ShellSync sync(q(apps), b, names);
    fs::create_directories(places->hidden);
    b.make(q(places->hidden), "com.b", "Beta");

    list("app com.a Alpha\napp com.b Beta\nend\n");
    sync.pass(100);
    auto when = fs::last_write_time(apps);
    list("app com.a Alpha 2\napp com.b Beta\nend\n");
    fs::last_write_time(apps, when);
    sync.pass(101);
    EXPECT_EQ(names.nameOf("com.a"), "Alpha 2") << "the list that replaced it at the same time";

    const std::string beta = places->hidden + "/Beta.app";
    list("app com.a Alpha\nend\n"); // com.b missing: one list
    sync.pass(102);
    for (int i = 0; i < 4; i++) {
        icon("com.new" + std::to_string(i), QColor(0, 0, 200 - i));
        // Each a change the sync sees, however fast they come.
        fs::last_write_time(icons, when + std::chrono::seconds(i + 1));
        sync.pass(103 + i);
    }
    sync.pass(200);
    EXPECT_TRUE(fs::exists(beta)) << "one list, however often its icons change";
    list("app com.a Alpha\nend\n");
    sync.pass(201);
    list("app com.a Alpha\nend\n");
    sync.pass(202);
    EXPECT_FALSE(fs::exists(beta)) << "three lists and a minute";
}

// Requests before Android is up, on the test's clock: what opens when, what
// fails with which text, and what a waiting window does meanwhile.
class Requests : public Folders {
  protected:
    void SetUp() override {
        Folders::SetUp();
        apps = dir + "/tarvel-apps.txt";
        r = std::make_unique<ShellRequests>(names);
        r->setAppList(q(apps));
        r->setIcons(q(icons));
        r->setClock([this] { return now; });
        r->setOpen([this](const QString &pkg) { opened << pkg; });
        r->setFrameFor(
            [](const QString &pkg) { return pkg == "com.placed" ? QRectF(100, 80, 300, 400) : QRectF(); });
    }
    void list(const std::string &text) {
        drig::write_file(apps + ".new", text);
        fs::rename(apps + ".new", apps);
    }
    // The status a package's waiting window shows, and whether it spins.
    std::string status(const char *pkg) const {
        WaitingWindow *w = r->waitingWindow(pkg);
        return w ? w->view()->status().toStdString() : "(no window)";
    }
    bool spinning(const char *pkg) const { return r->waitingWindow(pkg)->view()->spinning(); }
    // A text in the language of the run.
    static std::string text(const char *en, const char *zh) { return tarvel_texts_chinese() ? zh : en; }

    std::string apps;
    NamesTable names;
    std::unique_ptr<ShellRequests> r;
    double now = 1000;
    QStringList opened;
};

TEST_F(Requests, OpenedWhenListedFailedWhenNot) {
    const std::string waiting = text("Starting Android…", "正在启动 Android…"),
                      gone = text("This app is no longer in Android.", "这个应用已经不在 Android 里了。");
    names.addIfMissing("com.a", "Alpha");
    list("app com.a Alpha\n"); // not complete: Android is not up
    for (const char *pkg : {"com.a", "com.late", "com.gone", "com.a"}) r->asked(pkg);
    EXPECT_EQ(r->waitingPackages().size(), 3) << "the second request only brings its window forward";
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(status("com.a"), waiting);
    EXPECT_TRUE(spinning("com.a"));
    WaitingView *a = r->waitingWindow("com.a")->view();
    EXPECT_EQ(a->windowTitle(), "Alpha");
    EXPECT_EQ(a->size(), QSize(400, 640)) << "no frame known: 400 by 640";
    EXPECT_EQ(a->minimumSize(), a->maximumSize()) << "not resizable";
    EXPECT_EQ(a->objectName(), "tarvel-task-window");

    now = 1010;
    list("app com.a Alpha\napp com.other O\nend\n");
    EXPECT_TRUE(r->checkReady());
    EXPECT_EQ(opened, QStringList{"com.a"});
    EXPECT_TRUE(r->waiting("com.a")) << "until its window is shown";

    // Installed within the grace: opened. Still missing at its end: failed.
    now = 1040;
    list("app com.a Alpha\napp com.late L\nend\n");
    r->sweep();
    EXPECT_EQ(opened, (QStringList{"com.a", "com.late"}));
    now = 1069.5;
    r->sweep();
    EXPECT_EQ(status("com.gone"), waiting);
    now = 1070;
    r->sweep();
    EXPECT_EQ(status("com.gone"), gone);
    EXPECT_FALSE(spinning("com.gone"));
    r->timeOut();
    now = 2000;
    r->timeOut();
    EXPECT_EQ(status("com.gone"), gone) << "a failed window is not failed again";

    // Asked again once failed: the window goes and the app is opened.
    r->asked("com.gone");
    EXPECT_FALSE(r->waiting("com.gone"));
    EXPECT_EQ(opened.last(), "com.gone");

    // The app's own window takes the waiting one's place; no withdrawal.
    r->shown("com.a");
    EXPECT_FALSE(r->waiting("com.a"));
    EXPECT_FALSE(r->waitingFrame("com.a").isValid());
}

// Opened in the order asked once Android is up, a request asked again
// counting as the latest.
TEST_F(Requests, OpenedInTheOrderAsked) {
    for (const char *pkg : {"com.x", "com.y", "com.z", "com.x"}) r->asked(pkg);
    EXPECT_EQ(r->waitingPackages().size(), 3);
    list("app com.z Z\napp com.y Y\napp com.x X\nend\n");
    EXPECT_TRUE(r->checkReady());
    EXPECT_EQ(opened, (QStringList{"com.y", "com.z", "com.x"}));
}

TEST_F(Requests, TimeOutsAndWithdrawals) {
    const std::string not_started =
                          text("Android did not start. Restart it from Tarvel's settings, or see the "
                               "logs in Tarvel's data folder.",
                               "Android 没能启动。可以在 Tarvel 的设置里重新启动，或查看 Tarvel "
                               "数据文件夹里的 logs。"),
                      not_opened = text("The app did not open. Close this window and try again.",
                                        "应用没有打开。可以关掉这个窗口再试一次。");
    r->asked("com.placed");
    // Where the app's window will be (give or take the offscreen
    // platform's frame of 2 pixels).
    QRectF placed = r->waitingFrame("com.placed");
    EXPECT_EQ(placed.size(), QSizeF(300, 400));
    EXPECT_NEAR(placed.x(), 100, 2);
    EXPECT_NEAR(placed.y(), 80, 2);
    now = 1100;
    r->asked("com.b");
    r->asked("com.c");
    now = 1180;
    r->timeOut();
    EXPECT_FALSE(r->waitingWindow("com.placed")->failed()) << "three minutes, not yet over";
    now = 1180.5;
    r->timeOut();
    EXPECT_EQ(status("com.placed"), not_started);
    EXPECT_EQ(status("com.b"), text("Starting Android…", "正在启动 Android…"));

    // Closing a window withdraws its request: never opened later.
    r->waitingWindow("com.c")->close();
    EXPECT_FALSE(r->waiting("com.c"));
    list("app com.c C\nend\n");
    now = 1200;
    EXPECT_TRUE(r->checkReady());
    EXPECT_TRUE(opened.isEmpty()) << opened.join(",").toStdString();
    now = 1280.5;
    r->timeOut();
    EXPECT_EQ(status("com.b"), not_opened) << "Android is up, the app did not come";
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
