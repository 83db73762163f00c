// The launcher in the real display app, with the guest agent fixture under
// the runner: the app list and its cache, starts, the guest's answers and
// their texts, installs staged in the guest, force stop, and the window as
// a user sees it under Xvfb with openbox.
#include "agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

void append(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

TEST(Launcher, ListStartAndAnswers) {
    drig::Agent g("launcher-list");
    g.apps(drig::Agent::sample(30));
    g.start();
    drig::Proc d(
        with(g.display_args(), {"--headless", g.dir, "--launch", "com.example.app3", "--tap-after", "1"}),
        {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_LAUNCHER_CACHE=1"});
    ASSERT_TRUE(d.wait_log("[display] launcher: 30 apps\n")) << d.log();
    // The click of --launch: a start line, then the task's window.
    ASSERT_TRUE(g.got("start com.example.app3\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: start com.example.app3 (a window to come)\n"));
    EXPECT_TRUE(d.wait_log("task 100 (com.example.app3): a window")) << d.log();
    // The cache is the list's very text.
    EXPECT_TRUE(drig::wait_until([&] {
        return drig::read_file(g.tmp + "/tarvel-apps.txt.cache") ==
               drig::read_file(g.tmp + "/tarvel-apps.txt");
    }));
    // Answers: each line is logged; the last of a poll is the status.
    g.tell("uninstall com.example.app3");
    ASSERT_TRUE(d.wait_log("[display] guest: uninstall com.example.app3: Success\n")) << d.log();
    // The app has left the list by then: the text names its package.
    EXPECT_TRUE(d.wait_log("[display] launcher: 29 apps\n")) << "the agent's list without it";
    EXPECT_TRUE(d.wait_log("[display] launcher says: Uninstalled “com.example.app3”\n")) << d.log();
    // An answer cut inside a character and before its line feed waits for
    // its end; nothing of it is lost.
    std::string line = "clear-data com.example.app2: Failure 空间\n";
    append(g.tmp + "/tarvel-install.txt", line.substr(0, line.size() - 3));
    usleep(1500000);
    EXPECT_EQ(d.count("clear-data com.example.app2"), 0) << d.log();
    append(g.tmp + "/tarvel-install.txt", line.substr(line.size() - 3));
    EXPECT_TRUE(d.wait_log("[display] launcher says: Could not clear the data of “相机”: Failure 空间\n"))
        << d.log();
    EXPECT_EQ(d.count("[display] guest: "), 2);
    // A result file written anew is read from its start.
    drig::write_file(g.tmp + "/tarvel-install.txt", "clear-cache com.example.app0: Success 0\n");
    EXPECT_TRUE(d.wait_log("[display] launcher says: “Maps” has no cache to clear\n")) << d.log();
}

TEST(Launcher, CachedListUntilAndroidIsUp) {
    drig::Agent g("launcher-cache");
    drig::AppList five = drig::Agent::sample(5);
    std::string text;
    for (auto &[p, l] : five) text += "app " + p + " " + l + "\n";
    drig::write_file(g.tmp + "/tarvel-apps.txt.cache", text + "end\n");
    drig::Proc d(
        with(g.display_args(), {"--headless", g.dir, "--launch", "com.example.app1", "--tap-after", "0.5"}),
        {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_LAUNCHER_CACHE=1"});
    ASSERT_TRUE(d.wait_log("[display] launcher: 5 apps of the last session's list, Android still starting"))
        << d.log();
    ASSERT_TRUE(d.wait_log("[display] launcher: start com.example.app1 asked before Android is up\n"))
        << d.log();
    // Android comes up with a shorter list: the start goes at once, the list
    // on show only 8 s later.
    g.apps(drig::AppList(five.begin(), five.begin() + 3));
    g.start();
    ASSERT_TRUE(d.wait_log("[display] launcher: Android's own list is there (3 apps,")) << d.log();
    EXPECT_TRUE(g.got("start com.example.app1\n")) << d.log();
    EXPECT_EQ(d.count("[display] launcher: 3 apps\n"), 0);
    EXPECT_TRUE(d.wait_log("[display] launcher: 3 apps\n", 15)) << d.log();
    EXPECT_EQ(g.count("start com.example.app1\n"), 1);
}

} // namespace
