// The app shells with the real programs: the display app (run from a bundle
// of the test's own, so that its shells name it as their host) under Xvfb
// with openbox, the guest agent fixture under the runner, shells started from
// their desktop entries as a desktop starts them, and the notifications
// watched on a session bus of the test's own.
#include "agent.h"
#include "shrig.h"

#include "common/apps/plist_json.h"
#include "common/prefs/PrefsStore.h"

#include <QJsonArray>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

QString q(const std::string &s) {
    return QString::fromStdString(s);
}

class Shells : public ::testing::Test {
  protected:
    void SetUp() override {
        agent = std::make_unique<drig::Agent>(
            std::string("shells-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir = agent->dir;
        places = std::make_unique<shrig::Places>(dir);
        bus = std::make_unique<shrig::Bus>(dir + "/bus");
        app = shrig::bundle_copy(dir, "exit 0\n");
    }
    void TearDown() override {
        display.reset();
        shrig::end_programs_under(dir);
    }
    // What every program of the test runs with, as the desktop session
    // gives it: the bus, the folders, and only the test's own display app
    // counting for its shells.
    std::vector<std::string> env(std::vector<std::string> more = {}) const {
        std::vector<std::string> e = places->env();
        e.insert(e.end(), {bus->env(), "TARVEL_DATA=1", "TARVEL_WINDOW_MODE=phone"});
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    // The display app's arguments, run from the test's bundle.
    std::vector<std::string> display_args() const {
        std::vector<std::string> argv = agent->display_args();
        argv[0] = app + "/Contents/MacOS/tarvel_display";
        argv.push_back("--verbose");
        return argv;
    }
    void start_display(std::vector<std::string> more_env = {}) {
        display = std::make_unique<drig::Proc>(display_args(), env(more_env), dir);
    }
    // The agent publishes this app list (again).
    void publish(const drig::AppList &list) const {
        agent->apps(list);
        agent->tell("x-apps");
    }
    std::string entry(const std::string &pkg) const {
        return places->data + "/applications/org.tarvel.app.a." + pkg + ".desktop";
    }
    // Runs a shell's Exec line from its desktop entry, as a desktop does.
    std::unique_ptr<drig::Proc> exec(const std::string &pkg) const {
        return std::make_unique<drig::Proc>(shrig::exec_argv(shrig::entry_value(entry(pkg), "Exec")), env());
    }
    QJsonObject info(const std::string &bundle) const {
        return plist_read(q(bundle + "/Contents/Info.plist"));
    }
    std::string dlog() const { return display->log(); }

    std::string dir, app;
    std::unique_ptr<drig::Agent> agent;
    std::unique_ptr<shrig::Places> places;
    std::unique_ptr<shrig::Bus> bus;
    std::unique_ptr<drig::Proc> display;
};

TEST_F(Shells, BundlesForTheListAndTheRunningApp) {
    drig::XSession x;
    agent->apps({{"com.t1.a", "Alpha"}, {"com.t1.b", "Beta/Two: x"}, {"com.t1.c", "Gamma"}});
    agent->start("task 5 20 40 260 440 self com.t1.a\n");
    start_display({"TARVEL_LAUNCHPAD_TEST=2:com.t1.b:keep"});

    // The running app's shell, in the hidden folder, opened attached.
    const std::string a = places->hidden + "/Alpha.app", b = places->launchpad + "/Beta-Two- x.app";
    ASSERT_TRUE(display->wait_log("[display] shells: Alpha.app for com.t1.a\n", 40)) << dlog();
    ASSERT_TRUE(display->wait_log("[display] shells: com.t1.b added to Launchpad (" + b + ")\n", 20))
        << dlog();
    ASSERT_TRUE(
        drig::wait_until([&] { return shrig::saw_note(bus->seen(), ".shell.hello", "com.t1.a"); }, 20))
        << bus->seen();
    std::vector<int> shells = shrig::programs_under(a);
    ASSERT_EQ(shells.size(), 1u);
    EXPECT_NE(drig::read_file("/proc/" + std::to_string(shells[0]) + "/cmdline").find("--attach"),
              std::string::npos);
    EXPECT_TRUE(drig::wait_until([&] {
        return shrig::count_note(bus->seen(), ".shells.running", "com.t1.a") >= 2;
    })) << "the running app is told every second\n"
        << bus->seen();

    std::string why;
    for (const auto &[bundle, pkg, label, hidden] :
         {std::tuple{a, "com.t1.a", "Alpha", true}, std::tuple{b, "com.t1.b", "Beta/Two: x", false}}) {
        QJsonObject i = info(bundle);
        EXPECT_EQ(i.value("CFBundleIdentifier").toString(), QString("org.tarvel.app.a.") + pkg);
        EXPECT_EQ(i.value("TarvelPackage").toString(), pkg);
        EXPECT_EQ(i.value("CFBundleName").toString(), label);
        EXPECT_EQ(i.value("CFBundleExecutable").toString(), "app");
        EXPECT_EQ(i.value("TarvelShell").toDouble(), 1);
        EXPECT_EQ(i.value("TarvelHost").toString().toStdString(), app);
        EXPECT_EQ(drig::read_file(bundle + "/Contents/MacOS/app"),
                  drig::read_file(app + "/Contents/Resources/bin/tarvel_shell"));
        auto parts = shrig::read_icns(bundle + "/Contents/Resources/app.icns", &why);
        ASSERT_EQ(parts.size(), 6u) << bundle << ": " << why;
        int sizes[] = {1024, 512, 256, 128, 256, 512};
        for (int k = 0; k < 6; k++) EXPECT_EQ(parts[k].image.width(), sizes[k]);
        EXPECT_EQ(shrig::validate_entry(entry(pkg)), "") << pkg;
        EXPECT_EQ(shrig::entry_value(entry(pkg), "NoDisplay"), hidden ? "true" : "");
        std::string icon =
            places->data + "/icons/hicolor/128x128/apps/" + shrig::entry_value(entry(pkg), "Icon") + ".png";
        EXPECT_TRUE(fs::exists(icon)) << icon;
        EXPECT_GE(display->count("[display] shells: recorded /usr/bin/codesign -s - -f " + bundle + " "), 1);
    }
    EXPECT_FALSE(fs::exists(entry("com.t1.c"))) << "an app that never ran has no shell";

    // The app leaves the list: its shell goes a minute later, with no other
    // list (the agent writes one when the packages change).
    const drig::AppList without_b = {{"com.t1.a", "Alpha"}, {"com.t1.c", "Gamma"}};
    publish(without_b);
    ASSERT_TRUE(display->wait_log("[display] shells: com.t1.b not in the app list\n", 10)) << dlog();
    EXPECT_TRUE(fs::exists(b));
    ASSERT_TRUE(display->wait_log("[display] shells: Beta-Two- x.app removed (its app is gone)\n", 90))
        << dlog();
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(entry("com.t1.b")));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(entry("com.t1.a")));
}

TEST_F(Shells, ExecOpensTheApp) {
    drig::XSession x;
    agent->apps({{"com.t2.a", "Alpha"}, {"com.t2.b", "Beta"}});
    agent->start();
    // Shells of running apps off: the only shell is the one the user opens.
    start_display({"TARVEL_LAUNCHPAD_TEST=1:com.t2.a:keep", "TARVEL_SHELLS=0"});
    ASSERT_TRUE(display->wait_log("[display] shells: com.t2.a added to Launchpad", 30)) << dlog();
    ASSERT_TRUE(display->wait_log("[display] shells: Alpha.app for com.t2.a\n", 30)) << dlog();

    auto shell = exec("com.t2.a");
    ASSERT_TRUE(display->wait_log("[display] shells: open com.t2.a\n", 20)) << dlog() << shell->log();
    ASSERT_TRUE(agent->got("start com.t2.a\n")) << agent->log();
    ASSERT_TRUE(display->wait_log("task 100 (com.t2.a): window shown after", 20)) << dlog();
    std::string front;
    EXPECT_TRUE(drig::wait_until(
        [&] {
            front = x.x("xdotool getactivewindow getwindowname");
            return front == "com.t2.a\n" || front == "Alpha\n";
        },
        10))
        << "the app's window is raised: " << front;
    x.screenshot().save(q(dir + "/raised.png"));
    // Listed as running, the shell stays; no second (attached) one is opened.
    ASSERT_TRUE(
        drig::wait_until([&] { return shrig::saw_note(bus->seen(), ".shells.running", "com.t2.a"); }));
    int running = shrig::count_note(bus->seen(), ".shells.running", "");
    EXPECT_TRUE(drig::wait_until(
        [&] { return shrig::count_note(bus->seen(), ".shells.running", "") > running + 1; }));
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(shrig::programs_under(places->launchpad).size(), 1u);
    EXPECT_TRUE(shrig::programs_under(places->hidden).empty());

    // Open requests not for this display app, or with no package in them,
    // are not taken; a plain one is.
    bus->post(".shell.open", shrig::shell_info("com.t2.b", "/elsewhere/Tarvel.app"));
    bus->post(".shell.open", shrig::shell_info("com.t2.b\\nuninstall com.t2.a"));
    bus->post(".shell.open", shrig::shell_info("com.t2.b", app));
    ASSERT_TRUE(agent->got("start com.t2.b\n")) << agent->log() << dlog();
    EXPECT_EQ(agent->count("start com.t2.b"), 1) << agent->log();
    EXPECT_EQ(agent->log().find("uninstall"), std::string::npos) << agent->log();

    // The user quits the shell: the app's window is asked to close.
    shell->signal(SIGTERM);
    EXPECT_EQ(shell->wait(10), 0);
    EXPECT_TRUE(display->wait_log("[display] shells: close com.t2.a\n", 10)) << dlog();
    EXPECT_TRUE(agent->got("close 100\n")) << agent->log();
}

TEST_F(Shells, StartsTheDisplayAppAndWaitsForAndroid) {
    drig::XSession x;
    agent->apps({{"com.t3.a", "Alpha"}});
    agent->start();
    // The bundle's launch script hands the display app the guest's arguments.
    std::string proj = dir + "/proj";
    fs::create_directories(proj + "/build");
    // The project's guest root, where the early waiting windows look for icons.
    fs::create_symlink(agent->root, proj + "/build/rootfs");
    std::string script = "echo '" + proj + "'\nexec >/dev/null 2>&1\nhand=\"" + proj +
                         "/build/display-launch.$TARVEL_DISPLAY_PID\"\nprintf '%s\\0' '" + proj + "' '" +
                         proj + "/display.log' ";
    std::vector<std::string> args = display_args();
    args.erase(args.begin());
    script += std::to_string(args.size());
    for (const std::string &a : args) script += " '" + a + "'";
    script += " > \"$hand.new\"\nmv \"$hand.new\" \"$hand\"\n"
              "while kill -0 \"$TARVEL_DISPLAY_PID\" 2>/dev/null; do sleep 0.5; done\n";
    app = shrig::bundle_copy(dir, script);

    // A shell made by an earlier run of the display app.
    start_display({"TARVEL_LAUNCHPAD_TEST=0:com.t3.a:keep"});
    ASSERT_TRUE(display->wait_log("[display] shells: Alpha.app for com.t3.a\n", 30)) << dlog();
    display->signal(SIGTERM);
    display->wait(10);
    fs::remove(agent->tmp + "/tarvel-apps.txt");

    // Android is not up: the shell starts the display app through the
    // bundle's launch stub, which shows a waiting window for the app.
    auto shell = exec("com.t3.a");
    std::string log = proj + "/display.log";
    ASSERT_TRUE(shell->wait_log("[display] shells: com.t3.a: waiting window shown\n", 30)) << shell->log();
    EXPECT_TRUE(shell->wait_log("[display] shells: waiting windows before the boot for com.t3.a\n", 10));
    ASSERT_TRUE(drig::wait_until([&] {
        return drig::read_file(log).find("shells: started for com.t3.a") != std::string::npos;
    })) << drig::read_file(log);
    QRect waiting;
    ASSERT_TRUE(drig::wait_until([&] { return !(waiting = x.window_rect("Alpha")).isEmpty(); }, 10));
    usleep(500000);
    x.screenshot().save(q(dir + "/waiting.png"));
    setenv("XDG_CONFIG_HOME", places->config.c_str(), 1);
    PrefsStore prefs("org.tarvel.app");
    EXPECT_TRUE(prefs.stored("TarvelOpenOnLaunch").isUndefined()) << "the request is taken, and gone";

    // Opened again: only raised.
    auto again = exec("com.t3.a");
    EXPECT_EQ(again->wait(10), 0);
    ASSERT_TRUE(drig::wait_until([&] {
        return drig::read_file(log).find("shells: open com.t3.a") != std::string::npos;
    })) << drig::read_file(log);
    // Another app asked for meanwhile, one Android does not have.
    bus->post(".shell.open", shrig::shell_info("com.t3.gone"));
    ASSERT_TRUE(drig::wait_until([&] {
        return drig::read_file(log).find("shells: com.t3.gone: waiting window shown") != std::string::npos;
    })) << drig::read_file(log);
    std::string all = shell->log() + drig::read_file(log);
    EXPECT_EQ(all.find("com.t3.a: waiting window shown"), all.rfind("com.t3.a: waiting window shown"))
        << "one waiting window";
    EXPECT_EQ(agent->log().find("start"), std::string::npos);

    // Android comes up: the app opens, and its window takes the waiting one's place.
    agent->tell("x-apps");
    ASSERT_TRUE(agent->got("start com.t3.a\n", 20)) << agent->log() << drig::read_file(log);
    EXPECT_NE(drig::read_file(log).find("shells: Android up, 2 app(s) asked for meanwhile"),
              std::string::npos);
    ASSERT_TRUE(drig::wait_until([&] {
        return drig::read_file(log).find("shells: com.t3.a: its window in place of the waiting one") !=
               std::string::npos;
    })) << drig::read_file(log);
    EXPECT_EQ(drig::read_file(log).find("com.t3.a: its waiting window closed"), std::string::npos);

    // The app Android does not have fails a minute after Android came up.
    ASSERT_TRUE(drig::wait_until(
        [&] {
            return drig::read_file(log).find("shells: com.t3.gone: This app is no longer in Android.\n") !=
                   std::string::npos;
        },
        90))
        << drig::read_file(log);
    x.x("xdotool search --name '^com.t3.gone$' windowactivate --sync");
    usleep(300000);
    x.screenshot().save(q(dir + "/failed.png"));
    // The main menu's keys answer in a waiting window as in every other:
    // Ctrl+M minimizes it.
    x.x("xdotool key ctrl+m");
    EXPECT_TRUE(drig::wait_until(
        [&] { return x.x("xdotool search --onlyvisible --name '^com.t3.gone$'").empty(); }, 10));
    // Closing it withdraws the request.
    x.x("xdotool search --name '^com.t3.gone$' windowactivate --sync key alt+F4");
    EXPECT_TRUE(drig::wait_until(
        [&] {
            return drig::read_file(log).find("shells: com.t3.gone: its waiting window closed") !=
                   std::string::npos;
        },
        10))
        << drig::read_file(log);
}

// A waiting window opened through its shell while the display app is closed
// gives up after three minutes, whatever the launch script hands over: no
// hand-off at all, a display app without the app list (no shells, no
// settings), or one with both. The display app runs on a clock of its own
// (libfaketime, its offset read from a file): the test moves that clock three
// minutes on, and the app sees three minutes pass at once.
TEST_F(Shells, AWaitingWindowGivesUpAfterThreeMinutes) {
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    ASSERT_TRUE(fs::exists(faketime)) << "libfaketime (scripts/setup.sh installs it)";
    drig::XSession x;
    agent->apps({{"com.t5.a", "Alpha"}});
    agent->start();
    std::string proj = dir + "/proj";
    fs::create_directories(proj + "/build");
    fs::create_symlink(agent->root, proj + "/build/rootfs");
    // A shell made by an earlier run; then Android is not up.
    start_display({"TARVEL_LAUNCHPAD_TEST=0:com.t5.a:keep"});
    ASSERT_TRUE(display->wait_log("[display] shells: Alpha.app for com.t5.a\n", 30)) << dlog();
    display->signal(SIGTERM);
    display->wait(10);
    fs::remove(agent->tmp + "/tarvel-apps.txt");
    // The bundle's executable starts the display app on the clock of the
    // offset file.
    std::string clock = dir + "/clock";
    std::string macos = app + "/Contents/MacOS";
    fs::rename(macos + "/tarvel_launch", macos + "/tarvel_launch.stub");
    drig::write_file(macos + "/tarvel_launch",
                     "#!/bin/sh\nexport LD_PRELOAD='" + faketime + "' FAKETIME_TIMESTAMP_FILE='" + clock +
                         "' FAKETIME_CACHE_DURATION=1\nexec \"$(dirname \"$0\")/tarvel_launch.stub\" \"$@\"\n");
    fs::permissions(macos + "/tarvel_launch", fs::perms::owner_all);

    const std::string log = proj + "/display.log";
    const std::string settings_text = "Android did not start. Restart it from Tarvel's settings, or see the logs "
                                      "in Tarvel's data folder.",
                      bare_text = "Android did not start. See the logs in Tarvel's data folder.";
    struct Case {
        const char *what;
        bool hands_over, with_apps;
        const std::string &text;
    } cases[] = {
        {"no hand-off", false, false, bare_text},
        {"a hand-off without the app list", true, false, bare_text},
        {"a hand-off with the app list and icons", true, true, settings_text},
    };
    setenv("XDG_CONFIG_HOME", places->config.c_str(), 1);
    for (const Case &c : cases) {
        drig::write_file(clock, "+0\n");
        // Each case's shell starts the display app anew (the shell before
        // started one less than 30 s ago).
        PrefsStore("org.tarvel.app").set("TarvelStartedByShellAt", QJsonValue(QJsonValue::Undefined));
        fs::remove(log);
        std::string script = "echo '" + proj + "'\nexec >/dev/null 2>&1\n";
        if (c.hands_over) {
            std::vector<std::string> args = display_args();
            args.erase(args.begin());
            if (!c.with_apps)
                for (const char *o : {"--apps", "--icons"}) {
                    auto at = std::find(args.begin(), args.end(), o);
                    args.erase(at, at + 2);
                }
            script += "hand=\"" + proj + "/build/display-launch.$TARVEL_DISPLAY_PID\"\nprintf '%s\\0' '" + proj +
                      "' '" + log + "' " + std::to_string(args.size());
            for (const std::string &a : args) script += " '" + a + "'";
            script += " > \"$hand.new\"\nmv \"$hand.new\" \"$hand\"\n";
        }
        script += "while kill -0 \"$TARVEL_DISPLAY_PID\" 2>/dev/null; do sleep 0.5; done\n";
        drig::write_file(app + "/Contents/Resources/tarvel-launch.sh", script);
        auto shell = exec("com.t5.a");
        // The display app's log goes to the launch script's log file once it is handed over.
        auto logs = [&] { return shell->log() + drig::read_file(log); };
        ASSERT_TRUE(drig::wait_until(
            [&] { return logs().find("[display] shells: com.t5.a: waiting window shown\n") != std::string::npos; },
            30))
            << c.what << "\n"
            << logs();
        if (c.hands_over) {
            ASSERT_TRUE(drig::wait_until(
                [&] { return drig::read_file(log).find("[display] started with the app") != std::string::npos; },
                30))
                << c.what << "\n"
                << logs();
        }
        if (c.with_apps) {
            ASSERT_TRUE(drig::wait_until(
                [&] { return drig::read_file(log).find("shells: started for com.t5.a") != std::string::npos; },
                30))
                << c.what << "\n"
                << logs();
        }
        usleep(1500000);
        EXPECT_EQ(logs().find("com.t5.a: Android did not start"), std::string::npos) << c.what;
        // Three minutes on, for the display app.
        drig::write_file(clock, "+181\n");
        EXPECT_TRUE(drig::wait_until(
            [&] { return logs().find("[display] shells: com.t5.a: " + c.text + "\n") != std::string::npos; }, 20))
            << c.what << "\n"
            << logs();
        x.x("xdotool search --name '^Alpha$' windowactivate --sync");
        usleep(300000);
        x.screenshot().save(q(dir + "/gave-up-" + std::to_string(&c - cases) + ".png"));
        shrig::end_programs_under(app);
        shell->wait(10);
    }
}

TEST_F(Shells, RequestsLeftAtLaunch) {
    // Android not up: no complete list yet.
    drig::write_file(agent->tmp + "/tarvel-apps.txt", "app com.t4.a Alpha\napp com.t4.b Beta\n");
    constexpr double kNone = 1e9; // the key is not stored
    struct {
        const char *what;
        QJsonValue asked;
        double at, by_shell; // seconds before the display app's start
        const char *started; // the apps taken, or null: the request is old
        double age;          // the age it is logged with
    } cases[] = {
        // A request without a time is taken whatever its age, however long
        // ago a shell last started the app.
        {"no time, and no shell started the app", "com.t4.a", kNone, kNone, "com.t4.a", 0},
        {"no time, a shell started the app an hour ago", QJsonArray{"com.t4.a"}, kNone, 3600, "com.t4.a", 0},
        {"three minutes old", QJsonArray{"com.t4.a"}, 180, 180, nullptr, 180},
        {"from the future", "com.t4.a", -100, kNone, nullptr, -100},
        {"two apps, just now", QJsonArray{"com.t4.a", "com.t4.b"}, 5, 5, "com.t4.a, com.t4.b", 0},
        {"only package names taken", QJsonArray{"", 5, "../x", "com.t4.b\nuninstall com.t4.a", "com.t4.a"}, 5,
         5, "com.t4.a", 0},
    };
    setenv("XDG_CONFIG_HOME", places->config.c_str(), 1);
    auto stored = [](double ago) {
        return ago == kNone ? QJsonValue(QJsonValue::Undefined)
                            : QJsonValue(QDateTime::currentMSecsSinceEpoch() / 1000.0 - ago);
    };
    for (const auto &c : cases) {
        PrefsStore prefs("org.tarvel.app");
        prefs.set("TarvelOpenOnLaunch", c.asked);
        prefs.set("TarvelOpenOnLaunchAt", stored(c.at));
        prefs.set("TarvelStartedByShellAt", stored(c.by_shell));
        start_display({"QT_QPA_PLATFORM=offscreen"});
        if (c.started) {
            EXPECT_TRUE(display->wait_log(std::string("shells: started for ") + c.started + "\n", 20))
                << c.what << "\n"
                << dlog();
            EXPECT_TRUE(display->wait_log("shells: com.t4.a: waiting window shown", 10)) << c.what;
        } else {
            const std::string old = "[display] shells: an old request to open com.t4.a (";
            ASSERT_TRUE(display->wait_log(old, 20)) << c.what << "\n" << dlog();
            std::string l = dlog();
            double age = atof(l.c_str() + l.find(old) + old.size());
            // The display app starts some seconds after the request was stored.
            EXPECT_NEAR(age, c.age, 30) << c.what;
            EXPECT_NE(l.find(" s ago) not taken\n"), std::string::npos) << c.what;
            EXPECT_EQ(l.find("started for"), std::string::npos) << c.what;
        }
        // Both keys go, taken or not.
        EXPECT_TRUE(drig::wait_until(
            [&] {
                PrefsStore p("org.tarvel.app");
                return p.stored("TarvelOpenOnLaunch").isUndefined() &&
                       p.stored("TarvelOpenOnLaunchAt").isUndefined();
            },
            10))
            << c.what;
        display.reset();
    }
}

} // namespace
