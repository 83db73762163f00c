// The shell program as the desktop runs it: from its bundle, telling the
// display app through notifications on the session bus (watched with
// dbus-monitor) and through the app defaults domain, starting the display
// app when none runs, staying while it is reported running, and ending by
// itself or by the user.
#include "shrig.h"

#include "common/prefs/PrefsStore.h"

#include <QJsonArray>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A bundle with an Info.plist of these keys and an executable.
void make_bundle(const std::string &app, const std::vector<std::pair<std::string, std::string>> &keys,
                 const std::string &exe_name, const std::string &exe_from) {
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
    for (const auto &k : keys) plist += "<key>" + k.first + "</key><string>" + k.second + "</string>\n";
    plist += "</dict></plist>\n";
    drig::write_file(app + "/Contents/Info.plist", plist);
    fs::create_directories(app + "/Contents/MacOS");
    fs::copy_file(exe_from, app + "/Contents/MacOS/" + exe_name, fs::copy_options::overwrite_existing);
    fs::permissions(app + "/Contents/MacOS/" + exe_name, fs::perms::owner_all);
}

class ShellProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = drig::scratch(std::string("shell-") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        bus = std::make_unique<shrig::Bus>(dir + "/bus");
        config = dir + "/config";
        // The display app's stand-in: its bundle's executable records each start.
        host = dir + "/Tarvel.app";
        std::string starter = dir + "/start.sh";
        drig::write_file(starter,
                         "#!/bin/sh\necho \"started [$*] TARVEL_FOO=$TARVEL_FOO\" >> " + dir + "/starts\n");
        make_bundle(host, {{"CFBundleIdentifier", "org.tarvel.app"}, {"CFBundleExecutable", "start"}},
                    "start", starter);
        // The preferences tool that the display app's bundle carries.
        fs::create_directories(host + "/Contents/Resources/bin");
        fs::copy_file(shrig::bundle() + "/Contents/Resources/bin/tarvel_prefs",
                      host + "/Contents/Resources/bin/tarvel_prefs");
    }
    void TearDown() override { shrig::end_programs_under(dir); }

    std::string shell(const std::string &pkg, const std::string &host_path,
                      const std::string &folder = "shells") {
        std::string app = dir + "/" + folder + "/" + pkg + ".app";
        std::vector<std::pair<std::string, std::string>> keys = {
            {"CFBundleIdentifier", "org.tarvel.app.a." + pkg},
            {"CFBundleExecutable", "app"},
            {"TarvelPackage", pkg}};
        if (!host_path.empty()) keys.push_back({"TarvelHost", host_path});
        make_bundle(app, keys, "app", shrig::shell_program());
        return app + "/Contents/MacOS/app";
    }
    std::unique_ptr<drig::Proc> run(const std::string &exe, std::vector<std::string> args = {},
                                    std::vector<std::string> env = {}) {
        args.insert(args.begin(), exe);
        env.insert(env.end(), {bus->env(), "XDG_CONFIG_HOME=" + config, "QT_QPA_PLATFORM=offscreen"});
        return std::make_unique<drig::Proc>(args, env);
    }
    // A running copy of the display app, as the shells find it: a program of
    // a bundle with the display app's identifier.
    std::unique_ptr<drig::Proc> running_display(const std::string &app) {
        make_bundle(app, {{"CFBundleIdentifier", "org.tarvel.app"}, {"CFBundleExecutable", "sleep"}}, "sleep",
                    "/bin/sleep");
        auto p = std::make_unique<drig::Proc>(std::vector<std::string>{app + "/Contents/MacOS/sleep", "120"});
        drig::wait_until([&] { return !shrig::programs_under(app).empty(); }, 10);
        return p;
    }
    std::string starts() const { return drig::read_file(dir + "/starts"); }
    QJsonValue stored(const char *key) const {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        return PrefsStore("org.tarvel.app").stored(key);
    }
    bool saw(const char *suffix, const std::string &pkg, double timeout = 20) const {
        return drig::wait_until([&] { return shrig::saw_note(bus->seen(), suffix, pkg); }, timeout);
    }
    int count(const char *suffix, const std::string &pkg) const {
        return shrig::count_note(bus->seen(), suffix, pkg);
    }

    std::string dir, config, host;
    std::unique_ptr<shrig::Bus> bus;
};

TEST_F(ShellProgram, AttachedWithoutTheDisplayAppEndsQuietly) {
    auto p = run(shell("com.s1.a", host), {"--attach"}, {"TARVEL_DATA=1"});
    ASSERT_TRUE(saw(".shell.hello", "com.s1.a")) << bus->seen() << p->log();
    std::string hello = shrig::notes(bus->seen(), ".shell.hello", "com.s1.a")[0];
    EXPECT_NE(hello.find("variant             int32 " + std::to_string(p->pid())), std::string::npos)
        << hello;
    EXPECT_EQ(shrig::note_value(hello, "host"), host) << hello;
    EXPECT_EQ(p->wait(40), 0) << "quits by itself 15 s after its start";
    EXPECT_EQ(count(".shell.open", "com.s1.a"), 0) << "an attached shell asks for nothing\n" << bus->seen();
    EXPECT_EQ(count(".shell.close", "com.s1.a"), 0) << "nor says it was closed";
    EXPECT_EQ(starts(), "") << "and starts no display app";
}

TEST_F(ShellProgram, TwoShellsStartTheDisplayAppOnce) {
    std::vector<std::string> env = {"TARVEL_DATA=1", "TARVEL_FOO=bar"};
    auto a = run(shell("com.s2.a", host), {}, env);
    ASSERT_TRUE(drig::wait_until([&] { return !starts().empty(); }, 20)) << a->log();
    auto b = run(shell("com.s2.b", host), {}, env);
    ASSERT_TRUE(saw(".shell.open", "com.s2.b")) << bus->seen() << b->log();
    EXPECT_EQ(starts(), "started [] TARVEL_FOO=bar\n") << "started once, with the TARVEL_ variables";
    QJsonArray asked = stored("TarvelOpenOnLaunch").toArray();
    EXPECT_EQ(asked, QJsonArray({"com.s2.a", "com.s2.b"})) << "the second one last";
    double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    EXPECT_NEAR(stored("TarvelOpenOnLaunchAt").toDouble(), now, 20);
    EXPECT_NEAR(stored("TarvelStartedByShellAt").toDouble(), now, 20);

    // Not yet listed as running: the request goes out again every 2 s.
    EXPECT_TRUE(drig::wait_until([&] { return count(".shell.open", "com.s2.a") >= 2; }, 10)) << bus->seen();

    // Listed as running, then no more: a quits 2.5 s after the last listing,
    // without a close.
    for (int i = 0; i < 3; i++) {
        bus->post(".shells.running", "{'packages': <['com.s2.a']>}");
        usleep(700000);
    }
    int opens = count(".shell.open", "com.s2.a");
    EXPECT_EQ(a->wait(15), 0);
    EXPECT_EQ(count(".shell.open", "com.s2.a"), opens) << "a seen shell asks no more";
    EXPECT_EQ(count(".shell.close", "com.s2.a"), 0) << bus->seen();

    // The user quits b: its app's windows are to close.
    EXPECT_TRUE(b->running());
    b->signal(SIGTERM);
    EXPECT_EQ(b->wait(10), 0);
    EXPECT_TRUE(saw(".shell.close", "com.s2.b")) << bus->seen();
    EXPECT_EQ(starts(), "started [] TARVEL_FOO=bar\n");
}

TEST_F(ShellProgram, LaunchedAgainItAsksAgain) {
    auto display = running_display(dir + "/Running.app");
    // The same app's shell of another installation runs already: it is
    // another application, and keeps this one from nothing.
    auto other = run(shell("com.s3.a", dir + "/Running.app", "elsewhere"), {"--attach"});
    ASSERT_TRUE(saw(".shell.hello", "com.s3.a")) << other->log();
    std::string exe = shell("com.s3.a", dir + "/Running.app");
    auto first = run(exe, {"--attach"});
    ASSERT_TRUE(drig::wait_until([&] { return count(".shell.hello", "com.s3.a") == 2; }, 20))
        << bus->seen() << first->log();
    EXPECT_EQ(count(".shell.open", "com.s3.a"), 0);

    auto attach_again = run(exe, {"--attach"});
    EXPECT_EQ(attach_again->wait(10), 0);
    auto again = run(exe);
    EXPECT_EQ(again->wait(10), 0) << "the running shell takes it";
    ASSERT_TRUE(saw(".shell.open", "com.s3.a")) << bus->seen();
    std::string open = shrig::notes(bus->seen(), ".shell.open", "com.s3.a")[0];
    EXPECT_NE(open.find("int32 " + std::to_string(first->pid())), std::string::npos)
        << "asked by the shell of this bundle\n"
        << open;
    EXPECT_EQ(count(".shell.hello", "com.s3.a"), 2) << "no third shell started";
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(other->running());
    EXPECT_EQ(starts(), "");
}

TEST_F(ShellProgram, AnotherCopyOfTheDisplayAppRuns) {
    auto display = running_display(dir + "/Other.app");
    // Without TARVEL_DATA the running copy is used, and the host is not named.
    auto p = run(shell("com.s4.a", host));
    ASSERT_TRUE(saw(".shell.open", "com.s4.a")) << bus->seen() << p->log();
    EXPECT_EQ(shrig::note_value(shrig::notes(bus->seen(), ".shell.hello", "com.s4.a")[0], "host"), host);
    EXPECT_EQ(shrig::note_value(shrig::notes(bus->seen(), ".shell.open", "com.s4.a")[0], "host"), "")
        << "the running copy is not the host's\n"
        << bus->seen();
    EXPECT_EQ(starts(), "");
    p->signal(SIGKILL);
    p->wait();
    // With it, only the copy at the host counts: it is started.
    auto q = run(shell("com.s4.b", host), {}, {"TARVEL_DATA=1"});
    EXPECT_TRUE(drig::wait_until([&] { return !starts().empty(); }, 20)) << q->log();
}

TEST_F(ShellProgram, NoDisplayAppToBeFound) {
    auto p = run(shell("com.s5.a", dir + "/Gone.app"), {}, {"TARVEL_DATA=1"});
    EXPECT_EQ(p->wait(20), 0);
    EXPECT_NE(p->log().find("找不到 Tarvel 这个应用要通过 Tarvel 打开。请重新安装 Tarvel。"),
              std::string::npos)
        << p->log();
    EXPECT_TRUE(saw(".shell.close", "com.s5.a")) << "an ordinary quit\n" << bus->seen();
}

TEST_F(ShellProgram, NotAShell) {
    std::string app = dir + "/Plain.app";
    make_bundle(app, {{"CFBundleExecutable", "app"}}, "app", shrig::shell_program());
    auto p = run(app + "/Contents/MacOS/app");
    EXPECT_EQ(p->wait(10), 0);
    EXPECT_EQ(count(".shell.hello", ""), 0) << bus->seen();
}

} // namespace
