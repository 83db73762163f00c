// The idle pause stops the runners of this guest root and nothing else, and
// continues them on the events that ask for it and whenever the app ends;
// the vsync feed writes the refreshes into the composer's FIFO.
#include "drig.h"

#include "platform/clock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The state letter of a process (R, S, T ...), '?' when it is gone.
char state_of(int pid) {
    std::string s = drig::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = s.rfind(')');
    return at == std::string::npos || at + 2 >= s.size() ? '?' : s[at + 2];
}

bool stopped(int pid) {
    return state_of(pid) == 'T';
}

// A guest root with runners in it: agent fixtures waiting on FIFOs of
// their own, each a runner process of that root.
struct Guest {
    std::string root;
    std::vector<std::unique_ptr<drig::Proc>> runners;
    explicit Guest(const std::string &dir, int n) : root(dir + "/root") {
        fs::create_directories(root + "/system/bin");
        fs::copy_file(drig::guest_program("guest_agent_static"), root + "/system/bin/guest_agent");
        for (int i = 0; i < n; i++) {
            std::string d = "/data/r" + std::to_string(i);
            fs::create_directories(root + d);
            mkfifo((root + d + "/tarvel-cmd").c_str(), 0600);
            std::string spec = dir + "/spec" + std::to_string(i);
            drig::write_file(spec, "exe /system/bin/guest_agent\narg " + d + "\n");
            runners.push_back(
                std::make_unique<drig::Proc>(std::vector<std::string>{drig::runner(), root, spec}));
        }
        for (int i = 0; i < n; i++)
            EXPECT_TRUE(drig::wait_until(
                [&] {
                    return drig::read_file(root + "/data/r" + std::to_string(i) + "/agent-log.txt") ==
                           "ready\n";
                },
                60));
    }
    int stopped_count() const {
        int n = 0;
        for (auto &r : runners) n += stopped(r->pid());
        return n;
    }
};

class Pause : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = drig::scratch("display-pause");
        guest = std::make_unique<Guest>(dir, 2);
        other = std::make_unique<Guest>(drig::scratch("display-pause-other"), 1);
        tmp = guest->root + "/data/local/tmp";
        list = std::make_unique<drig::LayerList>(tmp + "/screen.layers", 320, 480);
        // A program that is no runner, at home in the root all the same.
        plain = std::make_unique<drig::Proc>(std::vector<std::string>{"sleep", "600"},
                                             std::vector<std::string>{}, guest->root);
    }
    void TearDown() override {
        for (auto &r : guest->runners) kill(r->pid(), SIGCONT);
    }
    std::unique_ptr<drig::Proc> display(std::vector<std::string> extra, std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {drig::display_program(), tmp + "/screen.layers", "--window"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
        return std::make_unique<drig::Proc>(argv, env);
    }
    void expect_bystanders_run() {
        EXPECT_FALSE(stopped(other->runners[0]->pid())) << "a runner of another root";
        EXPECT_FALSE(stopped(plain->pid())) << "a process that is no runner";
    }

    std::string dir, tmp;
    std::unique_ptr<Guest> guest, other;
    std::unique_ptr<drig::LayerList> list;
    std::unique_ptr<drig::Proc> plain;
};

TEST_F(Pause, SignalsStopAndContinueTheRunnersOfTheRoot) {
    auto d = display({"--headless", dir});
    ASSERT_TRUE(d->wait_log("[display] pause: guest root " + guest->root + " (SIGUSR1/SIGUSR2 only)\n"))
        << d->log();
    ASSERT_TRUE(d->wait_log("layer list"));
    d->signal(SIGUSR1);
    ASSERT_TRUE(d->wait_log("[display] pause: 2 runners stopped (SIGUSR1)\n")) << d->log();
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 2; }, 10));
    expect_bystanders_run();
    d->signal(SIGUSR1);
    d->signal(SIGUSR2);
    ASSERT_TRUE(d->wait_log("[display] pause: 2 runners continued (SIGUSR2)\n")) << d->log();
    EXPECT_EQ(d->count("runners stopped"), 1) << "a second stop while stopped does nothing";
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 0; }, 10));

    // The app opened again (SIGPWR stands for the Mac's SIGINFO).
    d->signal(SIGUSR1);
    ASSERT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 2; }, 10));
    d->signal(SIGPWR);
    ASSERT_TRUE(d->wait_log("[display] pause: 2 runners continued (Tarvel opened again)\n")) << d->log();
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 0; }, 10));

    // Ended by SIGTERM while the guest is stopped: the runners go on.
    d->signal(SIGUSR1);
    ASSERT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 2; }, 10));
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait(), 143);
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 0; }, 10));

    // Killed outright while the guest is stopped: its watcher continues them.
    d = display({"--headless", dir});
    ASSERT_TRUE(d->wait_log("layer list"));
    d->signal(SIGUSR1);
    ASSERT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 2; }, 10));
    kill(d->pid(), SIGKILL);
    EXPECT_EQ(d->wait(), 128 + SIGKILL);
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 0; }, 10));

    // A root that differs by a trailing "/" is another root.
    d = display({"--headless", dir, "--pause-root", guest->root + "/"});
    ASSERT_TRUE(d->wait_log("layer list"));
    d->signal(SIGUSR1);
    ASSERT_TRUE(d->wait_log("[display] pause: 0 runners stopped (SIGUSR1)\n")) << d->log();
    EXPECT_EQ(guest->stopped_count(), 0);
}

TEST_F(Pause, IdleRuleUnderAWindowManager) {
    drig::XSession x;
    std::string tasks = tmp + "/tarvel-tasks.txt";
    // No window shown since the start: the countdown never begins.
    drig::write_file(tasks, "end x\n");
    auto d = display({"--tasks", tasks, "--idle-pause", "1"}, {"TARVEL_WINDOW_MODE=phone"});
    ASSERT_TRUE(d->wait_log("layer list"));
    usleep(2500000);
    EXPECT_EQ(d->count("pause: every Android window closed"), 0) << d->log();

    // A window shown, then closed: the guest stops after the idle time.
    drig::write_file(tasks, "task 5 0 0 200 300 1 com.a\nend x\n");
    ASSERT_TRUE(d->wait_log("task 5 (com.a): window shown after")) << d->log();
    drig::write_file(tasks, "end y\n");
    ASSERT_TRUE(
        d->wait_log("[display] pause: every Android window closed; the guest stops in 1 s unless one is "
                    "shown\n"))
        << d->log();
    ASSERT_TRUE(d->wait_log("[display] pause: 2 runners stopped (every Android window closed)\n", 10))
        << d->log();
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 2; }, 10));
    expect_bystanders_run();

    // A window shown again continues them; minimized, it keeps them going.
    drig::write_file(tasks, "task 6 0 0 200 300 1 com.b\nend z\n");
    ASSERT_TRUE(d->wait_log("[display] pause: 2 runners continued (an Android window is shown again)\n", 10))
        << d->log();
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 0; }, 10));
    unsigned long id = 0;
    ASSERT_TRUE(drig::wait_until([&] { return !x.window_rect("com.b", &id).isEmpty(); }, 10));
    x.x("xdotool windowminimize " + std::to_string(id));
    usleep(3000000);
    EXPECT_EQ(d->count("pause: every Android window closed"), 1) << d->log();
    EXPECT_EQ(guest->stopped_count(), 0);

    // However the app ends, nothing stays stopped.
    drig::write_file(tasks, "end w\n");
    ASSERT_TRUE(drig::wait_until([&] { return d->count("2 runners stopped") == 2; }, 10)) << d->log();
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 2; }, 10));
    d->signal(SIGINT);
    EXPECT_EQ(d->wait(), 128 + SIGINT);
    EXPECT_TRUE(drig::wait_until([&] { return guest->stopped_count() == 0; }, 10));
}

TEST_F(Pause, VsyncStampsOnTheFifo) {
    std::string fifo = dir + "/vsync";
    mkfifo(fifo.c_str(), 0600);
    auto d = display({"--headless", dir, "--vsync", fifo}, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(d->wait_log("[display] vsync: main display link started (refresh period 16.67 ms)\n"))
        << d->log();
    // The app writes only once a reader has the FIFO open.
    int64_t empty_since = tarvel_clock_ns(TARVEL_CLOCK_UPTIME);
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(d->wait_log(
        "[display] vsync: the composer reads " + fifo + "; sending the main display's refreshes\n", 10));
    // A second of refreshes: about 60 stamps, rising, each on the clock. A
    // stamp is the time it was written: no later than its read, and no earlier
    // than the last read that found the FIFO empty (a reader kept from running
    // finds a backlog of older ones), but for the writer's own delay.
    std::vector<uint64_t> stamps;
    auto drain = [&] {
        for (;;) {
            int64_t before = tarvel_clock_ns(TARVEL_CLOCK_UPTIME);
            uint64_t s;
            if (read(fd, &s, 8) != 8) {
                empty_since = before;
                return;
            }
            stamps.push_back(s);
            EXPECT_LE((int64_t)s, tarvel_clock_ns(TARVEL_CLOCK_UPTIME));
            EXPECT_GT((int64_t)s, empty_since - 200000000);
        }
    };
    drain();
    int64_t from = tarvel_clock_ns(TARVEL_CLOCK_UPTIME), until = from + 1000000000;
    while (tarvel_clock_ns(TARVEL_CLOCK_UPTIME) < until) {
        drain();
        usleep(5000);
    }
    drain();
    auto in_second = std::count_if(stamps.begin(), stamps.end(),
                                   [&](uint64_t s) { return (int64_t)s >= from && (int64_t)s < until; });
    EXPECT_GT(in_second, 30);
    EXPECT_LT(in_second, 75);
    for (size_t i = 1; i < stamps.size(); i++) EXPECT_GT(stamps[i], stamps[i - 1]);

    // The reader goes away and comes back: the feed opens the FIFO again.
    close(fd);
    usleep(300000);
    fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    uint64_t s;
    EXPECT_TRUE(drig::wait_until([&] { return read(fd, &s, 8) == 8; }, 5));
    // A reader that never reads fills the FIFO; the app goes on.
    uint64_t beat = list->heartbeat();
    EXPECT_TRUE(drig::wait_until([&] { return list->heartbeat() > beat + 2000000000ull; }, 30));
    EXPECT_TRUE(d->running());
    close(fd);
}

} // namespace
