// The touch injector on FIFOs standing for the guest's touch screen and
// keyboard: the records of every request and input line, how they are
// grouped into writes, and a FIFO that is full or loses its reader.
#include "rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

namespace {

using recs = std::vector<std::array<int, 3>>; // type, code, value

recs operator+(recs a, const recs &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
recs down(int id, int x, int y) {
    return {{3, 47, 0}, {3, 57, id}, {3, 53, x}, {3, 54, y}, {1, 330, 1}, {0, 0, 0}};
}
recs move(int x, int y) {
    return {{3, 53, x}, {3, 54, y}, {0, 0, 0}};
}
recs up() {
    return {{3, 57, -1}, {1, 330, 0}, {0, 0, 0}};
}
recs press(int code, bool shift = false) {
    recs r = {{1, code, 1}, {0, 0, 0}, {1, code, 0}, {0, 0, 0}};
    if (shift) r = recs{{1, 42, 1}, {0, 0, 0}} + r + recs{{1, 42, 0}, {0, 0, 0}};
    return r;
}

std::string tool() {
    return rig::host_program("tools/tarvel_touch");
}

// The two FIFOs with a reading end each, opened before the tool runs.
struct devices {
    std::string touch, keys;
    int tfd = -1, kfd = -1;
    ~devices() {
        close(tfd);
        close(kfd);
    }
};

void make_devices(devices &d, const std::string &name, const char *touch_name = "event0") {
    std::string dir = rig::scratch(name) + "/dev/input";
    mkdir((dir.substr(0, dir.size() - 6)).c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    d.touch = dir + "/" + touch_name;
    d.keys = dir + "/event1";
    ASSERT_EQ(mkfifo(d.touch.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(d.keys.c_str(), 0600), 0);
    d.tfd = open(d.touch.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    d.kfd = open(d.keys.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Every record waiting in a FIFO; a record with a time set fails the test.
recs drain(int fd) {
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, (size_t)n);
    EXPECT_EQ(bytes.size() % 24, 0u);
    recs r;
    for (size_t at = 0; at + 24 <= bytes.size(); at += 24) {
        int64_t sec, usec;
        uint16_t type, code;
        int32_t value;
        memcpy(&sec, &bytes[at], 8);
        memcpy(&usec, &bytes[at + 8], 8);
        memcpy(&type, &bytes[at + 16], 2);
        memcpy(&code, &bytes[at + 18], 2);
        memcpy(&value, &bytes[at + 20], 4);
        EXPECT_EQ(sec, 0);
        EXPECT_EQ(usec, 0);
        r.push_back({type, code, value});
    }
    return r;
}

std::string show(const recs &r) {
    std::string s;
    for (auto &e : r)
        s += "(" + std::to_string(e[0]) + "," + std::to_string(e[1]) + "," + std::to_string(e[2]) + ")";
    return s;
}

// Writes of n bytes each, in order, to the FIFO named name.
std::vector<std::string> writes(const std::string &name, std::initializer_list<std::pair<int, int>> counts) {
    std::vector<std::string> v;
    for (auto [bytes, times] : counts)
        for (int i = 0; i < times; i++) v.push_back(name + " " + std::to_string(bytes));
    return v;
}

TEST(Touch, RequestsAndInputLinesBecomeRecords) {
    recs long_swipe;
    for (int i = 1; i < 18; i++) long_swipe = long_swipe + move(-2 * i, i);
    const std::string pad(1018, ' '), keyless(1021, '\x01');
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        recs touch, keys;
        std::vector<std::string> grouped; // the writes, in order
        std::string err;
    } cases[] = {
        {"tap",
         {"tap", "100", "200"},
         "",
         down(1, 100, 200) + up(),
         {},
         writes("event0", {{144, 1}, {72, 1}})},
        {"swipe with a duration",
         {"swipe", "0", "0", "160", "0", "100"},
         "",
         down(1, 0, 0) + move(26, 0) + move(53, 0) + move(80, 0) + move(106, 0) + move(133, 0) +
             move(160, 0) + up(),
         {},
         writes("event0", {{144, 1}, {72, 7}})},
        {"swipe of 18 steps, truncated towards zero",
         {"swipe", "0", "0", "-37", "18"},
         "",
         down(1, 0, 0) + long_swipe + move(-37, 18) + up(),
         {},
         writes("event0", {{144, 1}, {72, 19}})},
        {"short swipe reads its input",
         {"swipe", "0", "0", "160"},
         "D 5 6\nU\n",
         down(1, 5, 6) + up(),
         {},
         {}},
        {"tap with one number reads its input", {"tap", "7"}, "", {}, {}, {}},
        {"text with Shift",
         {"text", "A!"},
         "",
         {},
         press(30, true) + press(2, true),
         writes("event1", {{48, 8}})},
        {"text without keys",
         {"text", "a\xc3\xa9\x1b"},
         "",
         {},
         press(30),
         {},
         "tarvel_touch: 2 character(s) have no key\n"},
        {"key", {"key", "4"}, "", {}, press(158), writes("event1", {{48, 2}})},
        {"no key", {"key", "999"}, "", {}, {}, {}, "tarvel_touch: no key for that code\n"},
        {"input lines",
         {},
         "M 5 5\nD 1 2\nD 3 4\nM 7 8\nU 9 9\nU\nT hI\nK 66\nK 5\nX 1 2\nD 1\nT\nD 0 0\nU",
         down(1, 1, 2) + down(2, 3, 4) + move(7, 8) + up() + down(3, 0, 0) + up(),
         press(35) + press(23, true) + press(28),
         {}},
        {"a long line is one command",
         {},
         "D 1 2\nM 3 4" + pad + "D 10 20\nU\n",
         down(1, 1, 2) + move(3, 4) + up(),
         {},
         {}},
        {"a long text line is all text",
         {},
         "T " + keyless + "D 10 20\nU\n",
         {},
         press(32, true) + press(57) + press(2) + press(11) + press(57) + press(3) + press(11),
         {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        devices d;
        make_devices(d, "touch-cases");
        std::string log = rig::scratch("touch-cases-log") + "/writes";
        std::vector<std::string> argv = {tool(), d.touch};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        rig::opts o;
        o.input = c.input;
        o.env = {std::string("LD_PRELOAD=") + TARVEL_WRITE_LOG, "TARVEL_TEST_WRITE_LOG=" + log};
        auto r = rig::run(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        recs touch = drain(d.tfd), keys = drain(d.kfd);
        EXPECT_EQ(touch, c.touch) << show(touch);
        EXPECT_EQ(keys, c.keys) << show(keys);
        if (!c.grouped.empty()) {
            EXPECT_EQ(rig::lines(rig::read_file(log)), c.grouped);
        }
    }
}

TEST(Touch, CommandLineAndDevices) {
    auto r = rig::run({tool()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "usage: " + tool() +
                  " <.../dev/input/event0> [tap x y | swipe x1 y1 x2 y2 [ms] | text <ascii> | key <android "
                  "key code>]\n");

    std::string dir = rig::scratch("touch-devices");
    std::string fifo = dir + "/event0";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    r = rig::run({tool(), fifo, "tap", "1", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvel_touch: " + fifo + ": nobody has the device open\n");
    r = rig::run({tool(), dir + "/missing0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvel_touch: " + dir + "/missing0: No such file or directory\n");

    // A device whose name does not end in 0 has no keyboard beside it: keys
    // are skipped, touches still go out.
    devices d;
    make_devices(d, "touch-nokeys", "touch");
    for (auto args : std::vector<std::vector<std::string>>{{"text", "ab"}, {"key", "4"}}) {
        args.insert(args.begin(), {tool(), d.touch});
        r = rig::run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    r = rig::run({tool(), d.touch, "tap", "3", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain(d.kfd), recs{});
    EXPECT_EQ(drain(d.tfd), down(1, 3, 4) + up());
}

// Bytes in a FIFO that takes no more of these groups: its 64 KiB come in
// pages, and a group does not straddle two.
constexpr int FULL = 60000;

// Waits until the FIFO holds at least n bytes; false after a minute.
bool wait_filled(int fd, int n) {
    for (int i = 0; i < 60000; i++) {
        int have = 0;
        if (ioctl(fd, FIONREAD, &have) == 0 && have >= n) return true;
        usleep(1000);
    }
    return false;
}

TEST(Touch, AFullDeviceIsWaitedForUntilItsReaderGoes) {
    signal(SIGPIPE, SIG_IGN); // the tool may end before it has read all its input
    std::string input;
    for (int i = 0; i < 3000; i++) input += "D 1 1\nU\n";

    // The reader lets the FIFO fill, then takes everything: nothing is lost.
    devices d;
    make_devices(d, "touch-full");
    recs got;
    bool filled = false;
    std::thread reader([&] {
        filled = wait_filled(d.tfd, FULL);
        pollfd p{d.tfd, POLLIN, 0};
        std::string bytes;
        char buf[65536];
        for (;;) {
            ssize_t n = read(d.tfd, buf, sizeof buf);
            if (n > 0) bytes.append(buf, (size_t)n);
            if (n == 0) break; // the tool has closed it
            if (n < 0) poll(&p, 1, 1000);
        }
        for (size_t at = 0; at + 24 <= bytes.size(); at += 24) {
            std::array<int, 3> e{};
            uint16_t tc[2];
            memcpy(tc, &bytes[at + 16], 4);
            memcpy(&e[2], &bytes[at + 20], 4);
            e[0] = tc[0];
            e[1] = tc[1];
            got.push_back(e);
        }
    });
    rig::opts o;
    o.input = input;
    auto r = rig::run({tool(), d.touch}, o);
    reader.join();
    EXPECT_TRUE(filled);
    EXPECT_EQ(r.status, 0) << r.err;
    recs want;
    for (int i = 1; i <= 3000; i++) want = want + down(i, 1, 1) + up();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);

    // A reader that goes while the tool waits ends it.
    devices g;
    make_devices(g, "touch-gone");
    std::thread leaver([&] {
        filled = wait_filled(g.tfd, FULL);
        close(g.tfd);
        g.tfd = -1;
    });
    o.input = input.substr(0, 600 * 8);
    r = rig::run({tool(), g.touch}, o);
    leaver.join();
    EXPECT_TRUE(filled);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvel_touch: write: Broken pipe\n");
}

// A guest under the runner reads a tap that the tool writes into its root's
// touch screen, each record stamped as it is read.
TEST(Touch, AGuestUnderTheRunnerReadsATap) {
    auto root = rig::make_glibc_root("touch-guest", {"guest_touch_read"});
    ASSERT_EQ(mkdir(root.host("/dev").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.host("/dev/input").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(root.host("/dev/input/event0").c_str(), 0600), 0);
    rig::result guest;
    std::thread runner([&] { guest = rig::run_guest(root, {"exe /system/bin/guest_touch_read"}); });
    // Until the runner has the device open the tool finds nobody there.
    rig::result r;
    for (int i = 0; i < 1200; i++) {
        r = rig::run({tool(), root.host("/dev/input/event0"), "tap", "100", "200"});
        if (r.status != 1 || r.err.find("nobody has the device open") == std::string::npos) break;
        usleep(100000);
    }
    runner.join();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(guest.status, 0) << guest.out << guest.err;
    EXPECT_EQ(guest.out,
              "open\n3 47 0\n3 57 1\n3 53 100\n3 54 200\n1 330 1\n0 0 0\n3 57 -1\n1 330 0\n0 0 0\n");
}

} // namespace
