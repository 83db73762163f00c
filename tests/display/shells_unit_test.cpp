// The app shells' models in one process, without a screen: names and
// identifiers, the bundle a shell is built as and refreshed into, its icon
// file and desktop entry, moves in and out of the Launchpad folder, the
// Info.plist form, the sync's minute for an app that a list lacks, its
// folders however named and the entries of shells deleted, and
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
#include "display/shells/app_shells.h"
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
        // The agent's files in a guest root, where the app reads them.
        tmp = dir + "/root/data/local/tmp";
        icons = tmp + "/tarvel-icons";
        fs::create_directories(icons);
        program = dir + "/tarvel_shell";
        drig::write_file(program, "the shell program, first build");
    }
    void icon(const std::string &pkg, QColor c, int size = 64) {
        QImage img(size, size, QImage::Format_ARGB32);
        img.fill(c);
        img.save(q(icons + "/" + pkg + ".png"), "PNG");
    }
    std::string dir, tmp, icons, program;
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

// The Exec line as a desktop runs it: GLib's launcher (gio launch) starts
// the program of each entry, a script that writes the path it was run as.
TEST(ShellNames, ExecLinesRunThePathGiven) {
    ASSERT_TRUE(fs::exists("/usr/bin/gio")) << "scripts/setup.sh installs libglib2.0-bin";
    std::string dir = drig::scratch("shells-exec");
    const std::string out = dir + "/ran-as";
    for (std::string path : {"/a b/Maps-Nav- Pro.app/Contents/MacOS/app", "/x/\"q\" $HOME `id` 100%.app/app",
                             "/x/back\\slash/tab\there/app", "/x/微信.app/Contents/MacOS/app",
                             "/x/it's; a|b&c (1) #2 %f %%u ~.app/app"}) {
        path = dir + path;
        fs::create_directories(fs::path(path).parent_path());
        drig::write_file(path, "#!/bin/sh\nprintf '%s' \"$0\" > \"$EXEC_OUT\"\n");
        fs::permissions(path, fs::perms::owner_all);
        QString exec = DesktopEntries::exec_value(q(path));
        std::string entry = dir + "/org.tarvel.app.a.x.desktop";
        drig::write_file(entry, "[Desktop Entry]\nType=Application\nName=" +
                                    DesktopEntries::escaped(q(path)).toStdString() +
                                    "\nExec=" + exec.toStdString() + "\n");
        EXPECT_EQ(shrig::validate_entry(entry), "") << path;
        fs::remove(out);
        drig::Proc gio({"/usr/bin/gio", "launch", entry}, {"EXEC_OUT=" + out});
        EXPECT_EQ(gio.wait(30), 0) << exec.toStdString() << "\n" << gio.log();
        EXPECT_TRUE(drig::wait_until([&] { return fs::exists(out) && drig::read_file(out) == path; }, 10))
            << exec.toStdString() << ": ran as " << (fs::exists(out) ? drig::read_file(out) : "nothing");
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

// The sync's decisions at chosen times: a shell whose app a complete list
// lacks goes at the first pass a minute or more after that was first seen,
// with no other list needed (the agent writes one when the packages
// change); a list that names the app again meanwhile keeps it.
TEST_F(Folders, SyncRemovesAShellAMinuteAfterItsAppWentMissing) {
    std::string apps = tmp + "/tarvel-apps.txt";
    auto list = [&](const std::string &text) {
        drig::write_file(apps + ".new", text);
        fs::rename(apps + ".new", apps);
    };
    ShellBundles b(q(program), q(icons), "");
    NamesTable names;
    ShellSync sync(q(apps), b, names);
    fs::create_directories(places->hidden);
    fs::create_directories(places->launchpad);
    list("app com.a Alpha\napp com.b Beta\napp com.c Gamma\nend\n");
    b.make(q(places->hidden), "com.a", "com.a");
    b.make(q(places->hidden), "com.b", "Beta");
    b.make(q(places->launchpad), "com.c", "Gamma");
    sync.pass(100);
    EXPECT_EQ(names.nameOf("com.a"), "Alpha");
    EXPECT_TRUE(fs::exists(places->hidden + "/Alpha.app")) << "refreshed under its label";
    EXPECT_FALSE(fs::exists(places->hidden + "/com.a.app"));

    const std::string beta = places->hidden + "/Beta.app", gamma = places->launchpad + "/Gamma.app";
    list("app com.a Alpha\napp com.c Gamma\nend\n"); // one uninstall, one list
    sync.pass(101);
    sync.pass(160.5);
    EXPECT_TRUE(fs::exists(beta)) << "not yet a minute";
    sync.pass(161);
    EXPECT_FALSE(fs::exists(beta)) << "a minute after its absence was first seen";
    EXPECT_FALSE(fs::exists(places->data + "/applications/org.tarvel.app.a.com.b.desktop"));

    // Back within the minute: kept, and counted afresh from its next absence.
    list("app com.a Alpha\nend\n");
    sync.pass(200);
    list("app com.a Alpha\napp com.c Gamma\nend\n");
    sync.pass(230);
    list("app com.a Alpha\nend\n");
    sync.pass(240);
    sync.pass(299);
    EXPECT_TRUE(fs::exists(gamma)) << "missing since 240 only";
    sync.pass(300);
    EXPECT_FALSE(fs::exists(gamma)) << "from the Launchpad folder alike";
    EXPECT_TRUE(fs::exists(places->hidden + "/Alpha.app"));

    // Only complete lists count: a list cut short notes nothing.
    b.make(q(places->hidden), "com.d", "Delta");
    list("app com.a Alpha\n");
    sync.pass(400);
    sync.pass(500);
    EXPECT_TRUE(fs::exists(places->hidden + "/Delta.app"));
    EXPECT_TRUE(fs::exists(places->hidden + "/Alpha.app"));
}

// A list replaced within one tick of the file system's clock is read all
// the same.
TEST_F(Folders, SyncTellsListsApart) {
    std::string apps = tmp + "/tarvel-apps.txt";
    auto list = [&](const std::string &text) {
        drig::write_file(apps + ".new", text);
        fs::rename(apps + ".new", apps);
    };
    ShellBundles b(q(program), q(icons), "");
    NamesTable names;
    ShellSync sync(q(apps), b, names);
    list("app com.a Alpha\napp com.b Beta\nend\n");
    sync.pass(100);
    auto when = fs::last_write_time(apps);
    list("app com.a Alpha 2\napp com.b Beta\nend\n");
    fs::last_write_time(apps, when);
    sync.pass(101);
    EXPECT_EQ(names.nameOf("com.a"), "Alpha 2") << "the list that replaced it at the same time";
}

// Folders named with a trailing slash (as tab completion leaves them) or a
// doubled one: the shells refreshed by the sync stay, and so do their
// desktop entries.
TEST_F(Folders, SyncKeepsShellsOfFoldersNamedWithSlashes) {
    std::string apps = tmp + "/tarvel-apps.txt";
    drig::write_file(apps, "app com.a Alpha\napp com.c Gamma\nend\n");
    fs::create_directories(places->hidden);
    fs::create_directories(places->launchpad);
    const struct { const char *hidden, *launchpad; } cases[] = {{"/", "/"}, {"//", "/./"}, {"", "//"}};
    for (const auto &c : cases) {
        setenv("TARVEL_SHELLS_HIDDEN", (places->hidden + c.hidden).c_str(), 1);
        setenv("TARVEL_SHELLS_DIR", (places->launchpad + c.launchpad).c_str(), 1);
        ShellBundles b(q(program), q(icons), "");
        NamesTable names;
        ShellSync sync(q(apps), b, names);
        b.make(hidden_dir(), "com.a", "Alpha"); // as a running app's shell is made
        b.setLaunchpad("com.c", true, "Gamma");
        sync.pass(100);
        for (const std::string &app : {places->hidden + "/Alpha.app", places->launchpad + "/Gamma.app"}) {
            EXPECT_TRUE(fs::exists(app + "/Contents/MacOS/app")) << app << " with " << c.hidden;
            std::string pkg = app.find("Alpha") != std::string::npos ? "com.a" : "com.c";
            std::string entry = places->data + "/applications/org.tarvel.app.a." + pkg + ".desktop";
            EXPECT_EQ(shrig::entry_value(entry, "X-Tarvel-Bundle"), app) << c.hidden;
        }
    }
    for (const std::string &e : places->env()) putenv(strdup(e.c_str()));
}

// A shell deleted by the user (in the file manager) leaves no menu entry
// behind: the next sync removes it and its icons, whatever the list says;
// an entry whose bundle is now another app's shell goes too; the entries of
// shells still there, and the desktop's other entries, stay.
TEST_F(Folders, SyncRemovesTheEntriesOfShellsDeleted) {
    std::string apps = tmp + "/tarvel-apps.txt";
    drig::write_file(apps, "app com.a Alpha\napp com.b Beta\napp com.c Gamma\nend\n");
    icon("com.b", QColor(0, 0, 255));
    ShellBundles b(q(program), q(icons), "");
    NamesTable names;
    ShellSync sync(q(apps), b, names);
    fs::create_directories(places->hidden);
    b.make(q(places->hidden), "com.a", "Alpha");
    b.make(q(places->hidden), "com.b", "Beta");
    b.make(q(places->hidden), "com.c", "Gamma");
    auto entry = [&](const std::string &pkg) {
        return places->data + "/applications/org.tarvel.app.a." + pkg + ".desktop";
    };
    const std::string icon_b = places->data + "/icons/hicolor/256x256/apps/org.tarvel.app.a.com.b.png";
    const std::string other = places->data + "/applications/other.desktop",
                      loose = entry("com.loose"); // ours in name, naming no bundle
    drig::write_file(other, "[Desktop Entry]\nType=Application\nName=O\nExec=/bin/true\n"
                            "X-Tarvel-Bundle=" +
                                places->hidden + "/Gone.app\n");
    drig::write_file(loose, "[Desktop Entry]\nType=Application\nName=L\nExec=/bin/true\n");
    sync.pass(100);
    ASSERT_TRUE(fs::exists(entry("com.b")));
    ASSERT_TRUE(fs::exists(icon_b));

    fs::remove_all(places->hidden + "/Beta.app");
    // Gamma's bundle is now another app's shell.
    drig::write_file(places->hidden + "/Gamma.app/Contents/Info.plist",
                     plist_xml({{"TarvelPackage", "com.z"}, {"CFBundleIdentifier", "org.tarvel.app.a.com.z"}})
                         .toStdString());
    sync.pass(101);
    EXPECT_FALSE(fs::exists(entry("com.b")));
    EXPECT_FALSE(fs::exists(icon_b));
    EXPECT_FALSE(fs::exists(entry("com.c")));
    EXPECT_TRUE(fs::exists(entry("com.a")));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(loose));
}

// Requests before Android is up, on the test's clock: what opens when, what
// fails with which text, and what a waiting window does meanwhile.
class Requests : public Folders {
  protected:
    void SetUp() override {
        Folders::SetUp();
        apps = tmp + "/tarvel-apps.txt";
        r = std::make_unique<ShellRequests>(names);
        r->setAppList(q(apps));
        r->setIcons(q(icons));
        r->setClock([this] { return now; });
        r->setSettingsThere(true);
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

// Any program of the user can ask, one package after another, before
// Android is up: a few waiting windows at most, and only the first takes
// the focus.
TEST_F(Requests, AFloodOfAsksMakesAFewWindows) {
    for (int i = 0; i < 3 * ShellRequests::kMostWaiting; i++) r->asked(QString("com.flood%1").arg(i));
    EXPECT_EQ(r->waitingPackages().size(), ShellRequests::kMostWaiting);
    EXPECT_FALSE(r->waitingWindow("com.flood0")->view()->testAttribute(Qt::WA_ShowWithoutActivating));
    for (int i = 1; i < ShellRequests::kMostWaiting; i++)
        EXPECT_TRUE(r->waitingWindow(QString("com.flood%1").arg(i))
                        ->view()
                        ->testAttribute(Qt::WA_ShowWithoutActivating))
            << i;
    EXPECT_FALSE(r->waiting(QString("com.flood%1").arg(ShellRequests::kMostWaiting)));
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

// Without the settings (before the hand-off, or without an app list) the
// advice names only what the run has.
TEST_F(Requests, TheAdviceNamesWhatTheRunHas) {
    r->setSettingsThere(false);
    r->asked("com.a");
    now = 1180.5;
    r->timeOut();
    EXPECT_EQ(status("com.a"), text("Android did not start. See the logs in Tarvel's data folder.",
                                    "Android 没能启动。可以查看 Tarvel 数据文件夹里的 logs。"));
}

// The hub made alone, as start-up makes it: a start the launcher asks
// before Android is up waits where start-up's frame puts the app's window,
// until that window is on screen; another hub knows nothing of it.
TEST(Hub, AStartWaitsWhereStartUpSaysInItsOwnHub) {
    ShellsHub hub, other;
    hub.setFrameFor([](const QString &) { return QRectF(100, 80, 300, 400); });
    hub.openLater("com.hub", "Hub");
    QRectF placed = hub.waitingFrame("com.hub");
    EXPECT_EQ(placed.size(), QSizeF(300, 400));
    EXPECT_NEAR(placed.x(), 100, 2);
    EXPECT_FALSE(other.waitingFrame("com.hub").isValid());
    other.shown("com.hub");
    EXPECT_TRUE(hub.waitingFrame("com.hub").isValid()) << "the other hub's window is not this one's";
    hub.shown("com.hub");
    EXPECT_FALSE(hub.waitingFrame("com.hub").isValid());
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
